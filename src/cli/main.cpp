// Program entry: wires the command line to the real window, system and hashing run.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/error.h"
#include "common/fatal_error.h"
#include "gpu/gpu_error.h"
#include "gui/gui.h"
#include "pipeline/hasher.h"
#include "system/disk.h"
#include "system/machine.h"
#include "gpu/ocl_devices.h"
#include "cli/signals.h"

namespace {

// The one place where an error becomes the program's exit status: 2 for a
// command that cannot be carried out as written, 1 for everything else.
int exit_status_for(const kest::Error& error) { return error.kind == kest::ErrorKind::Usage ? 2 : 1; }

// The listing's OpenCL failures end the program with status 1, their text as it is.
void list_opencl_devices() {
    try {
        kest::platform_info();
    } catch (const kest::GpuError& error) {
        throw kest::FatalError(error.what(), 1);
    }
}

kest::CommandLineServices system_services() {
    kest::CommandLineServices services;
    services.launch_gui = [] { return kest::launch(kest::get_gpu_list); };
    services.set_low_prio = kest::set_low_prio;
    services.platform_info = list_opencl_devices;
    services.sector_size = kest::get_sector_size;
    services.processor_count = kest::allowed_core_count;
    services.run_hasher = [](const kest::HasherTask& task, kest::RunObserver& observer) {
        return kest::run_hashing(task, observer);
    };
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
        std::cerr << error.what() << '\n';
        return exit_status_for(error);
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
