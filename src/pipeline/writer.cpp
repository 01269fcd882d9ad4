#include "pipeline/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "system/file_io.h"
#include "core/poc_hashing.h"

namespace kest {

namespace {

using Clock = std::chrono::steady_clock;
// Buffers written together at most: one piece of each in every request.
constexpr size_t MAX_BATCH_BUFFERS = IOV_MAX;

// A hashed buffer of the batch being written, locked against the hashing.
struct HeldBuffer {
    FullBuffer full;
    std::shared_ptr<BufferView> view;
    std::unique_lock<std::mutex> lock;
    uint64_t row_bytes() const { return view->length / NONCE_SIZE * SCOOP_SIZE; }
};

class Writer {
public:
    explicit Writer(WriterContext c)
        : c_(std::move(c)),
          task_(*c_.task),
          control_(*c_.control),
          file_(c_.file.get()),
          offset_(c_.offset),
          record_(std::max(c_.record, c_.offset)) {}
    ~Writer() {
        if (c_.counts) *c_.counts = counts_;
    }

    void run() {
        speed_mark_ = Clock::now();
        if (control_.stop_requested()) {
            announce("Writer: Stop requested before starting");
            return;
        }
        if (!task_.benchmark && file_ == nullptr) {
            control_.fail("the writer was started without its hash file");
            return;
        }
        bool stop_seen = false;
        // A failure elsewhere ends the writer even while no buffer comes.
        control_.on_end([waker = c_.full_buffers.waker()] { waker.wake(); });
        for (;;) {
            FullBuffer full;
            const uint64_t wakes = c_.full_buffers.wakes();
            const ChannelStatus got =
                control_.failed() ? c_.full_buffers.try_recv(full) : c_.full_buffers.recv_unless_woken(full, wakes);
            if (got == ChannelStatus::Closed) break;
            if (control_.failed()) {
                if (got == ChannelStatus::Ok) return_to_pool(full.buffer);
                break;
            }
            if (!stop_seen && control_.stop_requested()) {
                stop_seen = true;
                announce("Writer: Stop requested; writing what is hashed");
            }
            if (got != ChannelStatus::Ok) continue;  // woken by a stop
            std::vector<HeldBuffer> batch = take_waiting(std::move(full));
            if (!write_batch(batch)) break;
            if (offset_ == task_.nonces) {
                finish_file();
                break;
            }
        }
        if (control_.stop_requested()) announce("Writer: Exiting due to stop request");
    }

private:
    // `first` and every buffer waiting behind it: the scheduler sends a
    // file's buffers in the order of their nonces, so each continues the one
    // before. Buffers with nothing hashed go straight back.
    std::vector<HeldBuffer> take_waiting(FullBuffer first) {
        std::vector<HeldBuffer> batch;
        FullBuffer more = std::move(first);
        do {
            if (more.nonces == 0) {
                return_to_pool(more.buffer);
                continue;
            }
            auto view = more.buffer.view();
            std::unique_lock lock(view->mutex);
            batch.push_back(HeldBuffer{std::move(more), std::move(view), std::move(lock)});
        } while (batch.size() < MAX_BATCH_BUFFERS && c_.full_buffers.try_recv(more) == ChannelStatus::Ok);
        return batch;
    }

    // Writes the batch's hashed nonces and records them; false when the writer must end.
    bool write_batch(std::vector<HeldBuffer>& batch) {
        uint64_t n = 0;
        for (const HeldBuffer& held : batch) n += held.full.nonces;
        bool written = true;
        if (task_.benchmark) {
            count_written(n * NONCE_SIZE);
        } else if (n > 0) {
            written = file_intact() && write_rows(batch, n);
        }
        report_written();
        for (HeldBuffer& held : batch) {
            held.lock.unlock();
            return_to_pool(held.full.buffer);
        }
        if (!written) return false;
        offset_ += n;
        if (!task_.benchmark && n > 0 && offset_ != task_.nonces && !record_written()) return false;
        report_speed();
        return true;
    }

    // Every buffer written (after a stop: its finished prefix) is covered by
    // the record once it is on the disk, so that a crash loses at most the
    // buffers in flight.
    bool record_written() {
        if (!flush_or_fail() || !file_intact()) return false;
        if (offset_ <= record_) return true;
        if (auto ec = file_->write_record(static_cast<uint32_t>(offset_))) {
            fail_on_disk(fmt::format("couldn't write the resume record of {}", file_->path), ec);
            return false;
        }
        record_ = offset_;
        return true;
    }

    // The disk refused: a disk error, with the system's reason as its cause.
    void fail_on_disk(const std::string& what, const std::error_code& ec) {
        control_.fail(Error(ErrorKind::Disk, "Error: " + what + ": " + ec.message(), ec.message()));
    }

    bool flush_or_fail() {
        if (auto ec = file_->flush()) {
            fail_on_disk(fmt::format("flushing {} failed", file_->path), ec);
            return false;
        }
        return true;
    }

    // The name must still lead to the file this run holds, at its length.
    bool file_intact() {
        const FileCheck check = file_->check();
        if (check.change == FileChange::None) return true;
        if (check.change == FileChange::Deleted) announce("Writer: File deleted, stopping...");
        control_.fail(check.text);
        return false;
    }

    // A stop does not end a batch's rows: the batch is written whole, so
    // that what is hashed reaches the disk. False when a write failed.
    bool write_rows(std::vector<HeldBuffer>& batch, uint64_t n) {
        const int fd = file_->data_fd();
        const bool ends_file = offset_ + n == task_.nonces;
        std::vector<struct iovec> pieces(batch.size());
        for (uint64_t s = 0; s < NUM_SCOOPS; ++s) {
            if (s % 16 == 0 && c_.hooks->writer_row) c_.hooks->writer_row(offset_ + n, s);
            for (size_t k = 0; k < batch.size(); ++k) {
                pieces[k] = {batch[k].view->data + s * batch[k].row_bytes(), batch[k].full.nonces * SCOOP_SIZE};
            }
            if (ends_file && s == NUM_SCOOPS - 1) {
                // The record overlays the last 8 bytes of this row: write the row
                // with the current record in place, so the file never lacks one.
                const iovec& last = pieces.back();
                encode_resume_record(static_cast<uint8_t*>(last.iov_base) + last.iov_len - 8,
                                     static_cast<uint32_t>(record_));
            }
            // The pieces lie one after another in the file: one request.
            const uint64_t pos = (s * task_.nonces + offset_) * SCOOP_SIZE;
            if (auto ec = pwritev_all(fd, pieces.data(), pieces.size(), pos, counts_.requests)) {
                fail_on_disk(fmt::format("writing {} failed in scoop {}", file_->path, s), ec);
                return false;
            }
            counts_.bytes += n * SCOOP_SIZE;
            count_written(n * SCOOP_SIZE);
            if ((s + 1) % 64 == 0) report_written();
        }
        if (c_.hooks->writer_row) c_.hooks->writer_row(offset_ + n, NUM_SCOOPS);
        return true;
    }

    void finish_file() {
        if (!task_.benchmark) {
            // The data first, then the final record, then that record.
            if (!flush_or_fail() || !file_intact()) return;
            if (auto ec = file_->write_record(static_cast<uint32_t>(offset_)); ec || (ec = file_->flush())) {
                fail_on_disk(fmt::format("couldn't write the final resume record of {}", file_->path), ec);
                return;
            }
            record_ = offset_;
            // Deleted or replaced while the last record was written: not a finished file.
            if (!file_intact()) return;
        }
        c_.observer->on(run_event::WritingDone{});
    }

    void count_written(uint64_t bytes) {
        speed_bytes_ += bytes;
        bar_bytes_ += bytes;
    }

    void report_written() {
        if (bar_bytes_ > 0) c_.observer->on(run_event::Written{std::exchange(bar_bytes_, 0)});
    }

    void report_speed() {
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - speed_mark_).count();
        if (seconds < 1.0) return;
        c_.observer->on(run_event::WritingSpeed{double(speed_bytes_) / seconds / 1048576.0});
        speed_mark_ = now;
        speed_bytes_ = 0;
    }

    void return_to_pool(PageAlignedByteBuffer& buffer) {
        if (c_.pool.send(PoolMessage{c_.stream, std::move(buffer), true}) != ChannelStatus::Ok) {
            c_.observer->on(run_event::Line{LineLevel::Warning,
                                            "Warning: Could not return buffer to pool: sending on a closed channel"});
            buffer = PageAlignedByteBuffer();
        }
    }

    // The threads' own account of winding down after a stop or a failure.
    void announce(const std::string& line) { c_.observer->on(run_event::Line{LineLevel::Detail, line}); }

    WriterContext c_;
    const HasherTask& task_;
    RunControl& control_;
    const HeldHashFile* file_;
    uint64_t offset_;
    uint64_t record_;  // the value the file's resume record holds
    uint64_t speed_bytes_ = 0;
    uint64_t bar_bytes_ = 0;
    Clock::time_point speed_mark_;
    WriteCounts counts_;
};

}  // namespace

RoleThread create_writer_thread(WriterContext context) {
    auto control = context.control;
    return RoleThread(std::move(control), [c = std::move(context)]() mutable { Writer(std::move(c)).run(); });
}

}  // namespace kest
