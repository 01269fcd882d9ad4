// Terminal progress: several byte-counting bars drawn together, redrawn every
// 200 ms; plain progress lines when standard output is not a terminal.
// A bar's speed is its average over its lifetime (from `add` to its finish),
// which stays steady while the writer advances its bar in bursts; its
// remaining time comes from that speed, so only this run's work counts.
// While bars are live on a terminal, what the program writes to standard
// error (when that is a terminal too) is printed above them, never through
// them; a resized terminal gets whole bars at its new width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

class ProgressBar {
public:
    virtual ~ProgressBar() = default;
    // Cheap and safe from any thread: one atomic addition (plus, without a
    // terminal, a line when the bar passes another tenth).
    virtual void inc(uint64_t bytes) = 0;
    // Marks the bar complete and shows `message` after it.
    virtual void finish_with_message(const std::string& message) = 0;
    // Prints a line above the bars without disturbing them.
    virtual void println(const std::string& line) = 0;
};

class MultiProgress {
public:
    // Draws on standard output; as a terminal display when it is a terminal.
    MultiProgress();
    // Draws on `fd`, as a terminal display (ANSI redraws every 200 ms) when
    // `is_terminal`, else as plain milestone lines.
    MultiProgress(int fd, bool is_terminal);
    ~MultiProgress();  // clear()
    MultiProgress(const MultiProgress&) = delete;
    MultiProgress& operator=(const MultiProgress&) = delete;

    // A bar drawn as "{prefix:>12} {wide_bar} {percent:>4} {bytes:>8}/{total:>8}
    // {bytes_per_sec:>10} {elapsed:>6} ETA {remaining:>6}".
    std::shared_ptr<ProgressBar> add(const std::string& prefix, uint64_t total_bytes);
    // Prints a line above the bars without disturbing them.
    void println(const std::string& line);
    // Rows drawn below the bars on every redraw, as `rows` gives them for the
    // terminal's width (each cut to it). It runs under the display's lock:
    // it must not call back into the display.
    using RowSource = std::function<std::vector<std::string>(size_t width)>;
    void set_rows(RowSource rows);
    // Draws now (after a change the rows show), without waiting for the next tick.
    void redraw();
    // Stops redrawing and removes the bars from the terminal (idempotent).
    // Bars still held elsewhere keep counting; their println prints plainly.
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The pure parts of the display, free of any terminal.

// What one bar shows at one moment.
struct BarSnapshot {
    std::string_view prefix;
    uint64_t position = 0;  // bytes done
    uint64_t total = 0;     // bytes in all
    double bytes_per_sec = 0;
    std::string_view message;  // empty until finished with a message
    double elapsed_seconds = 0;
};

// "45s", "12m34s", "3h07m", "2d05h": the largest two units, for elapsed and
// remaining times; fractions of a second are dropped; ">999d" from 999 days on.
std::string format_duration(double seconds);

// Time left for `remaining` bytes at `bytes_per_sec`, as format_duration
// (rounded up, so that "0s" means done); "--" while the speed is unknown.
std::string format_eta(uint64_t remaining, double bytes_per_sec);

// "0 B", "512 B", "1.50 KiB", "12.34 MiB", ...: binary units, two decimals
// from 1 KiB up.
std::string format_bytes(uint64_t bytes);

// format_bytes of the rate rounded, and "/s": "2.00 MiB/s".
std::string format_rate(double bytes_per_sec);

// Terminal columns taken by UTF-8 text (one per code point: the display only
// uses single-width characters).
size_t display_width(std::string_view text);

// The bar's line, exactly `width` columns when they suffice for the fixed
// fields (the bar takes what is left), cut to `width` when they do not.
std::string render_bar_line(const BarSnapshot& bar, size_t width);

// The line printed without a terminal:
// "    Hashing:  40% 1.00 GiB of 2.50 GiB 12.00 MiB/s, elapsed 1m25s, ETA 2m08s[ message]"
// (no ETA once the bar is full).
std::string render_plain_line(const BarSnapshot& bar);

// Whole tenths done, 0..10 (10 for an empty total).
unsigned tenths_done(uint64_t position, uint64_t total);

// The tenth (1..9) to report without a terminal when the bar has passed a
// further one since `last_reported`. A bar at its end is left to its finish
// line, so that a jump to 100% is not printed twice.
std::optional<unsigned> milestone_to_report(uint64_t position, uint64_t total, unsigned last_reported);

}  // namespace kest
