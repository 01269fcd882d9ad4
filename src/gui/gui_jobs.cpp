#include "gui/gui_jobs.h"

#include "common/error.h"

#include <cstdio>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "core/poc_hashing.h"
#include "hashfile/hash_file.h"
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

HasherTask task_for(const JobSettings& settings, const JobStop& stop, NonceRange file) {
    HasherTask task;
    task.path = settings.directory;
    task.gpus = settings.gpus;
    task.numeric_id = settings.numeric_id;
    task.start_nonce = file.start;
    task.nonces = file.count;
    task.sector_size = settings.sector_size;
    task.stop_flag = stop.stop;
    task.direct_io = settings.direct_io;
    task.benchmark = settings.benchmark;
    task.allow_overlap = settings.allow_overlap;
    task.zero_copy = settings.zero_copy;
    task.cpu_threads = settings.cpu_threads;
    return task;
}

// What one run of the job left: its file and, when it failed, the error.
struct FileRun {
    std::optional<std::string> file;
    std::optional<std::string> error;
};

// One run, its events turned into the window's messages. A failure that
// escapes the run reaches the window as an Error instead of ending the
// program under the open window.
FileRun run_one_file(const Sender<ProgressUpdate>& job, const HasherTask& task, FileSlot slot,
                     const RunHasher& run_hasher) {
    JobObserver observer(job, slot);
    std::optional<std::string> escaped;
    try {
        run_hasher(task, observer);
    } catch (const std::exception& error) {
        escaped = *error.what() != '\0' ? error.what() : "the hashing run failed";
        std::fprintf(stderr, "%s\n", escaped->c_str());
    } catch (...) {
        escaped = "the hashing run failed";
    }
    if (escaped) send(job, progress::Error{*escaped});
    return FileRun{observer.file(), escaped ? escaped : observer.error()};
}

void end_job(const Sender<ProgressUpdate>& job, JobEnd how, std::string line) {
    send(job, progress::Ended{how, std::move(line)});
}

// After a run that the window stopped: delete or keep its file; the job's end says which.
void end_stopped_job(const Sender<ProgressUpdate>& job, const JobStop& stop, const std::optional<std::string>& file,
                     bool benchmark) {
    SettledStop settled = stop.delete_partial->load(std::memory_order_acquire) ? delete_partial_file(file, benchmark)
                                                                               : keep_partial_file(file, benchmark);
    end_job(job, settled.how, std::move(settled.line));
}

void run_single(const Sender<ProgressUpdate>& job, const JobSettings& settings, const JobStop& stop,
                const RunHasher& run_hasher) {
    const NonceRange range = settings.files.empty() ? NonceRange{} : settings.files.front().range;
    const FileRun run = run_one_file(job, task_for(settings, stop, range), FileSlot{0, 1}, run_hasher);
    if (stop_requested(stop.stop)) return end_stopped_job(job, stop, run.file, settings.benchmark);
    if (run.error) return end_job(job, JobEnd::Failed, "Hashing failed. " + *run.error);
    end_job(job, JobEnd::Completed, "Hashing completed!");
}

std::string tally(uint64_t done, uint64_t files, uint64_t resumed) {
    return fmt::format("{} of {} file(s) done ({} resumed, {} new)", done, files, resumed, done - resumed);
}

// A failed file ends the series, as on the command line: the next file would leave a gap.
void run_series(const Sender<ProgressUpdate>& job, const JobSettings& settings, const JobStop& stop,
                const RunHasher& run_hasher) {
    const uint64_t count = settings.files.size();
    uint64_t resumed = 0;
    if (settings.already_complete > 0) {
        log(job, fmt::format("{} file(s) of the recorded series are complete already", settings.already_complete));
    }
    try {
        begin_series(settings.directory, settings.series_record);
    } catch (const Error& error) {
        return end_job(job, JobEnd::Failed, "Hashing failed. " + error.text());
    }
    for (uint64_t k = 0; k < count; ++k) {
        if (stop_requested(stop.stop)) {
            return end_job(job, JobEnd::Stopped,
                           fmt::format("Hashing stopped by user before file {} of {}: {}.", k + 1, count,
                                       tally(k, count, resumed)));
        }
        send(job, progress::HashingProgress{float(k) / float(count)});
        const PlannedFile& planned = settings.files[k];
        HasherTask task = task_for(settings, stop, planned.range);
        log(job, fmt::format("{} hashing {} of {} (nonce {})", planned.resumed ? "Resuming" : "Starting", k + 1, count,
                             planned.range.start));
        const FileRun run = run_one_file(job, task, FileSlot{k, count}, run_hasher);
        if (stop_requested(stop.stop)) {
            log(job, fmt::format("Stop requested at file {} of {}", k + 1, count));
            return end_stopped_job(job, stop, run.file, settings.benchmark);
        }
        if (run.error) {
            return end_job(job, JobEnd::Failed,
                           fmt::format("Series ended by an error: {}. File {} failed: {}", tally(k, count, resumed),
                                       k + 1, *run.error));
        }
        if (planned.resumed) ++resumed;
    }
    try {
        finish_series(settings.directory, settings.series_record);
    } catch (const Error& error) {
        return end_job(job, JobEnd::Failed, "Hashing failed. " + error.text());
    }
    end_job(job, JobEnd::Completed, "Hashing completed!");
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

void run_job(const Sender<ProgressUpdate>& job, const JobSettings& settings, const JobStop& stop,
             const RunHasher& run_hasher) {
    if (!settings.series) {
        run_single(job, settings, stop, run_hasher);
    } else {
        run_series(job, settings, stop, run_hasher);
    }
}

float JobObserver::scaled(double fraction) const {
    return float((double(slot_.index) + fraction) / double(slot_.count));
}

// Sent when the file's share moves by a tenth of a percent, so that a long
// run does not flood the window's queue.
void JobObserver::progress(bool writing, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    uint64_t& done = writing ? written_bytes_ : hashed_bytes_;
    int& last = writing ? written_permille_ : hashed_permille_;
    done += bytes;
    const double fraction = total_bytes_ ? std::min(1.0, double(done) / double(total_bytes_)) : 1.0;
    const int permille = int(fraction * 1000);
    if (permille == last) return;
    last = permille;
    if (writing) {
        job_.try_send(progress::WritingProgress{scaled(fraction), resume_ + written_bytes_ / NONCE_SIZE});
    } else {
        job_.try_send(progress::HashingProgress{scaled(fraction)});
    }
}

void JobObserver::ended(const run_event::Completed& completed) {
    if (completed.already_complete) {
        log(job_, "The file is already complete: nothing to hash.");
    } else {
        log(job_, completion_summary(completed.nonces, completed.milliseconds));
    }
    send(job_, progress::HashingProgress{scaled(1.0)});
    send(job_, progress::WritingProgress{scaled(1.0), completed.nonces + resume_});
    if (slot_.index + 1 < slot_.count) log(job_, fmt::format("Completed file {} of {}", slot_.index + 1, slot_.count));
}

void JobObserver::on(const RunEvent& event) {
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, run_event::Line>) {
                if (!e.text.empty()) log(job_, e.text);
            } else if constexpr (std::is_same_v<E, run_event::Started>) {
                {
                    std::lock_guard lock(mutex_);
                    if (!e.path.empty()) file_ = e.path;
                    total_bytes_ = (e.nonces - e.resume) * NONCE_SIZE;
                    resume_ = e.resume;
                }
                send(job_, progress::FileStarted{e.path, e.nonces, e.resume});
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
            }
            // A stop is told by the job's end line, which also says what became of the file.
        },
        event);
}

std::optional<std::string> JobObserver::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

std::optional<std::string> JobObserver::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

SettledStop delete_partial_file(const std::optional<std::string>& file, bool benchmark) {
    const JobEnd gone = JobEnd::Stopped;
    const JobEnd kept = JobEnd::StoppedKept;
    if (benchmark) return {gone, BENCHMARK_STOPPED};
    if (!file) return {gone, "Hashing stopped by user before its file was made: nothing to delete."};
    const std::string name = file_name_of(*file);
    std::error_code error;
    if (!fs::is_regular_file(*file, error)) {
        return {gone, fmt::format("Hashing stopped by user: nothing deleted, {} does not exist.", name)};
    }
    const auto parts = hash_file_name_parts(name);
    const ResumeInfo record = read_resume_info(*file);
    if (!record.ok) {
        return {kept, fmt::format("Hashing stopped by user: kept {}, its resume record cannot be read ({}).", name,
                                  record.error)};
    }
    if (!parts || record.value >= parts->nonces) {
        return {kept, fmt::format("Hashing stopped by user: kept {}, the file is complete.", name)};
    }
    if (!fs::remove(*file, error) || error) {
        return {kept, fmt::format("Hashing stopped by user: failed to delete {}: {}", name,
                                  error ? error.message() : "it is gone")};
    }
    return {gone, fmt::format("Hashing stopped by user: deleted the partial file {}.", name)};
}

SettledStop keep_partial_file(const std::optional<std::string>& file, bool benchmark) {
    if (benchmark) return {JobEnd::Stopped, BENCHMARK_STOPPED};
    if (!file) return {JobEnd::Stopped, "Hashing stopped by user before its file was made: nothing to keep."};
    const std::string name = file_name_of(*file);
    std::error_code error;
    if (!fs::is_regular_file(*file, error)) {
        return {JobEnd::Stopped, fmt::format("Hashing stopped by user: nothing kept, {} does not exist.", name)};
    }
    const auto parts = hash_file_name_parts(name);
    const ResumeInfo record = read_resume_info(*file);
    const std::string on_disk =
        parts && record.ok ? fmt::format(" ({} of {} nonces on disk)", grouped(record.value), grouped(parts->nonces))
                           : "";
    return {JobEnd::StoppedKept,
            fmt::format("Hashing stopped by user: kept the partial file {}{}; START with the same inputs resumes it.",
                        name, on_disk)};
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
