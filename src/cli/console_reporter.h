// The command line's view of a run: its lines on standard output, two bars
// (hashing, writing) while it hashes, and one closing line for each way it
// ends.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/run_events.h"
#include "system/progress_bar.h"

namespace kest {

// The runs of several disks reported at once on one output: their lines one
// at a time, and every run's bars in one display.
class SharedConsole {
public:
    SharedConsole(std::ostream& out, bool bars) : out_(out), bars_(bars) {}
    // Above the bars once there are any; the lines of one call together.
    void print(const std::string& line) { print(std::vector<std::string>{line}); }
    void print(const std::vector<std::string>& lines);
    // Null without bars.
    std::shared_ptr<ProgressBar> add_bar(const std::string& name, uint64_t bytes);
    // Rows below the bars, redrawn with them (nothing without bars).
    void show_rows(MultiProgress::RowSource rows);
    // Draws the bars and rows now, after a change.
    void redraw();

private:
    std::ostream& out_;
    bool bars_;
    std::mutex mutex_;
    std::unique_ptr<MultiProgress> display_;
};

class ConsoleReporter : public RunObserver {
public:
    // `label` goes before the bars' names, e.g. "file 2/3" in a series.
    // Lines of the Detail level (the threads' own account) only when `verbose`;
    // no bars without `bars`. With `shared` the lines go there, each after
    // "[label] " and a block of them at a time (without a label, each as it
    // comes), and the bars join its display.
    ConsoleReporter(std::ostream& out, std::string label, bool verbose = false, bool bars = true,
                    std::shared_ptr<SharedConsole> shared = nullptr);
    ~ConsoleReporter() override;
    ConsoleReporter(const ConsoleReporter&) = delete;
    ConsoleReporter& operator=(const ConsoleReporter&) = delete;
    void on(const RunEvent& event) override;
    const std::string& label() const { return label_; }

private:
    // `waits`: the run waits after this line, so its block is shown at once.
    void print(const std::string& line, bool waits = false);
    void print_block();
    void start_bars(const run_event::Started& started);
    void end_bars();

    std::ostream& out_;
    std::string label_;
    bool verbose_;
    bool bars_;
    std::shared_ptr<SharedConsole> shared_;
    // With `shared_`: the lines of one block of the run's account (up to a
    // blank line, or a line that says to wait), printed together so that
    // the disks' blocks do not interleave.
    std::vector<std::string> block_;
    std::mutex mutex_;  // lines come from the run's threads
    std::unique_ptr<MultiProgress> display_;
    std::shared_ptr<ProgressBar> hashing_;
    std::shared_ptr<ProgressBar> writing_;
};

}  // namespace kest
