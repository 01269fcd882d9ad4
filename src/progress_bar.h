// Terminal progress: several byte-counting bars drawn together, redrawn every
// 200 ms; plain progress lines when standard output is not a terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kest {

class ProgressBar {
public:
    virtual ~ProgressBar() = default;
    virtual void inc(uint64_t bytes) = 0;
    // Marks the bar finished and shows `message` beside it.
    virtual void finish_with_message(const std::string& message) = 0;
    // Prints a line above the bars without disturbing them.
    virtual void println(const std::string& line) = 0;
};

class MultiProgress {
public:
    // Draws on standard output; as a terminal display when it is a terminal.
    MultiProgress();
    ~MultiProgress();  // stops redrawing and removes the bars from the terminal
    MultiProgress(const MultiProgress&) = delete;
    MultiProgress& operator=(const MultiProgress&) = delete;

    // A bar drawn as "{prefix:>12} {wide_bar} {bytes:>8} {bytes_per_sec:>10}".
    std::shared_ptr<ProgressBar> add(const std::string& prefix, uint64_t total_bytes);
    // Stops redrawing and removes the bars (idempotent).
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kest
