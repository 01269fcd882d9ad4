// Numbers typed by the user: plain unsigned decimals and memory limits with units.
#include <array>
#include <limits>
#include <utility>

#include "system/text.h"

namespace kest {
namespace {

// Any byte outside ASCII belongs to a letter of some alphabet (or to some
// other symbol): either way it cannot be part of the number.
bool ends_number_part(char c) {
    // char may be signed, in which case a byte such as 0xC3 would be negative and fail the >= 0x80
    // test.
    const auto byte = static_cast<unsigned char>(c);
    const bool ascii_letter = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    // A single character that trims to nothing is white space, which also ends the number.
    return ascii_letter || byte >= 0x80 || trim_white_space(std::string_view(&c, 1)).empty();
}

std::string ascii_lower_case(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The largest power used here, 1024 to the 6th, is 2^60 and fits in 64 bits.
constexpr uint64_t power(uint64_t base, int exponent) {
    uint64_t result = 1;
    for (int i = 0; i < exponent; ++i) result *= base;
    return result;
}

// Expects `unit` in lower case. Names with an "i" are powers of 1024, the others powers of 1000,
// and no unit means bytes; an unknown name gives nullopt.
std::optional<uint64_t> unit_multiplier(std::string_view unit) {
    static constexpr std::array<std::pair<std::string_view, uint64_t>, 26> units{{
        {"", 1},
        {"b", 1},
        {"k", power(1000, 1)},
        {"kb", power(1000, 1)},
        {"m", power(1000, 2)},
        {"mb", power(1000, 2)},
        {"g", power(1000, 3)},
        {"gb", power(1000, 3)},
        {"t", power(1000, 4)},
        {"tb", power(1000, 4)},
        {"p", power(1000, 5)},
        {"pb", power(1000, 5)},
        {"e", power(1000, 6)},
        {"eb", power(1000, 6)},
        {"ki", power(1024, 1)},
        {"kib", power(1024, 1)},
        {"mi", power(1024, 2)},
        {"mib", power(1024, 2)},
        {"gi", power(1024, 3)},
        {"gib", power(1024, 3)},
        {"ti", power(1024, 4)},
        {"tib", power(1024, 4)},
        {"pi", power(1024, 5)},
        {"pib", power(1024, 5)},
        {"ei", power(1024, 6)},
        {"eib", power(1024, 6)},
    }};
    for (const auto& [name, multiplier] : units) {
        if (name == unit) return multiplier;
    }
    return std::nullopt;
}

}  // namespace

// Accepts one leading '+' and then digits only: "+5" gives 5, while "", "+", "-5" and "1.5" give
// nullopt.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, so that value * 10 + digit cannot wrap. After
        // 1844674407370955161 a digit 5 still fits, giving the largest 64-bit value, and a 6 is
        // refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Splits the text at the first letter, white space or non-ASCII byte. "16 GiB" becomes "16" and
// "gib", so 16 * 2^30 = 17179869184, while "1.5g" is refused because its number part is not a
// plain decimal.
std::optional<uint64_t> parse_memory_limit(std::string_view text) {
    text = trim_white_space(text);
    size_t unit_start = 0;
    while (unit_start < text.size() && !ends_number_part(text[unit_start])) ++unit_start;

    const std::optional<uint64_t> number = parse_unsigned(text.substr(0, unit_start));
    const std::optional<uint64_t> multiplier =
        unit_multiplier(ascii_lower_case(trim_white_space(text.substr(unit_start))));
    if (!number || !multiplier) return std::nullopt;

    uint64_t bytes = 0;
    // "15 EiB" still fits, but "16 EiB" is 2^64 and gives nullopt instead of wrapping to 0.
    if (__builtin_mul_overflow(*number, *multiplier, &bytes)) return std::nullopt;
    return bytes;
}

}  // namespace kest
