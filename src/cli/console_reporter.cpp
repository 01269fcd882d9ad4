/*
 * Turns a run's events into lines of text and two progress bars. A reporter either writes to its
 * own stream and display or hands both to a SharedConsole, which several reporters use at once. In
 * the shared case labelled lines gather in a block that goes out in one call, so the console's
 * lock keeps the block whole. Started creates the bars, Hashed and Written advance them, and
 * Completed, Stopped or Failed drops them before the closing lines are printed.
 */
#include "cli/console_reporter.h"

#include <ostream>
#include <type_traits>

#include "core/poc_hashing.h"

namespace kest {

void SharedConsole::print(const std::vector<std::string>& lines) {
    // Held for the whole batch, which is what keeps another run's lines from landing between
    // these.
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines) {
        if (display_) {
            display_->println(line);
        } else {
            out_ << line << '\n';
        }
    }
    out_.flush();
}

std::shared_ptr<ProgressBar> SharedConsole::add_bar(const std::string& name, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (!bars_) return nullptr;
    if (!display_) {
        // Pushes out buffered text before the display exists, so that earlier lines do not wait
        // behind the bars. The display is made on first use, here or in show_rows, and then shared
        // by every bar and row.
        out_.flush();
        display_ = std::make_unique<MultiProgress>();
    }
    return display_->add(name, bytes);
}

void SharedConsole::show_rows(MultiProgress::RowSource rows) {
    std::lock_guard lock(mutex_);
    if (!bars_) return;
    if (!display_) {
        out_.flush();
        display_ = std::make_unique<MultiProgress>();
    }
    display_->set_rows(std::move(rows));
}

void SharedConsole::redraw() {
    std::lock_guard lock(mutex_);
    if (display_) display_->redraw();
}

ConsoleReporter::ConsoleReporter(std::ostream& out, std::string label, bool verbose, bool bars,
                                 std::shared_ptr<SharedConsole> shared)
    : out_(out), label_(std::move(label)), verbose_(verbose), bars_(bars), shared_(std::move(shared)) {}

ConsoleReporter::~ConsoleReporter() {
    // Lines still waiting for a blank line to close their block would otherwise be lost with the
    // reporter.
    if (shared_) print_block();
}

void ConsoleReporter::print(const std::string& line, bool waits) {
    if (shared_ && label_.empty()) {
        shared_->print(line);  // the shared hashing's own account, before any disk's
    } else if (shared_) {
        // A blank line goes without the label so that it stays blank; it also closes the block
        // below.
        block_.push_back(line.empty() ? line : "[" + label_ + "] " + line);
        if (line.empty() || waits) print_block();
    } else if (hashing_) {
        // Above live bars, never through them.
        hashing_->println(line);
    } else {
        out_ << line << '\n';
        out_.flush();
    }
}

void ConsoleReporter::print_block() {
    if (block_.empty()) return;
    shared_->print(block_);
    block_.clear();
}

void ConsoleReporter::start_bars(const run_event::Started& started) {
    out_.flush();
    if (!bars_) return;
    // Only what this run has left to do: with 1000 nonces and a resume point of 400, the bars span
    // 600 nonces' worth of bytes. The subtraction is unsigned and needs resume to be no larger
    // than nonces.
    const uint64_t bytes = (started.nonces - started.resume) * NONCE_SIZE;
    const std::string prefix = label_.empty() ? "" : label_ + " ";
    if (shared_) {
        hashing_ = shared_->add_bar(prefix + "Hashing:", bytes);
        writing_ = shared_->add_bar(prefix + "Writing:", bytes);
        return;
    }
    display_ = std::make_unique<MultiProgress>();
    hashing_ = display_->add(prefix + "Hashing:", bytes);
    writing_ = display_->add(prefix + "Writing:", bytes);
}

void ConsoleReporter::end_bars() {
    // Only the reporter's own display is cleared. A shared one may still carry other runs' bars,
    // so there this run just lets go of its two.
    if (display_) display_->clear();
    hashing_.reset();
    writing_.reset();
}

void ConsoleReporter::on(const RunEvent& event) {
    // Progress is counted by the bars themselves, from any thread.
    if (const auto* hashed = std::get_if<run_event::Hashed>(&event)) {
        // Returns before the lock below, so threads that count progress do not wait for one that
        // is printing. Without bars the pointer is null and the event has no effect.
        if (hashing_) hashing_->inc(hashed->nonces * NONCE_SIZE);
        return;
    }
    if (const auto* written = std::get_if<run_event::Written>(&event)) {
        if (writing_) writing_->inc(written->bytes);
        return;
    }
    std::lock_guard lock(mutex_);
    // Gathered lines belong to the time before this event, so they go out before it adds, finishes
    // or drops a bar.
    if (shared_ && !std::holds_alternative<run_event::Line>(event)) print_block();  // before bars change
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, run_event::Line>) {
                if (e.level != LineLevel::Detail || verbose_) print(e.text, e.waits);
            } else if constexpr (std::is_same_v<E, run_event::Started>) {
                start_bars(e);
            } else if constexpr (std::is_same_v<E, run_event::HashingDone>) {
                if (hashing_) hashing_->finish_with_message("Hasher done.");
            } else if constexpr (std::is_same_v<E, run_event::WritingDone>) {
                if (writing_) writing_->finish_with_message("Writer done.");
            } else if constexpr (std::is_same_v<E, run_event::Completed>) {
                // Comes before the prints, so that without a shared console the closing lines go
                // to the plain stream and not through a bar.
                end_bars();
                if (e.already_complete) {
                    print("The file is already complete: nothing to hash.");
                    // Leaves only the visitor; the block is still printed at the end of on().
                    return;
                }
                print("");
                print(completion_summary(e.nonces, e.milliseconds));
                if (verbose_ && e.write_requests > 0) print(write_summary(e.write_requests, e.written_bytes));
                print("Hashing completed!");
                if (!e.path.empty()) print(e.path + " is complete.");
            } else if constexpr (std::is_same_v<E, run_event::Stopped>) {
                end_bars();
                print("");
                print("Hashing interrupted.");
                if (!e.path.empty()) print(stop_summary(e));
            } else if constexpr (std::is_same_v<E, run_event::Failed>) {
                end_bars();
                print(e.error.text());
                print("Shutting down...");
            }
        },
        event);
    // A run's end closes its last block.
    if (shared_ && !std::holds_alternative<run_event::Line>(event)) print_block();
}

}  // namespace kest
