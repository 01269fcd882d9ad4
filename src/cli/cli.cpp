/*
 * Turns the program's arguments into one CommandLine and carries it out: hashing, a dry run,
 * `check`, `plan`, `status`, the device list or the window. parse_command_line declares the
 * options, lets CLI11 parse them, applies the rules CLI11 cannot express and copies the results;
 * run_command_line then picks the branch. Hashing goes from a RunSettings to planned files or a
 * plan's part, and on to a Job that JobView shows. The functions that read option texts rely on
 * the validators having accepted them, so the parse comes first.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "hashfile/account_plan.h"
#include "cli/check_command.h"
#include "cli/plan_command.h"
#include "cli/command_events.h"
#include "cli/console_reporter.h"
#include "cli/dry_run.h"
#include "cli/job_view.h"
#include "cli/json_reporter.h"
#include "check/check_report.h"
#include "check/check_run.h"
#include "check/plan_check.h"
#include "common/error.h"
#include "core/poc_hashing.h"
#include "gpu/gpu_selection.h"
#include "system/atomic_file.h"
#include "system/disk.h"
#include "hashfile/hash_file.h"
#include "hashfile/ledger.h"
#include "pipeline/job.h"
#include "system/machine.h"
#include "system/output_directory.h"
#include "cli/option_checks.h"
#include "cli/signals.h"
#include "pipeline/staging.h"
#include "cli/status_command.h"
#include "cli/usage_errors.h"
#include "system/progress_bar.h"
#include "system/text.h"

namespace kest {

namespace {

constexpr const char* ABOUT =
    "kest-hasher - a proof-of-capacity hasher: fills disks with hash files of precomputed nonces";

// What the option list cannot say: the units, the ends of a run, and how it is used.
constexpr const char* FOOTER = R"(A nonce is 256 KiB (4 nonces per MiB); a file ID_START_COUNT holds COUNT of them.
--n 0 fills the disk. A stopped run (Ctrl-C) keeps what is hashed: the same command resumes it.
Without any argument (or with --gui) the window opens.

Exit status:
  0  the run, every file of a series or the check finished (status: whatever the files are)
  1  an error (the message says what), or a check found a fault
  2  a usage error: the command cannot be carried out as written
  128+N  stopped by signal N (130: Ctrl-C, 143: SIGTERM, 129: SIGHUP)

Examples:
  kest-hasher --id 7 --sn 0 --n 4096 --path /data     one file of 1 GiB: /data/7_0_4096
  kest-hasher --id 7 --sna 10 --n 40960 --path /data  ten files of 10 GiB after this ID's last file
  kest-hasher --id 7 --sn 0 --n 0 --path /data        one file that fills the disk
  kest-hasher --id 7 --sna 4 --n 1TiB --dry-run       the four files of 1 TiB it would make; makes nothing
  kest-hasher check /data                             checks every hash file in /data
  kest-hasher status --plan farm.json                 how far this machine's part of the plan is

See man kest-hasher for the hash file, stopping and resuming, GPUs and checking.
)";

// A malformed GPU selection is a usage error, found before any run starts.
CLI::Validator gpu_selection_text() {
    // CLI11 takes an empty string from a validator as acceptance and other text as the message to
    // show. The parsed selection is dropped here; make_task parses the same text again.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            try {
                parse_gpu_selection(text);
            } catch (const Error& error) {
                return error.what();
            }
            return {};
        },
        "");
}

// A --mem text that is no size is a usage error, found before any run starts.
CLI::Validator memory_size_text() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (parse_memory_limit(text)) return {};
            return "'" + text + "' is not a size: give a number followed by a unit (B, KiB, MiB, GiB, TiB, PiB, " +
                   "EiB, KB, MB, GB, TB, PB, EB; no unit: bytes), e.g. --mem 10GiB";
        },
        "");
}

// Handles to the hashing options. The CLI::App owns the options, so the pointers hold as long as
// the app does, and their counts and results are to be read after app.parse.
struct DeclaredOptions {
    CLI::Option* gui;
    CLI::Option* disable_direct_io;
    CLI::Option* low_priority;
    CLI::Option* benchmark;
    CLI::Option* numeric_id;
    CLI::Option* start_nonce;
    CLI::Option* start_nonce_auto;
    CLI::Option* nonces;
    CLI::Option* path;
    CLI::Option* memory;
    CLI::Option* cpu;
    CLI::Option* gpu;
    CLI::Option* ocl_devices;
    CLI::Option* zero_copy;
    CLI::Option* allow_overlap;
    CLI::Option* verbose;
    CLI::Option* progress;
    CLI::Option* dry_run;
    CLI::Option* stage;
};

// Flags accept repeats unless told otherwise; here a repeat is a usage error.
CLI::Option* add_switch(CLI::App& app, const std::string& names, const std::string& help) {
    // read_options looks at whether a switch was counted, not at its value. With flag overrides
    // on, `--gui=false` would count as one use and open the window, so they are disabled.
    return app.add_flag(names, help)->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// The empty callback means that nothing is converted or stored at parse time: the text stays in
// the option's results until read_options takes it. A second use throws unless the caller sets
// another policy, as --gpu does.
CLI::Option* add_value(CLI::App& app, const std::string& names, const std::string& value_name,
                       const std::string& help) {
    return app.add_option(names, CLI::callback_t{}, help)
        ->type_name("<" + value_name + ">")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Accepts an unsigned decimal of at most `max`; number_of and the narrowing of --cpu depend on
// that check.
CLI::Option* add_number(CLI::App& app, const std::string& names, const std::string& value_name, const std::string& help,
                        uint64_t max = std::numeric_limits<uint64_t>::max()) {
    return add_value(app, names, value_name, help)->check(unsigned_decimal(max));
}

// Declaration order is also the order of the help listing; the help headings
// follow it so that the `processing` group does not move its options.
DeclaredOptions declare_options(CLI::App& app) {
    DeclaredOptions o{};
    app.set_version_flag("-V,--version", std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION);
    o.gui = add_switch(app, "-g,--gui", "Launch graphical user interface (also: no arguments at all)");
    o.disable_direct_io = add_switch(app, "-d,--ddio", "Disables direct i/o (writes through the page cache)");
    o.low_priority = add_switch(app, "-l,--prio", "Runs with low priority");
    o.benchmark =
        add_switch(app, "-b,--bench", "Benchmark: hashes the nonces on the CPU and the --gpu devices, writes nothing");
    o.numeric_id = add_number(app, "-i,--id", "NUMERIC_ID", "Your account ID (a number)");
    o.start_nonce = add_number(app, "-s,--sn", "START_NONCE", "Starting nonce for hashing");
    o.start_nonce_auto = add_number(app, "-A,--sna", "COUNT",
                                    "Auto-hashing COUNT (>=1) sequential files, each with --n nonces, starting "
                                    "after the last existing hash segment for this ID (in place of --sn); run "
                                    "again, the same command finishes the series' own files");
    o.nonces = add_value(app, "-n,--n", "NONCES",
                         "How many nonces you want to add; a nonce is 256 KiB (4 per MiB); 0 fills the disk. "
                         "Or a size with its unit (1TiB, 500GB): the whole nonces that fit in it. With direct i/o "
                         "it is rounded down to whole sectors")
                   ->check(nonce_count_text());
    o.path =
        add_value(app, "-p,--path", "PATH", "Directory of the hash file (optional; default: the current directory)");
    // default_str changes the help text and not the value. Without --mem the value is the "0B"
    // that read_options fills in, so the two have to agree.
    o.memory = add_value(app, "-m,--mem", "MEMORY",
                         "Maximum memory usage (optional): a number and a unit, B KiB MiB GiB TiB or KB MB GB TB "
                         "(none: bytes), e.g. 4GiB; 0B: no limit (75% of available memory at most)")
                   ->default_str("0B")
                   ->check(memory_size_text());
    // The limit of 255 lets read_options store the number in a uint8_t without loss: 256 is
    // refused here, where the cast would have made it 0.
    o.cpu = add_number(app, "-c,--cpu", "THREADS",
                       "Maximum cpu cores you want to use (optional; default and 0: every processor; at most "
                       "twice the processors)",
                       std::numeric_limits<uint8_t>::max())
                ->group("processing");
    // Each --gpu takes one value, and TakeAll replaces the policy set by add_value, so `--gpu
    // 0:0:0 --gpu 0:1:0` gives two results in that order.
    o.gpu = add_value(app, "--gpu", "platform_id:device_id:cores",
                      "GPU(s) you want to use for hashing (optional; the indices --opencl lists; cores 0: all "
                      "of the device's compute units); repeat for more devices. Without --cpu the GPUs hash alone")
                ->expected(1)
                ->check(gpu_selection_text())
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                ->group("processing");
    o.ocl_devices = add_switch(app, "-o,--opencl", "Display OpenCL platforms and devices")->group("OpenCL");
    o.zero_copy =
        add_switch(app, "-z,--zcb", "Enables zero copy buffers for shared mem (integrated) gpus")->group("OpenCL");
    o.allow_overlap = add_switch(app, "--allow-overlap",
                                 "Make a file even when its nonces overlap another hash file of this ID in the "
                                 "directory (duplicate nonces earn nothing)");
    o.verbose = add_switch(app, "-v,--verbose",
                           "Also prints the ring's plan, the write requests at the end and how the run's threads wind "
                           "down after a stop or error");
    // read_options treats whatever is neither json nor none as bars, so a misspelt mode has to be
    // stopped here.
    o.progress = add_value(app, "--progress", "MODE",
                           "bars (default): bars on a terminal; json: one JSON object per event on standard "
                           "output, the other lines on standard error; none: the lines without bars")
                     ->check(CLI::IsMember({"bars", "json", "none"}));
    o.dry_run = add_switch(app, "--dry-run",
                           "Prints the files the command would make or resume, their nonces and sizes, and "
                           "makes nothing");

    o.stage = add_value(app, "--stage", "DIR[:SIZE]",
                        "A staging disk (a fast SSD) for a hard disk and little memory: the nonces are hashed into "
                        "slabs in DIR, and each slab goes into the file with one write per scoop row. Two slabs take "
                        "SIZE (e.g. 128GiB; default: DIR's free space less a reserve, shared among the disks hashed "
                        "at once). It pays on a hard disk from a slab's row of 4 MiB (slabs of 16 GiB)")
                  ->check(stage_text());
    o.stage->excludes(o.benchmark);
    o.start_nonce_auto->excludes(o.start_nonce);
    return o;
}

// Uses CLI11's constructor that takes a whole message and an exit code; the one that takes a name
// alone would append its own "is required".
CLI::RequiredError required_unless(const std::string& option, const std::string& exemptions) {
    return CLI::RequiredError(option + " is required unless " + exemptions + " is given",
                              CLI::ExitCodes::RequiredError);
}

// Rules CLI11 has no words for: required unless another option is present.
void check_required_options(const DeclaredOptions& o) {
    // The device list and the window need no account or files. --bench is not exempt: it too has
    // to come with --id, --n and a start.
    if (o.ocl_devices->count() > 0 || o.gui->count() > 0) return;
    if (o.numeric_id->count() == 0) throw required_unless("--id", "--opencl or --gui");
    if (o.nonces->count() == 0) throw required_unless("--n", "--opencl or --gui");
    if (o.start_nonce->count() == 0 && o.start_nonce_auto->count() == 0) {
        throw required_unless("--sn", "--sna, --opencl or --gui");
    }
}

// A plan names the account, the files and their directories.
void check_no_file_options_with_plan(const CLI::App& app) {
    // get_option throws for a name that is not declared, so this list has to follow
    // declare_options. Options about how to hash, such as --mem, --cpu, --gpu and --stage, stay
    // allowed with a plan.
    for (const char* name : {"--id", "--sn", "--sna", "--n", "--path", "--bench", "--allow-overlap"}) {
        if (app.get_option(name)->count() > 0) {
            throw CLI::ValidationError(name, "is not given with --plan: the plan names the account and its files");
        }
    }
}

// Settles where `check` gets its files: PATH, a plan or the ledger. It reads part.plan_file, so
// read_part_options has to run first. Since --rebuild-ledger needs PATH and PATH excludes
// --ledger, those two flags together are refused with or without a PATH.
void check_paths_or_plan(const CheckOptions& options, const PartChoice& part) {
    if (options.rebuild_ledger && options.paths.empty()) {
        throw CLI::RequiredError("--rebuild-ledger needs the directories (PATH) to rebuild it from",
                                 CLI::ExitCodes::RequiredError);
    }
    if (!options.paths.empty() && (part.plan_file || options.ledger)) {
        throw CLI::ValidationError("PATH", std::string("is not given with ") +
                                               (part.plan_file ? "--plan: the plan names the files"
                                                               : "--ledger: the ledger names the directories"));
    }
    if (part.plan_file && (options.ledger || options.rebuild_ledger))
        throw CLI::ValidationError("--plan", "is not given with --ledger or --rebuild-ledger");
}

// A check that cannot start still answers --json with its versioned document.
int check_not_started(const Error& error, const CheckOptions& options, std::ostream& out, std::ostream& err) {
    // Without --json the error goes on to the caller. With it the report carries the message as a
    // problem and the seed given, or 0; the status is 2 for a usage error and 1 otherwise.
    if (!options.json) throw error;
    CheckReport report;
    report.seed = options.seed.value_or(0);
    report.problems.push_back(error.what());
    err << error.what() << '\n';
    print_report_end(report, true, out);
    return error.kind == ErrorKind::Usage ? 2 : 1;
}

// `check` of what the ledger knows, or after making it anew from the paths.
int check_with_ledger(CheckOptions options, std::ostream& out, std::ostream& err) {
    // The try covers finding the directories and not the check itself, so an error from run_check
    // is not reported as a check that could not start.
    try {
        if (options.rebuild_ledger) {
            // options.paths is kept, so the check below covers the directories the ledger was just
            // made from. The count goes to `err`, which leaves `out` to the report.
            const size_t entered = rebuild_ledger(options.paths);
            err << "The ledger " << ledger_path() << " now holds the " << entered << " hash file(s) of "
                << options.paths.size() << " directory(ies).\n";
        } else if (options.paths.empty()) {
            // No PATH means the ledger's directories, with or without --ledger, which is why that
            // flag is not read here. When the ledger knows none, the error thrown is caught below
            // and becomes a JSON document if --json asks for one.
            options.paths = known_directories();
            if (options.paths.empty()) {
                throw Error(ErrorKind::Input,
                            "Error: the ledger " + ledger_path() +
                                " knows no directory yet: give the hash files or directories to check");
            }
        }
    } catch (const Error& error) {
        return check_not_started(error, options, out, err);
    }
    return run_check(options, out);
}

void check_status_choice(const StatusOptions& options, const PartChoice& part) {
    if (!options.directories.empty() && part.plan_file) {
        throw CLI::ValidationError("DIR", "is not given with --plan: the plan names the directories");
    }
    if (options.all_parts && !part.plan_file) throw CLI::ValidationError("--all-parts", "needs --plan");
    if (options.all_parts && (part.part || part.part_index_given)) {
        throw CLI::ValidationError("--all-parts", "excludes --part and --part-index");
    }
}

// An option not given yields nullopt, which keeps it apart from a real zero such as `--sn 0`.
// front() is the single result, as add_value throws on a repeat.
std::optional<uint64_t> number_of(const CLI::Option* option) {
    if (option->count() == 0) return std::nullopt;
    return parse_unsigned(option->results().front());
}

std::optional<std::string> text_of(const CLI::Option* option) {
    if (option->count() == 0) return std::nullopt;
    return option->results().front();
}

// Copies the parsed options into a CommandLine that no longer needs the parser. It does not check
// the texts again, so it may run once app.parse has accepted the line and not before.
CommandLine read_options(const DeclaredOptions& o) {
    CommandLine command_line;
    command_line.gui = o.gui->count() > 0;
    command_line.disable_direct_io = o.disable_direct_io->count() > 0;
    command_line.low_priority = o.low_priority->count() > 0;
    command_line.benchmark = o.benchmark->count() > 0;
    command_line.numeric_id = number_of(o.numeric_id);
    command_line.start_nonce = number_of(o.start_nonce);
    command_line.start_nonce_auto = number_of(o.start_nonce_auto);
    if (o.nonces->count() > 0) {
        // The dereference relies on nonce_count_text having refused text that parse_nonce_count
        // cannot read.
        const NonceCount count = *parse_nonce_count(o.nonces->results().front());
        command_line.nonces = count.nonces;
        // The text is kept for a size and not for a count, and run_hashing_command prints a note
        // when it is there. `--n 1TiB` comes to 4194304 nonces of 256 KiB; `--n 4096` leaves
        // nonces_size unset.
        if (count.bytes) command_line.nonces_size = o.nonces->results().front();
    }
    command_line.path = text_of(o.path);
    command_line.memory = text_of(o.memory).value_or("0B");
    if (auto cpu = number_of(o.cpu)) command_line.cpu = static_cast<uint8_t>(*cpu);
    command_line.gpus = o.gpu->results();
    command_line.ocl_devices = o.ocl_devices->count() > 0;
    command_line.zero_copy = o.zero_copy->count() > 0;
    command_line.allow_overlap = o.allow_overlap->count() > 0;
    command_line.verbose = o.verbose->count() > 0;
    command_line.dry_run = o.dry_run->count() > 0;
    if (o.stage->count() > 0) command_line.stage = parse_stage_request(o.stage->results().front());
    const std::string progress = text_of(o.progress).value_or("bars");
    command_line.progress = progress == "json"   ? ProgressMode::Json
                            : progress == "none" ? ProgressMode::None
                                                 : ProgressMode::Bars;
    return command_line;
}

// launch_gui returns the text of an error, or nothing on success; the text is thrown on as a
// system error.
int launch_window(const CommandLineServices& services) {
    if (auto error = services.launch_gui()) throw Error(ErrorKind::System, "Failed to start GUI: " + *error);
    return 0;
}

// Returns a reference into the optional, so the optional has to outlive it. A hashing command
// accepted by parse_command_line has these values already; this guards a CommandLine filled in
// some other way.
template <class T>
const T& required(const std::optional<T>& value, const char* message) {
    if (!value) throw Error(ErrorKind::Input, message);
    return *value;
}

// An explicit path is returned as typed, since it passed the UTF-8 test with the other arguments.
// The current directory comes from the system and has had no such test, so it gets one here.
std::string output_directory(const CommandLine& command_line) {
    if (command_line.path) return *command_line.path;
    std::error_code error;
    std::string current = std::filesystem::current_path(error).string();
    if (error) throw Error(ErrorKind::System, "Error: cannot determine the current directory: " + error.message());
    if (!is_valid_utf8(current)) throw Error(ErrorKind::Disk, "Error: the current directory's name is not valid UTF-8");
    return current;
}

// Before the disk is asked anything about it, so that the error names the directory.
void require_existing_directory(const std::string& path) {
    // With an error_code, exists returns false instead of throwing when the path cannot be
    // examined, so such a path is reported like a missing one.
    std::error_code error;
    if (!std::filesystem::exists(path, error)) throw Error(ErrorKind::Disk, "Error: " + missing_directory_text(path));
}

// The --mem text in bytes (0: no limit).
uint64_t memory_limit(const std::string& text) {
    if (const auto limit = parse_memory_limit(text)) return *limit;
    throw Error(ErrorKind::Input,
                "Error: Can't parse memory limit parameter, input=" + text +
                    "\n\nPlease specify a number followed by a unit. If no unit is provided, bytes will be assumed.\n"
                    "Supported units: B, KiB, MiB, GiB, TiB, PiB, EiB, KB, MB, GB, TB, PB, EB\n"
                    "Example: --mem 10GiB");
}

// Settles the CPU threads from --cpu, the presence of GPUs and the processors this process may
// use. A processor count of 0 means unknown and ends the command, since no limit could be derived
// from it.
uint8_t thread_count(const CommandLine& command_line, const CommandLineServices& services, std::ostream& out) {
    const unsigned processors = services.processor_count();
    if (processors == 0)
        throw Error(ErrorKind::System, "Error: cannot determine how many processors this process may use");
    const uint8_t threads = cpu_thread_count(command_line.cpu, !command_line.gpus.empty(), processors);
    // An absent --cpu counts as 0 here and prints nothing. With 8 processors, `--cpu 8` is silent
    // and `--cpu 12` prints the note. The int casts are needed because a stream writes a uint8_t
    // as a character.
    if (command_line.cpu.value_or(0) > processors) {
        out << "Note: --cpu " << int(*command_line.cpu) << " is more than the " << processors
            << " processors this process may use: " << int(threads)
            << " CPU threads hash (at most two per processor).\n";
    }
    return threads;
}

// The settings every file of one command share.
struct RunSettings {
    uint64_t numeric_id;
    uint64_t requested_nonces;
    uint64_t nonces;  // the file's, as planned
    std::string path;
    uint8_t cpu_threads;
    uint64_t memory_limit;  // bytes; 0: from the available memory
    uint64_t sector_size;   // bytes, read once for the planner and the runs; 0 without direct I/O
    StopFlag stop_flag;
};

// Makes the task that a whole job starts from. Its callers pass 0 as start_nonce and hand the
// result to account_job or part_job along with the planned files, so the ranges to hash come from
// the plan and not from here.
HasherTask make_task(const CommandLine& command_line, const RunSettings& settings, uint64_t start_nonce) {
    HasherTask task;
    task.path = settings.path;
    task.memory_limit = settings.memory_limit;
    // Checked when parsed: each text is a selection.
    for (const std::string& gpu : command_line.gpus) task.gpus.push_back(parse_gpu_selection(gpu));
    task.numeric_id = settings.numeric_id;
    task.start_nonce = start_nonce;
    task.nonces = settings.nonces;
    task.sector_size = settings.sector_size;
    task.direct_io = !command_line.disable_direct_io;
    task.benchmark = command_line.benchmark;
    task.allow_overlap = command_line.allow_overlap;
    task.zero_copy = command_line.zero_copy;
    task.cpu_threads = settings.cpu_threads;
    task.stop_flag = settings.stop_flag;
    // Without --stage the task keeps its default stage, which leaves room for the part's own
    // "stage", as dry_run_part shows.
    if (command_line.stage) task.stage = *command_line.stage;
    return task;
}

// The signal that stopped the command, 0 if none.
int stop_signal(const CommandLineServices& services) {
    return services.caught_stop_signal ? services.caught_stop_signal() : 0;
}

// Gathers what the planner has to know. Either `files` (--sna) or `start_nonce` (--sn) is filled
// in, not both. The free room is measured at this call, so the directory has to exist by now, and
// files made later are not reflected in the figure.
PlanRequest plan_request(const CommandLine& command_line, const RunSettings& settings) {
    PlanRequest request;
    request.numeric_id = settings.numeric_id;
    if (command_line.start_nonce_auto) {
        request.files = *command_line.start_nonce_auto;
    } else {
        request.start_nonce = required(command_line.start_nonce, "--sn is required when not using --sna");
    }
    request.nonces = settings.requested_nonces;
    request.sector_size = settings.sector_size;
    request.usable_bytes = usable_disk_space(settings.path);
    request.allow_overlap = command_line.allow_overlap;
    request.benchmark = command_line.benchmark;
    return request;
}

JobServices job_services(const CommandLineServices& services) {
    JobServices job;
    // Assigned when set, so that a command without its own run_hasher keeps the run_file that
    // JobServices starts with.
    if (services.run_hasher) job.run_file = services.run_hasher;
    job.open_shared_hashing = services.open_shared_hashing;
    job.sector_size = services.sector_size;
    return job;
}

// Runs the job, shows it, and returns the command's exit status.
int run_and_show(const Job& job, JobViewSettings view, const CommandLine& command_line,
                 const CommandLineServices& services, const Outputs& outputs) {
    view.verbose = command_line.verbose;
    view.bars = command_line.progress == ProgressMode::Bars;
    view.terminal = isatty(STDOUT_FILENO) == 1;  // where the bars draw
    view.json_runs = command_line.progress == ProgressMode::Json;
    // `view` is moved from here, so its fields have to be complete before this line. The signal is
    // asked for after run_job, so that one caught during the run counts towards the exit status.
    JobView shown(job, std::move(view), outputs);
    run_job(job, job_services(services), shown);
    return exit_status(shown.outcome(), stop_signal(services));
}

// The planned files as the disk holds them now; a benchmark only says what it would hash.
int dry_run_account_files(const CommandLine& command_line, const std::string& directory, const PlanRequest& request,
                          const FilePlan& plan, std::ostream& out) {
    // Whole nonces that fit in the free room: 1 GiB gives 4096. Without direct I/O the sector size
    // is 0 and the number is taken as it is, which also keeps a zero out of the rounding.
    const uint64_t fits = request.usable_bytes / NONCE_SIZE;
    const uint64_t fill_estimate =
        request.sector_size >= SCOOP_SIZE ? round_nonces_to_sector(fits, request.sector_size) : fits;
    if (command_line.benchmark) {
        // A planned count of 0 stands for filling the disk, so the estimate takes its place.
        const uint64_t nonces = plan.files.front().range.count == 0 ? fill_estimate : plan.files.front().range.count;
        out << "Dry run: the benchmark would hash " << nonces << " nonces (" << format_bytes(nonces * NONCE_SIZE)
            << ") and write nothing.\n";
        return 0;
    }
    if (plan.already_complete > 0) out << plan.already_complete << " file(s) of the series are complete already.\n";
    std::vector<DryRunFile> files;
    // Adds up the files still to be made. A file to resume is left out, so the comparison below is
    // about new files alone.
    uint64_t new_nonces = 0;
    for (const PlannedFile& file : plan.files) {
        files.push_back(dry_run_file(directory, request.numeric_id, file.range, fill_estimate));
        if (files.back().action == DryRunAction::Make) new_nonces += file.range.count;
    }
    print_dry_run(files, out);
    // Room for 3 TiB is 12582912 nonces; four new files of 1 TiB need 16777216, so the note is
    // printed. It does not change the status, which stays 0.
    if (new_nonces > fill_estimate) {
        out << "The new file(s) need " << format_bytes(new_nonces * NONCE_SIZE) << ", and the disk has room for "
            << fill_estimate << " nonces (" << format_bytes(fill_estimate * NONCE_SIZE) << ") now.\n";
    }
    return 0;
}

// Shows a plan's part without starting it. The RunSettings is empty because part_job is called
// here just to learn which staging directory applies, the one from --stage or the one in the part.
int dry_run_part(const CommandLine& command_line, const ChosenPart& chosen, std::ostream& out) {
    out << "Part \"" << chosen.part.name << "\" of " << chosen.source << ": " << chosen.part.files.size()
        << " file(s)\nPlan identity: " << plan_identity(chosen.plan) << "\n";
    // The staging directory as the run would take it.
    const StageRequest stage = part_job(make_task(command_line, RunSettings{}, 0), chosen.part).settings.stage;
    if (!stage.directory.empty()) {
        // A stage size of 0 means that no limit was given, so the line names the free space
        // instead.
        out << "Staging through " << stage.directory << " ("
            << (stage.size > 0 ? "at most " + format_bytes(stage.size) : std::string("its free space")) << ", "
            << (command_line.stage ? "--stage" : "the part's \"stage\"") << ")\n";
    }
    std::vector<DryRunFile> files;
    for (const PlanFile& file : chosen.part.files)
        files.push_back(dry_run_file(file.directory, chosen.plan.numeric_id, file.range));
    print_dry_run(files, out);
    return 0;
}

// Prepares the part and its disks, enters it in the ledger, settles threads, memory and signals,
// and then runs the job. A dry run returns before the ledger entry and before signals are caught.
int hash_plan_part(const CommandLine& command_line, const PlanServices& plan_services,
                   const CommandLineServices& services, Outputs outputs) {
    std::ostream& out = outputs.text;
    const PreparedPart part = prepare_part(command_line.part, plan_services);
    const ChosenPart& chosen = part.chosen;
    // A disk that cannot be written is left out and named at the start and at the end; the others run.
    for (const std::string& warning : part.disks.warnings) out << warning << "\n";
    for (const std::string& problem : part.disks.dead) out << problem << "\n";
    // A dry run enters nothing in the ledger; a disk left out fails it as it would fail the run.
    if (command_line.dry_run) return std::max(dry_run_part(command_line, chosen, out), part.disks.dead.empty() ? 0 : 1);
    enter_part_in_ledger(chosen);
    // path, sector_size and both nonce counts stay empty: a part's files bring their own
    // directories and ranges.
    RunSettings settings{};
    settings.numeric_id = chosen.plan.numeric_id;
    settings.cpu_threads = thread_count(command_line, services, out);
    settings.memory_limit = memory_limit(command_line.memory);
    if (services.catch_stop_signals) settings.stop_flag = services.catch_stop_signals();
    out << "Part \"" << chosen.part.name << "\" of " << chosen.source << ": " << chosen.part.files.size()
        << " file(s)\n";
    // The object behind outputs.context belongs to run_command_line, so the host and part are
    // still there for the summary event, sent after this function has returned or thrown.
    const nlohmann::json context = {{"host", plan_services.host_name()}, {"part", chosen.part.name}};
    if (outputs.context) *outputs.context = context;
    JobViewSettings view;
    view.part_name = chosen.part.name;
    view.plan_source = chosen.source;
    view.plan_identity = plan_identity(chosen.plan);
    return run_and_show(part_job(make_task(command_line, settings, 0), part), std::move(view), command_line, services,
                        outputs);
}

// Without a directory or a plan: the current directory.
int run_status(const StatusOptions& options, const PartChoice& part, const PlanServices& plan_services,
               std::ostream& out) {
    if (!part.plan_file) {
        const std::vector<std::string> directories =
            options.directories.empty() ? std::vector<std::string>{"."} : options.directories;
        return print_status(directory_status(directories), options, out);
    }
    if (options.all_parts) {
        // With --all-parts the plan is read directly: no part has to be chosen, so choose_part and
        // the plan services are not needed.
        const FarmPlan plan = read_plan_file(*part.plan_file);
        return print_status(plan_status(plan, plan.parts), options, out);
    }
    const ChosenPart chosen = choose_part(part, plan_services);
    return print_status(plan_status(chosen.plan, {chosen.part}), options, out);
}

// The hashing command: a plan's part, a series or one file.
int run_hashing_command(const CommandLine& command_line, const CommandLineServices& services,
                        const PlanServices& plan_services, const Outputs& outputs) {
    // A plan replaces the account, the files and the directory, so this branch comes before they
    // are required below.
    if (command_line.part.plan_file) return hash_plan_part(command_line, plan_services, services, outputs);
    RunSettings settings{};
    settings.numeric_id = required(command_line.numeric_id, "numeric_id required");
    settings.requested_nonces = required(command_line.nonces, "nonces required");
    settings.path = output_directory(command_line);
    require_existing_directory(settings.path);
    settings.cpu_threads = thread_count(command_line, services, outputs.text);
    settings.memory_limit = memory_limit(command_line.memory);
    // With --ddio the sector size stays 0, which the dry run takes as no rounding. A warning is
    // flushed at once, so that it is out before planning or the run can write more or fail.
    if (!command_line.disable_direct_io) {
        settings.sector_size = services.sector_size(settings.path, [&outputs](const std::string& warning) {
            outputs.text << warning;
            outputs.text.flush();
        });
    }
    // A dry run leaves the signals alone, so Ctrl-C ends it in the usual way.
    if (services.catch_stop_signals && !command_line.dry_run) settings.stop_flag = services.catch_stop_signals();

    if (command_line.nonces_size) outputs.text << nonce_count_note("--n", *command_line.nonces_size) << "\n";
    // The request carries the sector size found above and the free room, and the planner sets it
    // against the listing of this ID's files in the directory. The dry run and the real run both
    // work from the plan that results.
    const PlanRequest request = plan_request(command_line, settings);
    const FilePlan plan = plan_account_files(request, read_account_listing(settings.path, settings.numeric_id));
    for (const std::string& note : plan.notes) outputs.text << note << "\n";
    if (command_line.dry_run) return dry_run_account_files(command_line, settings.path, request, plan, outputs.text);
    const bool series = command_line.start_nonce_auto.has_value();
    JobViewSettings view;
    if (plan.series) {
        for (const NonceRange& range : plan.series->files)
            view.announced.push_back({settings.path, settings.numeric_id, range});
    }
    return run_and_show(account_job(make_task(command_line, settings, 0), plan, series), std::move(view), command_line,
                        services, outputs);
}

// The one event that ends every hashing command: how it ended, and its files as their records say now.
nlohmann::json summary_event(const char* command, int status, const std::vector<CommandFile>& files) {
    return {{"event", "summary"},
            {"command", command},
            {"outcome", outcome_of_status(status)},
            {"exit_status", status},
            {"totals", totals_json(count_command_files(files))}};
}

}  // namespace

std::variant<CommandLine, ParserExit> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                         std::ostream& err) {
    // Index 0 is the program's name, so the arguments start at 1. They are tested before CLI11
    // sees them because later messages and JSON can quote them, and nlohmann::json throws when it
    // has to print a string that is not UTF-8.
    for (size_t i = 1; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) {
            err << "Error: argument " << i << " is not valid UTF-8\n";
            return ParserExit{2};
        }
    }

    CLI::App app{ABOUT, PROGRAM_NAME};
    app.footer(FOOTER);
    app.failure_message(usage_failure_message);
    const DeclaredOptions options = declare_options(app);
    CheckOptions check_options;
    CLI::App* check = declare_check_command(app, check_options);
    // `check`, `status` and the hashing command each get a PartChoice of their own, so a --plan
    // written for `check` does not land in the hashing command's choice.
    PartChoice check_part;
    const PartOptions check_part_options = declare_part_options(*check, check_part);
    PlanOptions plan_options;
    CLI::App* plan = declare_plan_command(app, plan_options);
    StatusOptions status_options;
    CLI::App* status = declare_status_command(app, status_options);
    PartChoice status_part;
    const PartOptions status_part_options = declare_part_options(*status, status_part);
    PartChoice part;
    const PartOptions part_options = declare_part_options(app, part);
    // The pointers lead into the strings of `args`, which outlive the parse.
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& arg : args) argv.push_back(arg.c_str());
    // The program's own rules throw CLI11's error types, so they end in the same catch as the
    // faults CLI11 finds. --help and --version also leave app.parse by an exception; app.exit
    // returns 0 for them, which is kept, while other codes become 2.
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
        CommandLine command_line;
        // Subcommands return before check_required_options, which would ask them for --id and --n.
        // `check` and `status` read their part options before applying the rules that look at
        // plan_file.
        if (check->parsed()) {
            check_no_hashing_options(app);
            read_part_options(check_part_options, check_part);
            check_paths_or_plan(check_options, check_part);
            command_line.check = check_options;
            command_line.part = check_part;
            return command_line;
        }
        if (status->parsed()) {
            check_no_hashing_options(app, "status");
            read_part_options(status_part_options, status_part);
            check_status_choice(status_options, status_part);
            command_line.status = status_options;
            command_line.part = status_part;
            return command_line;
        }
        if (plan->parsed()) {
            check_no_hashing_options(app, "plan");
            check_plan_options(plan_options);
            command_line.plan = plan_options;
            return command_line;
        }
        read_part_options(part_options, part);
        if (part.plan_file) {
            check_no_file_options_with_plan(app);
        } else {
            check_required_options(options);
        }
    } catch (const CLI::ParseError& error) {
        // CLI11 has an exit code per kind of error; this program has one for all usage errors.
        return ParserExit{app.exit(error, out, err) == 0 ? 0 : 2};
    } catch (const std::logic_error&) {
        // CLI11 reads a flag's `=VALUE` with std::stoll and lets its
        // exception out (`check --ddio=maybe`): a usage error all the same.
        app.exit(CLI::ConversionError("a flag was given a value: flags take none (or true/false, 1/0)"), out, err);
        return ParserExit{2};
    }
    // Reached for hashing, the device list and the window. The app still exists here, which
    // read_options needs, as it goes through the option pointers.
    CommandLine command_line = read_options(options);
    command_line.part = part;
    return command_line;
}

uint64_t round_requested_nonces(uint64_t nonces, uint64_t sector_size) {
    return round_requested_count(nonces, sector_size);
}

uint64_t next_free_nonce(const std::string& directory, uint64_t numeric_id) {
    return next_free_nonce_after(account_files(directory, numeric_id));
}

// `check --plan`: a plan that cannot be read is refused; with --json as a
// report too, so that a program reading the output always gets one.
int check_plan(const CommandLine& command_line, const PlanServices& plan_services, std::ostream& out,
               std::ostream& err) {
    const CheckOptions& options = *command_line.check;
    // Declared outside the try, so that failing to choose the part is answered as a check that did
    // not start, while errors of the check itself pass through.
    ChosenPart chosen;
    try {
        chosen = choose_part(command_line.part, plan_services);
    } catch (const Error& error) {
        return check_not_started(error, options, out, err);
    }
    return run_plan_check(chosen.plan, chosen.part, options, out);
}

int run_command_line(const std::vector<std::string>& args, const CommandLineServices& services, std::ostream& out,
                     std::ostream& err) {
    // Tested before the parser, which would refuse an empty line for its missing --id.
    if (args.size() <= 1) return launch_window(services);

    auto parsed = parse_command_line(args, out, err);
    if (const auto* exit = std::get_if<ParserExit>(&parsed)) return exit->status;
    const CommandLine& command_line = std::get<CommandLine>(parsed);
    // A host_name service marks the plan services as supplied; without it the system's own take
    // their place as a whole.
    const PlanServices plan_services = services.plan.host_name ? services.plan : system_plan_services();
    if (command_line.plan) return run_plan_command(*command_line.plan, plan_services, out);
    // The plan is looked for first, since check_with_ledger would take the empty PATH as a request
    // for the ledger's directories.
    if (command_line.check && command_line.part.plan_file) return check_plan(command_line, plan_services, out, err);
    if (command_line.check) return check_with_ledger(*command_line.check, out, err);
    if (command_line.status) return run_status(*command_line.status, command_line.part, plan_services, out);

    if (command_line.gui) return launch_window(services);
    // Before any hashing thread exists, so that they all inherit it.
    if (command_line.low_priority) services.set_low_prio();
    // platform_info stands for OpenCL support as a whole, so --gpu is refused without it even
    // though that option does not call it here.
    if ((command_line.ocl_devices || !command_line.gpus.empty()) && !services.platform_info) {
        throw Error(ErrorKind::System, "Error: OpenCL support is not available in this build");
    }
    if (command_line.ocl_devices) {
        services.platform_info();
        return 0;
    }

    // With JSON on standard output, every line for people goes to standard error.
    const bool json = command_line.progress == ProgressMode::Json;
    // These live outside the try, so that the catch can still sum up the files of a run that
    // failed.
    std::vector<CommandFile> files;
    nlohmann::json context;
    // A dry run with JSON sends no events, yet its lines still go to `err`.
    const Outputs outputs{json ? err : out, out, json && !command_line.dry_run, &files, &context};
    const char* command = command_line.part.plan_file ? "part" : command_line.start_nonce_auto ? "series" : "file";
    try {
        const int status = run_hashing_command(command_line, services, plan_services, outputs);
        // The summary follows the run's own events, here or in the catch, so a program reading the
        // JSON can take it as the end.
        if (outputs.events) emit(outputs, summary_event(command, status, files));
        return status;
    } catch (const Error& error) {
        // Without events the error goes on unchanged. With them it is first written as the
        // summary, with the status that belongs to it, and then thrown on, so the caller gets it
        // in both cases.
        if (!outputs.events) throw;
        nlohmann::json event = summary_event(command, exit_status(error), files);
        event.update({{"kind", error_kind_name(error.kind)}, {"message", error.text()}, {"cause", error.cause}});
        emit(outputs, event);
        throw;
    }
}

}  // namespace kest
