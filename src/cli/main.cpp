// Program entry: wires the command line to the real window, system and hashing run.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "fatal_error.h"
#include "gui.h"
#include "hasher.h"
#include "disk.h"
#include "hash_file.h"
#include "machine.h"
#include "signals.h"
#include "text.h"

namespace {

// This build has no OpenCL device discovery: the window offers no GPU.
std::vector<kest::GpuInfo> no_gpus() { return {}; }

kest::CommandLineServices system_services() {
    kest::CommandLineServices services;
    services.launch_gui = [] { return kest::launch(no_gpus); };
    services.set_low_prio = kest::set_low_prio;
    // platform_info stays empty until this build has OpenCL support.
    services.sector_size = kest::get_sector_size;
    services.processor_count = [] { return static_cast<unsigned>(kest::allowed_cores().size()); };
    services.run_hasher = kest::Hasher::run;
    services.catch_stop_signals = kest::catch_stop_signals;
    services.caught_stop_signal = kest::caught_stop_signal;
    return services;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv, argv + argc);
        return kest::run_command_line(args, system_services(), std::cout, std::cerr);
    } catch (const kest::FatalError& error) {
        std::cout.flush();
        if (*error.what() != '\0') std::cerr << error.what() << '\n';
        return error.exit_status;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
}
