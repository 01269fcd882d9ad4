#include "pipeline/cpu_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace kest {

namespace {

// TBB orders what it hands to its threads (a task's captures, written inside
// enqueue; an observer, before its callbacks and after the last one) inside
// its own library, where a thread checker cannot see it. This mutex states
// that order again in our code: held while a task is enqueued and taken
// first by the task (one lock per task, which hashes for seconds), and around
// the observer's set-up, callbacks and end. A static, not a member: it is
// constant-initialised, so taking it reads nothing TBB handed over.
std::mutex& tbb_order_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Pins each thread as it enters the arena, by its slot in the arena, and
// gives it back the process's mask when it leaves (TBB threads are shared).
class PinningObserver : public tbb::task_scheduler_observer {
public:
    PinningObserver(tbb::task_arena& arena, std::vector<int> cores)
        : tbb::task_scheduler_observer(arena), cores_(std::move(cores)) {
        {
            std::lock_guard lock(tbb_order_mutex());
            CPU_ZERO(&process_mask_);
            sched_getaffinity(0, sizeof process_mask_, &process_mask_);
        }
        observe(true);
    }
    ~PinningObserver() override {
        observe(false);
        std::lock_guard lock(tbb_order_mutex());  // after the last callback
    }

    void on_scheduler_entry(bool) override {
        std::lock_guard lock(tbb_order_mutex());
        if (cores_.empty()) return;
        const int slot = tbb::this_task_arena::current_thread_index();
        if (slot < 0) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cores_[static_cast<size_t>(slot) % cores_.size()], &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    void on_scheduler_exit(bool) override {
        std::lock_guard lock(tbb_order_mutex());
        if (!cores_.empty()) pthread_setaffinity_np(pthread_self(), sizeof process_mask_, &process_mask_);
    }

private:
    std::vector<int> cores_;
    cpu_set_t process_mask_;
};

}  // namespace

struct CpuPool::Impl {
    Impl(unsigned threads, std::vector<int> cores)
        // Room for every pool thread, and never less than the default: the
        // limit is process-wide, and the GPU workers' unpacking runs on the
        // default pool beside this one.
        : parallelism(tbb::global_control::max_allowed_parallelism,
                      std::max<size_t>(std::max(threads, 1u) + 1, size_t(tbb::info::default_concurrency()))),
          stack(tbb::global_control::thread_stack_size, 4u << 20),
          // No slot is reserved for the caller: the pool threads do all the hashing.
          arena(static_cast<int>(std::max(threads, 1u)), 0),
          observer(arena, std::move(cores)) {}

    tbb::global_control parallelism;
    tbb::global_control stack;
    tbb::task_arena arena;
    PinningObserver observer;

    std::function<void(const std::string&)> failure_handler;
    std::mutex mutex;
    std::condition_variable idle;
    size_t pending = 0;
};

CpuPool::CpuPool(unsigned threads, std::vector<int> cores) : impl_(std::make_unique<Impl>(threads, std::move(cores))) {}

CpuPool::~CpuPool() { wait_idle(); }

void CpuPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->pending;
    }
    std::lock_guard handoff(tbb_order_mutex());
    impl_->arena.enqueue([impl = impl_.get(), task = std::move(task)] {
        { std::lock_guard handed_over(tbb_order_mutex()); }
        try {
            task();
        } catch (const std::exception& e) {
            if (impl->failure_handler) {
                impl->failure_handler(std::string("CPU hashing task failed: ") + e.what());
            } else {
                std::fprintf(stderr, "CPU hashing task failed: %s\n", e.what());
            }
        } catch (...) {
            if (impl->failure_handler) impl->failure_handler("CPU hashing task failed");
        }
        std::lock_guard lock(impl->mutex);
        if (--impl->pending == 0) impl->idle.notify_all();
    });
}

void CpuPool::on_task_failure(std::function<void(const std::string&)> handler) {
    impl_->failure_handler = std::move(handler);
}

void CpuPool::wait_idle() {
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [&] { return impl_->pending == 0; });
}

}  // namespace kest
