/*
 * Converts a GPU selection between its text form and its three numbers, so that the text written
 * for a selection reads back as the same one.
 */
#include "gpu/gpu_selection.h"

#include <fmt/format.h>

#include "common/error.h"
#include "system/text.h"

namespace kest {

GpuSelection parse_gpu_selection(const std::string& text) {
    const auto pieces = split_text(text, ':');
    std::optional<uint64_t> platform, device, cores;
    if (pieces.size() >= 3) {
        platform = parse_unsigned(pieces[0]);
        device = parse_unsigned(pieces[1]);
        cores = parse_unsigned(pieces[2]);
    }
    // An optional is empty both when pieces are missing and when a number did not parse, so one
    // test covers both failures.
    if (!platform || !device || !cores) {
        throw Error(
            ErrorKind::Usage,
            fmt::format("Error: GPU specification \"{}\" is not platform_id:device_id:cores (three unsigned numbers).",
                        text));
    }
    return GpuSelection{*platform, *device, *cores};
}

std::string gpu_selection_text(const GpuSelection& selection) {
    return std::to_string(selection.platform) + ":" + std::to_string(selection.device) + ":" +
           std::to_string(selection.cores);
}

}  // namespace kest
