#include "gui/gui_jobs.h"

#include "common/error.h"

#include <cstdio>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <type_traits>
#include <variant>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/poc_hashing.h"
#include "hashfile/hash_file.h"
#include "pipeline/job.h"
#include "system/text.h"

namespace kest {

namespace {

namespace fs = std::filesystem;

constexpr const char* BENCHMARK_STOPPED = "Benchmark stopped by user: it writes no file.";

void send(const Sender<ProgressUpdate>& to, ProgressUpdate update) {
    // A window that started a newer job no longer listens; the old job runs to its end unobserved.
    to.send(std::move(update));
}

void log(const Sender<ProgressUpdate>& to, std::string text) { send(to, progress::Log{std::move(text)}); }

std::string file_of(const std::string& path) { return fs::path(path).filename().string(); }

HasherTask task_for(const JobSettings& settings, const JobStop& stop) {
    HasherTask task;
    task.path = settings.directory;
    task.gpus = settings.gpus;
    task.numeric_id = settings.numeric_id;
    task.sector_size = settings.sector_size;
    task.stop_flag = stop.stop;
    task.direct_io = settings.direct_io;
    task.benchmark = settings.benchmark;
    task.allow_overlap = settings.allow_overlap;
    task.zero_copy = settings.zero_copy;
    task.cpu_threads = settings.cpu_threads;
    if (settings.stage) task.stage = *settings.stage;
    return task;
}

Job job_of(const JobSettings& settings, const JobStop& stop) {
    FilePlan plan;
    plan.files = settings.files;
    plan.series = settings.series_record;
    plan.already_complete = settings.already_complete;
    if (plan.files.empty()) plan.files.push_back({});
    return account_job(task_for(settings, stop), plan, settings.series);
}

void end_job(const Sender<ProgressUpdate>& job, JobEnd how, std::string line) {
    send(job, progress::Ended{how, std::move(line)});
}

// The job's events in the window's terms: each file's run through a
// FileProgress scaled to its slot, the file of the run that stopped or failed.
class WindowJob : public JobObserver {
public:
    WindowJob(Sender<ProgressUpdate> to, const Job& job) : to_(std::move(to)), job_(job) {}

    void on(const JobEvent& event) override {
        if (const auto* file = std::get_if<job_event::FileEvent>(&event)) {
            if (current_) current_->on(file->event);
        } else if (const auto* started = std::get_if<job_event::FileStarted>(&event)) {
            file_started(started->file);
        } else if (const auto* ended = std::get_if<job_event::FileEnded>(&event)) {
            last_ = {ended->file, ended->outcome, current_->stopped(), current_->error()};
        } else if (const auto* failed = std::get_if<job_event::DiskFailed>(&event)) {
            send(to_, progress::Error{failed->error.text()});
            last_.error = failed->error.text();
            last_.outcome = RunOutcome::Failed;
        }
    }

    // The run that ended last: its file, how it ended, its error.
    struct LastRun {
        size_t file = NO_FILE;
        RunOutcome outcome = RunOutcome::Completed;
        std::optional<run_event::Stopped> stopped;  // how much of its file a stopped run left
        std::optional<std::string> error;
    };
    const LastRun& last() const { return last_; }

private:
    void file_started(size_t index) {
        const uint64_t count = job_.files.size();
        const JobFile& file = job_.files[index];
        if (job_.kind == JobKind::Series) {
            const JobPosition position = job_position(job_, index);
            send(to_, progress::HashingProgress{float(index) / float(count)});
            log(to_, fmt::format("{} hashing {} of {} (nonce {})", file.resumed ? "Resuming" : "Starting",
                                 position.number, position.of, file.range.start));
        }
        current_ = std::make_unique<FileProgress>(to_, FileSlot{index, count, std::nullopt});
    }

    Sender<ProgressUpdate> to_;
    const Job& job_;
    std::unique_ptr<FileProgress> current_;  // the running file's (one disk: one file at a time)
    LastRun last_;
};

// After a job that the window stopped: delete or keep its file; the job's end says which.
SettledStop settle_stopped_file(const JobStop& stop, const std::optional<run_event::Stopped>& stopped, bool benchmark) {
    return stop.delete_partial->load(std::memory_order_acquire) ? delete_partial_file(stopped, benchmark)
                                                                : keep_partial_file(stopped, benchmark);
}

void end_stopped_job(const Sender<ProgressUpdate>& job, const JobStop& stop,
                     const std::optional<run_event::Stopped>& stopped, bool benchmark) {
    SettledStop settled = settle_stopped_file(stop, stopped, benchmark);
    end_job(job, settled.how, std::move(settled.line));
}

// The job's end line: a stop settles the file of the run it stopped; a failed
// file ends a series (the next one would leave a gap).
void end_window_job(const Sender<ProgressUpdate>& to, const Job& job, const job_event::Ended& end,
                    const WindowJob::LastRun& last, const JobStop& stop) {
    const bool series = job.kind == JobKind::Series;
    const bool run_cut = last.file != NO_FILE && last.outcome != RunOutcome::Completed;
    if (stop_requested(stop.stop) && (!series || run_cut)) {
        if (series) {
            const JobPosition position = job_position(job, last.file);
            log(to, fmt::format("Stop requested at file {} of {}", position.number, position.of));
        }
        return end_stopped_job(to, stop, last.stopped, job.settings.benchmark);
    }
    if (end.outcome == RunOutcome::Stopped) {
        const JobPosition next = job_position(job, last.file == NO_FILE ? 0 : last.file + 1);
        return end_job(
            to, JobEnd::Stopped,
            fmt::format("Hashing stopped by user before file {} of {}: {}.", next.number, next.of, job_tally(end)));
    }
    if (end.outcome == RunOutcome::Failed) {
        const std::string error = last.error.value_or("the hashing run failed");
        if (!series || last.file == NO_FILE || last.outcome != RunOutcome::Failed)
            return end_job(to, JobEnd::Failed, "Hashing failed. " + error);
        const JobPosition position = job_position(job, last.file);
        return end_job(
            to, JobEnd::Failed,
            fmt::format("Series ended by an error: {}. File {} failed: {}", job_tally(end), position.number, error));
    }
    end_job(to, JobEnd::Completed, "Hashing completed!");
}

// A part's disks at once: each file's run through a FileProgress of its own,
// scaled into its slot among its disk's files and naming its disk; the last
// run of each disk, for the job's end.
class PartWindowJob : public JobObserver {
public:
    PartWindowJob(Sender<ProgressUpdate> to, const Job& job) : to_(std::move(to)), job_(job), last_(job.disks.size()) {}

    void on(const JobEvent& event) override {
        if (const auto* file = std::get_if<job_event::FileEvent>(&event)) {
            if (FileProgress* progress = progress_of(file->file)) progress->on(file->event);
            // The shared pool's own account (NO_FILE): its lines only.
            if (const auto* line = std::get_if<run_event::Line>(&file->event);
                line && file->file == NO_FILE && !line->text.empty())
                log(to_, line->text);
        } else if (const auto* started = std::get_if<job_event::FileStarted>(&event)) {
            file_started(started->file);
        } else if (const auto* skipped = std::get_if<job_event::FileSkipped>(&event)) {
            log(to_, fmt::format("disk {}: {} is complete already.", job_.files[skipped->file].disk + 1,
                                 name_of(skipped->file)));
        } else if (const auto* warning = std::get_if<job_event::FileWarning>(&event)) {
            log(to_, std::string(trim_white_space(warning->text)));
        } else if (const auto* ended = std::get_if<job_event::FileEnded>(&event)) {
            file_ended(*ended);
        } else if (const auto* failed = std::get_if<job_event::DiskFailed>(&event)) {
            send(to_, progress::Error{failed->error.text()});
            log(to_, fmt::format("disk {}: {}", failed->disk + 1, failed->error.text()));
        }
    }

    // Each disk's last run: how it ended and, stopped, what it left.
    const std::vector<WindowJob::LastRun>& last() const { return last_; }

private:
    std::string name_of(size_t index) const {
        const JobFile& file = job_.files[index];
        return hash_file_name(job_.settings.numeric_id, file.range.start, file.range.count);
    }

    FileProgress* progress_of(size_t index) {
        std::lock_guard lock(mutex_);
        const auto found = files_.find(index);
        return found == files_.end() ? nullptr : found->second.get();
    }

    void file_started(size_t index) {
        const size_t disk = job_.files[index].disk;
        uint64_t slot = 0, count = 0;
        for (size_t k = 0; k < job_.files.size(); ++k) {
            if (job_.files[k].disk != disk) continue;
            if (k < index) ++slot;
            ++count;
        }
        log(to_, fmt::format("disk {}: hashing {} in {}", disk + 1, name_of(index), job_.files[index].directory));
        auto progress = std::make_unique<FileProgress>(to_, FileSlot{slot, count, disk});
        std::lock_guard lock(mutex_);
        files_[index] = std::move(progress);
    }

    void file_ended(const job_event::FileEnded& ended) {
        std::lock_guard lock(mutex_);
        const FileProgress& progress = *files_.at(ended.file);
        last_[job_.files[ended.file].disk] = {ended.file, ended.outcome, progress.stopped(), progress.error()};
    }

    Sender<ProgressUpdate> to_;
    const Job& job_;
    std::mutex mutex_;  // the disks' threads start and end files at once
    std::map<size_t, std::unique_ptr<FileProgress>> files_;
    std::vector<WindowJob::LastRun> last_;
};

// The part's end line. A stop settles the file each disk's cut run left (kept
// unless DELETE FILE was chosen); the disks left out fail the part and are
// shown in the Error window.
void end_window_part(const Sender<ProgressUpdate>& to, const std::string& part_name, const job_event::Ended& end,
                     const PartWindowJob& observer, const JobStop& stop) {
    const std::string tally = job_tally(end);
    if (end.outcome == RunOutcome::Stopped || stop_requested(stop.stop)) {
        JobEnd how = JobEnd::Stopped;
        for (const WindowJob::LastRun& last : observer.last()) {
            if (last.file == NO_FILE || last.outcome == RunOutcome::Completed) continue;
            SettledStop settled = settle_stopped_file(stop, last.stopped, false);
            if (settled.how == JobEnd::StoppedKept) how = JobEnd::StoppedKept;
            log(to, std::move(settled.line));
        }
        return end_job(to, how, fmt::format("Part \"{}\" stopped by user: {}.", part_name, tally));
    }
    if (end.outcome == RunOutcome::Failed) {
        std::string line = fmt::format("Part \"{}\" failed: {}", part_name, tally);
        if (!end.disks_left_out.empty()) {
            line += fmt::format("; {} disk(s) left out", end.disks_left_out.size());
            std::string text;
            for (const std::string& problem : end.disks_left_out) text += (text.empty() ? "" : "\n") + problem;
            send(to, progress::Error{text});
        }
        return end_job(to, JobEnd::Failed, line + ".");
    }
    end_job(to, JobEnd::Completed, fmt::format("Hashing completed! Part \"{}\": {}.", part_name, tally));
}

}  // namespace

JobServices job_services_of(RunHasher run_hasher) {
    JobServices services;
    services.run_file = [run = std::move(run_hasher)](const HasherTask& task, RunObserver& observer, SharedHashing*) {
        return run(task, observer);
    };
    return services;
}

void run_window_part(const Sender<ProgressUpdate>& to, const Job& job, const std::string& part_name,
                     const JobStop& stop, const JobServices& services) {
    PartWindowJob observer(to, job);
    try {
        const job_event::Ended end = run_job(job, services, observer);
        end_window_part(to, part_name, end, observer, stop);
    } catch (const std::exception& error) {
        end_job(to, JobEnd::Failed, std::string("Hashing failed. ") + error.what());
    }
}

void run_window_job(const Sender<ProgressUpdate>& to, JobSettings settings, const JobStop& stop, RunHasher run_hasher) {
    const Job job = job_of(settings, stop);
    if (settings.already_complete > 0) {
        log(to, fmt::format("{} file(s) of the recorded series are complete already", settings.already_complete));
    }
    WindowJob observer(to, job);
    try {
        const job_event::Ended end = run_job(job, job_services_of(std::move(run_hasher)), observer);
        end_window_job(to, job, end, observer.last(), stop);
    } catch (const std::exception& error) {
        // Before the job started (the series record cannot be written).
        end_job(to, JobEnd::Failed, std::string("Hashing failed. ") + error.what());
    }
}

JobThread& JobThread::operator=(JobThread&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

void JobThread::join() {
    if (!thread_.joinable()) return;
    if (stop_) stop_->store(true, std::memory_order_release);
    thread_.join();
}

float FileProgress::scaled(double fraction) const {
    return float((double(slot_.index) + fraction) / double(slot_.count));
}

// Sent when the file's share moves by a tenth of a percent, so that a long
// run does not flood the window's queue.
void FileProgress::progress(bool writing, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    uint64_t& done = writing ? written_bytes_ : hashed_bytes_;
    int& last = writing ? written_permille_ : hashed_permille_;
    done += bytes;
    const double fraction = total_bytes_ ? std::min(1.0, double(done) / double(total_bytes_)) : 1.0;
    const int permille = int(fraction * 1000);
    if (permille == last) return;
    last = permille;
    if (slot_.disk) {
        // A part's bar per disk: both fractions at once, whichever moved.
        const auto share = [this](uint64_t bytes) {
            return scaled(total_bytes_ ? std::min(1.0, double(bytes) / double(total_bytes_)) : 1.0);
        };
        job_.try_send(progress::DiskProgress{*slot_.disk, file_name_, share(hashed_bytes_), share(written_bytes_)});
    } else if (writing) {
        job_.try_send(progress::WritingProgress{scaled(fraction), resume_ + written_bytes_ / NONCE_SIZE});
    } else {
        job_.try_send(progress::HashingProgress{scaled(fraction)});
    }
}

void FileProgress::log_line(const std::string& text) const {
    log(job_, slot_.disk ? fmt::format("disk {}: {}", *slot_.disk + 1, text) : text);
}

void FileProgress::ended(const run_event::Completed& completed) {
    if (completed.already_complete) {
        log_line("The file is already complete: nothing to hash.");
    } else {
        log_line(completion_summary(completed.nonces, completed.milliseconds));
    }
    if (slot_.disk) {
        std::string name;
        {
            std::lock_guard lock(mutex_);
            name = file_name_;
        }
        send(job_, progress::DiskProgress{*slot_.disk, std::move(name), scaled(1.0), scaled(1.0)});
        return;
    }
    send(job_, progress::HashingProgress{scaled(1.0)});
    send(job_, progress::WritingProgress{scaled(1.0), completed.nonces + resume_});
    if (slot_.index + 1 < slot_.count) log(job_, fmt::format("Completed file {} of {}", slot_.index + 1, slot_.count));
}

void FileProgress::on(const RunEvent& event) {
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, run_event::Line>) {
                if (!e.text.empty()) log_line(e.text);
            } else if constexpr (std::is_same_v<E, run_event::Started>) {
                {
                    std::lock_guard lock(mutex_);
                    if (!e.path.empty()) file_ = e.path;
                    total_bytes_ = (e.nonces - e.resume) * NONCE_SIZE;
                    resume_ = e.resume;
                    file_name_ = file_of(e.path);
                }
                if (slot_.disk) {
                    send(job_, progress::DiskProgress{*slot_.disk, file_of(e.path), scaled(0.0), scaled(0.0)});
                } else {
                    send(job_, progress::FileStarted{e.path, e.nonces, e.resume});
                }
            } else if constexpr (std::is_same_v<E, run_event::Hashed>) {
                progress(false, e.nonces * NONCE_SIZE);
            } else if constexpr (std::is_same_v<E, run_event::Written>) {
                progress(true, e.bytes);
            } else if constexpr (std::is_same_v<E, run_event::HashingSpeed>) {
                job_.try_send(progress::HashingSpeed{e.nonces_per_minute});
            } else if constexpr (std::is_same_v<E, run_event::WritingSpeed>) {
                job_.try_send(progress::WritingSpeed{e.mib_per_second});
            } else if constexpr (std::is_same_v<E, run_event::Completed>) {
                ended(e);
            } else if constexpr (std::is_same_v<E, run_event::Failed>) {
                {
                    std::lock_guard lock(mutex_);
                    error_ = e.error.text();
                }
                send(job_, progress::Error{e.error.text()});
            } else if constexpr (std::is_same_v<E, run_event::Stopped>) {
                // Told by the job's end line, which also says what became of the file.
                std::lock_guard lock(mutex_);
                stopped_ = e;
            }
        },
        event);
}

std::optional<std::string> FileProgress::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

std::optional<std::string> FileProgress::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::optional<run_event::Stopped> FileProgress::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

SettledStop delete_partial_file(const std::optional<run_event::Stopped>& stopped, bool benchmark) {
    const JobEnd gone = JobEnd::Stopped;
    const JobEnd kept = JobEnd::StoppedKept;
    if (benchmark) return {gone, BENCHMARK_STOPPED};
    if (!stopped || !stopped->file_exists || stopped->path.empty())
        return {gone, "Hashing stopped by user before its file was made: nothing to delete."};
    const std::string name = file_of(stopped->path);
    std::error_code error;
    if (!fs::is_regular_file(stopped->path, error)) {
        return {gone, fmt::format("Hashing stopped by user: nothing deleted, {} does not exist.", name)};
    }
    if (stopped->recorded >= stopped->nonces) {
        return {kept, fmt::format("Hashing stopped by user: kept {}, the file is complete.", name)};
    }
    if (!fs::remove(stopped->path, error) || error) {
        return {kept, fmt::format("Hashing stopped by user: failed to delete {}: {}", name,
                                  error ? error.message() : "it is gone")};
    }
    return {gone, fmt::format("Hashing stopped by user: deleted the partial file {}.", name)};
}

SettledStop keep_partial_file(const std::optional<run_event::Stopped>& stopped, bool benchmark) {
    if (benchmark) return {JobEnd::Stopped, BENCHMARK_STOPPED};
    if (!stopped || !stopped->file_exists || stopped->path.empty())
        return {JobEnd::Stopped, "Hashing stopped by user before its file was made: nothing to keep."};
    const std::string name = file_of(stopped->path);
    std::error_code error;
    if (!fs::is_regular_file(stopped->path, error)) {
        return {JobEnd::Stopped, fmt::format("Hashing stopped by user: nothing kept, {} does not exist.", name)};
    }
    return {JobEnd::StoppedKept,
            fmt::format("Hashing stopped by user: kept the partial file {} ({} of {} nonces on disk); START with the "
                        "same inputs resumes it.",
                        name, grouped(stopped->recorded), grouped(stopped->nonces))};
}

std::string grouped(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

}  // namespace kest
