// The window's program, kest-hasher-gui: the desktop front end on its own, so
// that the command line (kest-hasher) needs no desktop libraries.
#include <iostream>
#include <string>

#include "common/version.h"
#include "gpu/ocl_devices.h"
#include "gui/gui.h"

int main(int argc, char** argv) {
    const std::string arg = argc > 1 ? argv[1] : "";
    if (argc == 2 && (arg == "-V" || arg == "--version")) {
        std::cout << kest::PROGRAM_NAME << "-gui " << kest::PROGRAM_VERSION << '\n';
        return 0;
    }
    if (argc > 1) {
        const bool help = argc == 2 && (arg == "-h" || arg == "--help");
        (help ? std::cout : std::cerr) << "Usage: kest-hasher-gui\n"
                                          "Opens the kest-hasher window; it takes no options. The command line is "
                                          "kest-hasher (kest-hasher --help).\n";
        return help ? 0 : 2;
    }
    if (auto error = kest::launch(kest::get_gpu_list)) {
        std::cerr << "Failed to start GUI: " << *error << '\n';
        return 1;
    }
    return 0;
}
