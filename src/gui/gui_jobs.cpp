#include "gui/gui_jobs.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "hashfile/account_files.h"
#include "hashfile/hash_file.h"
#include "system/text.h"

namespace kest {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view OUTPUT_FILE_PREFIX = "Output File: ";

void send(const Sender<ProgressUpdate>& to, ProgressUpdate update) {
    // A window that started a newer job no longer listens; the old job runs to its end unobserved.
    to.send(std::move(update));
}

void log(const Sender<ProgressUpdate>& to, std::string text) { send(to, progress::Log{std::move(text)}); }

HasherTask task_for(const JobSettings& settings, const JobStop& stop, uint64_t start_nonce) {
    HasherTask task;
    task.path = settings.directory;
    task.memory = "0B";
    task.gpus = settings.gpus;
    task.numeric_id = settings.numeric_id;
    task.start_nonce = start_nonce;
    task.nonces = settings.nonces;
    task.stop_flag = stop.stop;
    task.direct_io = settings.direct_io;
    task.benchmark = settings.benchmark;
    task.zero_copy = settings.zero_copy;
    task.cpu_threads = settings.cpu_threads;
    return task;
}

// One run with its forwarder. A failure that escapes the run reaches the
// window as an Error instead of ending the program under the open window.
std::optional<std::string> run_one_file(const Sender<ProgressUpdate>& job, HasherTask task, FileSlot slot,
                                        const RunHasher& run_hasher) {
    auto [file_tx, file_rx] = make_bounded_channel<ProgressUpdate>(JOB_CHANNEL_CAPACITY);
    std::optional<std::string> output_file;
    std::thread forwarder([&output_file, file_rx = file_rx, job, slot] {
        output_file = forward_file_messages(file_rx, job, slot);
    });
    file_rx.reset();
    task.progress_sender = file_tx;
    try {
        run_hasher(std::move(task));
    } catch (const std::exception& error) {
        const std::string text = *error.what() != '\0' ? error.what() : "the hashing run failed";
        std::fprintf(stderr, "%s\n", text.c_str());
        file_tx.send(progress::Error{text});
    } catch (...) {
        file_tx.send(progress::Error{"the hashing run failed"});
    }
    file_tx.reset();  // the run's own ends are gone with the task: the forwarder drains and ends
    forwarder.join();
    return output_file;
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
    const auto file = run_one_file(job, task_for(settings, stop, settings.start_nonce), FileSlot{0, 1}, run_hasher);
    settle_stopped_file(job, stop, file, settings.benchmark);
    // Ends the job in the window whatever the run said, also when it said nothing.
    send(job, progress::Completed{});
}

void run_series(const Sender<ProgressUpdate>& job, const JobSettings& settings, const JobStop& stop,
                const RunHasher& run_hasher) {
    const uint64_t count = settings.files;
    const uint64_t first = next_free_nonce_after(account_files(settings.directory, settings.numeric_id));
    log(job, fmt::format("Auto-hashing {} files starting from nonce {}", count, first));
    for (uint64_t k = 0; k < count; ++k) {
        if (stop_requested(stop.stop)) {
            log(job, fmt::format("Stop requested before file {} of {}", k + 1, count));
            send(job, progress::Error{STOP_REQUESTED});
            return;
        }
        send(job, progress::HashingProgress{float(k) / float(count)});
        const uint64_t start_nonce = first + k * settings.nonces;
        HasherTask task = task_for(settings, stop, start_nonce);
        log(job, fmt::format("Starting hashing {} of {} (nonce {})", k + 1, count, start_nonce));
        const auto file = run_one_file(job, std::move(task), FileSlot{k, count}, run_hasher);
        if (stop_requested(stop.stop)) {
            settle_stopped_file(job, stop, file, settings.benchmark);
            log(job, fmt::format("Stop requested at file {} of {}", k + 1, count));
            send(job, progress::Error{STOP_REQUESTED});
            return;
        }
    }
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

void run_job(Sender<ProgressUpdate> job, JobSettings settings, JobStop stop, RunHasher run_hasher) {
    if (settings.files == 0) {
        run_single(job, settings, stop, run_hasher);
    } else {
        run_series(job, settings, stop, run_hasher);
    }
}

std::optional<std::string> forward_file_messages(const Receiver<ProgressUpdate>& file, const Sender<ProgressUpdate>& job,
                                                 FileSlot slot) {
    const float step = 1.0f / float(slot.count);
    const float base = float(slot.index) / float(slot.count);
    const float next = float(slot.index + 1) / float(slot.count);
    std::optional<std::string> output_file;
    ProgressUpdate update;
    while (file.recv(update) == ChannelStatus::Ok) {
        if (auto* p = std::get_if<progress::HashingProgress>(&update)) {
            send(job, progress::HashingProgress{base + p->fraction * step});
        } else if (auto* w = std::get_if<progress::WritingProgress>(&update)) {
            send(job, progress::WritingProgress{base + w->fraction * step});
        } else if (std::holds_alternative<progress::Completed>(update)) {
            send(job, progress::HashingProgress{next});
            send(job, progress::WritingProgress{next});
            if (slot.index + 1 == slot.count) {
                send(job, progress::Completed{});
            } else {
                log(job, fmt::format("Completed file {} of {}", slot.index + 1, slot.count));
            }
            return output_file;
        } else {
            if (auto* line = std::get_if<progress::Log>(&update)) {
                if (auto path = announced_output_file(line->text)) output_file = std::move(path);
            }
            send(job, std::move(update));
        }
    }
    return output_file;
}

std::optional<std::string> announced_output_file(const std::string& log_line) {
    if (!log_line.starts_with(OUTPUT_FILE_PREFIX)) return std::nullopt;
    return log_line.substr(OUTPUT_FILE_PREFIX.size());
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
