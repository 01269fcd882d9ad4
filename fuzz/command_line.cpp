// The command line's options and their rules, through the real parser, with
// nothing run: one argument per line of the input. Any arguments give a
// command line or an exit status (0 for help and version, 2 with a message
// for a usage error), never a crash or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"kest-hasher"};
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && args.size() <= 64) {
        const size_t end = rest.find('\n');
        args.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::ostringstream out;
    std::ostringstream err;
    const auto parsed = kest::parse_command_line(args, out, err);
    if (const auto* exit = std::get_if<kest::ParserExit>(&parsed)) {
        if (exit->status == 2 && err.str().empty()) std::abort();
        if (exit->status != 0 && exit->status != 2) std::abort();
    }
    return 0;
}
