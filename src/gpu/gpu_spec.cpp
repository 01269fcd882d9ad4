/*
 * Parses "platform:device:cores" into a GpuSpec: the text is cut at each colon, and the first
 * three pieces must be unsigned numbers.
 */
#include "gpu_spec.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "gpu_error.h"

namespace kest {
namespace {

bool parse_unsigned(std::string_view piece, uint64_t& value) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    // Catches an empty piece as well as a lone "+".
    if (piece.empty()) return false;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Requiring the end of the piece rejects "12x"; a number beyond 64 bits sets the error code.
    return error == std::errc() && end == piece.data() + piece.size();
}

}  // namespace

GpuSpec parse_gpu_spec(const std::string& text) {
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    while (true) {
        const auto colon = rest.find(':');
        // Without a further colon, substr takes all that is left, so "0:1:" yields an empty third
        // piece, which fails to parse.
        pieces.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    GpuSpec spec;
    if (pieces.size() < 3 || !parse_unsigned(pieces[0], spec.platform) ||
        !parse_unsigned(pieces[1], spec.device) || !parse_unsigned(pieces[2], spec.cores)) {
        throw GpuError(fmt::format(
            "Error: GPU specification \"{}\" is not platform_id:device_id:cores (three unsigned numbers).", text));
    }
    return spec;
}

}  // namespace kest
