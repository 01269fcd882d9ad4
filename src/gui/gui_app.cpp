#include "gui/gui_app.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/error.h"
#include "gui/gui_settings.h"
#include "pipeline/device_rule.h"
#include "pipeline/job.h"
#include "pipeline/staging.h"
#include "system/disk.h"
#include "system/progress_bar.h"
#include "hashfile/hash_file.h"
#include "system/machine.h"
#include "core/poc_hashing.h"
#include "system/text.h"

namespace kest {

namespace {

constexpr const char* NOTHING_TO_HASH =
    "Cannot start hashing: At least CPU or GPU must be enabled.\n- Set CPU cores > 0, or\n- Select a GPU and set GPU "
    "cores > 0";

template <class T>
std::optional<T> parse_trimmed(const std::string& text) {
    const auto value = parse_unsigned(trim_white_space(text));
    if (!value || *value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*value);
}

// Shows `text` in the Error window; the input check that called it gives up.
std::nullopt_t fail(KestGuiApp& app, std::string text) {
    app.error_message = std::move(text);
    return std::nullopt;
}

// A thread that cannot be created leaves the window without its job: nothing sensible is left to do.
template <class F>
void spawn_detached(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

// The device chosen in the GPU box, once the detection has offered it.
const GpuInfo* chosen_device(const KestGuiApp& app) {
    if (app.selected_gpu == 0 || !app.gpu_detection_done || app.selected_gpu > app.gpus.size()) return nullptr;
    return &app.gpus[app.selected_gpu - 1];
}

std::string device_name(const GpuInfo& gpu) { return gpu.vendor + " - " + gpu.name; }

std::string cores_text(unsigned cores) { return fmt::format("{} CPU core{}", cores, cores == 1 ? "" : "s"); }

// The window's controls, named in the planner's advice.
PlanWording window_wording() {
    return {"Start Nonce",
            "Auto-hashing",
            "Nonces per file",
            "tick Allow overlap",
            "tick Disable Direct I/O",
            "START",
            "Enter the recorded series' Account ID, Nonces per file and Number of files to finish it"};
}

// A job as the user asked for it: the settings of its runs and the request
// that the account planner turns into its files.
struct AskedJob {
    JobSettings settings;
    PlanRequest request;
};

// The CPU and GPU inputs, checked in order, into `settings`: the same rules
// for every kind of job. The first failure goes to the Error window.
bool checked_processing(KestGuiApp& app, JobSettings& settings) {
    const auto cpu_cores = parse_trimmed<uint8_t>(app.cpu_cores_input);
    if (!cpu_cores) return fail(app, "Invalid CPU cores value"), false;
    // The command line's rule: up to two threads per processor (0 here: no CPU hashing).
    const unsigned processors = shown_processor_count(app);
    settings.cpu_threads = *cpu_cores == 0 ? 0 : cpu_thread_count(*cpu_cores, false, processors);

    auto gpu_cores = parse_trimmed<uint32_t>(app.gpu_cores_input);
    if (!gpu_cores) return fail(app, "Invalid GPU cores value"), false;
    if (app.max_gpu_cores != 0 && *gpu_cores > app.max_gpu_cores) {
        gpu_cores = app.max_gpu_cores;
        app.gpu_cores_input = std::to_string(*gpu_cores);
    }

    const bool gpu_in_use = app.selected_gpu != 0 && *gpu_cores != 0;
    if ((!gpu_in_use && *cpu_cores == 0) || (gpu_in_use && *cpu_cores == 0 && !app.gpu_detection_done)) {
        return fail(app, NOTHING_TO_HASH), false;
    }

    // A device the run would leave out is not asked for: the window has said so before START.
    const GpuInfo* device = chosen_device(app);
    if (device && *gpu_cores != 0 && !device_left_out(device->host_processor, *cpu_cores, shown_processor_count(app))) {
        settings.gpus = {GpuSelection{device->platform, device->device, *gpu_cores}};
    }

    // The command line's --stage, by its rules.
    const std::string stage(trim_white_space(app.stage_input));
    if (!stage.empty()) {
        if (const auto problem = stage_problem(stage, app.benchmark)) return fail(app, "Staging: " + *problem), false;
        settings.stage = parse_stage_request(stage);
    }
    return true;
}

// The inputs of START, checked in order. The first failure goes to the Error
// window; nothing after it changes.
std::optional<AskedJob> checked_inputs(KestGuiApp& app) {
    JobSettings settings;
    PlanRequest request;
    request.wording = window_wording();
    const auto numeric_id = parse_trimmed<uint64_t>(app.numeric_id_input);
    if (!numeric_id) return fail(app, "Invalid account ID: give a whole number");
    settings.numeric_id = request.numeric_id = *numeric_id;

    const auto nonces = parse_trimmed<uint64_t>(app.nonces_input);
    if (!nonces) return fail(app, "Invalid Nonces value");
    app.nonce_count = *nonces;
    request.nonces = *nonces;

    if (!checked_processing(app, settings)) return std::nullopt;

    if (app.auto_hashing) {
        const auto files = parse_trimmed<uint64_t>(app.file_count_input);
        if (!files || *files == 0) return fail(app, "Auto-hashing count must be >= 1");
        request.files = *files;
        settings.series = true;
    } else {
        const auto start = parse_trimmed<uint64_t>(app.start_nonce_input);
        if (!start) return fail(app, "Invalid Start Nonce");
        request.start_nonce = *start;
    }

    settings.directory = replace_invalid_utf8(app.output_dir);
    settings.direct_io = !app.disable_direct_io;
    settings.benchmark = request.benchmark = app.benchmark;
    settings.zero_copy = app.zero_copy;
    settings.allow_overlap = request.allow_overlap = app.allow_overlap;
    return AskedJob{std::move(settings), std::move(request)};
}

// The account's files for the job, planned as the command line plans them:
// resumed, new, rounded to whole sectors for direct I/O, or refused (shown in
// the Error window). Returns the planner's notes for the log.
std::optional<std::vector<std::string>> plan_files(KestGuiApp& app, AskedJob& asked) {
    PlanRequest& request = asked.request;
    std::vector<std::string> warnings;
    if (asked.settings.direct_io) {
        try {
            // Its warnings ("defaulting to 4096") go to the job's log with the plan's notes.
            request.sector_size = get_sector_size(asked.settings.directory, [&warnings](const std::string& warning) {
                warnings.emplace_back(trim_white_space(warning));
            });
            asked.settings.sector_size = request.sector_size;
        } catch (const std::exception& error) {
            return fail(app,
                        fmt::format("Cannot read the sector size of {}: {}", asked.settings.directory, error.what()));
        }
    }
    request.usable_bytes = usable_disk_space(asked.settings.directory);
    try {
        FilePlan plan = plan_account_files(request, read_account_listing(asked.settings.directory, request.numeric_id));
        asked.settings.files = std::move(plan.files);
        asked.settings.series_record = std::move(plan.series);
        asked.settings.already_complete = plan.already_complete;
        warnings.insert(warnings.end(), plan.notes.begin(), plan.notes.end());
        return warnings;
    } catch (const Error& error) {
        return fail(app, error.text());
    } catch (const std::exception& error) {
        return fail(app, fmt::format("Cannot plan the files in {}: {}", asked.settings.directory, error.what()));
    }
}

// The nonces of all the job's files; 0 while a file's count is left to the run (filling the disk).
uint64_t planned_nonces(const std::vector<PlannedFile>& files) {
    uint64_t total = 0;
    for (const PlannedFile& file : files) {
        if (file.range.count == 0) return 0;
        total += file.range.count;
    }
    return total;
}

// The job winds down on its own thread; the window stays in its job until the job's end message.
void stop_job(KestGuiApp& app, bool delete_partial) {
    if (app.stop_flag) {
        app.stop_flag->delete_partial->store(delete_partial, std::memory_order_release);
        app.stop_flag->stop->store(true, std::memory_order_release);
    }
    app.stopping = true;
    app.stop_confirm_pending = false;
}

void end_job(KestGuiApp& app, const progress::Ended& ended) {
    if (app.stop_confirm_pending) app.stop_dialog_ended = ended.line;
    app.is_hashing = false;
    app.stopping = false;
    app.stop_confirm_pending = false;
    app.stop_flag.reset();
    app.last_end = ended.how;
    app.logs.push_back(ended.line);
    if (ended.how == JobEnd::Completed) {
        app.hashing_progress = app.writing_progress = 1.0f;
        app.eta_text = "Done";
    } else {
        app.eta_text = "-";  // a stopped or failed job has no time left
    }
}

void append_log(KestGuiApp& app, std::string line) { app.logs.push_back(std::move(line)); }

// Installs the list once it has arrived; proposes cores for the first device.
// The entry of the GPU box to start with: the remembered device while it is
// there, else the first device that the CPU cores would not leave out of the run.
size_t first_choice(const KestGuiApp& app) {
    if (app.remembered_gpu) {
        if (app.remembered_gpu->empty()) return 0;
        for (size_t i = 0; i < app.gpus.size(); ++i) {
            if (app.gpus[i].id == *app.remembered_gpu) return i + 1;
        }
    }
    const unsigned cpu_cores = parse_trimmed<uint8_t>(app.cpu_cores_input).value_or(1);
    for (size_t i = 0; i < app.gpus.size(); ++i) {
        if (!device_left_out(app.gpus[i].host_processor, cpu_cores, shown_processor_count(app))) return i + 1;
    }
    return 0;
}

// Installs the list once it has arrived; proposes cores for the chosen device
// (the remembered device keeps its remembered cores).
void install_gpu_list(KestGuiApp& app, std::vector<GpuInfo> list) {
    app.gpus = std::move(list);
    app.gpu_detection_done = true;
    app.gpu_receiver.reset();
    const size_t choice = first_choice(app);
    const bool remembered = choice != 0 && app.remembered_gpu && app.gpus[choice - 1].id == *app.remembered_gpu;
    const std::string cores = app.gpu_cores_input;
    app.selected_gpu = 0;
    app.max_gpu_cores = 0;
    app.gpu_cores_input = "0";
    select_gpu(app, choice);
    if (remembered) app.gpu_cores_input = cores;
    append_log(app, app.gpus.empty() ? "No GPUs detected. Using CPU only."
                                     : fmt::format("Detected {} GPU(s).", app.gpus.size()));
}

SavedInputs saved_inputs(const KestGuiApp& app) {
    SavedInputs in;
    in.numeric_id = app.numeric_id_input;
    in.nonces = app.nonces_input;
    in.start_nonce = app.start_nonce_input;
    in.file_count = app.file_count_input;
    in.output_dir = app.output_dir;
    in.stage = app.stage_input;
    in.plan_file = app.plan_file_input;
    in.cpu_cores = app.cpu_cores_input;
    in.gpu_cores = app.gpu_cores_input;
    if (app.gpu_detection_done) {
        const GpuInfo* device = chosen_device(app);
        in.gpu_id = device ? device->id : "";
    } else {
        in.gpu_id = app.remembered_gpu;
    }
    in.auto_hashing = app.auto_hashing;
    in.allow_overlap = app.allow_overlap;
    in.benchmark = app.benchmark;
    in.low_priority = app.low_priority;
    in.disable_direct_io = app.disable_direct_io;
    in.zero_copy = app.zero_copy;
    return in;
}

void restore_inputs(KestGuiApp& app, const SavedInputs& in) {
    app.numeric_id_input = in.numeric_id;
    app.nonces_input = in.nonces;
    app.start_nonce_input = in.start_nonce;
    app.file_count_input = in.file_count;
    app.output_dir = replace_invalid_utf8(in.output_dir);
    app.stage_input = replace_invalid_utf8(in.stage);
    app.plan_file_input = replace_invalid_utf8(in.plan_file);
    app.cpu_cores_input = in.cpu_cores;
    app.gpu_cores_input = in.gpu_cores;
    app.remembered_gpu = in.gpu_id;
    app.auto_hashing = in.auto_hashing;
    app.allow_overlap = in.allow_overlap;
    app.benchmark = in.benchmark;
    app.low_priority = in.low_priority;
    app.disable_direct_io = in.disable_direct_io;
    app.zero_copy = in.zero_copy;
    refresh_nonce_count(app);
}

// START's common part once a job's inputs are checked: the priority, the
// remembered inputs and the window's job state afresh. Returns the sending
// end of the job's channel.
Sender<ProgressUpdate> begin_job(KestGuiApp& app, uint8_t cpu_threads) {
    if (app.low_priority && app.services.set_low_prio) {
        try {
            app.services.set_low_prio();
        } catch (const std::exception& error) {
            // The job can run at normal priority; the user learns why it does.
            append_log(app, fmt::format("Could not lower the priority: {}", error.what()));
        }
    }
    remember_inputs(app);
    auto [job_tx, job_rx] = make_bounded_channel<ProgressUpdate>(JOB_CHANNEL_CAPACITY);
    app.progress_receiver = std::move(job_rx);
    app.hashing_progress = app.writing_progress = 0;
    app.hashing_speed = app.writing_speed = 0;
    app.eta_text = "Calculating...";
    app.logs.clear();
    append_log(app, "Starting hasher...");
    append_log(app, "Hashing with " + planned_use(app) + ".");
    const unsigned typed = parse_trimmed<uint8_t>(app.cpu_cores_input).value_or(0);
    if (typed > shown_processor_count(app)) {
        append_log(app, fmt::format("{} CPU cores are more than the {} processors this process may use: {} CPU "
                                    "threads hash (at most two per processor).",
                                    typed, shown_processor_count(app), cpu_threads));
    }
    app.is_hashing = true;
    app.stopping = false;
    app.last_end.reset();
    app.job_file.clear();
    app.job_file_nonces = 0;
    app.job_file_written = 0;
    app.disk_bars.clear();
    app.stop_dialog_ended.reset();
    app.error_message.reset();
    app.stop_confirm_pending = false;
    app.stop_flag = JobStop{};
    return std::move(job_tx);
}

// The job's thread; the window cannot go on without one.
template <class Body>
void spawn_job(KestGuiApp& app, Body body) {
    try {
        app.job_thread = JobThread(std::thread(std::move(body)), app.stop_flag->stop);
    } catch (const std::system_error& error) {
        app.is_hashing = false;
        app.stop_flag.reset();
        fail(app, fmt::format("Cannot start the job's thread: {}", error.what()));
    }
}

}  // namespace

GuiServices system_gui_services(std::function<std::vector<GpuInfo>()> gpu_list) {
    GuiServices services;
    services.gpu_list = std::move(gpu_list);
    services.processor_count = allowed_core_count;
    services.run_hasher = [run = system_job_services().run_file](const HasherTask& task, RunObserver& observer) {
        return run(task, observer, nullptr);
    };
    services.set_low_prio = set_low_prio;
    services.plan = system_plan_services();
    services.part_runs = system_job_services();
    services.settings_file = settings_file_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    return services;
}

KestGuiApp make_app(GuiServices services, const char* home) {
    KestGuiApp app;
    app.services = std::move(services);
    app.output_dir = home != nullptr && is_valid_utf8(home) ? home : ".";
    app.cpu_cores_input = std::to_string(shown_processor_count(app));  // as the command line: every core
    if (app.services.settings_file) {
        const LoadedInputs loaded = load_inputs(*app.services.settings_file, saved_inputs(app));
        if (loaded.inputs) restore_inputs(app, *loaded.inputs);
        if (!loaded.problem.empty()) append_log(app, loaded.problem);
    }
    return app;
}

std::optional<std::string> remember_inputs(KestGuiApp& app) {
    if (!app.services.settings_file) return std::nullopt;
    auto error = save_inputs(*app.services.settings_file, saved_inputs(app));
    if (error) append_log(app, "The inputs cannot be remembered: " + *error);
    return error;
}

unsigned shown_processor_count(const KestGuiApp& app) {
    const unsigned count = app.services.processor_count ? app.services.processor_count() : 0;
    return count == 0 ? 1 : count;
}

std::string size_text(uint64_t nonces) {
    // Beyond 2^64 bytes the count of bytes would wrap: the size is then simply huge.
    if (nonces > std::numeric_limits<uint64_t>::max() / NONCE_SIZE)
        return format_bytes(std::numeric_limits<uint64_t>::max());
    return format_bytes(nonces * NONCE_SIZE);
}

std::string eta_text(double fraction, uint64_t nonces, double nonces_per_minute) {
    if (!(nonces_per_minute > 0) || nonces == 0) return "Unknown";
    const double seconds = (1.0 - fraction) * double(nonces) * 60.0 / nonces_per_minute;
    if (seconds > 3600) return fmt::format("{:.1f}h", seconds / 3600);
    if (seconds > 60) return fmt::format("{:.1f}m", seconds / 60);
    return fmt::format("{}s", seconds > 0 ? uint64_t(seconds) : 0);
}

uint32_t default_gpu_cores(uint32_t compute_units) {
    const float quarter = std::ceil(float(compute_units) * 0.25f);
    if (quarter >= float(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(quarter);
}

void refresh_nonce_count(KestGuiApp& app) {
    if (auto nonces = parse_unsigned(app.nonces_input)) app.nonce_count = *nonces;
}

void start_hashing(KestGuiApp& app) {
    if (app.is_hashing) return;  // one job at a time, until its end message
    if (app.plan_mode) return start_part(app);
    auto asked = checked_inputs(app);
    if (!asked) return;
    const auto notes = plan_files(app, *asked);
    if (!notes) return;
    JobSettings& settings = asked->settings;
    Sender<ProgressUpdate> job_tx = begin_job(app, settings.cpu_threads);
    app.job_files = settings.files.size();
    app.job_nonces = planned_nonces(settings.files);
    for (const std::string& note : *notes) append_log(app, note);
    spawn_job(app, [job_tx = std::move(job_tx), settings = std::move(settings), stop = *app.stop_flag,
                    run = app.services.run_hasher]() mutable {
        run_window_job(job_tx, std::move(settings), stop, std::move(run));
    });
}

namespace {

PlanServices plan_services(const KestGuiApp& app) {
    return app.services.plan.host_name ? app.services.plan : system_plan_services();
}

// The part's runs: the window's own services, or run_hasher on each disk's own hashing.
JobServices part_runs(const KestGuiApp& app) {
    if (app.services.part_runs.run_file) return app.services.part_runs;
    return job_services_of(app.services.run_hasher);
}

// The chosen part checked against its disks and entered in the ledger, as
// the command line's --plan does; a refusal goes to the Error window.
std::optional<PreparedPart> prepared_part(KestGuiApp& app) {
    PartChoice choice;
    choice.plan_file = app.plan_source;
    choice.part = app.plan->parts.at(app.selected_part).name;
    try {
        PreparedPart part = prepare_part(choice, plan_services(app));
        enter_part_in_ledger(part.chosen);
        return part;
    } catch (const Error& error) {
        return fail(app, error.text());
    } catch (const std::exception& error) {
        return fail(app, fmt::format("Cannot run the part of {}: {}", app.plan_source, error.what()));
    }
}

// A bar per disk, named by the directory of its first file.
std::vector<KestGuiApp::DiskBar> disk_bars_of(const Job& job) {
    std::vector<KestGuiApp::DiskBar> bars(job.disks.size());
    for (const JobFile& file : job.files) {
        KestGuiApp::DiskBar& bar = bars[file.disk];
        if (bar.directory.empty()) bar.directory = file.directory;
        bar.nonces += file.range.count;
    }
    return bars;
}

// The whole job's bars from its disks', each weighed by its nonces.
void sum_disk_bars(KestGuiApp& app) {
    double nonces = 0, hashed = 0, written = 0;
    for (const KestGuiApp::DiskBar& bar : app.disk_bars) {
        nonces += double(bar.nonces);
        hashed += double(bar.nonces) * bar.hashed;
        written += double(bar.nonces) * bar.written;
    }
    if (nonces <= 0) return;
    app.hashing_progress = float(hashed / nonces);
    app.writing_progress = float(written / nonces);
}

}  // namespace

void load_plan(KestGuiApp& app) {
    const std::string path(trim_white_space(app.plan_file_input));
    if (path.empty()) return void(fail(app, "Plan file: give the path of a plan written by kest-hasher plan"));
    try {
        FarmPlan plan = read_plan_file(path);
        // This host's part when the plan has one; no error when not (any part may be run).
        app.selected_part = part_index_named(plan, plan_services(app).host_name()).value_or(0);
        append_log(app, fmt::format("Plan {}: {} part(s) for ID {}", path, plan.parts.size(), plan.numeric_id));
        app.plan = std::move(plan);
        app.plan_source = path;
    } catch (const Error& error) {
        fail(app, error.text());
    } catch (const std::exception& error) {
        fail(app, fmt::format("Cannot read the plan {}: {}", path, error.what()));
    }
}

std::vector<std::string> part_entries(const KestGuiApp& app) {
    std::vector<std::string> entries;
    if (!app.plan) return entries;
    for (const PlanPart& part : app.plan->parts)
        entries.push_back(
            fmt::format("{} ({} file{})", part.name, part.files.size(), part.files.size() == 1 ? "" : "s"));
    return entries;
}

std::vector<PartRow> part_rows(const KestGuiApp& app) {
    std::vector<PartRow> rows;
    if (!app.plan || app.selected_part >= app.plan->parts.size()) return rows;
    for (const PlanFile& file : app.plan->parts[app.selected_part].files) {
        rows.push_back({file.directory, hash_file_name(app.plan->numeric_id, file.range.start, file.range.count),
                        file.range.count});
    }
    return rows;
}

void start_part(KestGuiApp& app) {
    if (app.is_hashing) return;
    // The file named now is the one that runs, even when LOAD was not pressed after typing it.
    if (!app.plan || app.plan_source != trim_white_space(app.plan_file_input)) {
        app.plan.reset();
        load_plan(app);
        if (!app.plan) return;
    }
    if (app.benchmark) return void(fail(app, "Benchmark Mode writes no file: untick it to run a plan's part"));
    JobSettings settings;
    if (!checked_processing(app, settings)) return;
    auto part = prepared_part(app);
    if (!part) return;
    HasherTask task;
    task.numeric_id = part->chosen.plan.numeric_id;
    task.gpus = settings.gpus;
    task.cpu_threads = settings.cpu_threads;
    task.direct_io = !app.disable_direct_io;
    task.zero_copy = app.zero_copy;
    if (settings.stage) task.stage = *settings.stage;
    Sender<ProgressUpdate> job_tx = begin_job(app, settings.cpu_threads);
    task.stop_flag = app.stop_flag->stop;
    auto job = std::make_shared<const Job>(part_job(task, *part));
    app.disk_bars = disk_bars_of(*job);
    app.job_files = job->files.size();
    app.job_nonces = 0;
    for (const JobFile& file : job->files) app.job_nonces += file.range.count;
    append_log(app, fmt::format("Part \"{}\" of {}: {} file(s) on {} disk(s)", part->chosen.part.name,
                                part->chosen.source, job->files.size(), job->disks.size()));
    for (const std::string& line : part->disks.warnings) append_log(app, line);
    for (const std::string& line : part->disks.dead) append_log(app, line);
    spawn_job(app, [job_tx = std::move(job_tx), job, name = part->chosen.part.name, stop = *app.stop_flag,
                    services = part_runs(app)] { run_window_part(job_tx, *job, name, stop, services); });
}

void stop_hashing(KestGuiApp& app) {
    if (!app.is_hashing || app.stopping) return;
    app.stop_confirm_pending = true;
    // The log keeps what the dialog says about the file, as it was when STOP was pressed.
    append_log(app, stop_can_keep(app)
                        ? fmt::format("Stop requested: {}. Waiting for confirmation...", stop_dialog_lines(app).front())
                        : "Stop requested. Waiting for confirmation...");
}

void confirm_stop(KestGuiApp& app) {
    stop_job(app, true);
    append_log(app, "Stop confirmed. Stopping hasher...");
    if (stop_can_keep(app)) append_log(app, "The partial file will be deleted once the run has stopped.");
}

void confirm_stop_keep_file(KestGuiApp& app) {
    stop_job(app, false);
    append_log(app, "Stop confirmed. Stopping hasher...");
}

void cancel_stop(KestGuiApp& app) {
    app.stop_confirm_pending = false;
    app.close_requested = false;
}

void close_window(KestGuiApp& app) {
    app.close_requested = true;
    if (app.is_hashing && !app.stopping && !app.stop_confirm_pending) stop_hashing(app);
}

bool window_may_close(const KestGuiApp& app) { return app.close_requested && !app.is_hashing; }

void close_stop_dialog(KestGuiApp& app) { app.stop_dialog_ended.reset(); }

bool stop_dialog_shown(const KestGuiApp& app) {
    return (app.stop_confirm_pending && app.is_hashing) || app.stop_dialog_ended.has_value();
}

void apply_progress(KestGuiApp& app, const ProgressUpdate& update) {
    std::visit(
        [&app](const auto& message) {
            using M = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<M, progress::Log>) {
                app.logs.push_back(message.text);
                if (app.logs.size() > LOG_LINE_LIMIT) app.logs.erase(app.logs.begin(), app.logs.begin() + 500);
            } else if constexpr (std::is_same_v<M, progress::HashingProgress>) {
                app.hashing_progress = message.fraction;
            } else if constexpr (std::is_same_v<M, progress::WritingProgress>) {
                app.writing_progress = message.fraction;
                app.job_file_written = message.file_nonces_written;
            } else if constexpr (std::is_same_v<M, progress::HashingSpeed>) {
                app.hashing_speed = message.nonces_per_minute;
                if (app.is_hashing && !app.stopping) {
                    app.eta_text = eta_text(app.hashing_progress, app.job_nonces, app.hashing_speed);
                }
            } else if constexpr (std::is_same_v<M, progress::WritingSpeed>) {
                app.writing_speed = message.mib_per_second;
            } else if constexpr (std::is_same_v<M, progress::FileStarted>) {
                // A run that fills the disk sizes the job with its own count.
                if (app.job_nonces == 0) app.job_nonces = message.nonces * app.job_files;
                app.job_file = message.path;
                app.job_file_nonces = message.nonces;
                app.job_file_written = message.resume;
            } else if constexpr (std::is_same_v<M, progress::DiskProgress>) {
                if (message.disk < app.disk_bars.size()) {
                    KestGuiApp::DiskBar& bar = app.disk_bars[message.disk];
                    bar.file = message.file;
                    bar.hashed = message.hashed;
                    bar.written = message.written;
                    sum_disk_bars(app);
                }
            } else if constexpr (std::is_same_v<M, progress::Error>) {
                // A part's disks may fail one after another: each text is kept.
                app.error_message = app.error_message && app.is_hashing && !app.disk_bars.empty()
                                        ? *app.error_message + "\n" + message.text
                                        : message.text;  // the job's end follows
            } else if constexpr (std::is_same_v<M, progress::Ended>) {
                end_job(app, message);
            }
        },
        update);
}

void apply_progress_messages(KestGuiApp& app) {
    if (!app.progress_receiver) return;
    ProgressUpdate update;
    while (app.progress_receiver->try_recv(update) == ChannelStatus::Ok) apply_progress(app, update);
}

void poll_gpu_detection(KestGuiApp& app) {
    if (!app.gpu_detection_done && !app.gpu_detection_started) {
        auto [tx, rx] = make_bounded_channel<std::vector<GpuInfo>>(1);
        app.gpu_receiver = std::move(rx);
        app.gpu_detection_started = true;
        spawn_detached([tx = std::move(tx), gpu_list = app.services.gpu_list] {
            // A failure ends only this thread: the window sees its sending end go.
            try {
                std::vector<GpuInfo> list = gpu_list ? gpu_list() : std::vector<GpuInfo>{};
                tx.send(list);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "GPU detection failed: %s\n", error.what());
            } catch (...) {
                std::fputs("GPU detection failed\n", stderr);
            }
        });
    }
    if (!app.gpu_receiver) return;
    std::vector<GpuInfo> list;
    switch (app.gpu_receiver->try_recv(list)) {
        case ChannelStatus::Ok: install_gpu_list(app, std::move(list)); break;
        case ChannelStatus::Closed:
            app.gpu_detection_done = true;
            app.gpu_receiver.reset();
            append_log(app, "GPU detection failed.");
            break;
        default: break;
    }
}

void select_gpu(KestGuiApp& app, size_t index) {
    if (index == app.selected_gpu || index > app.gpus.size()) return;
    app.selected_gpu = index;
    if (index == 0) {
        app.max_gpu_cores = 0;
        app.gpu_cores_input = std::to_string(0);
        return;
    }
    if (const uint32_t units = app.gpus[index - 1].compute_units; units != 0) {
        app.max_gpu_cores = units;
        app.gpu_cores_input = std::to_string(default_gpu_cores(units));
    }
}

std::string gpu_cores_label(const KestGuiApp& app) {
    if (app.selected_gpu != 0 && app.max_gpu_cores != 0)
        return fmt::format("GPU Cores (Total: {}):", app.max_gpu_cores);
    return "GPU Cores:";
}

std::vector<std::string> gpu_entries(const KestGuiApp& app) {
    std::vector<std::string> entries{"No GPU"};
    for (const auto& gpu : app.gpus) entries.push_back(device_name(gpu));
    return entries;
}

std::string planned_use(const KestGuiApp& app) {
    const auto cpu = parse_trimmed<uint8_t>(app.cpu_cores_input);
    const std::string cpu_text = cpu ? cores_text(*cpu) : "CPU cores to be corrected";
    if (!app.gpu_detection_done) return cpu_text + " (GPUs are being detected)";
    const GpuInfo* device = chosen_device(app);
    auto gpu_cores = parse_trimmed<uint32_t>(app.gpu_cores_input);
    if (gpu_cores && app.max_gpu_cores != 0) gpu_cores = std::min(*gpu_cores, app.max_gpu_cores);
    if (!device || gpu_cores == uint32_t{0}) return cpu_text + " and no GPU";
    const unsigned processors = shown_processor_count(app);
    if (device_left_out(device->host_processor, cpu.value_or(1), processors)) {
        return fmt::format(
            "{} only: {} is this processor, left out when CPU cores use every core (use fewer to "
            "hash on it)",
            cpu_text, device_name(*device));
    }
    if (device->host_processor && cpu.value_or(0) > 0) {
        const uint64_t held = host_device_cores(gpu_cores.value_or(0), *cpu, processors);
        return fmt::format("{} and {} on the {} core{} they leave free", cpu_text, device_name(*device), held,
                           held == 1 ? "" : "s");
    }
    const std::string gpu_text =
        gpu_cores ? fmt::format("{} with {} GPU cores", device_name(*device), *gpu_cores) : device_name(*device);
    return cpu == uint8_t{0} ? gpu_text : cpu_text + " and " + gpu_text;
}

std::string job_status(const KestGuiApp& app) {
    if (app.is_hashing) return app.stopping ? "Stopping..." : "Hashing...";
    if (!app.last_end) return "Idle";
    switch (*app.last_end) {
        case JobEnd::Completed: return "Completed";
        case JobEnd::Stopped: return "Stopped: no partial file left";
        case JobEnd::StoppedKept: return "Stopped: the file is kept";
        case JobEnd::Failed: return "Failed";
    }
    return "Idle";
}

std::vector<std::string> stop_dialog_lines(const KestGuiApp& app) {
    if (app.stop_dialog_ended) return {"The job ended meanwhile:", *app.stop_dialog_ended};
    if (!app.disk_bars.empty()) {
        std::string files;
        for (const KestGuiApp::DiskBar& bar : app.disk_bars) {
            if (!bar.file.empty()) files += (files.empty() ? "" : ", ") + bar.file;
        }
        if (files.empty()) return {"The part's runs have not made their files yet.", "STOP ends the job."};
        return {"Writing " + files, "KEEP FILE (Enter) keeps them: START with the same part resumes them.",
                "DELETE FILE removes the partial files."};
    }
    if (app.job_file_nonces == 0) return {"The run has not made its file yet.", "STOP ends the job."};
    if (app.job_file.empty()) return {"Benchmark mode: nothing is written to disk.", "STOP ends the benchmark."};
    const std::string name = std::filesystem::path(app.job_file).filename().string();
    // The writer's count: a stop lets it finish its buffer and records at least this much.
    const uint64_t written = std::min(app.job_file_written, app.job_file_nonces);
    return {fmt::format("{}: {} of {} nonces on disk", name, grouped(written), grouped(app.job_file_nonces)),
            "KEEP FILE (Enter) keeps it: START with the same inputs resumes it.",
            "DELETE FILE removes the partial file."};
}

bool stop_can_keep(const KestGuiApp& app) {
    return !app.job_file.empty() || std::any_of(app.disk_bars.begin(), app.disk_bars.end(),
                                                [](const KestGuiApp::DiskBar& bar) { return !bar.file.empty(); });
}

bool job_is_benchmark(const KestGuiApp& app) { return app.job_file_nonces != 0 && app.job_file.empty(); }

namespace {

// The bytes of the UTF-8 code point that starts at `at`.
size_t code_point_length(std::string_view text, size_t at) {
    size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    return next - at;
}

// Moves lines of a word too long for one line into `lines`; returns the rest, which fits.
std::string cut_long_word(std::string word, float width, const std::function<float(std::string_view)>& measure,
                          std::vector<std::string>& lines) {
    while (measure(word) > width) {
        size_t cut = code_point_length(word, 0);  // at least one code point a line, however narrow
        while (cut < word.size()) {
            const size_t next = cut + code_point_length(word, cut);
            if (measure(std::string_view(word).substr(0, next)) > width) break;
            cut = next;
        }
        if (cut >= word.size()) break;
        lines.push_back(word.substr(0, cut));
        word.erase(0, cut);
    }
    return word;
}

}  // namespace

std::vector<std::string> wrap_text(const std::string& text, float width,
                                   const std::function<float(std::string_view)>& measure) {
    std::vector<std::string> lines;
    for (const std::string_view paragraph : split_text(text, '\n')) {
        std::string line;
        for (const std::string_view piece : split_text(paragraph, ' ')) {
            if (piece.empty()) continue;
            const std::string word(piece);
            std::string joined = line;
            if (!joined.empty()) joined += ' ';
            joined += word;
            if (measure(joined) <= width) {
                line = joined;
                continue;
            }
            if (!line.empty()) lines.push_back(line);
            line = cut_long_word(word, width, measure, lines);
        }
        lines.push_back(line);
    }
    return lines;
}

bool wants_periodic_redraw(const KestGuiApp& app) {
    // Both end with a message that no input announces: the frame loop looks on its timer.
    return app.is_hashing || !app.gpu_detection_done;
}

}  // namespace kest
