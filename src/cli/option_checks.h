// Checks of option values shared by the command's parsers.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/poc_hashing.h"
#include "system/progress_bar.h"
#include "system/stage_request.h"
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

// --n as given: a count of nonces ("4096"), or a size with its unit ("1TiB",
// "500GB") that holds the nonces of whole 256 KiB that fit in it.
struct NonceCount {
    uint64_t nonces = 0;
    std::optional<uint64_t> bytes;  // set: given as a size
};

inline std::optional<NonceCount> parse_nonce_count(const std::string& text) {
    if (const auto nonces = parse_unsigned(text)) return NonceCount{*nonces, std::nullopt};
    // A size starts with its number: "GiB" alone is no size here.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto bytes = parse_memory_limit(text);
    if (!bytes) return std::nullopt;
    return NonceCount{*bytes / NONCE_SIZE, bytes};
}

// "--n 500GB: 1907348 nonces of 256 KiB (465.66 GiB), rounded down to whole
// nonces"; empty for a count given in nonces.
inline std::string nonce_count_note(const std::string& option, const std::string& text) {
    const auto count = parse_nonce_count(text);
    if (!count || !count->bytes) return {};
    std::string note = option + " " + text + ": " + std::to_string(count->nonces) + " nonces of 256 KiB (" +
                       format_bytes(count->nonces * NONCE_SIZE) + ")";
    if (count->nonces * NONCE_SIZE != *count->bytes) note += ", rounded down to whole nonces";
    return note;
}

// A count of nonces, or a size that holds at least one nonce.
inline CLI::Validator nonce_count_text() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const auto count = parse_nonce_count(text);
            if (!count) {
                return "'" + text +
                       "' is neither a number of nonces nor a size: give nonces (4 per MiB) as a plain number, "
                       "or a size with its unit (KiB MiB GiB TiB PiB or KB MB GB TB PB), e.g. 4096 or 1TiB";
            }
            if (count->bytes && count->nonces == 0) {
                return "'" + text + "' is less than one nonce (256 KiB); 0 alone (no unit) fills the disk";
            }
            return {};
        },
        "");
}

// --stage DIR[:SIZE] (of a run, or of the parts `plan` makes): a directory,
// and a size that is not 0 when given.
inline CLI::Validator stage_text() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (parse_stage_request(text)) return {};
            return stage_request_problem(text) + ", e.g. --stage /mnt/ssd:128GiB";
        },
        "");
}

}  // namespace kest
