// Trimming and UTF-8 checks for the texts that tools and users hand us.
#include "system/text.h"

namespace kest {
namespace {

struct Utf8Step {
    bool valid;
    size_t length;  // of the sequence, or of its longest valid beginning when invalid (≥ 1)
};

// One step through `text` at `pos`, by the well-formedness table of Unicode
// (no overlong forms, no surrogates, nothing above U+10FFFF).
Utf8Step next_utf8_step(std::string_view text, size_t pos) {
    const auto byte_at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte_at(pos);
    if (lead < 0x80) return {true, 1};

    size_t continuation_bytes = 0;
    // These bounds apply to the first continuation byte alone. E0 needs at least A0, since E0 80
    // 80 would be an overlong form; ED stops at 9F, because ED A0 80 would encode the surrogate
    // U+D800.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_bytes = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_bytes = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_bytes = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Stray continuation bytes (80 to BF), C0 and C1 (always overlong) and F5 upwards (above
        // U+10FFFF) end here; length 1 keeps the callers' loops moving.
        return {false, 1};
    }

    size_t length = 1;
    for (size_t k = 0; k < continuation_bytes; ++k) {
        if (pos + length >= text.size()) return {false, length};
        const unsigned char next = byte_at(pos + length);
        // The offending byte is not counted in the length, so the next step examines it as a
        // possible lead byte.
        if (next < low || next > high) return {false, length};
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    return {true, length};
}

bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Returns a view into the caller's characters, which must outlive it; text of white space alone
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Step step = next_utf8_step(text, pos);
        if (!step.valid) return false;
        pos += step.length;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    static constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
    std::string out;
    // Only a first estimate: a single invalid byte grows to the three bytes of the replacement.
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Step step = next_utf8_step(text, pos);
        if (step.valid) {
            out.append(text.substr(pos, step.length));
        } else {
            out.append(replacement_character);
        }
        // Skips the whole invalid beginning at once: E2 82 41 stops at 41 with length 2, so it
        // gives one U+FFFD and then "A".
        pos += step.length;
    }
    return out;
}

std::vector<std::string_view> split_text(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(separator, begin);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(begin));
            return pieces;
        }
        pieces.push_back(text.substr(begin, end - begin));
        // May equal text.size() after a trailing separator; substr then yields an empty last
        // piece, so "a:" split at ':' gives "a" and "".
        begin = end + 1;
    }
}

}  // namespace kest
