// Text helpers: numbers and memory sizes as users type them, white space, UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

// An unsigned 64-bit decimal: optional leading '+', digits only, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text);

// Memory limit text ("0B", "10GiB", "10 gb", ...) to bytes; nullopt when unparsable.
std::optional<uint64_t> parse_memory_limit(std::string_view text);

std::string_view trim_white_space(std::string_view text);
// The pieces between separators: "a::b" gives "a", "", "b"; "" gives one empty piece.
std::vector<std::string_view> split_text(std::string_view text, char separator);
bool is_valid_utf8(std::string_view text);
// Each invalid sequence becomes U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace kest
