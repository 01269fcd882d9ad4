// Checks of option values shared by the command's parsers.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "system/text.h"

namespace kest {

// CLI11's own integer conversion reads "0x10" and "010" as hex and octal, so
// numbers are checked here as plain decimals (an optional leading "+").
inline CLI::Validator unsigned_decimal(uint64_t max = std::numeric_limits<uint64_t>::max()) {
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            const auto value = parse_unsigned(text);
            if (!value) return "'" + text + "' is not an unsigned decimal number";
            if (*value > max) return "value " + text + " is not in range 0 to " + std::to_string(max);
            return {};
        },
        "");
}

}  // namespace kest
