/*
 * Splits a staging argument at its last colon into a directory and a byte count, and words the
 * refusal for text that does not parse.
 */
#include "system/stage_request.h"

#include "system/text.h"

namespace kest {

std::optional<StageRequest> parse_stage_request(std::string_view text) {
    StageRequest request;
    request.directory = std::string(text);
    if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // When the suffix is no size, the whole text, colon included, stays the directory.
        if (const auto size = parse_memory_limit(text.substr(colon + 1))) {
            if (*size == 0) return std::nullopt;
            request.directory = std::string(text.substr(0, colon));
            request.size = *size;
        }
    }
    // Catches empty text and also ":64GiB", whose directory part is empty.
    if (request.directory.empty()) return std::nullopt;
    return request;
}

std::string stage_request_problem(std::string_view text) {
    std::string problem = "'";
    problem += text;
    problem += "' is not a staging directory: give DIR or DIR:SIZE with a size above 0";
    return problem;
}

}  // namespace kest
