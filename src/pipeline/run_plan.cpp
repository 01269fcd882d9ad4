/*
 * Turns a task and the measured facts of machine and disk into a plan, or throws an Error whose
 * text tells the user what to change. The count is settled first, because the space check and the
 * buffer plan both build on it. Each step fills more fields of one RunPlan and reads those set
 * before it, so their order matters.
 */
#include "pipeline/run_plan.h"

#include <fmt/format.h>

#include "common/error.h"
#include "core/poc_hashing.h"
#include "hashfile/hash_file.h"

namespace kest {

namespace {

constexpr double MIB = 1048576.0;

// The largest count that fits is what the user needs to choose again.
Error insufficient_space(uint64_t required, uint64_t available, uint64_t sector_nonces) {
    uint64_t fits = available / NONCE_SIZE;
    // Rounded as settle_count rounds, so the advised count is accepted unchanged: with 8 nonces
    // per sector, room for 1003 is advised as 1000.
    if (sector_nonces > 1) fits -= fits % sector_nonces;
    const std::string advice = fits == 0
                                   ? "; not even the smallest file fits: free some space or choose another disk"
                                   : fmt::format(
                                         "; at most {} nonces fit: ask for {} or fewer, or for 0 nonces (--n 0), which "
                                         "fills the disk",
                                         fits, fits);
    return Error(ErrorKind::Disk,
                 fmt::format("Error: insufficient disk space, MiB_required={:.2f}, MiB_available={:.2f}{}",
                             double(required) / MIB, double(available) / MIB, advice));
}

// The count in whole sectors; 0 asks for the rest of the disk.
void settle_count(const HasherTask& task, const RunFacts& facts, RunPlan& plan) {
    plan.nonces = task.nonces != 0 ? task.nonces : plan.usable_space / NONCE_SIZE;
    if (task.direct_io) {
        const uint64_t whole_sectors = round_nonces_to_sector(plan.nonces, facts.sector_size);
        plan.sector_nonces = facts.sector_size / SCOOP_SIZE;
        plan.rounded = whole_sectors != plan.nonces;
        plan.nonces = whole_sectors;
    }
    // Zero here means a request below one sector, or a disk without room for one sector (one nonce
    // without direct I/O).
    if (plan.nonces == 0) {
        // A requested count below one sector would otherwise turn into "fill the disk".
        if (task.nonces != 0) {
            throw Error(
                ErrorKind::Input,
                fmt::format("Error: {} nonces is below the smallest count for direct i/o on this disk ({} nonces)",
                            task.nonces, plan.sector_nonces));
        }
        throw insufficient_space(plan.sector_nonces * NONCE_SIZE, plan.usable_space, plan.sector_nonces);
    }
    // Also reached when 0 nonces were asked for: a disk with room for more is refused, not capped.
    if (plan.nonces > UINT32_MAX) {
        throw Error(ErrorKind::Input,
                    fmt::format("Error: {} nonces do not fit one hash file (at most {})", plan.nonces, UINT32_MAX));
    }
}

}  // namespace

RunPlan plan_count(const HasherTask& task, const RunFacts& facts) {
    RunPlan plan;
    // The subtraction is unsigned: without the test, a disk with less than the reserve free would
    // wrap to a huge usable space.
    plan.usable_space = facts.free_space > DISK_RESERVE ? facts.free_space - DISK_RESERVE : 0;
    settle_count(task, facts, plan);
    return plan;
}

RunPlan plan_run(const HasherTask& task, const RunFacts& facts) {
    RunPlan plan = plan_count(task, facts);
    const uint64_t file_bytes = plan.nonces * NONCE_SIZE;
    // A requested count is first held against the space here, as plan_count does not compare them.
    // An existing file or a benchmark skips the check.
    if (plan.usable_space < file_bytes && !facts.file_exists && !task.benchmark) {
        throw insufficient_space(file_bytes, plan.usable_space, plan.sector_nonces);
    }
    // Matched by position, so keep the order.
    plan.buffers = plan_buffers({plan.nonces, task.memory_limit, facts.available_memory, facts.gpu_need,
                                 plan.sector_nonces, !task.gpus.empty(), facts.gpu_batch});
    if (plan.buffers.limit_too_small)
        throw Error(ErrorKind::Memory, "Error: Insufficient host memory for GPU hashing!");
    // Exceeding the limit is only flagged, not refused; a limit of 0 never sets the flag.
    plan.limit_raised = task.memory_limit != 0 && plan.buffers.total_bytes > task.memory_limit;
    return plan;
}

}  // namespace kest
