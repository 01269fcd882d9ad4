/*
 * Shows a running job as text lines, terminal bars and JSON events. on() sorts the job's events:
 * the start announces the files and may set up the overall display, a file's start stores a view
 * under its index, and that file's run events go to the view until the file's end removes it.
 * Overall progress is counted apart, before the view gets the event. The job's start must come
 * first and its end last, since they create and drop the console, the pool's reporter and the
 * progress. One mutex guards the map of views.
 */
#include "cli/job_view.h"

#include <algorithm>
#include <ostream>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cli/console_reporter.h"
#include "cli/dry_run.h"
#include "cli/job_progress.h"
#include "cli/json_reporter.h"
#include "core/poc_hashing.h"
#include "hashfile/hash_file.h"

namespace kest {

namespace {

// Sends each event to both: the lines to read and the JSON to parse.
struct BothObservers : RunObserver {
    // Keeps references only, so both observers must outlive this object.
    BothObservers(RunObserver& first, RunObserver& second) : first(first), second(second) {}
    void on(const RunEvent& event) override {
        first.on(event);
        second.on(event);
    }
    RunObserver& first;
    RunObserver& second;
};

// Any outcome other than Completed and Stopped reads as "failed".
const char* outcome_name(RunOutcome outcome) {
    return outcome == RunOutcome::Completed ? "completed" : outcome == RunOutcome::Stopped ? "stopped" : "failed";
}

// Stands in for the announced list when the settings give none; every file shares the job's one
// numeric id.
std::vector<CommandFile> job_files(const Job& job) {
    std::vector<CommandFile> files;
    for (const JobFile& file : job.files) files.push_back({file.directory, job.settings.numeric_id, file.range});
    return files;
}

// A file as its record says when the job starts.
JobProgressFile progress_file(const std::string& directory, uint64_t numeric_id, NonceRange range) {
    // The recorded count is capped at the range, so bytes on disk never exceed the planned bytes.
    // A range of 0 nonces, sized later by its run, gives 0 for both.
    const DryRunFile now = dry_run_file(directory, numeric_id, range);
    const uint64_t recorded = std::min(now.recorded, range.count);
    return {directory, hash_file_name(numeric_id, range.start, range.count), range.count * NONCE_SIZE,
            recorded * NONCE_SIZE, now.action == DryRunAction::Complete};
}

}  // namespace

// The event is taken by value so the context can be merged into this copy. On an equal key the
// context's value replaces the event's.
void emit(const Outputs& outputs, nlohmann::json event) {
    if (!outputs.events) return;
    if (outputs.context && outputs.context->is_object()) event.update(*outputs.context);
    write_json_event(outputs.json, event);
}

// One file's run as lines and bars, and as JSON events with --progress json.
struct JobView::FileView {
    // Members are destroyed in reverse order, so `both`, which refers to the other two, goes
    // first. Keep it declared last.
    std::unique_ptr<ConsoleReporter> console;
    std::unique_ptr<JsonReporter> json;
    std::unique_ptr<BothObservers> both;
    // Without JSON runs `both` stays null and the console reporter gets the events directly. The
    // cast gives the two branches a common pointer type.
    RunObserver* observer() { return both ? static_cast<RunObserver*>(both.get()) : console.get(); }
};

// The job is held by reference and the outputs hold references and pointers, so all of them must
// outlive the view.
JobView::JobView(const Job& job, JobViewSettings settings, Outputs outputs)
    : job_(job), settings_(std::move(settings)), outputs_(outputs) {}

// Defined here, where FileView and the forward-declared classes of the header are complete types,
// as the unique_ptr members need for deletion.
JobView::~JobView() = default;

// Once a shared console exists the line goes through it. Without one it is written and flushed
// directly, so it appears at once.
void JobView::print(const std::string& line) {
    if (console_) return console_->print(line);
    outputs_.text << line << '\n';
    outputs_.text.flush();
}

// "3 of 5: 7_0_64 in /mnt/a": a part's file as its lines name it.
std::string JobView::which(size_t index) const {
    const JobFile& file = job_.files[index];
    const std::string name = hash_file_name(job_.settings.numeric_id, file.range.start, file.range.count);
    return fmt::format("{} of {}: {} in {}", index + 1, job_.files.size(), name, file.directory);
}

void JobView::started(const job_event::Started& started) {
    // The announced list can be longer than the job's own: a series also lists files that were
    // complete before and are not run again.
    std::vector<CommandFile> files = settings_.announced.empty() ? job_files(job_) : settings_.announced;
    // The end events compute their totals from this list, so it is filled before any file runs. A
    // benchmark leaves the caller's list as it was.
    if (outputs_.files && !job_.settings.benchmark) *outputs_.files = files;
    if (job_.kind == JobKind::Series) {
        emit(outputs_, {{"event", "series_started"},
                        {"directory", job_.settings.path},
                        {"files", files.size()},
                        {"already_complete", job_.already_complete},
                        {"totals", totals_json(count_command_files(files))}});
    } else if (job_.kind == JobKind::Part) {
        // Written straight to the stream, because the console is only created further down in this
        // method.
        outputs_.text << "Plan identity: " << settings_.plan_identity << "\n";
        emit(outputs_, {{"event", "part_started"},
                        {"plan", settings_.plan_source},
                        {"plan_identity", settings_.plan_identity},
                        {"files", files.size()},
                        {"disks", started.disks},
                        {"totals", totals_json(count_command_files(files))}});
    }
    // A single-file job queues no events, hence the kind test in the loop condition. Positions are
    // sent counting from 1.
    for (size_t k = 0; job_.kind != JobKind::File && k < files.size(); ++k) {
        nlohmann::json event = file_queued_event(files[k], k + 1, files.size());
        if (job_.kind == JobKind::Part) event["disk"] = disk_of(files[k].directory);
        emit(outputs_, event);
    }
    // Comes before the console is created below, because on a terminal it makes its own console
    // with the overall rows, which must then be kept.
    if (counts_overall()) start_overall();
    if (!started.at_once) return;
    if (!console_) console_ = std::make_shared<SharedConsole>(outputs_.text, settings_.bars);
    console_->print(fmt::format("{} disks are written at once, on one hashing pool:", started.disks));
    // Each disk is named by the directory of its first file. With files on disks 0, 1, 0 the lines
    // read disk 1 with 2 files and disk 2 with 1 file.
    for (size_t d = 0; d < job_.disks.size(); ++d) {
        size_t first = 0;
        size_t count = 0;
        for (size_t k = 0; k < job_.files.size(); ++k) {
            if (job_.files[k].disk != d) continue;
            if (count++ == 0) first = k;
        }
        console_->print(fmt::format("  disk {}: {} ({} file(s))", d + 1, job_.files[first].directory, count));
    }
    // Receives the events that carry NO_FILE, which belong to the shared hashing pool and not to
    // one file. It has no label and no bars.
    pool_ = std::make_unique<ConsoleReporter>(outputs_.text, "", settings_.verbose, false, console_);
}

// A series or a part with progress shown counts its whole progress: on a
// terminal as a display below the lines, else as a line after each file.
bool JobView::counts_overall() const {
    return settings_.bars && job_.kind != JobKind::File && !job_.settings.benchmark;
}

// False until start_overall() has made the progress, and false again once ended() has dropped it.
bool JobView::overall_on_terminal() const { return progress_ && settings_.terminal; }

void JobView::start_overall() {
    const uint64_t id = job_.settings.numeric_id;
    std::vector<JobProgressFile> files;
    for (const JobFile& file : job_.files) files.push_back(progress_file(file.directory, id, file.range));
    std::vector<JobProgressFile> earlier;  // a series' files complete before: not among the job's
    for (const CommandFile& file : settings_.announced) {
        // A file is matched by directory and start nonce; the count is not compared. If 0, 64 and
        // 128 are announced and the job holds only 128, the files at 0 and 64 count as earlier
        // ones.
        const bool in_job = std::any_of(job_.files.begin(), job_.files.end(), [&](const JobFile& f) {
            return f.directory == file.directory && f.range.start == file.range.start;
        });
        if (!in_job) earlier.push_back(progress_file(file.directory, id, file.range));
    }
    progress_ = std::make_shared<JobProgress>(std::move(files), earlier);
    if (!settings_.terminal) return;
    console_ = std::make_shared<SharedConsole>(outputs_.text, true);
    // The callback owns a share of the progress instead of using this view, so the rows can still
    // be drawn after the member is reset.
    console_->show_rows([progress = progress_](size_t width) { return progress->rows(width); });
}

// What a run's events change in the overall display.
void JobView::count_progress(size_t file, const RunEvent& event) {
    // Only writing and a run's start change the totals; other events pass without effect. Nothing
    // is redrawn here for written bytes.
    if (const auto* written = std::get_if<run_event::Written>(&event)) {
        progress_->written(file, written->bytes);
    } else if (const auto* started = std::get_if<run_event::Started>(&event)) {
        // Only what this run still has to write becomes the bar's length: 64 nonces with 16
        // already in the file leave 48 times NONCE_SIZE bytes.
        progress_->file_started(file, (started->nonces - started->resume) * NONCE_SIZE);
        if (overall_on_terminal()) console_->redraw();
    }
}

// A file's end folds its bar on a terminal; elsewhere a completed file is
// followed by the job's overall line.
void JobView::file_ended_overall(size_t file, RunOutcome outcome) {
    // The progress is updated first, so the redraw or the printed line already counts this file.
    progress_->file_ended(file, outcome == RunOutcome::Completed);
    if (overall_on_terminal()) {
        console_->redraw();
    } else if (outcome == RunOutcome::Completed) {
        print(render_overall_line(progress_->totals()));
    }
}

void JobView::file_started(size_t index) {
    const JobFile& file = job_.files[index];
    const JobPosition position = job_position(job_, index);
    // Both series branches give the same text, a blank line and a heading. With a console it must
    // go through print(), to share the screen with the bars. A single-file job has no heading.
    if (job_.kind == JobKind::Series && console_) {
        print("");
        print(fmt::format("--- Hashing file {} of {}: start_nonce = {} ---", position.number, position.of,
                          file.range.start));
    } else if (job_.kind == JobKind::Series) {
        outputs_.text << "\n--- Hashing file " << position.number << " of " << position.of
                      << ": start_nonce = " << file.range.start << " ---\n";
    } else if (job_.kind == JobKind::Part) {
        print("");
        print("--- Hashing file " + which(index) + " ---");
    }
    outputs_.text.flush();
    // The view is built completely before it enters the map, so the lock is held only for the
    // insertion and no event can find a half-made view.
    auto view = std::make_unique<FileView>();
    // Under the overall display the file's bar is its own row there.
    view->console = std::make_unique<ConsoleReporter>(outputs_.text, file_label(index), settings_.verbose,
                                                      settings_.bars && !overall_on_terminal(), console_);
    if (settings_.json_runs) {
        nlohmann::json context;
        // The context is copied before "disk" is added, so the shared one stays free of a field
        // that differs between files. Otherwise it stays null, which the JSON reporter skips.
        if (job_.kind == JobKind::Part && outputs_.context) {
            context = *outputs_.context;
            context["disk"] = disk_of(file.directory);
        }
        // A benchmark, or a file whose size its run decides, has no path to name yet. A failure
        // before the run's start then reports its file as null.
        const bool sized = !job_.settings.benchmark && file.range.count > 0;
        const std::string planned =
            sized ? hash_file_path(file.directory, job_.settings.numeric_id, file.range.start, file.range.count) : "";
        view->json = std::make_unique<JsonReporter>(outputs_.json, SeriesPosition{position.number, position.of},
                                                    settings_.verbose, context, planned);
        view->both = std::make_unique<BothObservers>(*view->console, *view->json);
    }
    std::lock_guard lock(mutex_);
    files_[index] = std::move(view);
}

// Before its lines and its bars' names: "disk 2" when disks are written at
// once, "file 2/3" in a series, nothing under the overall display of one disk.
std::string JobView::file_label(size_t index) const {
    const JobPosition position = job_position(job_, index);
    // The disk comes first, since with several disks it tells interleaved lines apart. Disk index
    // 1 is shown as "disk 2".
    if (job_.disks.size() > 1) return "disk " + std::to_string(job_.files[index].disk + 1);
    if (overall_on_terminal() || position.of <= 1) return "";
    return "file " + std::to_string(position.number) + "/" + std::to_string(position.of);
}

// Null when the file has no view or no pool reporter exists. The pointer is used after the lock is
// released, so a file's end must come after the last of its run events.
RunObserver* JobView::observer_of(size_t file) {
    if (file == NO_FILE) return pool_.get();
    std::lock_guard lock(mutex_);
    const auto found = files_.find(file);
    return found == files_.end() ? nullptr : found->second->observer();
}

void JobView::on(const JobEvent& event) {
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, job_event::Started>) {
                started(e);
            } else if constexpr (std::is_same_v<E, job_event::FileSkipped>) {
                print("File " + which(e.file) + " is complete already.");
            } else if constexpr (std::is_same_v<E, job_event::FileStarted>) {
                file_started(e.file);
            } else if constexpr (std::is_same_v<E, job_event::FileWarning>) {
                // print() adds its own newline, so trailing ones are cut: "ab\n\n" keeps the 2
                // characters up to index 1. A text of newlines only gives npos, and npos + 1 wraps
                // to 0, leaving an empty line.
                print(e.text.substr(0, e.text.find_last_not_of('\n') + 1));
            } else if constexpr (std::is_same_v<E, job_event::FileEvent>) {
                // Counted before the view sees the event. The pool's events are left out, as they
                // belong to no file.
                if (progress_ && e.file != NO_FILE) count_progress(e.file, e.event);
                if (RunObserver* observer = observer_of(e.file)) observer->on(e.event);
            } else if constexpr (std::is_same_v<E, job_event::FileEnded>) {
                if (progress_) file_ended_overall(e.file, e.outcome);
                // Declared before the lock and so destroyed after it: the reporters are torn down
                // with the mutex already free, and other disks' events need not wait for that.
                std::unique_ptr<FileView> done;
                std::lock_guard lock(mutex_);
                done = std::move(files_[e.file]);
                files_.erase(e.file);
            } else if constexpr (std::is_same_v<E, job_event::DiskFailed>) {
                print(e.error.text());
            } else if constexpr (std::is_same_v<E, job_event::Ended>) {
                ended(e);
            }
        },
        event);
}

void JobView::series_ended(const job_event::Ended& end) {
    std::ostream& out = outputs_.text;
    if (end.outcome == RunOutcome::Failed) {
        // A failed file ends the series: the next one would leave a gap.
        out << "\nSeries ended by an error: " << job_tally(end) << "\n";
    } else if (end.outcome == RunOutcome::Stopped) {
        out << "\nSeries stopped: " << job_tally(end) << "; the same command finishes these " << end.files
            << " file(s).\n";
    } else {
        out << "\nSeries complete: " << job_tally(end) << " in " << job_.settings.path << "\n";
    }
    out.flush();
    // The totals are computed before emit() checks whether events are on, so the list must be
    // present here.
    if (outputs_.files)
        emit(outputs_, {{"event", "series_ended"},
                        {"outcome", outcome_name(end.outcome)},
                        {"files", end.files},
                        {"files_done", end.done},
                        {"totals", totals_json(count_command_files(*outputs_.files))}});
}

// The disks left out are named at the end too (they failed the part).
void JobView::part_ended(const job_event::Ended& end) {
    std::ostream& out = outputs_.text;
    const size_t files = job_.files.size();
    const std::vector<std::string>& dead = end.disks_left_out;
    // Sent ahead of the early returns below, so a stopped or failed part gets its end event too.
    if (outputs_.files)
        emit(outputs_, {{"event", "part_ended"},
                        {"outcome", outcome_name(outcome_)},
                        {"files", files},
                        {"files_hashed_now", end.hashed_now},
                        {"disks_left_out", dead},
                        {"totals", totals_json(count_command_files(*outputs_.files))}});
    if (outcome_ == RunOutcome::Stopped) return;
    const std::string& name = settings_.part_name;
    // The job holds only the files of the remaining disks: with 10 planned and 8 in the job, 2 of
    // 10 are reported as left out.
    if (!dead.empty()) {
        out << "\nPart \"" << name << "\": " << dead.size() << " disk(s) left out (" << job_.planned_files - files
            << " of " << job_.planned_files << " file(s)):\n";
        for (const std::string& problem : dead) out << problem << "\n";
    }
    // A failed part ends after the list of disks, without the completion line.
    if (outcome_ == RunOutcome::Failed) return;
    out << "\nPart \"" << name << "\" complete: " << files << " file(s), " << end.hashed_now << " hashed now"
        << (end.hashed_now == 0 ? " (nothing to do)" : "") << ".\n";
}

// The console is dropped first, so the closing lines go straight to the stream. The progress is
// dropped only after its summary, because overall_on_terminal() depends on it.
void JobView::ended(const job_event::Ended& end) {
    pool_.reset();
    console_.reset();
    if (overall_on_terminal()) {
        // The display's last state stays on the screen, above the job's tally.
        constexpr size_t FOLDED_WIDTH = 160;
        outputs_.text << "\n";
        for (const std::string& row : progress_->summary(FOLDED_WIDTH)) outputs_.text << row << "\n";
    }
    progress_.reset();
    // Must be set before part_ended(), which reads the stored outcome and not the event's.
    outcome_ = end.outcome;
    if (job_.kind == JobKind::Series) series_ended(end);
    if (job_.kind == JobKind::Part) part_ended(end);
}

}  // namespace kest
