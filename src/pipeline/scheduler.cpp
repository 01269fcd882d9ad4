#include "pipeline/scheduler.h"
#include "pipeline/work_share.h"

#include <algorithm>
#include <cstddef>
#include <vector>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "pipeline/gpu_worker.h"
#include "core/poc_hashing.h"
#include "pipeline/worker_report.h"

namespace kest {

namespace {

using Clock = std::chrono::steady_clock;

class Scheduler {
public:
    explicit Scheduler(SchedulerContext c) : c_(std::move(c)), control_(*c_.control) {}

    void run() {
        if (control_.stop_requested()) announce("Scheduler: Stop requested before starting");
        auto [reports_tx, reports_rx] = make_unbounded_channel<WorkerReport>();
        reports_tx_ = std::move(reports_tx);
        reports_rx_ = std::move(reports_rx);
        // A stop or a failure is seen at once, also while nothing comes.
        control_.on_end([input = c_.input.waker(), reports = reports_rx_.waker()] {
            input.wake();
            reports.wake();
        });
        start_gpu_workers();
        bool stop_seen = false;
        std::vector<PoolMessage> waiting;  // empty buffers come faster than they are filled
        for (;;) {
            const uint64_t wakes = c_.input.wakes();
            if (!stop_seen && control_.stop_requested()) {
                stop_seen = true;
                announce("Scheduler: Stop requested while waiting for buffer");
            }
            if (waiting.empty()) {
                PoolMessage message;
                const ChannelStatus got = c_.input.recv_unless_woken(message, wakes);
                if (got == ChannelStatus::Closed) break;
                if (got != ChannelStatus::Ok) continue;
                take_in(waiting, std::move(message));
            }
            // Whatever else has come, so that the choice sees every file's buffers.
            PoolMessage more;
            while (c_.input.try_recv(more) == ChannelStatus::Ok) take_in(waiting, std::move(more));
            PoolMessage next = take_next(waiting);
            serve(next);
        }
        // After a stop or a failure the workers may still hold a batch: they
        // end without delivering it. Their reports are no longer read.
        if (control_.should_end()) reports_tx_.reset();
        stop_gpu_workers();
        if (control_.stop_requested()) announce("Scheduler: Exiting due to stop request");
    }

private:
    static void take_in(std::vector<PoolMessage>& waiting, PoolMessage message) {
        FileStream& stream = *message.stream;
        if (message.written && stream.with_writer > 0) --stream.with_writer;
        waiting.push_back(std::move(message));
    }

    // The buffer of the file whose writer has the fewest hashed buffers
    // waiting (the first of them on a tie), so that every disk is kept busy
    // from the start; a file that leaves or ends goes first, being cheap.
    static PoolMessage take_next(std::vector<PoolMessage>& waiting) {
        size_t best = 0;
        for (size_t k = 0; k < waiting.size(); ++k) {
            const FileStream& stream = *waiting[k].stream;
            if (!waiting[k].buffer || stream.ended) {
                best = k;
                break;
            }
            if (stream.with_writer < waiting[best].stream->with_writer) best = k;
        }
        PoolMessage next = std::move(waiting[best]);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(best));
        return next;
    }

    // One file's empty buffer: filled at its next nonces, or, once the file
    // is hashed, stopped or failed, or its run leaves, the file's stream ends.
    void serve(PoolMessage& message) {
        FileStream& stream = *message.stream;
        if (stream.ended) return;  // the buffer is not needed any more
        if (!message.buffer || control_.should_end() || stream.control->should_end() ||
            stream.offset >= stream.nonces) {
            end_stream(stream);
            return;
        }
        if (stream.progress.done_by_worker.empty()) {
            stream.progress.done_by_worker.assign(c_.gpus.size() + 1, 0);
            stream.progress.started = stream.progress.speed_mark = Clock::now();
        }
        hash_buffer(stream, message.buffer);
    }

    // Its writer's channel closes after what was sent, and its run may go.
    void end_stream(FileStream& stream) {
        stream.ended = true;
        stream.full_buffers.reset();
        {
            std::lock_guard lock(c_.release->mutex);
            stream.released = true;
        }
        c_.release->changed.notify_all();
    }

    // Fills one buffer of `stream` and hands it on.
    void hash_buffer(FileStream& stream, PageAlignedByteBuffer& buffer) {
        if (c_.hooks->scheduler_buffer) c_.hooks->scheduler_buffer();
        auto view = buffer.view();
        std::unique_lock lock(view->mutex);
        stream_ = &stream;
        buffer_base_ = view->data;
        buffer_nonces_ = view->length / NONCE_SIZE;
        const uint64_t n = std::min(stream.nonces - stream.offset, buffer_nonces_);
        assigned_ = 0;
        done_ = 0;
        finished_.clear();

        try {
            for (size_t k = 0; k < gpu_tasks_.size(); ++k) assign_gpu_batch(k, n, false);
            for (unsigned t = 0; t < c_.cpu_threads; ++t) spawn_cpu_piece(n);
            if (c_.hooks->scheduler_handed_out) c_.hooks->scheduler_handed_out();
            collect_reports(n);
            hand_on(stream, buffer, n);
        } catch (...) {
            // The buffer goes with the exception: not before the work handed
            // out has ended, as the workers write into it.
            control_.fail_with_current_exception();
            end_workers();
            throw;
        }
        stream_ = nullptr;
    }

    // Until the buffer is hashed or the run ends.
    void collect_reports(uint64_t n) {
        for (;;) {
            // Woken by a stop or a failure elsewhere in the run even if no
            // worker reports any more. (The channel never closes: this thread
            // holds a sending end.)
            const uint64_t wakes = reports_rx_.wakes();
            if (done_ >= n || control_.should_end()) return;
            WorkerReport report;
            if (reports_rx_.recv_unless_woken(report, wakes) == ChannelStatus::Ok) take_report(report, n);
        }
    }

    // After a failure: no worker writes into the buffer once this returns.
    void end_workers() {
        stop_gpu_workers();
        c_.pool->wait_idle();
    }

    // To the file's writer: the whole buffer, or after a stop its finished
    // part; after a failure nothing, once no worker writes into it any more.
    void hand_on(FileStream& stream, PageAlignedByteBuffer& buffer, uint64_t n) {
        uint64_t kept = n;
        if (done_ < n && !control_.failed()) kept = finish_after_stop(n);
        if (control_.failed()) {
            end_workers();
            end_stream(stream);
            return;
        }
        stream.offset += kept;
        stream.full_buffers.send(FullBuffer{std::move(buffer), kept});
        ++stream.with_writer;
        if (kept < n) {
            end_stream(stream);
        } else if (stream.offset == stream.nonces) {
            stream.observer->on(run_event::HashingDone{});
            if (!c_.gpus.empty()) stream.observer->on(run_event::Line{LineLevel::Info, work_shares(stream)});
            end_stream(stream);
        }
    }

    void take_report(const WorkerReport& report, uint64_t n) {
        if (report.kind == WorkerReport::Done) {
            done_ += report.count;
            finished_.emplace_back(report.first_slot, report.count);
            if (report.worker_id == 0) time_cpu_piece(report);
            count_done(report.worker_id, report.count);
        } else if (control_.should_end()) {
            // No more work once the run ends.
        } else if (report.worker_id == 0) {
            spawn_cpu_piece(n);
        } else {
            if (report.worker_id > gpu_tasks_.size()) throw std::logic_error("report from an unknown GPU worker");
            time_gpu_batch(report.worker_id - 1);
            assign_gpu_batch(report.worker_id - 1, n, true);
        }
    }

    // After a stop in the middle of a buffer: no more work is handed out and
    // the pieces in flight finish (a GPU delivers a batch it has computed; the
    // one it was computing is cut short and not delivered). Returns how much
    // of the buffer to write: its finished prefix in whole sectors.
    uint64_t finish_after_stop(uint64_t n) {
        announce("Scheduler: Stop requested during hashing; finishing the pieces in flight");
        stop_gpu_workers();  // once they have ended, their last reports are in the channel
        WorkerReport report;
        while (reports_rx_.try_recv(report) == ChannelStatus::Ok) take_report(report, n);
        for (;;) {
            const uint64_t wakes = reports_rx_.wakes();
            if (cpu_started_.empty() || control_.failed()) break;
            if (reports_rx_.recv_unless_woken(report, wakes) == ChannelStatus::Ok) take_report(report, n);
        }
        if (control_.failed()) return 0;
        std::sort(finished_.begin(), finished_.end());
        uint64_t prefix = 0;
        for (const auto& [first, count] : finished_) {
            if (first != prefix) break;
            prefix += count;
        }
        const uint64_t kept = prefix - prefix % stream_->sector_nonces;
        announce(
            fmt::format("Scheduler: {} of the buffer's {} nonces are hashed; {} go to the writer", done_, n, kept));
        return kept;
    }

    // "Nonces hashed: CPU 1200 (58.6%), GPU 1 848 (41.4%)": how the split came out.
    static std::string work_shares(const FileStream& stream) {
        const std::vector<uint64_t>& done_by_worker = stream.progress.done_by_worker;
        uint64_t total = 0;
        for (const uint64_t n : done_by_worker) total += n;
        std::string line = "Nonces hashed:";
        for (size_t k = 0; k < done_by_worker.size(); ++k) {
            line += fmt::format("{} {} {} ({:.1f}%)", k == 0 ? "" : ",", k == 0 ? "CPU" : fmt::format("GPU {}", k),
                                done_by_worker[k], total ? 100.0 * double(done_by_worker[k]) / double(total) : 0.0);
        }
        return line;
    }

    void start_gpu_workers() {
        gpu_speed_.assign(c_.gpus.size(), MeasuredSpeed{});
        gpu_sent_.assign(c_.gpus.size(), {Clock::now(), 0});
        for (size_t k = 0; k < c_.gpus.size(); ++k) {
            auto [tx, rx] = make_unbounded_channel<GpuTaskItem>();
            gpu_tasks_.push_back(std::move(tx));
            gpu_threads_.push_back(create_gpu_hasher_thread(c_.gpus[k], std::move(rx), reports_tx_,
                                                            static_cast<uint8_t>(k + 1), c_.control, c_.hooks));
        }
    }

    // An absent task ends each worker; a worker that failed has already ended the run.
    void stop_gpu_workers() {
        for (auto& tasks : gpu_tasks_) tasks.send(GpuTaskItem{});
        for (auto& thread : gpu_threads_) thread.join();
        gpu_threads_.clear();
        gpu_tasks_.clear();
    }

    // The next batch for GPU k. On a Ready report (`ready`) it is sent even
    // when empty: a 0-nonce task makes the worker deliver its pending batch.
    // Near the end of a buffer a ready GPU takes half of the rest and leaves
    // the other half to the CPU tasks, so that neither waits for the other.
    void assign_gpu_batch(size_t k, uint64_t n, bool ready) {
        GpuContext& context = *c_.gpus[k];
        std::lock_guard lock(context.mutex);
        const uint64_t count = gpu_share(n - assigned_, context.batch_size, ready, c_.cpu_threads,
                                         gpu_speed_[k].per_second(), cpu_speed_.per_second() * c_.cpu_threads);
        if ((count == 0 && !ready) || control_.should_end()) return;
        gpu_tasks_[k].send(
            GpuTaskItem{GpuTask{buffer_base_, buffer_nonces_, assigned_, stream_->numeric_id, first_nonce(), count}});
        gpu_sent_[k] = {Clock::now(), count};
        assigned_ += count;
    }

    // A GPU reports Ready when it has computed the batch it was sent.
    void time_gpu_batch(size_t k) {
        const auto& [sent_at, count] = gpu_sent_[k];
        if (count > 0) gpu_speed_[k].add(count, std::chrono::duration<double>(Clock::now() - sent_at).count());
        gpu_sent_[k].second = 0;
    }

    void spawn_cpu_piece(uint64_t n) {
        const uint64_t count = std::min(n - assigned_, CPU_PIECE_NONCES);
        if (count == 0 || control_.should_end()) return;
        cpu_started_.emplace_back(assigned_, Clock::now());
        hash_cpu(*c_.pool, reports_tx_, buffer_base_, buffer_nonces_, assigned_, stream_->numeric_id, first_nonce(),
                 count, c_.simd, c_.hooks);
        assigned_ += count;
    }

    // One thread's speed, from a piece's time between being handed out and done.
    void time_cpu_piece(const WorkerReport& report) {
        for (auto it = cpu_started_.begin(); it != cpu_started_.end(); ++it) {
            if (it->first != report.first_slot) continue;
            cpu_speed_.add(report.count, std::chrono::duration<double>(Clock::now() - it->second).count());
            cpu_started_.erase(it);
            return;
        }
    }

    // The nonce of the buffer's next unassigned slot.
    uint64_t first_nonce() const { return stream_->start_nonce + stream_->offset + assigned_; }

    // Progress of the file whose buffer is hashed, and its speed since its first buffer.
    void count_done(uint8_t worker_id, uint64_t count) {
        StreamProgress& progress = stream_->progress;
        if (worker_id < progress.done_by_worker.size()) progress.done_by_worker[worker_id] += count;
        stream_->observer->on(run_event::Hashed{count});
        progress.hashed += count;
        const auto now = Clock::now();
        if (now - progress.speed_mark >= std::chrono::seconds(1)) {
            progress.speed_mark = now;
            const double since_start = std::chrono::duration<double>(now - progress.started).count();
            if (since_start > 0) {
                stream_->observer->on(run_event::HashingSpeed{double(progress.hashed) * 60.0 / since_start});
            }
        }
    }

    // The threads' own account of winding down after a stop.
    void announce(const std::string& line) { c_.observer->on(run_event::Line{LineLevel::Detail, line}); }

    SchedulerContext c_;
    RunControl& control_;
    Sender<WorkerReport> reports_tx_;
    Receiver<WorkerReport> reports_rx_;
    std::vector<Sender<GpuTaskItem>> gpu_tasks_;
    std::vector<RoleThread> gpu_threads_;

    FileStream* stream_ = nullptr;  // whose buffer is hashed
    uint8_t* buffer_base_ = nullptr;
    uint64_t buffer_nonces_ = 0;
    uint64_t assigned_ = 0;
    uint64_t done_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> finished_;  // (first slot, nonces) of each finished piece

    // The speeds the two sides have shown, for each GPU's share of a buffer.
    MeasuredSpeed cpu_speed_;  // of one CPU thread
    std::vector<MeasuredSpeed> gpu_speed_;
    // (first slot, when handed out) of each CPU piece in flight
    std::vector<std::pair<uint64_t, Clock::time_point>> cpu_started_;
    std::vector<std::pair<Clock::time_point, uint64_t>> gpu_sent_;  // (when sent, nonces) of each GPU's batch
};

}  // namespace

void run_scheduler(SchedulerContext context) { Scheduler(std::move(context)).run(); }

}  // namespace kest
