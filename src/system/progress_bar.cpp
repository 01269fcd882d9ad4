#include "system/progress_bar.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace kest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);
constexpr size_t DEFAULT_TERMINAL_WIDTH = 80;
constexpr size_t PREFIX_WIDTH = 12;
constexpr size_t BYTES_WIDTH = 8;
constexpr size_t RATE_WIDTH = 10;
constexpr size_t PERCENT_WIDTH = 4;
constexpr size_t DURATION_WIDTH = 6;
constexpr std::string_view DONE_CELL = "█";
constexpr std::string_view TODO_CELL = "░";

// Products of byte counts can pass 64 bits.
using Wide = unsigned __int128;

std::string pad_left(std::string_view text, size_t width) {
    size_t used = display_width(text);
    std::string out(used < width ? width - used : 0, ' ');
    out += text;
    return out;
}

std::string cut_to_width(std::string text, size_t width) {
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (columns == width) {
            text.resize(i);
            break;
        }
        ++columns;
    }
    return text;
}

unsigned percent_done(uint64_t position, uint64_t total) {
    if (total == 0) return 100;
    return static_cast<unsigned>(std::min<Wide>(100, Wide(position) * 100 / total));
}

size_t terminal_width(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return DEFAULT_TERMINAL_WIDTH;
}

// "Move up n lines" with n = 0 would still move one line.
std::string cursor_up(size_t lines) { return lines == 0 ? std::string() : "\x1b[" + std::to_string(lines) + "A"; }

}  // namespace

std::string format_rate(double bytes_per_sec) {
    uint64_t rounded = 0;
    if (bytes_per_sec >= 18446744073709551615.0) {
        rounded = UINT64_MAX;
    } else if (bytes_per_sec > 0) {
        rounded = static_cast<uint64_t>(std::round(bytes_per_sec));
    }
    return format_bytes(rounded) + "/s";
}

std::string format_bytes(uint64_t bytes) {
    static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    char text[32];
    for (size_t unit = 0;; ++unit) {
        std::snprintf(text, sizeof text, "%.2f %s", value, UNITS[unit]);
        // 1048575 bytes reads better as "1.00 MiB" than as "1024.00 KiB".
        if (std::strtod(text, nullptr) < 1024 || unit + 1 == std::size(UNITS)) break;
        value /= 1024;
    }
    return text;
}

size_t display_width(std::string_view text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string format_duration(double seconds) {
    constexpr double longest = 999.0 * 86400;  // beyond it a number of days says nothing more
    if (seconds >= longest) return ">999d";
    const uint64_t s = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
    char text[48];
    if (s < 60) {
        std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(s));
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    } else if (s < 86400) {
        std::snprintf(text, sizeof text, "%lluh%02llum", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60));
    } else {
        std::snprintf(text, sizeof text, "%llud%02lluh", static_cast<unsigned long long>(s / 86400),
                      static_cast<unsigned long long>(s / 3600 % 24));
    }
    return text;
}

std::string format_eta(uint64_t remaining, double bytes_per_sec) {
    if (remaining == 0) return "0s";
    if (!(bytes_per_sec > 0)) return "--";
    return format_duration(std::ceil(static_cast<double>(remaining) / bytes_per_sec));
}

namespace {

uint64_t remaining_bytes(const BarSnapshot& bar) { return bar.position >= bar.total ? 0 : bar.total - bar.position; }

}  // namespace

std::string render_bar_line(const BarSnapshot& bar, size_t width) {
    std::string head = pad_left(bar.prefix, PREFIX_WIDTH) + " ";
    // Each field with its leading space.
    auto field = [](std::string_view before, const std::string& text, size_t text_width) {
        std::string out(before);
        out += pad_left(text, text_width);
        return out;
    };
    const std::string percent = field(" ", std::to_string(percent_done(bar.position, bar.total)) + "%", PERCENT_WIDTH);
    const std::string bytes =
        field(" ", format_bytes(bar.position), BYTES_WIDTH) + field("/", format_bytes(bar.total), BYTES_WIDTH);
    const std::string rate = field(" ", format_rate(bar.bytes_per_sec), RATE_WIDTH);
    const std::string elapsed = field(" ", format_duration(bar.elapsed_seconds), DURATION_WIDTH);
    const std::string eta = field(" ETA ", format_eta(remaining_bytes(bar), bar.bytes_per_sec), DURATION_WIDTH);
    const std::string message = bar.message.empty() ? std::string() : field(" ", std::string(bar.message), 0);
    // A narrow terminal loses the speed and the elapsed time before the
    // remaining time, the figure a person looks for.
    std::string tail = percent + bytes + rate + elapsed + eta + message;
    const std::string shorter_tails[] = {percent + bytes + eta + message, percent + eta + message};
    for (const std::string& shorter : shorter_tails) {
        if (display_width(head) + display_width(tail) <= width) break;
        tail = shorter;
    }
    size_t fixed = display_width(head) + display_width(tail);
    size_t cells = width > fixed ? width - fixed : 0;
    size_t done =
        bar.total == 0 ? cells : static_cast<size_t>(Wide(cells) * std::min(bar.position, bar.total) / bar.total);

    std::string line = std::move(head);
    line.reserve(line.size() + cells * DONE_CELL.size() + tail.size());
    for (size_t i = 0; i < cells; ++i) line += i < done ? DONE_CELL : TODO_CELL;
    line += tail;
    return cut_to_width(std::move(line), width);
}

std::string render_plain_line(const BarSnapshot& bar) {
    std::string line = pad_left(bar.prefix, PREFIX_WIDTH) + " " +
                       pad_left(std::to_string(percent_done(bar.position, bar.total)) + "%", 4) + " " +
                       format_bytes(bar.position) + " of " + format_bytes(bar.total) + " " +
                       format_rate(bar.bytes_per_sec) + ", elapsed " + format_duration(bar.elapsed_seconds);
    if (remaining_bytes(bar) > 0) line += ", ETA " + format_eta(remaining_bytes(bar), bar.bytes_per_sec);
    if (!bar.message.empty()) {
        line += ' ';
        line += bar.message;
    }
    return line;
}

unsigned tenths_done(uint64_t position, uint64_t total) {
    if (total == 0) return 10;
    return static_cast<unsigned>(std::min<Wide>(10, Wide(position) * 10 / total));
}

std::optional<unsigned> milestone_to_report(uint64_t position, uint64_t total, unsigned last_reported) {
    unsigned tenth = tenths_done(position, total);
    if (tenth >= 10 || tenth <= last_reported) return std::nullopt;
    return tenth;
}

namespace {

struct BarState {
    BarState(std::string prefix_, uint64_t total_) : prefix(std::move(prefix_)), total(total_) {}

    const std::string prefix;
    const uint64_t total;
    const Clock::time_point started = Clock::now();
    std::atomic<uint64_t> position{0};
    std::atomic<unsigned> reported_tenth{0};  // plain output only

    // Guarded by the display's mutex.
    bool finished = false;
    std::string message;
    Clock::time_point finished_at;
};

// Shared by a MultiProgress and its bars, so that a bar kept after the
// display is gone stays safe to use.
class Display {
public:
    Display(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

    bool terminal() const { return terminal_; }

    void add(std::shared_ptr<BarState> bar) {
        std::lock_guard lock(mutex_);
        bars_.push_back(std::move(bar));
        redraw_locked();
    }

    void redraw() {
        std::lock_guard lock(mutex_);
        redraw_locked();
    }

    void set_rows(MultiProgress::RowSource rows) {
        std::lock_guard lock(mutex_);
        rows_ = std::move(rows);
        redraw_locked();
    }

    void print_line(const std::string& line) { print_line_to(fd_, line); }

    // A line for `fd` (the same terminal, e.g. standard error) above the bars.
    void print_line_to(int fd, const std::string& line) {
        std::lock_guard lock(mutex_);
        if (!terminal_ || cleared_) {
            write_to(fd, line + "\n");
            return;
        }
        const size_t width = terminal_width(fd_);
        if (fd == fd_) {
            std::string out = erase_sequence(width);  // before draw_sequence replaces what it counts
            out += line + "\n";
            out += draw_sequence(width);
            write_out(out);
            return;
        }
        write_out(erase_sequence(width));
        drawn_widths_.clear();
        write_to(fd, line + "\n");
        write_out(draw_sequence(width));
    }

    void finish(BarState& bar, const std::string& message) {
        std::lock_guard lock(mutex_);
        bar.position.store(bar.total, std::memory_order_relaxed);
        bar.finished = true;
        bar.message = message;
        bar.finished_at = Clock::now();
        if (cleared_) return;
        if (terminal_) {
            redraw_locked();
        } else {
            write_out(render_plain_line(snapshot(bar, bar.finished_at)) + "\n");
        }
    }

    // Without a terminal: one line each time the bar passes a further tenth.
    void report_milestone(BarState& bar) {
        std::lock_guard lock(mutex_);
        if (cleared_ || bar.finished) return;
        uint64_t position = bar.position.load(std::memory_order_relaxed);
        auto tenth = milestone_to_report(position, bar.total, bar.reported_tenth.load(std::memory_order_relaxed));
        if (!tenth) return;
        bar.reported_tenth.store(*tenth, std::memory_order_relaxed);
        write_out(render_plain_line(snapshot(bar, Clock::now())) + "\n");
    }

    void clear() {
        std::lock_guard lock(mutex_);
        if (cleared_) return;
        if (terminal_) write_out(erase_sequence(terminal_width(fd_)));
        drawn_widths_.clear();
        cleared_ = true;
    }

private:
    static BarSnapshot snapshot(const BarState& bar, Clock::time_point now) {
        Clock::time_point end = bar.finished ? bar.finished_at : now;
        double seconds = std::chrono::duration<double>(end - bar.started).count();
        uint64_t position = bar.position.load(std::memory_order_relaxed);
        double rate = seconds > 0 ? static_cast<double>(position) / seconds : 0;
        return {bar.prefix, position, bar.total, rate, bar.message, seconds};
    }

    // Rows the drawn bars take now. A terminal made narrower than the bars
    // were drawn for re-wraps them (as tmux, VTE and most others do), so a
    // line may now take several rows.
    size_t drawn_rows(size_t width) const {
        if (width >= drawn_width_) return drawn_widths_.size();
        size_t rows = 0;
        for (const size_t line : drawn_widths_) rows += std::max<size_t>(1, (line + width - 1) / width);
        return rows;
    }

    // Puts the cursor back where the first bar starts and clears below.
    std::string erase_sequence(size_t width) const {
        if (drawn_widths_.empty()) return {};
        return cursor_up(drawn_rows(width)) + "\r\x1b[J";
    }

    std::string draw_sequence(size_t width) {
        Clock::time_point now = Clock::now();
        // Autowrap off while drawing: a line drawn for a width the terminal
        // has just left (its size changes before the program can know) is
        // cut at the margin, one row as counted, instead of wrapping.
        std::string out = "\x1b[?7l";
        drawn_widths_.clear();
        drawn_width_ = width;
        for (const auto& bar : bars_) {
            // Clearing the whole line first: a line of exactly the terminal's
            // width leaves the cursor on its last cell.
            out += "\r\x1b[2K";
            const std::string line = render_bar_line(snapshot(*bar, now), width);
            out += line;
            out += '\n';
            drawn_widths_.push_back(display_width(line));
        }
        if (rows_) {
            for (const std::string& row : rows_(width)) {
                const std::string line = cut_to_width(row, width);
                out += "\r\x1b[2K" + line + '\n';
                drawn_widths_.push_back(display_width(line));
            }
        }
        return out + "\x1b[?7h";
    }

    // One reading of the width for both the erasing and the drawing: a
    // terminal resized in between would otherwise get bars the next erase
    // miscounts.
    void redraw_locked() {
        if (!terminal_ || cleared_ || (bars_.empty() && !rows_)) return;
        const size_t width = terminal_width(fd_);
        std::string out = erase_sequence(width);  // before draw_sequence replaces what it counts
        out += draw_sequence(width);
        write_out(out);
    }

    void write_out(const std::string& text) { write_to(fd_, text); }

    static void write_to(int fd, const std::string& text) {
        // Whatever others printed through stdio must come out first.
        if (fd == STDOUT_FILENO) std::fflush(stdout);
        size_t written = 0;
        while (written < text.size()) {
            ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nowhere to show progress: not worth failing the run
            written += static_cast<size_t>(n);
        }
    }

    const int fd_;
    const bool terminal_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<BarState>> bars_;
    MultiProgress::RowSource rows_;
    std::vector<size_t> drawn_widths_;  // the bar lines above the cursor, in columns
    size_t drawn_width_ = 0;            // the terminal's width when they were drawn
    bool cleared_ = false;
};

class BarHandle final : public ProgressBar {
public:
    BarHandle(std::shared_ptr<Display> display, std::shared_ptr<BarState> state)
        : display_(std::move(display)), state_(std::move(state)) {}

    void inc(uint64_t bytes) override {
        uint64_t position = state_->position.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        if (display_->terminal()) return;
        if (milestone_to_report(position, state_->total, state_->reported_tenth.load(std::memory_order_relaxed))) {
            display_->report_milestone(*state_);
        }
    }

    void finish_with_message(const std::string& message) override { display_->finish(*state_, message); }

    void println(const std::string& line) override { display_->print_line(line); }

private:
    std::shared_ptr<Display> display_;
    std::shared_ptr<BarState> state_;
};

}  // namespace

struct MultiProgress::Impl {
    explicit Impl(int fd, bool terminal) : display(std::make_shared<Display>(fd, terminal)) {
        if (terminal) ticker = std::thread([this] { tick(); });
        if (terminal && fd == STDOUT_FILENO && isatty(STDERR_FILENO) == 1) capture_stderr();
    }

    // Standard error goes through a pipe while the bars are live, so that
    // warnings from any thread come out above them, whole.
    void capture_stderr() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        std::fflush(stderr);
        if (saved_stderr < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
            if (saved_stderr >= 0) close(saved_stderr);
            saved_stderr = -1;
            close(ends[0]);
            close(ends[1]);
            return;
        }
        close(ends[1]);
        stderr_pipe = ends[0];
        stderr_reader = std::thread([this] { relay_stderr(); });
    }

    void relay_stderr() {
        std::string pending;
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(stderr_pipe, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                display->print_line_to(saved_stderr, pending.substr(0, end));
            }
        }
        if (!pending.empty()) display->print_line_to(saved_stderr, pending);
    }

    // Puts standard error back; the pipe's last writing end closes with it,
    // so the relay prints what is left and ends.
    void release_stderr() {
        if (stderr_pipe < 0) return;
        std::fflush(stderr);
        dup2(saved_stderr, STDERR_FILENO);
        stderr_reader.join();
        close(stderr_pipe);
        close(saved_stderr);
        stderr_pipe = saved_stderr = -1;
    }

    void tick() {
        std::unique_lock lock(ticker_mutex);
        while (!ticker_wake.wait_for(lock, REDRAW_INTERVAL, [this] { return stopping; })) {
            display->redraw();
        }
    }

    void stop_ticker() {
        {
            std::lock_guard lock(ticker_mutex);
            stopping = true;
        }
        ticker_wake.notify_all();
        if (ticker.joinable()) ticker.join();
    }

    std::shared_ptr<Display> display;
    std::mutex ticker_mutex;
    std::condition_variable ticker_wake;
    bool stopping = false;
    std::thread ticker;
    int stderr_pipe = -1;
    int saved_stderr = -1;
    std::thread stderr_reader;
};

MultiProgress::MultiProgress() : MultiProgress(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1) {}

MultiProgress::MultiProgress(int fd, bool is_terminal) : impl_(std::make_unique<Impl>(fd, is_terminal)) {}

MultiProgress::~MultiProgress() { clear(); }

std::shared_ptr<ProgressBar> MultiProgress::add(const std::string& prefix, uint64_t total_bytes) {
    auto state = std::make_shared<BarState>(prefix, total_bytes);
    impl_->display->add(state);
    return std::make_shared<BarHandle>(impl_->display, std::move(state));
}

void MultiProgress::println(const std::string& line) { impl_->display->print_line(line); }

void MultiProgress::set_rows(RowSource rows) { impl_->display->set_rows(std::move(rows)); }

void MultiProgress::redraw() { impl_->display->redraw(); }

void MultiProgress::clear() {
    impl_->stop_ticker();
    impl_->release_stderr();
    impl_->display->clear();
}

}  // namespace kest
