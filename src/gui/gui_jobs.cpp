#include "gui/gui_jobs.h"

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

// One run, its events turned into the window's messages. A failure that
// escapes the run reaches the window as an Error instead of ending the
// program under the open window.
std::optional<std::string> run_one_file(const Sender<ProgressUpdate>& job, const HasherTask& task, FileSlot slot,
                                        const RunHasher& run_hasher) {
    JobObserver observer(job, slot);
    try {
        run_hasher(task, observer);
    } catch (const std::exception& error) {
        const std::string text = *error.what() != '\0' ? error.what() : "the hashing run failed";
        std::fprintf(stderr, "%s\n", text.c_str());
        send(job, progress::Error{text});
    } catch (...) {
        send(job, progress::Error{"the hashing run failed"});
    }
    return observer.file();
}

// After a run that the window stopped: delete or keep its file, and say so.
void settle_stopped_file(const Sender<ProgressUpdate>& job, const JobStop& stop,
                         const std::optional<std::string>& file, bool benchmark) {
    if (!stop_requested(stop.stop)) return;
    log(job, stop.delete_partial->load(std::memory_order_acquire) ? delete_partial_file(file, benchmark)
                                                                  : keep_partial_file(file, benchmark));
}

void run_single(const Sender<ProgressUpdate>& job, const JobSettings& settings, const JobStop& stop,
                const RunHasher& run_hasher) {
    const NonceRange range = settings.files.empty() ? NonceRange{} : settings.files.front().range;
    const auto file = run_one_file(job, task_for(settings, stop, range), FileSlot{0, 1}, run_hasher);
    if (stop_requested(stop.stop)) {
        settle_stopped_file(job, stop, file, settings.benchmark);
        send(job, progress::Stopped{});
        return;
    }
    // Ends the job in the window whatever the run said, also when it said nothing.
    send(job, progress::Completed{});
}

void run_series(const Sender<ProgressUpdate>& job, const JobSettings& settings, const JobStop& stop,
                const RunHasher& run_hasher) {
    const uint64_t count = settings.files.size();
    for (uint64_t k = 0; k < count; ++k) {
        if (stop_requested(stop.stop)) {
            log(job, fmt::format("Stop requested before file {} of {}", k + 1, count));
            send(job, progress::Stopped{});
            return;
        }
        send(job, progress::HashingProgress{float(k) / float(count)});
        const PlannedFile& planned = settings.files[k];
        HasherTask task = task_for(settings, stop, planned.range);
        log(job, fmt::format("{} hashing {} of {} (nonce {})", planned.resumed ? "Resuming" : "Starting", k + 1, count,
                             planned.range.start));
        const auto file = run_one_file(job, task, FileSlot{k, count}, run_hasher);
        if (stop_requested(stop.stop)) {
            settle_stopped_file(job, stop, file, settings.benchmark);
            log(job, fmt::format("Stop requested at file {} of {}", k + 1, count));
            send(job, progress::Stopped{});
            return;
        }
    }
    send(job, progress::Completed{});
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

void run_job(Sender<ProgressUpdate> job, JobSettings settings, JobStop stop, RunHasher run_hasher) {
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
        job_.try_send(progress::WritingProgress{scaled(fraction)});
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
    send(job_, progress::WritingProgress{scaled(1.0)});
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
                }
                send(job_, progress::FileStarted{e.path, e.nonces});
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
            } else if constexpr (std::is_same_v<E, run_event::Stopped>) {
                if (!e.path.empty()) log(job_, stop_summary(e));
            } else if constexpr (std::is_same_v<E, run_event::Failed>) {
                send(job_, progress::Error{e.error.text()});
            }
        },
        event);
}

std::optional<std::string> JobObserver::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

std::string delete_partial_file(const std::optional<std::string>& file, bool benchmark) {
    if (benchmark) return "Benchmark mode wrote no file: nothing deleted.";
    if (!file) return "The stopped run had not created its file yet: nothing deleted.";
    const std::string name = file_name_of(*file);
    std::error_code error;
    if (!fs::is_regular_file(*file, error)) return fmt::format("Nothing deleted: {} does not exist.", name);
    const auto parts = hash_file_name_parts(name);
    const ResumeInfo record = read_resume_info(*file);
    if (!record.ok) return fmt::format("Kept {}: its resume record cannot be read ({}).", name, record.error);
    if (!parts || record.value >= parts->nonces) return fmt::format("Kept {}: the file is complete.", name);
    if (!fs::remove(*file, error) || error) {
        return fmt::format("Failed to delete {}: {}", name, error ? error.message() : "it is gone");
    }
    return fmt::format("Deleted the partial file of the stopped run: {}", name);
}

std::string keep_partial_file(const std::optional<std::string>& file, bool benchmark) {
    if (benchmark || !file) return "The stopped run wrote no file: nothing to keep.";
    return fmt::format("Kept the partial file {}: START with the same inputs resumes it.", file_name_of(*file));
}

}  // namespace kest
