// The run's CPU thread pool: a fixed number of oneTBB worker threads, each
// pinned to one of the allowed cores when it joins the pool.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kest {

class CpuPool {
public:
    // Thread i is pinned to cores[i % cores.size()] (no pinning when empty).
    CpuPool(unsigned threads, std::vector<int> cores);
    ~CpuPool();  // waits for every spawned task
    CpuPool(const CpuPool&) = delete;
    CpuPool& operator=(const CpuPool&) = delete;

    // Runs `task` on a pool thread; returns at once.
    void spawn(std::function<void()> task);
    // Called (on the pool thread) with the description of any exception a
    // task lets escape. Set before the first spawn.
    void on_task_failure(std::function<void(const std::string&)> handler);
    // Blocks until every task spawned so far has finished.
    void wait_idle();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kest
