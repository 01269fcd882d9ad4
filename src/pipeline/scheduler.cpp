#include "pipeline/scheduler.h"
#include "pipeline/work_share.h"

#include <algorithm>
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
    explicit Scheduler(SchedulerContext c) : c_(std::move(c)), task_(*c_.task), control_(*c_.control) {}

    void run() {
        t0_ = Clock::now();
        if (control_.stop_requested()) {
            announce("Scheduler: Stop requested before starting");
            return;
        }
        auto [reports_tx, reports_rx] = make_unbounded_channel<WorkerReport>();
        reports_tx_ = std::move(reports_tx);
        reports_rx_ = std::move(reports_rx);
        start_gpu_workers();
        speed_mark_ = t0_;

        while (offset_ < task_.nonces) {
            if (control_.should_end()) break;
            PageAlignedByteBuffer buffer;
            const ChannelStatus got = c_.buffer_pool.recv_for(buffer, std::chrono::milliseconds(100));
            if (got == ChannelStatus::Timeout) {
                if (control_.stop_requested()) {
                    announce("Scheduler: Stop requested while waiting for buffer");
                    break;
                }
                continue;
            }
            if (got == ChannelStatus::Closed) break;
            if (!hash_buffer(buffer)) break;
        }
        // After a stop or a failure the workers may still hold a batch: they
        // end without delivering it. Their reports are no longer read.
        if (control_.should_end()) reports_tx_.reset();
        stop_gpu_workers();
        if (control_.stop_requested()) announce("Scheduler: Exiting due to stop request");
    }

private:
    // Fills one buffer and hands it on; false when the scheduler must end.
    bool hash_buffer(PageAlignedByteBuffer& buffer) {
        if (c_.hooks->scheduler_buffer) c_.hooks->scheduler_buffer();
        auto view = buffer.view();
        std::unique_lock lock(view->mutex);
        buffer_base_ = view->data;
        buffer_nonces_ = view->length / NONCE_SIZE;
        const uint64_t n = std::min(task_.nonces - offset_, buffer_nonces_);
        assigned_ = 0;
        done_ = 0;
        finished_.clear();

        for (size_t k = 0; k < gpu_tasks_.size(); ++k) assign_gpu_batch(k, n, false);
        for (unsigned t = 0; t < task_.cpu_threads; ++t) spawn_cpu_piece(n);

        while (done_ < n && !control_.should_end()) {
            WorkerReport report;
            // Timed, so that a stop or a failure elsewhere in the run is
            // noticed even if no worker reports any more. (The channel never
            // closes: this thread holds a sending end.)
            if (reports_rx_.recv_for(report, std::chrono::milliseconds(100)) == ChannelStatus::Ok) {
                take_report(report, n);
            }
        }

        if (control_.failed()) {
            // The writer returns it to the pool without writing it.
            c_.full_buffers.send(FullBuffer{std::move(buffer), 0});
            return false;
        }
        if (done_ < n) {
            const uint64_t kept = finish_after_stop(n);
            c_.full_buffers.send(FullBuffer{std::move(buffer), kept});
            return false;
        }
        offset_ += n;
        c_.full_buffers.send(FullBuffer{std::move(buffer), n});
        if (offset_ == task_.nonces) {
            c_.observer->on(run_event::HashingDone{});
            stop_gpu_workers();
            if (!c_.gpus.empty()) c_.observer->on(run_event::Line{LineLevel::Info, work_shares()});
        }
        return true;
    }

    void take_report(const WorkerReport& report, uint64_t n) {
        if (report.kind == WorkerReport::Done) {
            done_ += report.count;
            finished_.emplace_back(report.first_slot, report.count);
            if (report.worker_id == 0) time_cpu_piece(report);
            if (report.worker_id < done_by_worker_.size()) done_by_worker_[report.worker_id] += report.count;
            count_done(report.count);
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
        while (!cpu_started_.empty() && !control_.failed()) {
            if (reports_rx_.recv_for(report, std::chrono::milliseconds(100)) == ChannelStatus::Ok) {
                take_report(report, n);
            }
        }
        if (control_.failed()) return 0;
        std::sort(finished_.begin(), finished_.end());
        uint64_t prefix = 0;
        for (const auto& [first, count] : finished_) {
            if (first != prefix) break;
            prefix += count;
        }
        const uint64_t kept = prefix - prefix % c_.sector_nonces;
        announce(fmt::format("Scheduler: {} of the buffer's {} nonces are hashed; {} go to the writer", done_, n, kept));
        return kept;
    }

    // "Nonces hashed: CPU 1200 (58.6%), GPU 1 848 (41.4%)": how the split came out.
    std::string work_shares() const {
        uint64_t total = 0;
        for (const uint64_t n : done_by_worker_) total += n;
        std::string line = "Nonces hashed:";
        for (size_t k = 0; k < done_by_worker_.size(); ++k) {
            line += fmt::format("{} {} {} ({:.1f}%)", k == 0 ? "" : ",", k == 0 ? "CPU" : fmt::format("GPU {}", k),
                                done_by_worker_[k], total ? 100.0 * double(done_by_worker_[k]) / double(total) : 0.0);
        }
        return line;
    }

    void start_gpu_workers() {
        done_by_worker_.assign(c_.gpus.size() + 1, 0);
        gpu_speed_.assign(c_.gpus.size(), MeasuredSpeed{});
        gpu_sent_.assign(c_.gpus.size(), {Clock::now(), 0});
        for (size_t k = 0; k < c_.gpus.size(); ++k) {
            auto [tx, rx] = make_unbounded_channel<GpuTaskItem>();
            gpu_tasks_.push_back(std::move(tx));
            gpu_threads_.push_back(create_gpu_hasher_thread(c_.gpus[k], std::move(rx), reports_tx_,
                                                            static_cast<uint8_t>(k + 1), c_.control));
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
        const uint64_t count = gpu_share(n - assigned_, context.batch_size, ready, task_.cpu_threads,
                                         gpu_speed_[k].per_second(), cpu_speed_.per_second() * task_.cpu_threads);
        if ((count == 0 && !ready) || control_.should_end()) return;
        gpu_tasks_[k].send(GpuTaskItem{GpuTask{buffer_base_, buffer_nonces_, assigned_, task_.numeric_id,
                                               task_.start_nonce + offset_ + assigned_, count}});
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
        hash_cpu(*c_.pool, reports_tx_, buffer_base_, buffer_nonces_, assigned_, task_.numeric_id,
                 task_.start_nonce + offset_ + assigned_, count, c_.simd, c_.hooks);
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

    void count_done(uint64_t count) {
        c_.observer->on(run_event::Hashed{count});
        speed_count_ += count;
        const auto now = Clock::now();
        if (now - speed_mark_ >= std::chrono::seconds(1)) {
            speed_mark_ = now;
            const double since_start = std::chrono::duration<double>(now - t0_).count();
            if (since_start > 0) c_.observer->on(run_event::HashingSpeed{double(speed_count_) * 60.0 / since_start});
        }
    }

    // The threads' own account of winding down after a stop.
    void announce(const std::string& line) { c_.observer->on(run_event::Line{LineLevel::Detail, line}); }

    SchedulerContext c_;
    const HasherTask& task_;
    RunControl& control_;
    uint64_t offset_ = c_.offset;
    Sender<WorkerReport> reports_tx_;
    Receiver<WorkerReport> reports_rx_;
    std::vector<Sender<GpuTaskItem>> gpu_tasks_;
    std::vector<RoleThread> gpu_threads_;
    std::vector<uint64_t> done_by_worker_;  // index = worker id: 0 the CPU tasks, k >= 1 GPU k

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
    std::vector<std::pair<Clock::time_point, uint64_t>> gpu_sent_;    // (when sent, nonces) of each GPU's batch

    Clock::time_point t0_, speed_mark_;
    uint64_t speed_count_ = 0;
};

}  // namespace

RoleThread create_scheduler_thread(SchedulerContext context) {
    auto control = context.control;
    return RoleThread(std::move(control), [c = std::move(context)]() mutable { Scheduler(std::move(c)).run(); });
}

}  // namespace kest
