// The numbers and sizes users type (--n, --mem): any text is a value or none,
// never a crash; a value is the one the text spells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/option_checks.h"
#include "system/text.h"

namespace {

// The decimal a text spells without its "+" and leading zeros: "+007" is "7".
std::string canonical_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto number = kest::parse_unsigned(text);
    if (number && std::to_string(*number) != canonical_decimal(text)) std::abort();

    const auto bytes = kest::parse_memory_limit(text);
    // A plain number is a count of bytes.
    if (number && bytes != number) std::abort();

    const auto count = kest::parse_nonce_count(text);
    if (number && (!count || count->nonces != *number || count->bytes)) std::abort();
    if (count && count->bytes && (!bytes || count->nonces != *bytes / kest::NONCE_SIZE)) std::abort();
    if (kest::nonce_count_note("--n", text).empty() != !(count && count->bytes)) std::abort();
    return 0;
}
