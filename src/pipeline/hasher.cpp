#include "pipeline/hasher.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/error.h"
#include "common/version.h"
#include "core/poc_hashing.h"
#include "core/simd.h"
#include "gpu/gpu_context.h"
#include "gpu/ocl_devices.h"
#include "hashfile/account_plan.h"
#include "hashfile/hash_file.h"
#include "hashfile/ledger.h"
#include "pipeline/cpu_pool.h"
#include "pipeline/device_rule.h"
#include "pipeline/event_queue.h"
#include "pipeline/hashing_pool.h"
#include "pipeline/held_hash_file.h"
#include "pipeline/run_control.h"
#include "pipeline/run_plan.h"
#include "pipeline/writer.h"
#include "system/buffer.h"
#include "system/directory_lock.h"
#include "system/disk.h"
#include "system/machine.h"
#include "system/output_directory.h"
#include "system/progress_bar.h"

namespace kest {

namespace {

constexpr double GIB = 1073741824.0;
constexpr double MIB = 1048576.0;

void say(RunObserver& observer, std::string text, LineLevel level = LineLevel::Info) {
    observer.on(run_event::Line{level, std::move(text)});
}

// A line after which the run waits a while: a front end shows it at once.
void say_waiting(RunObserver& observer, std::string text) {
    observer.on(run_event::Line{LineLevel::Info, std::move(text), true});
}

// The lower layers' warnings reach the front end as warning lines, whatever
// line breaks they were written with.
WarningSink warnings_to(RunObserver& observer) {
    return [&observer](const std::string& warning) {
        const size_t first = warning.find_first_not_of('\n');
        if (first == std::string::npos) return;
        const size_t last = warning.find_last_not_of('\n');
        say(observer, warning.substr(first, last - first + 1), LineLevel::Warning);
    };
}

// The version, the mode and the processor; returns the SIMD unit the CPU tasks use.
SimdExtension describe_machine(const HasherTask& task, RunObserver& observer) {
    const unsigned processors = logical_processor_count();
    if (processors == 0) throw Error(ErrorKind::System, "Error: cannot read the processor count");
    const SimdExtension simd = init_simd();
    say(observer, std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION);
    say(observer, "");
    if (task.benchmark) {
        say(observer, "*BENCHMARK MODE*");
        say(observer, "");
    }
    // Without SIMD the unit's name would run into the word "cores".
    const std::string unit = simd == SimdExtension::None ? ", no SIMD (scalar)" : std::string(" + ") + simd_name(simd);
    // More threads than processors: "using 4 of 2" would read as a fault.
    if (task.cpu_threads > processors) {
        say(observer,
            fmt::format("CPU: {} [{} threads on {} cores{}]", cpu_name(), task.cpu_threads, processors, unit));
    } else {
        say(observer, fmt::format("CPU: {} [using {} of {} cores{}]", cpu_name(), task.cpu_threads, processors, unit));
    }
    return simd;
}

// Beside CPU threads, a device that is this processor is left out when they
// use every allowed core (device_left_out), and otherwise held to the cores
// they leave free.
void settle_host_processor_devices(HasherTask& task, RunObserver& observer, const RunHooks& hooks) {
    if (task.cpu_threads == 0) return;  // no CPU threads: every device hashes as asked, none is asked its type
    const unsigned allowed = allowed_core_count();
    std::vector<GpuSelection> kept;
    for (GpuSelection gpu : task.gpus) {
        const bool host = hooks.host_processor_device ? hooks.host_processor_device(gpu) : gpu_is_host_processor(gpu);
        if (!host) {
            kept.push_back(gpu);
        } else if (device_left_out(host, task.cpu_threads, allowed)) {
            say(observer,
                fmt::format("Note: the OpenCL device {} is this processor, whose cores the CPU threads all use with "
                            "faster code: it is left out of this run. To hash on it, give fewer CPU threads than "
                            "the {} cores, or --gpu without --cpu.",
                            gpu_selection_text(gpu), allowed),
                LineLevel::Warning);
        } else {
            const std::string asked = gpu_selection_text(gpu);
            gpu.cores = host_device_cores(gpu.cores, task.cpu_threads, allowed);
            say(observer, fmt::format("Note: the OpenCL device {} is this processor: it hashes on {} core{} that the "
                                      "CPU threads leave free.",
                                      asked, gpu.cores, gpu.cores == 1 ? "" : "s"));
            kept.push_back(gpu);
        }
    }
    task.gpus = std::move(kept);
}

struct GpuNeed {
    uint64_t host_bytes = 0;     // all of their buffers with zero-copy, else about one staging area per device
    uint64_t largest_batch = 0;  // nonces
};

// Settles which GPUs the run uses, checks and describes them, and returns the
// host memory they need and their largest batch.
GpuNeed check_gpus(HasherTask& task, RunObserver& observer, const RunHooks& hooks) {
    settle_host_processor_devices(task, observer, hooks);
    if (task.cpu_threads == 0 && task.gpus.empty()) {
        throw Error(ErrorKind::Usage, "Error: no CPU threads and no GPU to hash with");
    }
    if (task.gpus.empty()) return {};
    const GpuMemoryEstimate estimate = gpu_get_info(task.gpus);
    for (const std::string& line : estimate.lines) say(observer, line);
    return {task.zero_copy ? estimate.bytes : estimate.bytes >> 1, estimate.largest_batch};
}

void check_directory(const HasherTask& task) {
    if (!std::filesystem::exists(task.path)) {
        throw Error(ErrorKind::Disk, "Error: " + missing_directory_text(task.path));
    }
    if (task.benchmark) return;
    if (auto problem = output_directory_problem(task.path)) throw Error(ErrorKind::Disk, "Error: " + *problem);
}

RunFacts gather_facts(const HasherTask& task, const GpuNeed& gpus, const MemoryInfo& memory, RunObserver& observer) {
    RunFacts facts;
    const auto free_space = free_disk_space(task.path);
    if (!free_space)
        throw Error(ErrorKind::Disk, "Error: cannot read the free space of the file system of " + task.path);
    facts.free_space = *free_space;
    if (task.direct_io) {
        facts.sector_size =
            task.sector_size != 0 ? task.sector_size : get_sector_size(task.path, warnings_to(observer));
    }
    facts.available_memory = memory.available_kib * 1024;
    facts.gpu_need = gpus.host_bytes;
    facts.gpu_batch = gpus.largest_batch;
    return facts;
}

// How the ring is used, and the requests a disk slower than the hashing gets.
std::string ring_plan(const BufferPlan& buffers) {
    const uint64_t row = buffers.buffer_bytes / NUM_SCOOPS;
    return fmt::format(
        "Ring: {} buffers of {} nonces ({} each, {} in all), hashed one at a time; each scoop row of "
        "the buffers waiting is written in one request: {} per buffer, up to {} when the disk is "
        "slower than the hashing.",
        buffers.buffer_count, buffers.nonces_per_buffer(), format_bytes(buffers.buffer_bytes),
        format_bytes(buffers.total_bytes), format_bytes(row), format_bytes(row * buffers.buffer_count));
}

// `files_at_once` > 1: the figures are this file's share of the memory.
void describe_memory(const RunPlan& plan, const RunFacts& facts, const MemoryInfo& memory, uint64_t memory_limit,
                     unsigned files_at_once, RunObserver& observer) {
    const double buffers_gib = double(plan.buffers.total_bytes) / GIB;
    say(observer, files_at_once > 1 ? fmt::format("Memory calculation (this disk's share: 1/{} of the memory, as "
                                                  "{} disks are written at once):",
                                                  files_at_once, files_at_once)
                                    : "Memory calculation:");
    say(observer, fmt::format("  Available memory: {:.2f} GiB", double(facts.available_memory) / GIB));
    say(observer, fmt::format("  75% of available: {:.2f} GiB", double(plan.buffers.usable_bytes) / GIB));
    say(observer, fmt::format("  GPU memory needed: {:.2f} GiB", double(facts.gpu_need) / GIB));
    say(observer, fmt::format("  Final buffer size: {:.2f} GiB", buffers_gib));
    say(observer, fmt::format("  Buffer configuration: {} buffer(s) of {} nonces each", plan.buffers.buffer_count,
                              plan.buffers.nonces_per_buffer()));
    say(observer, ring_plan(plan.buffers), LineLevel::Detail);
    if (plan.limit_raised) {
        say(observer,
            fmt::format("Note: the memory limit of {} is below the smallest workable buffers ({} of {} nonces): it "
                        "is raised to {}.",
                        format_bytes(memory_limit), plan.buffers.buffer_count, plan.buffers.nonces_per_buffer(),
                        format_bytes(plan.buffers.total_bytes)),
            LineLevel::Warning);
    }
    // With several disks at once the available figure is this disk's share, and says so.
    say(observer,
        fmt::format("RAM: Total={:.2f} GiB, {}={:.2f} GiB, Usage={:.2f} GiB", double(memory.total_kib) / 1048576.0,
                    files_at_once > 1 ? "ThisDiskShare" : "Free", double(memory.available_kib) / 1048576.0,
                    double(plan.buffers.total_bytes + facts.gpu_need) / GIB));
    say(observer,
        fmt::format("     HDDcache={:.2f} GiB, GPUcache={:.2f} GiB,", buffers_gib, double(facts.gpu_need) / GIB));
    say(observer, "");
}

void describe_file(const HasherTask& task, const RunPlan& plan, const std::string& file, RunObserver& observer) {
    say(observer, fmt::format("Numeric ID:  {}", task.numeric_id));
    say(observer, fmt::format("Start Nonce: {}", task.start_nonce));
    say(observer, fmt::format("Nonces:      {}{}", plan.nonces,
                              plan.rounded ? " (rounded to sector size for fast direct i/o)" : ""));
    say(observer, task.benchmark ? "Output File: none (benchmark mode writes nothing)" : "Output File: " + file);
    say(observer, "");
}

std::vector<std::shared_ptr<GpuContext>> set_up_gpus(const HasherTask& task, const RunHooks& hooks) {
    if (task.gpus.empty()) return {};
    return hooks.gpu_init ? hooks.gpu_init(task.gpus, task.zero_copy) : gpu_init(task.gpus, task.zero_copy);
}

// The file's size for `nonces`, as the pre-allocation makes it.
uint64_t expected_file_size(uint64_t nonces, bool direct_io, uint64_t sector_size) {
    const uint64_t bytes = hash_file_bytes(nonces);
    if (!direct_io || sector_size == 0) return bytes;
    return (bytes + sector_size - 1) / sector_size * sector_size;
}

struct OpenedFile {
    std::shared_ptr<HeldHashFile> held;  // null in a benchmark
    uint64_t resume = 0;                 // where hashing starts
    uint64_t record = 0;                 // what the file's record holds
};

OpenedFile create_file(const HasherTask& task, const RunPlan& plan, const RunFacts& facts, const std::string& file,
                       RunObserver& observer) {
    OpenedFile opened;
    if (task.benchmark) return opened;  // no file: nothing to pre-allocate
    say_waiting(observer, "Pre-allocating file, please wait...");
    opened.held =
        create_hash_file(file, plan.nonces * NONCE_SIZE, task.direct_io, facts.sector_size, warnings_to(observer));
    say(observer, "Pre-allocation complete.");
    return opened;
}

OpenedFile resume_file(const HasherTask& task, const RunPlan& plan, const RunFacts& facts, const std::string& file,
                       RunObserver& observer) {
    say_waiting(observer, "File already exists, reading resume info...");
    OpenedHashFile found = open_hash_file(file, task.direct_io, !task.benchmark);
    const ResumeInfo& info = found.record;
    const uint64_t size = found.file->size;
    // A record beyond the count or a file of another size is not ours to write into.
    if (!info.ok || info.value > plan.nonces ||
        (size != plan.nonces * NONCE_SIZE &&
         size != expected_file_size(plan.nonces, task.direct_io, facts.sector_size))) {
        throw Error(ErrorKind::HashFile,
                    fmt::format("Error: couldn't read resume info from file '{}'\nIf you are sure that this file is "
                                "incomplete or corrupted, then delete it before continuing.",
                                file));
    }
    say(observer, "Resume info loaded.");
    OpenedFile opened;
    opened.record = info.value;
    // Direct I/O writes whole sectors: restart at the sector boundary at or
    // below the record (the few nonces in between are rewritten identically).
    opened.resume = info.value - info.value % plan.sector_nonces;
    if (!task.benchmark) opened.held = std::move(found.file);
    return opened;
}

// The overlap the planner refused, seen again under the directory's lock:
// another run made the file since this run's files were planned.
Error overlap_made_meanwhile(const HasherTask& task, NonceRange wanted, const FileOverlap& overlap) {
    return Error(ErrorKind::Input,
                 fmt::format("Error: another run made {} ({}) while this run was starting: the new file {} ({}) "
                             "would overlap it in {}, which would be hashed twice but count once. Nothing was made.",
                             overlap.file.name, describe_nonces(overlap.file.range),
                             hash_file_name(task.numeric_id, wanted.start, wanted.count), describe_nonces(wanted),
                             describe_nonces(overlap.nonces)));
}

// A new file is made under the directory's lock, after a last look at the
// account's files: runs started together decide one after the other, so that
// no two make files that share nonces. When the name was taken meanwhile the
// file is resumed instead. Empty when a stop came while another run held the lock.
std::optional<OpenedFile> open_or_create(const HasherTask& task, const RunPlan& plan, RunFacts& facts,
                                         const std::string& file, RunObserver& observer) {
    if (facts.file_exists) return resume_file(task, plan, facts, file, observer);
    if (task.benchmark) return create_file(task, plan, facts, file, observer);
    const auto lock = lock_directory(
        task.path,
        {[&] { return stop_requested(task.stop_flag); },
         [&] { say_waiting(observer, "Waiting for another run to make its file in " + task.path + "..."); }});
    if (!lock) return std::nullopt;
    if (name_taken(file)) {
        facts.file_exists = true;
        return resume_file(task, plan, facts, file, observer);
    }
    const NonceRange wanted{task.start_nonce, plan.nonces};
    if (task.scratch_file) return create_file(task, plan, facts, file, observer);  // a slab holds nonces of its file
    if (!task.allow_overlap) {
        if (const auto overlap = first_overlap(task.numeric_id, wanted, account_files(task.path, task.numeric_id))) {
            throw overlap_made_meanwhile(task, wanted, *overlap);
        }
    }
    enter_new_file(task.numeric_id, wanted, task.path, task.allow_overlap, task.replaces);
    return create_file(task, plan, facts, file, observer);
}

// The limit to suggest is what could be had: the buffers allocated so far
// (or half of one when not even the first was).
std::string allocation_failure(uint64_t bytes, uint64_t allocated, uint64_t ring) {
    const uint64_t suggested = allocated > 0 ? allocated * bytes : bytes / 2;
    return fmt::format(
        "Error: couldn't allocate a host buffer of {} bytes ({:.2f} MiB, buffer {} of {}): not enough "
        "memory. Lower the memory limit with --mem (for example --mem {}MiB).",
        bytes, double(bytes) / MIB, allocated + 1, ring, std::max<uint64_t>(1, suggested >> 20));
}

// The file's ring of buffers, allocated before any of them is sent.
std::vector<PageAlignedByteBuffer> allocate_ring(const RunPlan& plan) {
    std::vector<PageAlignedByteBuffer> ring;
    for (uint64_t i = 0; i < plan.buffers.buffer_count; ++i) {
        auto buffer = PageAlignedByteBuffer::try_create(plan.buffers.buffer_bytes);
        if (!buffer) {
            throw Error(ErrorKind::Memory, allocation_failure(plan.buffers.buffer_bytes, i, plan.buffers.buffer_count));
        }
        ring.push_back(std::move(buffer));
    }
    return ring;
}

// Hashes and writes the file on `pool` until it is done, the run was stopped
// or it failed; returns the run's control to tell which. `counts` gets the
// writer's requests.
std::shared_ptr<RunControl> hash_and_write(const std::shared_ptr<const HasherTask>& task, const OpenedFile& file,
                                           const RunPlan& plan, HashingPool& pool, RunObserver& observer,
                                           const RunHooks& hooks, WriteCounts& counts) {
    std::vector<PageAlignedByteBuffer> ring = allocate_ring(plan);
    auto control = std::make_shared<RunControl>(task->stop_flag, pool.control());
    // As many places as buffers: no send waits for room, even after the writer has ended.
    auto [full_tx, full_rx] = make_bounded_channel<FullBuffer>(ring.size());
    auto stream = std::make_shared<FileStream>();
    stream->numeric_id = task->numeric_id;
    stream->start_nonce = task->start_nonce;
    stream->nonces = task->nonces;
    stream->offset = file.resume;
    stream->sector_nonces = plan.sector_nonces;
    stream->full_buffers = std::move(full_tx);  // the scheduler closes it when the file's hashing ends
    stream->observer = &observer;
    stream->control = control;

    Sender<PoolMessage> input = pool.input();
    // However this call ends, the scheduler lets the file go before the run
    // does (and after the writer, joined first). The receiving end stays
    // until then: it keeps the buffers it was sent alive.
    struct LeavePool {
        const HashingPool& pool;
        const std::shared_ptr<FileStream>& stream;
        ~LeavePool() { pool.leave(stream); }
    } leave_pool{pool, stream};
    RoleThread writer = create_writer_thread(
        {task, file.resume, full_rx, input, stream, &observer, &hooks, control, file.held, file.record, &counts});
    for (PageAlignedByteBuffer& buffer : ring) input.send(PoolMessage{stream, std::move(buffer)});
    if (auto failure = writer.join()) control->fail("the writer thread failed: " + *failure);
    return control;
}

// After a stop: how much of the file is on the disk, from its resume record.
run_event::Stopped stopped_at(const HasherTask& task, const RunPlan& plan, const std::string& file,
                              const OpenedFile& opened) {
    run_event::Stopped stopped{task.benchmark ? "" : file, opened.held != nullptr, 0, plan.nonces};
    if (opened.held) {
        const ResumeInfo info = read_resume_record(opened.held->fd.fd);
        stopped.recorded = info.ok ? info.value : opened.record;
    }
    return stopped;
}

// A file of the count asked for is continued under its own name and count.
// Direct I/O writes whole sectors only: a count that is not whole sectors on
// this disk (made without direct I/O, or on a disk of smaller sectors) is
// continued without it rather than rounded into a new file beside it.
// Returns the note that says so, empty when direct I/O stays.
std::string keep_the_count_of_an_existing_file(HasherTask& task, RunFacts& facts) {
    if (task.nonces == 0 || !task.direct_io || facts.sector_size < SCOOP_SIZE) return {};
    if (round_nonces_to_sector(task.nonces, facts.sector_size) == task.nonces ||
        !name_taken(hash_file_path(task.path, task.numeric_id, task.start_nonce, task.nonces))) {
        return {};
    }
    std::string note = fmt::format(
        "Note: {} holds {} nonces, not whole {}-byte sectors of this disk: it is continued under its "
        "own name and count without direct I/O.",
        hash_file_name(task.numeric_id, task.start_nonce, task.nonces), task.nonces, facts.sector_size);
    task.direct_io = false;
    facts.sector_size = 0;
    return note;
}

// What a run needs of its hashing, whether it has a pool of its own or
// shares one with the files of other disks.
struct HashingSetup {
    SimdExtension simd = SimdExtension::None;
    GpuNeed gpu_need;
    std::vector<GpuSelection> gpus;  // as settled beside the CPU threads
    MemoryInfo memory;
    unsigned files_at_once = 1;  // each file's buffers get this share of the memory
};

HashingSetup prepare_hashing(HasherTask& task, RunObserver& observer, const RunHooks& hooks) {
    HashingSetup setup;
    setup.simd = describe_machine(task, observer);
    setup.gpu_need = check_gpus(task, observer, hooks);
    setup.gpus = task.gpus;
    return setup;
}

MemoryInfo read_memory() {
    const auto memory = read_memory_info();
    if (!memory) throw Error(ErrorKind::System, "Error: cannot read the system's memory");
    return *memory;
}

// This file's share when several are hashed at once.
MemoryInfo share_of(MemoryInfo memory, HasherTask& task, GpuNeed& gpu_need, unsigned files) {
    memory.available_kib /= files;
    task.memory_limit /= files;
    gpu_need.host_bytes /= files;
    return memory;
}

std::unique_ptr<HashingPool> start_pool(const HasherTask& task, SimdExtension simd,
                                        std::vector<std::shared_ptr<GpuContext>> gpus, RunObserver& observer,
                                        const RunHooks& hooks) {
    return std::make_unique<HashingPool>(
        HashingPoolSettings{task.cpu_threads, simd, std::move(gpus), task.stop_flag, &observer, &hooks});
}

}  // namespace

struct SharedHashing {
    // The pool's own events (the machine, its threads' accounts) are
    // delivered off its threads too; the queue outlives the pool.
    std::unique_ptr<QueuedObserver> events;
    HashingSetup setup;
    RunHooks hooks;  // the pool's own copy: it outlives the call that opened it
    std::unique_ptr<HashingPool> pool;
};

namespace {

RunOutcome run_checked(HasherTask task, RunObserver& observer, const RunHooks& hooks, SharedHashing* shared) {
    HashingSetup setup;
    if (shared) {
        setup = shared->setup;
        task.gpus = setup.gpus;
    } else {
        setup = prepare_hashing(task, observer, hooks);
    }
    check_directory(task);
    const MemoryInfo memory =
        setup.files_at_once > 1 ? share_of(setup.memory, task, setup.gpu_need, setup.files_at_once) : read_memory();
    RunFacts facts = gather_facts(task, setup.gpu_need, memory, observer);
    const std::string without_direct_io = keep_the_count_of_an_existing_file(task, facts);
    const uint64_t nonces = plan_count(task, facts).nonces;
    const std::string path = hash_file_path(task.path, task.numeric_id, task.start_nonce, nonces);
    // Anything under the name counts, even a dangling link: it is refused below, never followed.
    facts.file_exists = name_taken(path);
    const RunPlan plan = plan_run(task, facts);
    task.nonces = plan.nonces;
    describe_memory(plan, facts, memory, task.memory_limit, setup.files_at_once, observer);
    describe_file(task, plan, path, observer);

    // The devices are set up before the file is touched, so that a failure leaves nothing behind.
    std::vector<std::shared_ptr<GpuContext>> gpus = shared ? decltype(gpus){} : set_up_gpus(task, hooks);
    const std::optional<OpenedFile> file = open_or_create(task, plan, facts, path, observer);
    if (!file) {
        observer.on(run_event::Stopped{path, false, 0, plan.nonces});
        return RunOutcome::Stopped;
    }
    const std::string shown_path = task.benchmark ? "" : path;
    if (facts.file_exists && file->record == plan.nonces) {
        observer.on(run_event::Completed{shown_path, 0, 0, true});
        return RunOutcome::Completed;
    }
    if (!without_direct_io.empty()) say(observer, without_direct_io, LineLevel::Warning);
    if (file->resume > 0) {
        say_waiting(observer, fmt::format("Resuming hashing from nonce offset {}...", file->resume));
    } else {
        say_waiting(observer, "Starting hashing...");
    }
    say(observer, "");
    observer.on(run_event::Started{shown_path, plan.nonces, file->resume, task.benchmark});

    std::unique_ptr<HashingPool> own_pool =
        shared ? nullptr : start_pool(task, setup.simd, std::move(gpus), observer, hooks);
    HashingPool& pool = shared ? *shared->pool : *own_pool;
    const auto started = std::chrono::steady_clock::now();
    WriteCounts counts;
    const auto control =
        hash_and_write(std::make_shared<const HasherTask>(task), *file, plan, pool, observer, hooks, counts);
    own_pool.reset();  // its threads' last lines come before the run's end
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (control->stop_requested()) {
        observer.on(stopped_at(task, plan, path, *file));
        return RunOutcome::Stopped;
    }
    if (control->failed()) throw control->error();
    observer.on(run_event::Completed{shown_path, plan.nonces - file->resume, uint64_t(ms.count()), false,
                                     counts.requests, counts.bytes});
    return RunOutcome::Completed;
}

}  // namespace

std::string completion_summary(uint64_t nonces, uint64_t ms) {
    const uint64_t h = ms / 3600000;
    const uint64_t m = ms / 60000 - 60 * h;
    const uint64_t s = ms / 1000 - 3600 * h - 60 * m;
    const double rate = double(nonces) * 1000.0 / double(ms + 1);
    return fmt::format("Generated {} nonces in {}h{:02}m{:02}s, {:.2f} MiB/s, {:.0f} nonces/m.", nonces, h, m, s,
                       rate / 4.0, rate * 60.0);
}

std::string write_summary(uint64_t requests, uint64_t bytes) {
    const uint64_t mean = requests > 0 ? bytes / requests : 0;
    return fmt::format("Writes: {} requests, {}, {} per request.", requests, format_bytes(bytes), format_bytes(mean));
}

std::string stop_summary(const run_event::Stopped& stopped) {
    if (!stopped.file_exists) {
        return "Stopped before " + stopped.path + " was made; run the same command again to start it.";
    }
    // The stop came while the last buffer was written: it was written whole.
    if (stopped.recorded == stopped.nonces) {
        return fmt::format("Stopped: {} of {} nonces are in {}; the file is complete.", stopped.recorded,
                           stopped.nonces, stopped.path);
    }
    return fmt::format("Stopped: {} of {} nonces are in {}; run the same command again to resume it.", stopped.recorded,
                       stopped.nonces, stopped.path);
}

std::shared_ptr<SharedHashing> open_shared_hashing(const HasherTask& settings, unsigned files_at_once,
                                                   RunObserver& observer, const RunHooks& hooks) {
    HasherTask task = settings;
    auto shared = std::make_shared<SharedHashing>();
    shared->events = std::make_unique<QueuedObserver>(observer);
    RunObserver& events = *shared->events;
    shared->setup = prepare_hashing(task, events, hooks);
    shared->setup.memory = read_memory();
    shared->setup.files_at_once = std::max(1u, files_at_once);
    shared->hooks = hooks;
    shared->pool = start_pool(task, shared->setup.simd, set_up_gpus(task, hooks), events, shared->hooks);
    // The machine's description comes before the files' own lines.
    shared->events->flush();
    return shared;
}

unsigned files_at_once(const SharedHashing& shared) { return shared.setup.files_at_once; }

PreparedHashFile prepare_hash_file(HasherTask task, RunObserver& observer) {
    check_directory(task);
    RunFacts facts = gather_facts(task, GpuNeed{}, read_memory(), observer);
    const std::string without_direct_io = keep_the_count_of_an_existing_file(task, facts);
    const uint64_t nonces = plan_count(task, facts).nonces;
    PreparedHashFile prepared;
    prepared.path = hash_file_path(task.path, task.numeric_id, task.start_nonce, nonces);
    facts.file_exists = name_taken(prepared.path);
    const RunPlan plan = plan_run(task, facts);
    task.nonces = plan.nonces;
    describe_file(task, plan, prepared.path, observer);
    prepared.nonces = plan.nonces;
    prepared.sector_nonces = plan.sector_nonces;
    prepared.existed = facts.file_exists;
    const std::optional<OpenedFile> file = open_or_create(task, plan, facts, prepared.path, observer);
    if (!file) return prepared;
    if (!without_direct_io.empty()) say(observer, without_direct_io, LineLevel::Warning);
    prepared.held = file->held;
    prepared.resume = file->resume;
    prepared.record = file->record;
    return prepared;
}

RunOutcome run_reporting_failure(RunObserver& observer, const std::function<RunOutcome()>& run) {
    try {
        return run();
    } catch (const Error& error) {
        observer.on(run_event::Failed{error});
    } catch (const std::exception& error) {
        observer.on(run_event::Failed{Error(ErrorKind::Internal, std::string("Error: ") + error.what())});
    }
    return RunOutcome::Failed;
}

RunOutcome run_hashing_unqueued(const HasherTask& task, RunObserver& observer, const RunHooks& hooks,
                                SharedHashing* shared) {
    return run_reporting_failure(observer, [&] { return run_checked(task, observer, hooks, shared); });
}

RunOutcome run_hashing(const HasherTask& task, RunObserver& observer, const RunHooks& hooks, SharedHashing* shared) {
    // Every event is delivered before this returns (the queue's destructor).
    QueuedObserver events(observer);
    return run_hashing_unqueued(task, events, hooks, shared);
}

}  // namespace kest
