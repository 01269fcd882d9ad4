#include "pipeline/hashing_pool.h"

#include "common/error.h"
#include "pipeline/scheduler.h"
#include "system/machine.h"

namespace kest {

namespace {

std::shared_ptr<CpuPool> start_cpu_pool(uint8_t threads, const std::shared_ptr<RunControl>& control) {
    const std::vector<int> cores = allowed_cores();
    if (cores.empty()) throw Error(ErrorKind::System, "Error: cannot read the list of cores this process may run on");
    auto pool = std::make_shared<CpuPool>(threads, cores);
    // A task that throws has no nonces to report: the run must end, not wait for them.
    pool->on_task_failure([control](const std::string& what) { control->fail(what); });
    return pool;
}

}  // namespace

HashingPool::HashingPool(HashingPoolSettings settings)
    : control_(std::make_shared<RunControl>(settings.stop_flag)),
      cpu_(start_cpu_pool(settings.cpu_threads, control_)),
      release_(std::make_shared<StreamRelease>()) {
    auto [input_tx, input_rx] = make_unbounded_channel<PoolMessage>();
    input_ = std::move(input_tx);
    SchedulerContext context{settings.cpu_threads, cpu_,     std::move(input_rx),      settings.simd, settings.observer,
                             settings.hooks,       control_, std::move(settings.gpus), release_};
    scheduler_ = RoleThread(control_, [context = std::move(context), release = release_]() mutable {
        // Also when the scheduler fails: then no run waits for it to release a file.
        struct MarkEnded {
            StreamRelease& release;
            ~MarkEnded() {
                {
                    std::lock_guard lock(release.mutex);
                    release.scheduler_ended = true;
                }
                release.changed.notify_all();
            }
        } mark{*release};
        run_scheduler(std::move(context));
    });
}

HashingPool::~HashingPool() {
    input_.reset();  // the scheduler ends once every file's writer and run has let go too
    scheduler_.join();
    // Tasks already started keep writing into their buffer; the buffers must outlive them.
    cpu_->wait_idle();
}

void HashingPool::leave(const std::shared_ptr<FileStream>& stream) const {
    input_.send(PoolMessage{stream, {}});
    std::unique_lock lock(release_->mutex);
    release_->changed.wait(lock, [&] { return stream->released || release_->scheduler_ended; });
}

}  // namespace kest
