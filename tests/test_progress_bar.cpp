#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/progress_bar.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

size_t count_of(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// An anonymous temporary file standing in for standard output.
class OutputFile {
public:
    OutputFile() : file_(std::tmpfile()) {}
    ~OutputFile() { std::fclose(file_); }
    int fd() const { return fileno(file_); }
    std::string content() const {
        struct stat info {};
        fstat(fd(), &info);
        std::string text(static_cast<size_t>(info.st_size), '\0');
        EXPECT_EQ(pread(fd(), text.data(), text.size(), 0), info.st_size);
        return text;
    }

private:
    FILE* file_;
};

// Just enough of a terminal to replay the display's output: cursor up, carriage
// return, line feed, erase line, erase below. Flags any cell past the right
// edge, which a real terminal would wrap onto a line the display does not count.
class Screen {
public:
    explicit Screen(size_t width) : width_(width) {}

    void feed(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size();) {
            char c = bytes[i];
            if (c == '\x1b') {
                i = control(bytes, i);
            } else if (c == '\r') {
                col_ = 0;
                ++i;
            } else if (c == '\n') {
                ++row_;
                ++i;
            } else {
                size_t length = 1;
                while (i + length < bytes.size() && (bytes[i + length] & 0xC0) == 0x80) ++length;
                put(bytes.substr(i, length));
                i += length;
            }
        }
    }

    // The rows from the top, right-trimmed, without the blank rows at the end.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (const auto& cells : cells_) {
            std::string row;
            for (const auto& cell : cells) row += cell;
            row.erase(row.find_last_not_of(' ') + 1);
            out.push_back(row);
        }
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }

    bool overflowed() const { return overflowed_; }

private:
    size_t control(const std::string& bytes, size_t i) {
        EXPECT_EQ(bytes.at(i + 1), '[');
        if (bytes.at(i + 2) == '?') {  // autowrap off and on: nothing past the margin is drawn anyway
            const size_t end = bytes.find_first_of("hl", i + 3);
            EXPECT_TRUE(bytes.compare(i, end + 1 - i, "\x1b[?7l") == 0 ||
                        bytes.compare(i, end + 1 - i, "\x1b[?7h") == 0);
            return end + 1;
        }
        size_t end = i + 2;
        while (std::isdigit(static_cast<unsigned char>(bytes.at(end)))) ++end;
        size_t n = end > i + 2 ? std::stoul(bytes.substr(i + 2, end - i - 2)) : 0;
        switch (bytes.at(end)) {
            case 'A': row_ -= std::min(row_, std::max<size_t>(n, 1)); break;
            case 'K':
                EXPECT_EQ(n, 2u);
                row(row_).assign(width_, " ");
                break;
            case 'J':
                EXPECT_EQ(n, 0u);
                for (size_t c = col_; c < width_; ++c) row(row_)[c] = " ";
                if (cells_.size() > row_ + 1) cells_.resize(row_ + 1);
                break;
            default: ADD_FAILURE() << "unexpected control " << bytes.at(end);
        }
        return end + 1;
    }

    void put(const std::string& cell) {
        if (col_ >= width_) {
            overflowed_ = true;
            return;
        }
        row(row_)[col_++] = cell;
    }

    std::vector<std::string>& row(size_t r) {
        while (cells_.size() <= r) cells_.emplace_back(width_, " ");
        return cells_[r];
    }

    size_t width_;
    size_t row_ = 0, col_ = 0;
    bool overflowed_ = false;
    std::vector<std::vector<std::string>> cells_;
};

TEST(ProgressBar, FormatsBytesInBinaryUnits) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    for (const Case c : {Case{0, "0 B"}, Case{512, "512 B"}, Case{1023, "1023 B"}, Case{1024, "1.00 KiB"},
                         Case{1536, "1.50 KiB"}, Case{12939428, "12.34 MiB"},  // 12.34 × 1048576, rounded
                         Case{MiB - 1, "1.00 MiB"},                            // not "1024.00 KiB"
                         Case{GiB, "1.00 GiB"}, Case{5 * GiB / 2, "2.50 GiB"}, Case{1024 * GiB, "1.00 TiB"},
                         Case{UINT64_MAX, "16.00 EiB"}}) {
        EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
    }
}

// The prefix takes 12 columns, percentage 4, bytes 8 + 1 + 8, speed 10,
// elapsed and remaining time 6 each, and the bar fills the rest.
TEST(ProgressBar, BarLineFillsTheWidthWithAlignedFields) {
    struct Case {
        size_t width;
        uint64_t position, total;
        std::string message;
        size_t done_cells, todo_cells;
        std::string tail;
    };
    // 12 + 1 + bar + 1 + 4 + 1 + 8 + 1 + 8 + 1 + 10 + 1 + 6 + 5 + 6 (+ 1 + message) columns.
    for (const Case& c : {
             Case{80, 0, 1000, "", 0, 15, "   0%      0 B/  1000 B      0 B/s     0s ETA     --"},
             Case{80, 500, 1000, "", 7, 8, "  50%    500 B/  1000 B      0 B/s     0s ETA     --"},
             Case{120, 250, 1000, "", 13, 42, "  25%    250 B/  1000 B      0 B/s     0s ETA     --"},
             Case{80, 1000, 1000, "Hasher done.", 2, 0,
                  " 100%   1000 B/  1000 B      0 B/s     0s ETA     0s Hasher done."},
             Case{80, 2000, 1000, "", 15, 0, " 100% 1.95 KiB/  1000 B      0 B/s     0s ETA     0s"},  // overshoot
             Case{80, 0, 0, "", 15, 0, " 100%      0 B/     0 B      0 B/s     0s ETA     0s"},        // nothing to do
         }) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " position " + std::to_string(c.position));
        const std::string line = render_bar_line({"Hashing:", c.position, c.total, 0, c.message}, c.width);
        EXPECT_EQ(display_width(line), c.width);
        EXPECT_EQ(line.substr(0, 13), "    Hashing: ");
        EXPECT_EQ(count_of(line, "█"), c.done_cells);
        EXPECT_EQ(count_of(line, "░"), c.todo_cells);
        // Done cells come first.
        if (c.done_cells > 0 && c.todo_cells > 0) {
            EXPECT_LT(line.rfind("█"), line.find("░"));
        }
        EXPECT_EQ(line.substr(line.size() - c.tail.size()), c.tail);
    }
}

TEST(ProgressBar, BarLineShowsElapsedAndRemainingTimeFromItsSpeed) {
    // 1 GiB of 4 GiB after 64 s: 16 MiB/s, 192 s left.
    const std::string line = render_bar_line({"Writing:", GiB, 4 * GiB, 16.0 * MiB, "", 64.0}, 100);
    const std::string tail = "  25% 1.00 GiB/4.00 GiB 16.00 MiB/s  1m04s ETA  3m12s";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(ProgressBar, ANarrowTerminalKeepsTheRemainingTimeAndCutsTheRest) {
    const BarSnapshot bar{"Writing:", GiB, 4 * GiB, 16.0 * MiB, "", 64.0};
    EXPECT_EQ(render_bar_line(bar, 60), "    Writing: ███░░░░░░░░░░  25% 1.00 GiB/4.00 GiB ETA  3m12s");
    EXPECT_EQ(render_bar_line(bar, 30), "    Writing: ░  25% ETA  3m12s");
    const std::string line = render_bar_line({"Writing:", 512, 1024, 2048, "Writer done."}, 20);
    EXPECT_EQ(line, "    Writing:   50% E");
    EXPECT_EQ(render_bar_line({"Writing:", 512, 1024, 2048, ""}, 0), "");
}

TEST(ProgressBar, PlainLineShowsPercentBytesSpeedAndTimes) {
    EXPECT_EQ(render_plain_line({"Hashing:", GiB, 5 * GiB / 2, 12.0 * MiB, "", 85.3}),
              "    Hashing:  40% 1.00 GiB of 2.50 GiB 12.00 MiB/s, elapsed 1m25s, ETA 2m08s");
    EXPECT_EQ(render_plain_line({"Writing:", 5 * GiB / 2, 5 * GiB / 2, 1536, "Writer done.", 3700}),
              "    Writing: 100% 2.50 GiB of 2.50 GiB 1.50 KiB/s, elapsed 1h01m Writer done.");
    EXPECT_EQ(render_plain_line({"Hashing:", 0, 0, 0, ""}), "    Hashing: 100% 0 B of 0 B 0 B/s, elapsed 0s");
    EXPECT_EQ(render_plain_line({"Hashing:", 0, 10, 0, ""}), "    Hashing:   0% 0 B of 10 B 0 B/s, elapsed 0s, ETA --");
}

// The remaining time a person reads, for a few speeds and amounts left.
TEST(ProgressBar, RemainingTimeText) {
    struct Case {
        uint64_t remaining;
        double bytes_per_sec;
        std::string text;
    };
    for (const Case& c : {
             Case{0, 0, "0s"},                  // done, even with no speed yet
             Case{1, 0, "--"},                  // no speed measured yet
             Case{100 * MiB, 1e-300, ">999d"},  // a crawl: no absurd number of days
             Case{1, 1e12, "1s"},               // rounded up: "0s" only when done
             Case{45 * MiB, 1.0 * MiB, "45s"},
             Case{600 * MiB, 1.0 * MiB, "10m00s"},
             Case{3599 * MiB, 1.0 * MiB, "59m59s"},
             Case{3600 * MiB, 1.0 * MiB, "1h00m"},
             Case{4 * 1024 * GiB, 100.0 * MiB, "11h39m"},  // 4 TiB at 100 MiB/s
             Case{20 * 1024 * GiB, 50.0 * MiB, "4d20h"},   // 20 TiB at 50 MiB/s
             Case{UINT64_MAX, 1.0, ">999d"},               // no overflow
             Case{998 * 86400 * MiB, 1.0 * MiB, "998d00h"},
         }) {
        EXPECT_EQ(format_eta(c.remaining, c.bytes_per_sec), c.text) << c.remaining << " at " << c.bytes_per_sec;
    }
}

TEST(ProgressBar, MilestonesAreFurtherTenthsBelowTheEnd) {
    struct Case {
        uint64_t position, total;
        unsigned last;
        std::optional<unsigned> report;
    };
    for (const Case c : {Case{99, 1000, 0, std::nullopt}, Case{100, 1000, 0, 1},
                         Case{450, 1000, 1, 4},  // a jump reports once, at the tenth reached
                         Case{450, 1000, 4, std::nullopt}, Case{999, 1000, 8, 9},
                         Case{1000, 1000, 9, std::nullopt},       // the finish line tells the end
                         Case{1000, 1000, 5, std::nullopt},       // even after a jump to it
                         Case{UINT64_MAX / 2, UINT64_MAX, 0, 4},  // no overflow on big totals
                         Case{0, 0, 0, std::nullopt}}) {
        EXPECT_EQ(milestone_to_report(c.position, c.total, c.last), c.report)
            << c.position << " of " << c.total << " after " << c.last;
    }
}

// Without a terminal: a line each time a bar passes a further tenth, then the
// finish line; no control codes and no periodic redraws.
TEST(ProgressBar, PlainDisplayPrintsMilestonesAndTheFinishLineOnly) {
    OutputFile out;
    {
        MultiProgress display(out.fd(), false);
        auto writing = display.add("Writing:", 1000);
        for (int i = 0; i < 5; ++i) writing->inc(100);
        writing->inc(500);  // a jump to the end is told by the finish line alone
        writing->finish_with_message("Writer done.");

        // Several threads counting at once: no tenth is reported twice.
        auto hashing = display.add("Hashing:", 4000);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) hashing->inc(1);
            });
        }
        for (auto& thread : threads) thread.join();
        std::this_thread::sleep_for(450ms);  // a terminal display would have redrawn twice
        hashing->println("a log line");
        hashing->finish_with_message("Hasher done.");
        display.clear();
        display.clear();
    }

    std::istringstream lines(out.content());
    std::string line;
    for (int tenth = 1; tenth <= 5; ++tenth) {
        ASSERT_TRUE(std::getline(lines, line));
        const std::string expected =
            "    Writing:  " + std::to_string(tenth) + "0% " + std::to_string(tenth) + "00 B of 1000 B ";
        EXPECT_EQ(line.substr(0, expected.size()), expected);
        EXPECT_NE(line.find("/s, elapsed "), std::string::npos) << line;
    }
    ASSERT_TRUE(std::getline(lines, line));
    const std::regex writing_done(R"(    Writing: 100% 1000 B of 1000 B .*/s, elapsed \d+s Writer done\.)");
    EXPECT_TRUE(std::regex_match(line, writing_done)) << line;

    const std::regex milestone(
        R"(    Hashing:  (\d)\d% [0-9.]+ (B|KiB) of 3\.91 KiB [0-9.]+ [KMG]?i?B/s, elapsed \d+s, ETA (\d+s|--))");
    unsigned last_tenth = 0;
    while (std::getline(lines, line) && line != "a log line") {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, milestone)) << line;
        const unsigned tenth = std::stoul(match[1]);
        EXPECT_GT(tenth, last_tenth) << line;
        last_tenth = tenth;
    }
    EXPECT_GT(last_tenth, 0u);
    EXPECT_EQ(line, "a log line");
    ASSERT_TRUE(std::getline(lines, line));
    const std::regex hashing_done(R"(    Hashing: 100% 3\.91 KiB of 3\.91 KiB .*/s, elapsed \d+s Hasher done\.)");
    EXPECT_TRUE(std::regex_match(line, hashing_done)) << line;
    EXPECT_FALSE(std::getline(lines, line)) << line;
    EXPECT_EQ(out.content().find('\x1b'), std::string::npos);
}

// On a terminal the bars are redrawn in place, lines printed through a bar go
// above them, and clearing leaves only those lines.
TEST(ProgressBar, TerminalDisplayRedrawsInPlace) {
    OutputFile out;  // not a real terminal: the width falls back to 80
    auto screen_of = [&] {
        Screen screen(80);
        screen.feed(out.content());
        EXPECT_FALSE(screen.overflowed());
        return screen.rows();
    };

    MultiProgress display(out.fd(), true);
    auto hashing = display.add("Hashing:", 4096);
    auto writing = display.add("Writing:", 4096);
    hashing->inc(2048);

    // The ticker redraws on its own, without progress.
    const size_t drawn = out.content().size();
    for (int i = 0; i < 100 && out.content().size() == drawn; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(out.content().size(), drawn);

    hashing->println("first line");
    writing->println("second line");
    auto rows = screen_of();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "first line");
    EXPECT_EQ(rows[1], "second line");
    EXPECT_EQ(rows[2].substr(0, 13), "    Hashing: ");
    EXPECT_EQ(display_width(rows[2]), 80u);
    EXPECT_EQ(count_of(rows[2], "█"), 7u);  // half of 15 cells
    EXPECT_EQ(rows[3].substr(0, 13), "    Writing: ");
    EXPECT_EQ(count_of(rows[3], "█"), 0u);

    writing->finish_with_message("Writer done.");
    rows = screen_of();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(count_of(rows[3], "░"), 0u);
    EXPECT_EQ(rows[3].substr(rows[3].size() - 13), " Writer done.");
    EXPECT_EQ(display_width(rows[3]), 80u);

    display.clear();
    const size_t cleared = out.content().size();
    EXPECT_EQ(screen_of(), (std::vector<std::string>{"first line", "second line"}));

    // After clearing: nothing more is drawn; printed lines still come out plainly.
    display.clear();
    hashing->inc(1);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(out.content().size(), cleared);
    hashing->println("after");
    EXPECT_EQ(out.content().substr(cleared), "after\n");
}

// A real pseudo-terminal: the bars take the width the terminal reports.
TEST(ProgressBar, TerminalDisplayTakesTheTerminalWidth) {
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    ASSERT_TRUE(isatty(slave));

    std::string received;
    auto read_until_bar_line = [&] {
        pollfd ready{master, POLLIN, 0};
        while (count_of(received, "\n") < 1 && poll(&ready, 1, 5000) == 1) {
            char chunk[4096];
            ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) break;
            received.append(chunk, static_cast<size_t>(n));
        }
    };
    {
        MultiProgress display(slave, true);
        auto bar = display.add("Hashing:", 100);
        bar->inc(50);
        read_until_bar_line();
        display.clear();
    }
    close(slave);
    close(master);

    Screen screen(100);
    screen.feed(received);
    EXPECT_FALSE(screen.overflowed());
    const auto rows = screen.rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(display_width(rows[0]), 100u);
    EXPECT_EQ(count_of(rows[0], "█") + count_of(rows[0], "░"), 100u - 65u);
}

// A warning that some thread writes to standard error while the bars are live
// on a real terminal comes out whole, on its own row above the bars; the bars
// stay whole below it and are gone after clearing.
TEST(ProgressBar, WarningsOnStandardErrorGoAboveLiveBars) {
    int go[2];  // the parent tells the child to finish
    ASSERT_EQ(pipe(go), 0);
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Standard output and error are both the terminal.
        close(go[1]);
        {
            MultiProgress display;
            auto hashing = display.add("Hashing:", 4096);
            auto writing = display.add("Writing:", 4096);
            hashing->inc(2048);
            std::thread([] { std::fputs("Warning: couldn't write resume info\n", stderr); }).join();
            writing->inc(1024);
            char byte;
            while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            display.clear();
        }
        std::fputs("after the bars\n", stdout);
        std::fflush(stdout);
        _exit(0);
    }
    close(go[0]);

    // Reads until `done` holds, or 20 s without output (a watchdog, not a timing).
    std::string received;
    auto read_until = [&](auto done) {
        pollfd ready{master, POLLIN, 0};
        while (!done() && poll(&ready, 1, 20000) == 1) {
            char chunk[4096];
            const ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) break;
            received.append(chunk, static_cast<size_t>(n));
        }
    };
    auto screen_rows = [&] {
        Screen screen(100);
        screen.feed(received);
        EXPECT_FALSE(screen.overflowed());
        return screen.rows();
    };

    // Live: the warning, then both bars redrawn below it.
    read_until([&] {
        const size_t warning = received.find("Warning");
        return warning != std::string::npos && received.find("Writing:", warning) != std::string::npos;
    });
    auto rows = screen_rows();
    ASSERT_EQ(rows.size(), 3u) << received;
    EXPECT_EQ(rows[0], "Warning: couldn't write resume info");
    EXPECT_EQ(rows[1].substr(0, 13), "    Hashing: ");
    EXPECT_EQ(rows[2].substr(0, 13), "    Writing: ");
    EXPECT_EQ(display_width(rows[1]), 100u);

    ASSERT_EQ(write(go[1], "x", 1), 1);
    read_until([&] { return received.find("after the bars") != std::string::npos; });
    close(go[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(screen_rows(), (std::vector<std::string>{"Warning: couldn't write resume info", "after the bars"}));
}

// A terminal made narrower re-wraps the bars drawn for its old width (as
// tmux and most terminals do): the next redraw erases every row they now take.
TEST(ProgressBar, ANarrowedTerminalGetsItsRewrappedBarsErased) {
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = 90;
    size.ws_row = 30;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    std::string received;
    auto read_until = [&](const std::string& text) {
        pollfd ready{master, POLLIN, 0};
        while (received.find(text) == std::string::npos && poll(&ready, 1, 20000) == 1) {
            char chunk[4096];
            const ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) break;
            received.append(chunk, static_cast<size_t>(n));
        }
    };
    {
        MultiProgress display(slave, true);
        auto hashing = display.add("Hashing:", 100);
        auto writing = display.add("Writing:", 100);
        read_until("Writing:");
        size.ws_col = 60;
        ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
        received.clear();
        // The ticker's next redraw: two 90-column lines now take two rows each.
        read_until("Writing:");
        display.clear();
    }
    close(slave);
    close(master);
    EXPECT_NE(received.find("\x1b[4A\r\x1b[J"), std::string::npos) << received;
}

}  // namespace
}  // namespace kest
