#include "writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "file_io.h"
#include "poc_hashing.h"

namespace kest {

uint64_t resume_milestone(uint64_t written) { return written - written % RESUME_INTERVAL; }

RowSplit split_row(uint64_t n) {
    const uint64_t row_bytes = n * SCOOP_SIZE;
    return {row_bytes / WRITE_CHUNK_SIZE, row_bytes % WRITE_CHUNK_SIZE};
}

namespace {

using Clock = std::chrono::steady_clock;

class Writer {
public:
    explicit Writer(WriterContext c)
        : c_(std::move(c)), task_(*c_.task), control_(*c_.control), offset_(c_.offset),
          last_record_(c_.offset), written_total_(c_.offset * NONCE_SIZE), path_(hash_file_path(task_)) {}

    void run() {
        speed_mark_ = Clock::now();
        if (control_.stop_requested()) {
            announce("Writer: Stop requested before starting");
            return;
        }
        PageAlignedByteBuffer buffer;
        while (c_.full_buffers.recv(buffer) == ChannelStatus::Ok) {
            if (control_.stop_requested()) {
                announce("Writer: Stop requested");
                return_to_pool(buffer);
                break;
            }
            if (control_.failed()) {
                return_to_pool(buffer);
                break;
            }
            if (!write_one(buffer)) break;
            if (offset_ == task_.nonces) {
                finish_file();
                break;
            }
            if (control_.should_end()) break;
        }
        if (control_.stop_requested()) {
            announce("Writer: Exiting due to stop request");
            if (!task_.benchmark) flush_file();
        }
    }

private:
    enum class RowsResult { Written, Stopped, Failed };

    // Writes one buffer; false when the writer must end.
    bool write_one(PageAlignedByteBuffer& buffer) {
        auto view = buffer.view();
        std::unique_lock lock(view->mutex);
        const uint64_t buffer_nonces = view->length / NONCE_SIZE;
        const uint64_t n = std::min(task_.nonces - offset_, buffer_nonces);

        if (task_.benchmark) {
            count_written(n * NONCE_SIZE);
        } else {
            if (!std::filesystem::exists(path_)) {
                announce("Writer: File deleted, stopping...");
                lock.unlock();
                return_to_pool(buffer);
                control_.fail("the hash file " + path_ + " was deleted during the run");
                return false;
            }
            if (write_rows(view->data, buffer_nonces, n) == RowsResult::Failed) {
                lock.unlock();
                return_to_pool(buffer);
                return false;
            }
        }
        c_.bar->inc(std::exchange(bar_bytes_, 0));
        lock.unlock();
        offset_ += n;
        return_to_pool(buffer);

        if (!task_.benchmark && offset_ != task_.nonces && !control_.should_end() &&
            resume_milestone(offset_) > last_record_) {
            record_progress(resume_milestone(offset_));
        }
        report_speed();
        return true;
    }

    // Opens the file for one buffer: O_DIRECT when asked, plain writes when the
    // file system refuses it.
    int open_file() {
        if (task_.direct_io) {
            const int fd = open(path_.c_str(), O_RDWR | O_DIRECT | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) return fd;
            if (errno != EINVAL) {
                fail_io(fmt::format("Error: File open failed: {}\n", std::strerror(errno)));
                return -1;
            }
        }
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            fail_io(task_.direct_io ? fmt::format("Error: Normal open also failed: {}\n", std::strerror(errno))
                                    : fmt::format("Error: File open failed: {}\n", std::strerror(errno)));
        }
        return fd;
    }

    RowsResult write_rows(uint8_t* data, uint64_t buffer_nonces, uint64_t n) {
        FileDescriptor file(open_file());
        if (file.fd < 0) return RowsResult::Failed;
        const RowSplit split = split_row(n);
        const bool last_buffer = offset_ + n == task_.nonces;

        for (uint64_t s = 0; s < NUM_SCOOPS; ++s) {
            if (s % 16 == 0 && control_.stop_requested()) {
                announce(fmt::format("Writer: Stop requested during scoop {}", s));
                return RowsResult::Stopped;
            }
            uint8_t* row = data + s * buffer_nonces * SCOOP_SIZE;
            if (last_buffer && s == NUM_SCOOPS - 1) {
                // The record overlays the last 8 bytes of this row: write the row
                // with the current record in place, so the file never lacks one.
                encode_resume_record(row + n * SCOOP_SIZE - 8, static_cast<uint32_t>(last_record_));
            }
            const uint64_t pos = (s * task_.nonces + offset_) * SCOOP_SIZE;
            for (uint64_t chunk = 0; chunk < split.chunks; ++chunk) {
                if (control_.stop_requested()) {
                    announce("Writer: Stop requested during chunk write");
                    return RowsResult::Stopped;
                }
                const uint64_t at = chunk * WRITE_CHUNK_SIZE;
                if (auto ec = pwrite_all(file.fd, row + at, WRITE_CHUNK_SIZE, pos + at)) {
                    fail_io(fmt::format("Write failed in scoop {}: {}. Stopping.\n", s, ec.message()));
                    return RowsResult::Failed;
                }
            }
            if (split.remainder_bytes > 0) {
                if (control_.stop_requested()) return RowsResult::Stopped;
                const uint64_t at = split.chunks * WRITE_CHUNK_SIZE;
                if (auto ec = pwrite_all(file.fd, row + at, split.remainder_bytes, pos + at)) {
                    fail_io(fmt::format("Remainder write failed in scoop {}: {}. Stopping.\n", s, ec.message()));
                    return RowsResult::Failed;
                }
            }
            count_written(n * SCOOP_SIZE);
            if ((s + 1) % 64 == 0) c_.bar->inc(std::exchange(bar_bytes_, 0));
            report_percent();
            if (control_.stop_requested()) return RowsResult::Stopped;
        }
        // A resume record may only claim data that is on the disk.
        const uint64_t end = offset_ + n;
        if (end == task_.nonces || resume_milestone(end) > last_record_) {
            if (fdatasync(file.fd) != 0) {
                fail_io(fmt::format("Error: flushing {} failed: {}\n", path_, std::strerror(errno)));
                return RowsResult::Failed;
            }
        }
        if (close(std::exchange(file.fd, -1)) != 0) {
            fail_io(fmt::format("Error: closing {} failed: {}\n", path_, std::strerror(errno)));
            return RowsResult::Failed;
        }
        return RowsResult::Written;
    }

    void finish_file() {
        c_.bar->finish_with_message("Writer done.");
        if (task_.progress_sender) {
            task_.progress_sender->try_send(progress::WritingProgress{1.0f});
            task_.progress_sender->try_send(progress::Log{"Writing completed"});
        }
        if (!task_.benchmark && !control_.stop_requested()) {
            if (auto ec = write_resume_info(path_, static_cast<uint32_t>(offset_))) {
                fail_io(fmt::format("Error: couldn't write the final resume info to {}: {}\n", path_,
                                    ec.message()));
            } else {
                last_record_ = offset_;
            }
        }
    }

    void record_progress(uint64_t value) {
        if (write_resume_info(path_, static_cast<uint32_t>(value))) {
            std::fputs("Warning: couldn't write resume info\n", stderr);
        } else {
            last_record_ = value;
        }
    }

    void flush_file() {
        if (!std::filesystem::exists(path_)) return;
        FileDescriptor file(open(path_.c_str(), O_WRONLY | O_CLOEXEC));
        if (file.fd >= 0) fsync(file.fd);
    }

    void count_written(uint64_t bytes) {
        written_total_ += bytes;
        speed_bytes_ += bytes;
        bar_bytes_ += bytes;
    }

    void report_percent() {
        if (!task_.progress_sender) return;
        const float fraction = float(written_total_) / float(task_.nonces * NONCE_SIZE);
        const float scaled = std::floor(fraction * 100.0f);
        const uint32_t percent = scaled <= 0 ? 0 : static_cast<uint32_t>(scaled);
        if (percent != last_percent_ && percent <= 100) {
            task_.progress_sender->try_send(progress::WritingProgress{std::min(fraction, 1.0f)});
            last_percent_ = percent;
        }
    }

    void report_speed() {
        if (!task_.progress_sender) return;
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - speed_mark_).count();
        if (seconds < 1.0) return;
        task_.progress_sender->try_send(progress::WritingSpeed{double(speed_bytes_) / seconds / 1048576.0});
        speed_mark_ = now;
        speed_bytes_ = 0;
    }

    void return_to_pool(PageAlignedByteBuffer& buffer) {
        if (c_.pool.send(buffer) != ChannelStatus::Ok) {
            std::fputs("Warning: Could not return buffer to pool: sending on a closed channel\n", stderr);
            buffer = PageAlignedByteBuffer();
        }
    }

    // An I/O failure ends the run: nothing is written at a wrong offset and
    // the resume record keeps the last count that is really on the disk.
    void fail_io(const std::string& message) {
        std::fputs(message.c_str(), stderr);
        std::string text = message;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        control_.fail(text);
    }

    void announce(const std::string& line) {
        if (task_.progress_sender) task_.progress_sender->send(progress::Log{line});
        c_.bar->println(line);
    }

    WriterContext c_;
    const HasherTask& task_;
    RunControl& control_;
    uint64_t offset_;
    uint64_t last_record_;  // the value the file's resume record holds
    uint64_t written_total_;
    uint64_t speed_bytes_ = 0;
    uint64_t bar_bytes_ = 0;
    uint32_t last_percent_ = 0;
    Clock::time_point speed_mark_;
    const std::string path_;
};

}  // namespace

RoleThread create_writer_thread(WriterContext context) {
    auto control = context.control;
    return RoleThread(std::move(control), [c = std::move(context)]() mutable { Writer(std::move(c)).run(); });
}

}  // namespace kest
