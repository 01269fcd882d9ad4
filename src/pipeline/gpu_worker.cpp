#include "pipeline/gpu_worker.h"

#include <utility>

#include "gpu/gpu_transfer.h"

namespace kest {
namespace {

// The next item, or nothing when the channel is closed or the run ends
// (the worker is woken for it: see run_gpu_worker).
std::optional<GpuTaskItem> next_item(const Receiver<GpuTaskItem>& tasks, const RunControl& control) {
    GpuTaskItem item;
    while (true) {
        const uint64_t wakes = tasks.wakes();
        if (control.should_end()) {
            if (tasks.try_recv(item) == ChannelStatus::Ok) return item;
            return std::nullopt;
        }
        switch (tasks.recv_unless_woken(item, wakes)) {
            case ChannelStatus::Ok: return item;
            case ChannelStatus::Woken: break;
            default: return std::nullopt;
        }
    }
}

// A scheduler that has already gone makes the send fail, which is fine.
void report(const Sender<WorkerReport>& reports, uint8_t worker_id, uint8_t kind, const GpuTask& task = {}) {
    reports.send(WorkerReport{worker_id, kind, task.nonce_count, task.first_slot});
}

void run_gpu_worker(GpuContext& context, const Receiver<GpuTaskItem>& tasks, const Sender<WorkerReport>& reports,
                    uint8_t worker_id, const RunControl& control, const RunHooks* hooks) {
    // Asked between a batch's launches: a stop or a failure cuts the batch short.
    const StopCheck run_ends = [&control] { return control.should_end(); };
    control.on_end([waker = tasks.waker()] { waker.wake(); });
    bool pending = false;
    size_t index = 0;  // batch buffer of the next batch; the pending one is 1 - index
    GpuTask previous{};
    while (true) {
        const auto item = next_item(tasks, control);
        if (!item || !*item) break;  // an absent task ends the worker
        const GpuTask& task = **item;
        if (task.nonce_count > 0 && hooks && hooks->gpu_batch) hooks->gpu_batch();
        if (!pending) {
            if (task.nonce_count == 0) continue;
            if (!gpu_hash(context, task, run_ends)) return;  // cut short: nothing to deliver
            previous = task;
            report(reports, worker_id, WorkerReport::Ready);
            index = 1 - index;
            pending = true;
        } else if (task.nonce_count == 0) {
            gpu_transfer_to_host(context, index, previous);
            report(reports, worker_id, WorkerReport::Done, previous);
            pending = false;
            index = 0;
        } else {
            const bool complete = gpu_hash_and_transfer_to_host(context, index, task, previous, run_ends);
            report(reports, worker_id, WorkerReport::Done, previous);
            if (!complete) return;
            previous = task;
            report(reports, worker_id, WorkerReport::Ready);
            index = 1 - index;
        }
    }
    // After a stop a computed batch still belongs in the buffer being hashed;
    // after a failure or at the end of the run nothing is delivered.
    if (pending && control.stop_requested() && !control.failed()) {
        gpu_transfer_to_host(context, index, previous);
        report(reports, worker_id, WorkerReport::Done, previous);
    }
}

}  // namespace

RoleThread create_gpu_hasher_thread(std::shared_ptr<GpuContext> context, Receiver<GpuTaskItem> tasks,
                                    Sender<WorkerReport> reports, uint8_t worker_id,
                                    std::shared_ptr<RunControl> control, const RunHooks* hooks) {
    // An OpenCL failure escapes the body; the role thread then ends the run.
    return RoleThread(control,
                      [context = std::move(context), tasks = std::move(tasks), reports = std::move(reports), worker_id,
                       control, hooks] { run_gpu_worker(*context, tasks, reports, worker_id, *control, hooks); });
}

}  // namespace kest
