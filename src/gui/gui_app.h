// The window's state and everything it does apart from drawing: input checks,
// starting and stopping jobs, applying their messages, the ETA, the GPU
// detection. Only the window's thread touches a KestGuiApp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "gpu/gpu_info.h"
#include "gui/gui_jobs.h"
#include "pipeline/hasher.h"
#include "gui/job_messages.h"
#include "hashfile/farm_plan.h"
#include "pipeline/job.h"
#include "pipeline/plan_part.h"

namespace kest {

// What the window drives, passed in so that tests can give a fixed machine
// and fake GPU lists; the program passes the real ones.
struct GuiServices {
    std::function<std::vector<GpuInfo>()> gpu_list;  // may throw: the detection then fails
    std::function<unsigned()> processor_count;       // processors this process may run on; 0 if unknown
    RunHasher run_hasher;
    std::function<void()> set_low_prio;
    // Where the inputs are remembered between uses of the window; none: not remembered.
    std::optional<std::filesystem::path> settings_file;
    // A plan's part: its choice and checks (this host's name) and its runs, the
    // disks at once on one hashing. Empty: the system's; the runs then use run_hasher.
    PlanServices plan;
    JobServices part_runs;
};

// The real machine; the inputs are remembered under XDG_CONFIG_HOME (or ~/.config).
GuiServices system_gui_services(std::function<std::vector<GpuInfo>()> gpu_list);

inline constexpr const char* FIRST_LOG_LINE = "kest-hasher ready: fills disks with hash files for an account ID.";
inline constexpr size_t LOG_LINE_LIMIT = 1000;

struct KestGuiApp {
    GuiServices services;
    // Before the job's receiver, so that the receiver goes first: a job still
    // sending then finds its channel closed instead of full while it is joined.
    JobThread job_thread;

    std::optional<Receiver<std::vector<GpuInfo>>> gpu_receiver;
    std::optional<Receiver<ProgressUpdate>> progress_receiver;
    std::string numeric_id_input;
    std::string start_nonce_input = "0";
    std::string file_count_input = "1";
    std::string nonces_input = "4096";  // 1 GiB: a first START never surprises with a huge file
    std::string output_dir;
    std::string stage_input;  // a staging disk for the runs, DIR[:SIZE] as --stage takes it; "" for none
    std::string cpu_cores_input;
    std::vector<GpuInfo> gpus;
    std::string gpu_cores_input = "0";
    std::string eta_text = "Unknown";
    std::vector<std::string> logs{FIRST_LOG_LINE};
    std::optional<std::string> error_message;
    uint64_t nonce_count = 4096;                // last value of nonces_input that parsed: the size label
    size_t selected_gpu = 0;                    // 0: "No GPU"; i >= 1: gpus[i - 1]
    double hashing_speed = 0;                   // nonces per minute
    double writing_speed = 0;                   // MiB per second
    std::optional<JobStop> stop_flag;           // the running job's stop controls
    std::optional<JobEnd> last_end;             // how the last job ended; none before the first, and while one runs
    std::optional<std::string> remembered_gpu;  // the device remembered from the last use ("" for No GPU)
    uint32_t max_gpu_cores = 0;
    float hashing_progress = 0;
    float writing_progress = 0;
    bool auto_hashing = true;
    bool allow_overlap = false;  // a new file may overlap another file of the account
    bool gpu_detection_done = false;
    bool gpu_detection_started = false;
    bool visuals_set = false;
    bool disable_direct_io = false;
    bool low_priority = false;
    bool benchmark = false;
    bool zero_copy = false;
    bool is_hashing = false;  // from START until the job's end message, stopping included
    bool stopping = false;    // the user confirmed STOP; the job is winding down
    bool stop_confirm_pending = false;
    bool close_requested = false;  // the window's close button: it closes once no job runs
    // The job ended while the stop dialog was open: its end line, shown in
    // the dialog until OK, so that no click lands on what was beneath it.
    std::optional<std::string> stop_dialog_ended;

    // The running job, for the ETA: its files and the nonces of all of them
    // (0 until known: "fill the disk" learns it when the run says which file it started).
    uint64_t job_files = 1;
    uint64_t job_nonces = 0;
    // The file the job's current run writes ("" in a benchmark) and its whole count.
    std::string job_file;
    uint64_t job_file_nonces = 0;
    uint64_t job_file_written = 0;  // nonces of it on disk, as the writer last said

    // A plan's part, the window's other kind of job (PLAN PART in the header).
    bool plan_mode = false;
    std::string plan_file_input;
    std::optional<FarmPlan> plan;  // the plan file as last loaded, from plan_source
    std::string plan_source;
    size_t selected_part = 0;
    // The running (or last) part's disks, a bar each; empty for the other jobs.
    struct DiskBar {
        std::string directory;  // of the disk's first file
        std::string file;       // the file its run writes now
        uint64_t nonces = 0;    // of all its files
        float hashed = 0;
        float written = 0;
    };
    std::vector<DiskBar> disk_bars;
};

// A fresh window state: HOME as output directory, every processor as CPU
// cores; then the inputs remembered in the settings file, if there is one.
KestGuiApp make_app(GuiServices services, const char* home);
// Remembers the inputs as they are now in the settings file (START and closing
// the window do); a failure is told in the log and returned.
std::optional<std::string> remember_inputs(KestGuiApp& app);

// The processor count as the window shows and checks it: 1 when it cannot be read.
unsigned shown_processor_count(const KestGuiApp& app);

// "93.14 GiB" for 381500 nonces: the size text of the nonces-per-file label, in the command line's units.
std::string size_text(uint64_t nonces);
// Remaining time of `nonces` at `fraction` done and `nonces_per_minute`; "Unknown" without speed or count.
std::string eta_text(double fraction, uint64_t nonces, double nonces_per_minute);
// The GPU cores a device with `compute_units` proposes: a quarter, rounded up.
uint32_t default_gpu_cores(uint32_t compute_units);

// The nonces field as typed (no trimming) feeds the size label when it parses.
void refresh_nonce_count(KestGuiApp& app);

// START: checks the inputs in order, then plans the account's files as the
// command line does (resume, new files, overlap refused); the first failure
// goes to the Error window, otherwise the job starts on its own thread.
void start_hashing(KestGuiApp& app);
// STOP in the header: asks for confirmation.
void stop_hashing(KestGuiApp& app);
// The stop dialog's lines: the file and how much of it is on disk (its resume record).
std::vector<std::string> stop_dialog_lines(const KestGuiApp& app);
// Whether the running job writes a file that KEEP FILE could keep (not in a benchmark, not before the file is made).
bool stop_can_keep(const KestGuiApp& app);
// Whether the running or last job is a benchmark, as its run said.
bool job_is_benchmark(const KestGuiApp& app);
// STOP in the dialog: stops the job; its partial file is deleted once the run has ended.
void confirm_stop(KestGuiApp& app);
// KEEP FILE in the dialog: stops the job and keeps its partial file for a later resume.
void confirm_stop_keep_file(KestGuiApp& app);
// CANCEL in the dialog.
void cancel_stop(KestGuiApp& app);
// The window's close button: with a job running it asks to keep or stop, as
// STOP does; CANCEL keeps the window open.
void close_window(KestGuiApp& app);
// The close was asked for and no job runs (a stopped job has ended): the window may go.
bool window_may_close(const KestGuiApp& app);
// OK in the dialog of a job that ended while it was open.
void close_stop_dialog(KestGuiApp& app);
// The stop dialog is shown: a stop is to be confirmed, or a job ended under it.
bool stop_dialog_shown(const KestGuiApp& app);

// LOAD in the plan part's panel: reads the plan file (a failure goes to the
// Error window) and preselects this host's part.
void load_plan(KestGuiApp& app);
// "NAME (N files)" per part of the loaded plan.
std::vector<std::string> part_entries(const KestGuiApp& app);
// The chosen part's files as the panel lists them.
struct PartRow {
    std::string directory;
    std::string file;  // its name
    uint64_t nonces = 0;
};
std::vector<PartRow> part_rows(const KestGuiApp& app);
// START in plan part mode: the chosen part, checked against its disks and
// entered in the ledger as the command line's --plan does; its disks are
// written at once, each with a bar.
void start_part(KestGuiApp& app);

// Drains the job's messages without waiting and applies them in order.
void apply_progress_messages(KestGuiApp& app);
void apply_progress(KestGuiApp& app, const ProgressUpdate& update);

// Starts the detection on the first call; collects its result without waiting.
void poll_gpu_detection(KestGuiApp& app);
// The user picked entry `index` of the GPU box (0: "No GPU").
void select_gpu(KestGuiApp& app, size_t index);
// "GPU Cores (Total: 36):" or "GPU Cores:".
std::string gpu_cores_label(const KestGuiApp& app);
// "No GPU", then "{vendor} - {name}" per device.
std::vector<std::string> gpu_entries(const KestGuiApp& app);

// What START will hash with, by the run's own rule for devices that are this
// processor: shown under the GPU box before START, and logged by START.
std::string planned_use(const KestGuiApp& app);
// The job's state under the bars: "Idle", "Hashing...", "Stopping...", or how the last job ended.
std::string job_status(const KestGuiApp& app);

// `text` cut into lines no wider than `width` as `measure` sees them: at
// spaces where it can, inside a word longer than a line where it must, and
// at every line break.
std::vector<std::string> wrap_text(const std::string& text, float width,
                                   const std::function<float(std::string_view)>& measure);

// The window asks to be drawn again after 300 ms: while a job runs or the GPU detection is under way.
bool wants_periodic_redraw(const KestGuiApp& app);

}  // namespace kest
