#include "pipeline/hasher.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "system/buffer.h"
#include "pipeline/buffer_plan.h"
#include "pipeline/cpu_hasher.h"
#include "pipeline/cpu_pool.h"
#include "common/fatal_error.h"
#include "gpu/gpu_context.h"
#include "gpu/gpu_error.h"
#include "gpu/ocl_devices.h"
#include "core/poc_hashing.h"
#include "system/progress_bar.h"
#include "pipeline/run_control.h"
#include "pipeline/scheduler.h"
#include "pipeline/test_seams.h"
#include "system/disk.h"
#include "hashfile/hash_file.h"
#include "pipeline/held_hash_file.h"
#include "system/machine.h"
#include "system/output_directory.h"
#include "system/text.h"
#include "pipeline/writer.h"

namespace kest {

namespace {

constexpr const char* VERSION_LINE = "kest-hasher 2.0.2";
constexpr double GIB = 1073741824.0;
constexpr double MIB = 1048576.0;

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// What a run says goes to standard output and, when a window listens, to it.
class Reporter {
public:
    // Keeps its own sending end: the task itself moves on to the run's threads.
    explicit Reporter(const HasherTask& task) : sender_(task.progress_sender) {}

    void send(ProgressUpdate update) const {
        if (sender_) sender_->send(std::move(update));
    }
    void log(const std::string& text) const { send(progress::Log{text}); }
    // A line for both: printed with its line break, logged without.
    void say(const std::string& line) const {
        print(line + "\n");
        log(line);
    }

    // An error that ends the run before hashing: printed, sent, "Shutting down...".
    RunOutcome fail(const std::string& text) const {
        print(text + "\n");
        send(progress::Error{text});
        print("Shutting down...\n");
        return RunOutcome::Failed;
    }

private:
    std::optional<Sender<ProgressUpdate>> sender_;
};

std::string cpu_line(const HasherTask& task, unsigned processors, SimdExtension simd) {
    // Without SIMD the unit's name would run into the word "cores".
    return fmt::format("CPU: {} [using {} of {} cores{}]", cpu_name(), task.cpu_threads, processors,
                       simd == SimdExtension::None ? ", no SIMD (scalar)" : std::string(" + ") + simd_name(simd));
}

void print_memory_plan(const BufferPlan& plan, uint64_t available, uint64_t gpu_need) {
    print(fmt::format(
        "Memory calculation:\n"
        "  Available memory: {:.2f} GiB\n"
        "  75% of available: {:.2f} GiB\n"
        "  GPU memory needed: {:.2f} GiB\n"
        "  Final buffer size: {:.2f} GiB\n"
        "  Buffer configuration: {} buffer(s) of {} nonces each\n",
        double(available) / GIB, double(plan.usable_bytes) / GIB, double(gpu_need) / GIB,
        double(plan.total_bytes) / GIB, 2, plan.nonces_per_buffer()));
}

// The file's size for `nonces`, as the pre-allocation makes it.
uint64_t expected_file_size(uint64_t nonces, bool direct_io, uint64_t sector_size) {
    const uint64_t bytes = hash_file_bytes(nonces);
    if (!direct_io || sector_size == 0) return bytes;
    return (bytes + sector_size - 1) / sector_size * sector_size;
}

std::string allocation_failure(uint64_t bytes, const char* what) {
    return fmt::format("Error: couldn't allocate {} of {} bytes ({:.2f} MiB): not enough memory. Lower the memory "
                       "limit with --mem (for example --mem {}MiB).",
                       what, bytes, double(bytes) / MIB, std::max<uint64_t>(1, bytes / (1 << 20)));
}

void print_summary(const Reporter& out, const std::string& file, uint64_t nonces, uint64_t ms) {
    const uint64_t h = ms / 3600000;
    const uint64_t m = ms / 60000 - 60 * h;
    const uint64_t s = ms / 1000 - 3600 * h - 60 * m;
    const double rate = double(nonces) * 1000.0 / double(ms + 1);
    const std::string text = fmt::format("\nGenerated {} nonces in {}h{:02}m{:02}s, {:.2f} MiB/s, {:.0f} nonces/m.",
                                         nonces, h, m, s, rate / 4.0, rate * 60.0);
    print(text + "\nHashing completed!\n");
    if (!file.empty()) print(fmt::format("{} is complete.\n", file));
    out.log(text);
    out.send(progress::HashingProgress{1.0f});
    out.send(progress::HashingSpeed{rate * 60.0});
    out.send(progress::Completed{});
}

// An OpenCL device that is the host processor itself (PoCL) computes on the
// cores of the CPU threads, with code far slower than their SIMD units: beside
// them it only slows the run down, so it hashes only in a run without them.
std::optional<std::vector<std::string>> leave_out_host_processors(const std::vector<std::string>& gpus,
                                                                  const Reporter& out) {
    const auto& seam = test_seams().host_processor_device;
    std::vector<std::string> kept;
    for (const std::string& gpu : gpus) {
        if (!(seam ? seam(gpu) : gpu_is_host_processor(gpu))) {
            kept.push_back(gpu);
            continue;
        }
        out.say(fmt::format(
            "Note: the OpenCL device {} is this processor, whose cores the CPU threads use with faster code: it is "
            "left out of this run. To hash on it, give --gpu without --cpu.",
            gpu));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Settles which GPUs the run uses, checks and describes them, and returns the
// host memory they need: all of their buffers with zero-copy, else about one
// staging area per device. Throws GpuError.
uint64_t check_gpus(HasherTask& task, const Reporter& out) {
    if (task.gpus && task.cpu_threads > 0) task.gpus = leave_out_host_processors(*task.gpus, out);
    if (!task.gpus) return 0;
    const GpuMemoryEstimate estimate = gpu_get_info(*task.gpus);
    for (const std::string& line : estimate.lines) out.say(line);
    return task.zero_copy ? estimate.bytes : estimate.bytes >> 1;
}

}  // namespace

RunOutcome Hasher::run(HasherTask task) {
    const Reporter out(task);

    // Machine description.
    const unsigned processors = logical_processor_count();
    const auto memory = read_memory_info();
    if (processors == 0 || !memory) throw FatalError("Error: cannot read the processor count or the system's memory");
    const SimdExtension simd = init_simd();
    const std::string cpu = cpu_line(task, processors, simd);
    out.log(std::string(VERSION_LINE) + "\n");
    if (task.benchmark) out.log("*BENCHMARK MODE*\n");
    out.log(cpu);
    print(std::string(VERSION_LINE) + "\n\n");
    if (task.benchmark) print("*BENCHMARK MODE*\n\n");
    print(cpu + "\n");

    uint64_t gpu_need = 0;
    try {
        gpu_need = check_gpus(task, out);
    } catch (const GpuError& error) {
        return out.fail(error.what());
    }
    if (task.cpu_threads == 0 && !task.gpus) return out.fail("Error: no CPU threads and no GPU to hash with");

    if (!std::filesystem::exists(task.path)) {
        return out.fail("Error: specified target path does not exist, path=" + task.path);
    }
    if (auto problem = output_directory_problem(task.path); problem && !task.benchmark) {
        return out.fail("Error: " + *problem);
    }
    const auto free_space = free_disk_space(task.path);
    if (!free_space) throw FatalError("Error: cannot read the free space of the file system of " + task.path);
    const uint64_t usable_space = *free_space > DISK_RESERVE ? *free_space - DISK_RESERVE : 0;

    const uint64_t requested = task.nonces;
    if (task.nonces == 0) task.nonces = usable_space / NONCE_SIZE;

    uint64_t sector_size = 0;
    uint64_t sector_nonces = 1;
    bool rounded = false;
    if (task.direct_io) {
        sector_size = get_sector_size(task.path, print);
        const uint64_t whole_sectors = round_nonces_to_sector(task.nonces, sector_size);
        sector_nonces = sector_size / SCOOP_SIZE;
        rounded = whole_sectors != task.nonces;
        task.nonces = whole_sectors;
    }
    if (task.nonces == 0) {
        // A requested count below one sector would otherwise turn into "fill the disk".
        if (requested != 0) {
            return out.fail(fmt::format(
                "Error: {} nonces is below the smallest count for direct i/o on this disk ({} nonces)", requested,
                sector_nonces));
        }
        return out.fail(fmt::format("Error: insufficient disk space, MiB_required={:.2f}, MiB_available={:.2f}",
                                    double(sector_nonces * NONCE_SIZE) / MIB, double(usable_space) / MIB));
    }
    if (task.nonces > UINT32_MAX) {
        return out.fail(fmt::format("Error: {} nonces do not fit one hash file (at most {})", task.nonces, UINT32_MAX));
    }

    const std::string file = hash_file_path(task.path, task.numeric_id, task.start_nonce, task.nonces);
    // Anything under the name counts, even a dangling link: it is refused below, never followed.
    const bool file_exists = name_taken(file);
    const uint64_t file_bytes = task.nonces * NONCE_SIZE;
    if (usable_space < file_bytes && !file_exists && !task.benchmark) {
        return out.fail(fmt::format("Error: insufficient disk space, MiB_required={:.2f}, MiB_available={:.2f}",
                                    double(file_bytes) / MIB, double(usable_space) / MIB));
    }

    const auto limit = parse_memory_limit(task.memory);
    if (!limit) {
        print(fmt::format("Error: Can't parse memory limit parameter, input={}\n", task.memory));
        print("\nPlease specify a number followed by a unit. If no unit is provided, bytes will be assumed.\n"
              "Supported units: B, KiB, MiB, GiB, TiB, PiB, EiB, KB, MB, GB, TB, PB, EB\n"
              "Example: --mem 10GiB\n\n"
              "Shutting down...\n");
        return RunOutcome::Failed;
    }

    const uint64_t available = memory->available_kib * 1024;
    const BufferPlan plan = plan_buffers({task.nonces, *limit, available, gpu_need, sector_nonces, bool(task.gpus)});
    if (plan.limit_too_small) return out.fail("Error: Insufficient host memory for GPU hashing!");
    print_memory_plan(plan, available, gpu_need);
    if (*limit != 0 && plan.total_bytes > *limit) {
        print(fmt::format("Note: --mem {} is below the smallest workable buffers; using {:.2f} MiB instead.\n",
                          task.memory, double(plan.total_bytes) / MIB));
    }

    const double total_gib = double(memory->total_kib) / 1048576.0;
    const double free_gib = double(memory->available_kib) / 1048576.0;
    const double buffers_gib = double(plan.total_bytes) / GIB;
    const double gpu_gib = double(gpu_need) / GIB;
    const std::string ram = fmt::format("RAM: Total={:.2f} GiB, Free={:.2f} GiB, Usage={:.2f} GiB", total_gib,
                                        free_gib, double(plan.total_bytes + gpu_need) / GIB);
    const std::string cache = fmt::format("     HDDcache={:.2f} GiB, GPUcache={:.2f} GiB,", buffers_gib, gpu_gib);
    const std::string id_line = fmt::format("Numeric ID:  {}", task.numeric_id);
    const std::string start_line = fmt::format("Start Nonce: {}", task.start_nonce);
    const std::string nonces_line =
        fmt::format("Nonces:      {}{}", task.nonces, rounded ? " (rounded to sector size for fast direct i/o)" : "");
    const std::string file_line = "Output File: " + file;
    for (const std::string& line : {fmt::format("Buffer size: {:.2f} GiB ({} buffers)", buffers_gib, 2), ram, cache,
                                    id_line, start_line, nonces_line, file_line}) {
        out.log(line);
    }
    print(ram + "\n" + cache + "\n\n" + id_line + "\n" + start_line + "\n" + nonces_line + "\n" + file_line + "\n\n");

    // The devices are set up before the file is touched, so that a failure leaves nothing behind.
    std::vector<std::shared_ptr<GpuContext>> gpu_contexts;
    if (task.gpus) {
        try {
            const auto& seam = test_seams().gpu_init;
            gpu_contexts = seam ? seam(*task.gpus, task.zero_copy) : gpu_init(*task.gpus, task.zero_copy);
        } catch (const GpuError& error) {
            return out.fail(error.what());
        }
    }

    // Create or resume the file. The run holds it, locked, until it ends.
    uint64_t resume = 0;
    uint64_t record = 0;
    std::shared_ptr<HeldHashFile> held;
    if (!file_exists) {
        print("Pre-allocating file, please wait...");
        out.log("Pre-allocating file, please wait...");
        if (!task.benchmark) {
            try {
                held = create_hash_file(file, file_bytes, task.direct_io, sector_size,
                                        [](const std::string& warning) { std::fputs(warning.c_str(), stderr); });
            } catch (const Error& error) {
                if (error.kind != ErrorKind::HashFile) throw;
                print("\n");
                return out.fail(error.text());
            }
        }
        print("OK\n");
        out.log("Pre-allocation complete.");
    } else {
        print("File already exists, reading resume info...\n");
        out.log("File exists, reading resume info...");
        OpenedHashFile opened;
        try {
            opened = open_hash_file(file, task.direct_io, !task.benchmark);
        } catch (const Error& error) {
            if (error.kind != ErrorKind::HashFile) throw;
            return out.fail(error.text());
        }
        const ResumeInfo& info = opened.record;
        const uint64_t size = opened.file->size;
        // A record beyond the count or a file of another size is not ours to write into.
        if (!info.ok || info.value > task.nonces ||
            (size != file_bytes && size != expected_file_size(task.nonces, task.direct_io, sector_size))) {
            const std::string text = fmt::format("Error: couldn't read resume info from file '{}'", file);
            print(text + "\nIf you are sure that this file is incomplete or corrupted, then delete it before "
                         "continuing.\nShutting Down...\n");
            out.send(progress::Error{text});
            return RunOutcome::Failed;
        }
        print("OK\n");
        out.log("Resume info loaded.");
        record = info.value;
        // Direct I/O writes whole sectors: restart at the sector boundary at or
        // below the record (the few nonces in between are rewritten identically).
        resume = info.value - info.value % sector_nonces;
        if (!task.benchmark) held = std::move(opened.file);
    }
    if (record == task.nonces && file_exists) {
        out.say("The file is already complete: nothing to hash.");
        out.send(progress::HashingProgress{1.0f});
        out.send(progress::WritingProgress{1.0f});
        out.send(progress::Completed{});
        return RunOutcome::Completed;
    }
    if (resume > 0) {
        print(fmt::format("Resuming hashing from nonce offset {}...\n\n", resume));
        out.log(fmt::format("Resuming hashing from nonce offset {}...", resume));
    } else {
        print("Starting hashing...\n\n");
        out.log("Starting hashing...\n");
    }

    // The pipeline.
    auto [pool_tx, pool_rx] = make_bounded_channel<PageAlignedByteBuffer>(2);
    auto [full_tx, full_rx] = make_bounded_channel<PageAlignedByteBuffer>(2);
    for (int i = 0; i < 2; ++i) {
        auto buffer = PageAlignedByteBuffer::try_create(plan.total_bytes / 2);
        if (!buffer) return out.fail(allocation_failure(plan.total_bytes / 2, "a host buffer"));
        pool_tx.send(buffer);
    }
    const uint64_t bar_bytes = (task.nonces - resume) * NONCE_SIZE;
    MultiProgress display;
    // In a series the label tells which file the bars belong to.
    const std::string label = task.progress_label.empty() ? "" : task.progress_label + " ";
    auto hashing_bar = display.add(label + "Hashing:", bar_bytes);
    auto writing_bar = display.add(label + "Writing:", bar_bytes);
    const auto started = std::chrono::steady_clock::now();

    const std::vector<int> cores = allowed_cores();
    if (cores.empty()) throw FatalError("Error: cannot read the list of cores this process may run on");
    auto shared_task = std::make_shared<const HasherTask>(std::move(task));
    auto control = std::make_shared<RunControl>(shared_task->stop_flag);
    auto pool = std::make_shared<CpuPool>(shared_task->cpu_threads, cores);
    // A task that throws has no nonces to report: the run must end, not wait for them.
    pool->on_task_failure([control](const std::string& what) { control->fail(what); });

    RoleThread scheduler = create_scheduler_thread(
        {shared_task, pool, resume, pool_rx, full_tx, simd, hashing_bar, control, std::move(gpu_contexts)});
    RoleThread writer = create_writer_thread(
        {shared_task, resume, full_rx, pool_tx, writing_bar, control, held, record, WRITE_CHUNK_SIZE});
    // Only the threads send from here on, so a channel closes when its
    // sender's thread ends. The receiving ends stay: they keep the buffers
    // alive for CPU tasks that may still be writing into them.
    pool_tx.reset();
    full_tx.reset();
    if (auto failure = writer.join()) std::fprintf(stderr, "Writer thread panicked: %s\n", failure->c_str());
    if (auto failure = scheduler.join()) std::fprintf(stderr, "Hasher thread panicked: %s\n", failure->c_str());
    // Tasks already started keep writing into their buffer; the buffers must outlive them.
    pool->wait_idle();

    display.clear();
    const uint64_t ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (stop_requested(shared_task->stop_flag)) {
        print("\nHashing interrupted.\n");
        out.send(progress::Error{"STOP_REQUESTED"});
        return RunOutcome::Stopped;
    }
    if (control->failed()) {
        print("\n");
        // Errors from the GPU side already say what they are.
        const std::string error = control->error();
        return out.fail(error.rfind("Error:", 0) == 0 ? error : "Error: " + error);
    }
    print_summary(out, shared_task->benchmark ? "" : hash_file_path(shared_task->path, shared_task->numeric_id, shared_task->start_nonce, shared_task->nonces), shared_task->nonces - resume, ms);
    return RunOutcome::Completed;
}

}  // namespace kest
