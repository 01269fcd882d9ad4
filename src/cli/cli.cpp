#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string_view>
#include <system_error>

#include "check_command.h"
#include "check_run.h"
#include "fatal_error.h"
#include "poc_hashing.h"
#include "disk.h"
#include "hash_file.h"
#include "machine.h"
#include "text.h"

namespace kest {

namespace {

constexpr const char* ABOUT =
    "kest-hasher - a PoST hasher: fills disks with precomputed proof-of-capacity hash files";

// CLI11's own integer conversion reads "0x10" and "010" as hex and octal, so
// numbers are checked and converted here as plain decimals.
CLI::Validator unsigned_decimal(uint64_t max) {
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            const auto value = parse_unsigned(text);
            if (!value) return "'" + text + "' is not an unsigned decimal number";
            if (*value > max) return "value " + text + " is not in range 0 to " + std::to_string(max);
            return {};
        },
        "");
}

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
};

// Flags accept repeats unless told otherwise; here a repeat is a usage error.
CLI::Option* add_switch(CLI::App& app, const std::string& names, const std::string& help) {
    return app.add_flag(names, help)->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* add_value(CLI::App& app, const std::string& names, const std::string& value_name,
                       const std::string& help) {
    return app.add_option(names, CLI::callback_t{}, help)
        ->type_name("<" + value_name + ">")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* add_number(CLI::App& app, const std::string& names, const std::string& value_name,
                        const std::string& help, uint64_t max = std::numeric_limits<uint64_t>::max()) {
    return add_value(app, names, value_name, help)->check(unsigned_decimal(max));
}

// Declaration order is also the order of the help listing; the help headings
// follow it so that the `processing` group does not move its options.
DeclaredOptions declare_options(CLI::App& app) {
    DeclaredOptions o{};
    app.set_version_flag("-V,--version", std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION);
    o.gui = add_switch(app, "-g,--gui", "Launch graphical user interface");
    o.disable_direct_io = add_switch(app, "-d,--ddio", "Disables direct i/o");
    o.low_priority = add_switch(app, "-l,--prio", "Runs with low priority");
    o.benchmark = add_switch(app, "-b,--bench", "Runs in xPU benchmark mode");
    o.numeric_id = add_number(app, "-i,--id", "NUMERIC_ID", "Your numeric Account ID");
    o.start_nonce = add_number(app, "-s,--sn", "START_NONCE", "Starting nonce for hashing");
    o.start_nonce_auto = add_number(app, "-A,--sna", "COUNT",
                                    "Auto-hashing COUNT (>=1) sequential files, each with --n nonces, starting "
                                    "after the last existing hash segment for this ID. Ignores --sn.");
    o.nonces = add_number(app, "-n,--n", "NONCES", "How many nonces you want to add");
    o.path = add_value(app, "-p,--path", "PATH", "Target path for hashfile (optional)");
    o.memory = add_value(app, "-m,--mem", "MEMORY", "Maximum memory usage (optional)")->default_str("0B");
    o.cpu = add_number(app, "-c,--cpu", "THREADS", "Maximum cpu cores you want to use (optional)",
                       std::numeric_limits<uint8_t>::max())
                ->group("processing");
    o.gpu = add_value(app, "--gpu", "platform_id:device_id:cores", "GPU(s) you want to use for hashing (optional)")
                ->expected(1)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                ->group("processing");
    o.ocl_devices = add_switch(app, "-o,--opencl", "Display OpenCL platforms and devices")->group("OpenCL");
    o.zero_copy =
        add_switch(app, "-z,--zcb", "Enables zero copy buffers for shared mem (integrated) gpus")->group("OpenCL");

    o.start_nonce_auto->excludes(o.start_nonce);
    return o;
}

CLI::RequiredError required_unless(const std::string& option, const std::string& exemptions) {
    return CLI::RequiredError(option + " is required unless " + exemptions + " is given",
                              CLI::ExitCodes::RequiredError);
}

// Rules CLI11 has no words for: required unless another option is present.
void check_required_options(const DeclaredOptions& o) {
    if (o.ocl_devices->count() > 0 || o.gui->count() > 0) return;
    if (o.numeric_id->count() == 0) throw required_unless("--id", "--opencl or --gui");
    if (o.nonces->count() == 0) throw required_unless("--n", "--opencl or --gui");
    if (o.start_nonce->count() == 0 && o.start_nonce_auto->count() == 0) {
        throw required_unless("--sn", "--sna, --opencl or --gui");
    }
}

std::optional<uint64_t> number_of(const CLI::Option* option) {
    if (option->count() == 0) return std::nullopt;
    return parse_unsigned(option->results().front());
}

std::optional<std::string> text_of(const CLI::Option* option) {
    if (option->count() == 0) return std::nullopt;
    return option->results().front();
}

CommandLine read_options(const DeclaredOptions& o) {
    CommandLine command_line;
    command_line.gui = o.gui->count() > 0;
    command_line.disable_direct_io = o.disable_direct_io->count() > 0;
    command_line.low_priority = o.low_priority->count() > 0;
    command_line.benchmark = o.benchmark->count() > 0;
    command_line.numeric_id = number_of(o.numeric_id);
    command_line.start_nonce = number_of(o.start_nonce);
    command_line.start_nonce_auto = number_of(o.start_nonce_auto);
    command_line.nonces = number_of(o.nonces);
    command_line.path = text_of(o.path);
    command_line.memory = text_of(o.memory).value_or("0B");
    if (auto cpu = number_of(o.cpu)) command_line.cpu = static_cast<uint8_t>(*cpu);
    command_line.gpus = o.gpu->results();
    command_line.ocl_devices = o.ocl_devices->count() > 0;
    command_line.zero_copy = o.zero_copy->count() > 0;
    return command_line;
}

int launch_window(const CommandLineServices& services) {
    if (auto error = services.launch_gui()) throw FatalError("Failed to start GUI: " + *error);
    return 0;
}

template <class T>
const T& required(const std::optional<T>& value, const char* message) {
    if (!value) throw FatalError(message);
    return *value;
}

std::string output_directory(const CommandLine& command_line) {
    if (command_line.path) return *command_line.path;
    std::error_code error;
    const std::string current = std::filesystem::current_path(error).string();
    if (error) throw FatalError("Error: cannot determine the current directory: " + error.message());
    if (!is_valid_utf8(current)) throw FatalError("Error: the current directory's name is not valid UTF-8");
    return current;
}

uint8_t thread_count(const CommandLine& command_line, const CommandLineServices& services) {
    const unsigned processors = services.processor_count();
    if (processors == 0) throw FatalError("Error: cannot determine how many processors this process may use");
    return cpu_thread_count(command_line.cpu, !command_line.gpus.empty(), processors);
}

// The settings every file of one command share.
struct RunSettings {
    uint64_t numeric_id;
    uint64_t requested_nonces;
    uint64_t nonces;  // after rounding
    std::string path;
    uint8_t cpu_threads;
};

uint64_t rounded_nonces(const CommandLine& command_line, uint64_t nonces, const std::string& path,
                        const CommandLineServices& services) {
    if (command_line.disable_direct_io) return nonces;
    return round_requested_nonces(nonces, services.sector_size(path));
}

HasherTask make_task(const CommandLine& command_line, const RunSettings& settings, uint64_t start_nonce) {
    HasherTask task;
    task.path = settings.path;
    task.memory = command_line.memory;
    if (!command_line.gpus.empty()) task.gpus = command_line.gpus;
    task.numeric_id = settings.numeric_id;
    task.start_nonce = start_nonce;
    task.nonces = settings.nonces;
    task.direct_io = !command_line.disable_direct_io;
    task.benchmark = command_line.benchmark;
    task.zero_copy = command_line.zero_copy;
    task.cpu_threads = settings.cpu_threads;
    return task;
}

int exit_status_of(RunOutcome outcome) { return outcome == RunOutcome::Completed ? 0 : 1; }

int hash_single_file(const CommandLine& command_line, RunSettings settings, const CommandLineServices& services,
                     std::ostream& out) {
    const uint64_t start_nonce = required(command_line.start_nonce, "--sn is required when not using --sna");
    settings.nonces = rounded_nonces(command_line, settings.requested_nonces, settings.path, services);
    if (settings.nonces != settings.requested_nonces) {
        out << "Using rounded nonces: " << settings.nonces << " (original: " << settings.requested_nonces << ")\n";
    }
    out.flush();
    return exit_status_of(services.run_hasher(make_task(command_line, settings, start_nonce)));
}

void check_series_fits(uint64_t first_nonce, uint64_t files, uint64_t nonces_per_file) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    if (nonces_per_file != 0 && (files - 1 > (max - first_nonce) / nonces_per_file)) {
        throw FatalError("Error: " + std::to_string(files) + " files of " + std::to_string(nonces_per_file) +
                         " nonces from nonce " + std::to_string(first_nonce) +
                         " go beyond the largest nonce number");
    }
}

int hash_series(const CommandLine& command_line, RunSettings settings, const CommandLineServices& services,
                std::ostream& out) {
    const uint64_t files = *command_line.start_nonce_auto;
    if (files == 0) throw FatalError("Error: --sna count must be >= 1");
    out << "--sna enabled: hashing " << files << " sequential file(s)\n";
    settings.nonces = rounded_nonces(command_line, settings.requested_nonces, settings.path, services);
    const uint64_t first_nonce = next_free_nonce(settings.path, settings.numeric_id);
    out << "Starting from nonce " << first_nonce << "\n";
    if (settings.nonces != settings.requested_nonces) {
        out << "Using rounded nonces per file: " << settings.nonces << " (original: " << settings.requested_nonces
            << ")\n";
    }
    check_series_fits(first_nonce, files, settings.nonces);

    for (uint64_t k = 0; k < files; ++k) {
        const uint64_t start_nonce = first_nonce + k * settings.nonces;
        out << "\n--- Hashing file " << k + 1 << " of " << files << ": start_nonce = " << start_nonce << " ---\n";
        out.flush();
        // A failed file ends the series: the next one would leave a gap.
        const int status = exit_status_of(services.run_hasher(make_task(command_line, settings, start_nonce)));
        if (status != 0) return status;
    }
    return 0;
}

std::vector<std::string_view> split_at_underscores(std::string_view name) {
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    for (;;) {
        const size_t end = name.find('_', begin);
        if (end == std::string_view::npos) {
            pieces.push_back(name.substr(begin));
            return pieces;
        }
        pieces.push_back(name.substr(begin, end - begin));
        begin = end + 1;
    }
}

// End of the nonce range a hash file name announces, if it is one of this account's.
std::optional<uint64_t> end_nonce_of(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const auto pieces = split_at_underscores(name);
    if (pieces.size() < 3) return std::nullopt;
    const auto start = parse_unsigned(pieces[1]);
    const auto count = parse_unsigned(pieces[2]);
    if (!start || !count) return std::nullopt;
    // No real hash file reaches past the largest nonce; such a name is not one.
    if (*count > std::numeric_limits<uint64_t>::max() - *start) return std::nullopt;
    return *start + *count;
}

}  // namespace

std::variant<CommandLine, ParserExit> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                         std::ostream& err) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) {
            err << "Error: argument " << i << " is not valid UTF-8\n";
            return ParserExit{2};
        }
    }

    CLI::App app{ABOUT, PROGRAM_NAME};
    const DeclaredOptions options = declare_options(app);
    CheckOptions check_options;
    CLI::App* check = declare_check_command(app, check_options);
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
        if (check->parsed()) {
            check_no_hashing_options(app);
            CommandLine command_line;
            command_line.check = check_options;
            return command_line;
        }
        check_required_options(options);
    } catch (const CLI::ParseError& error) {
        // CLI11 has an exit code per kind of error; this program has one for all usage errors.
        return ParserExit{app.exit(error, out, err) == 0 ? 0 : 2};
    }
    return read_options(options);
}

uint8_t cpu_thread_count(std::optional<uint8_t> cpu, bool gpus_given, unsigned processors) {
    constexpr unsigned max_threads = std::numeric_limits<uint8_t>::max();
    if (gpus_given && !cpu) return 0;
    if (cpu.value_or(0) == 0) return static_cast<uint8_t>(std::min(processors, max_threads));
    const uint64_t twice_processors = 2ULL * processors;
    return static_cast<uint8_t>(std::min<uint64_t>({*cpu, twice_processors, max_threads}));
}

uint64_t round_requested_nonces(uint64_t nonces, uint64_t sector_size) {
    const uint64_t rounded = round_nonces_to_sector(nonces, sector_size);
    // 0 would mean "as many as fit", the opposite of a small request.
    if (nonces != 0 && rounded == 0) {
        const std::string smallest = std::to_string(sector_size / SCOOP_SIZE);
        throw FatalError("Error: --n " + std::to_string(nonces) +
                         " is below the smallest nonce count for direct I/O on this disk (" + smallest +
                         " nonces); use --n " + smallest + " or more, or --ddio");
    }
    return rounded;
}

uint64_t next_free_nonce(const std::string& directory, uint64_t numeric_id) {
    const std::string prefix = std::to_string(numeric_id) + "_";
    uint64_t next = 0;
    std::error_code error;
    std::filesystem::directory_iterator entry(directory, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!is_valid_utf8(name)) continue;
        if (auto end = end_nonce_of(name, prefix)) next = std::max(next, *end);
    }
    return next;
}

int run_command_line(const std::vector<std::string>& args, const CommandLineServices& services, std::ostream& out,
                     std::ostream& err) {
    if (args.size() <= 1) return launch_window(services);

    auto parsed = parse_command_line(args, out, err);
    if (const auto* exit = std::get_if<ParserExit>(&parsed)) return exit->status;
    const CommandLine& command_line = std::get<CommandLine>(parsed);
    if (command_line.check) return run_check(*command_line.check, out);

    if (command_line.gui) return launch_window(services);
    // Before any hashing thread exists, so that they all inherit it.
    if (command_line.low_priority) services.set_low_prio();
    if ((command_line.ocl_devices || !command_line.gpus.empty()) && !services.platform_info) {
        throw FatalError("Error: OpenCL support is not available in this build");
    }
    if (command_line.ocl_devices) {
        services.platform_info();
        return 0;
    }

    RunSettings settings{};
    settings.numeric_id = required(command_line.numeric_id, "numeric_id required");
    settings.requested_nonces = required(command_line.nonces, "nonces required");
    settings.path = output_directory(command_line);
    settings.cpu_threads = thread_count(command_line, services);

    if (command_line.start_nonce_auto) return hash_series(command_line, settings, services, out);
    return hash_single_file(command_line, settings, services, out);
}

}  // namespace kest
