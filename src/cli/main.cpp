// Program entry: wires the command line to the real system and hashing run, and
// to the window program (kest-hasher-gui) when there is no command.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/error.h"
#include "pipeline/hasher.h"
#include "pipeline/job.h"
#include "system/disk.h"
#include "system/machine.h"
#include "gpu/ocl_devices.h"
#include "cli/signals.h"
#include "cli/window_program.h"

namespace {

kest::CommandLineServices system_services() {
    kest::CommandLineServices services;
    services.launch_gui = kest::exec_window_program;
    services.set_low_prio = kest::set_low_prio;
    // The listing's OpenCL failures end the program with status 1, their text as it is.
    services.platform_info = [] { kest::platform_info(); };
    services.processor_count = kest::allowed_core_count;
    const kest::JobServices jobs = kest::system_job_services();
    services.sector_size = jobs.sector_size;
    services.run_hasher = jobs.run_file;
    services.open_shared_hashing = jobs.open_shared_hashing;
    services.catch_stop_signals = kest::catch_stop_signals;
    services.caught_stop_signal = kest::caught_stop_signal;
    return services;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv, argv + argc);
        return kest::run_command_line(args, system_services(), std::cout, std::cerr);
    } catch (const kest::Error& error) {
        std::cout.flush();
        // The pre-allocation's failures have printed their own block: an empty text.
        if (*error.what() != '\0') std::cerr << error.what() << '\n';
        return kest::exit_status(error);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "Error: " << error.what() << '\n';
        return 1;
    }
}
