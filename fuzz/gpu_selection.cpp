// The GPU selection "platform:device:cores" (--gpu): any text is a selection
// or an Error (Usage) quoting it; a selection reads back from its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "gpu/gpu_selection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kest::GpuSelection selection;
    try {
        selection = kest::parse_gpu_selection(text);
    } catch (const kest::Error& error) {
        // An error's text ends at a NUL (no argument holds one); up to it, the text is quoted.
        const bool quoted = error.text().find(text.substr(0, text.find('\0'))) != std::string::npos;
        if (error.kind != kest::ErrorKind::Usage || !quoted) std::abort();
        return 0;
    }
    const kest::GpuSelection again = kest::parse_gpu_selection(kest::gpu_selection_text(selection));
    if (again.platform != selection.platform || again.device != selection.device || again.cores != selection.cores) {
        std::abort();
    }
    return 0;
}
