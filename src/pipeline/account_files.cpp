#include "account_files.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "text.h"

namespace kest {

namespace {

std::vector<std::string_view> split_at_underscores(std::string_view name) {
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    for (;;) {
        const size_t end = name.find('_', begin);
        if (end == std::string_view::npos) {
            pieces.push_back(name.substr(begin));
            return pieces;
        }
        pieces.push_back(name.substr(begin, end - begin));
        begin = end + 1;
    }
}

// End of the nonce range a hash file name announces, if it is one of this account's.
std::optional<uint64_t> end_nonce_of(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const auto pieces = split_at_underscores(name);
    if (pieces.size() < 3) return std::nullopt;
    const auto start = parse_unsigned(pieces[1]);
    const auto count = parse_unsigned(pieces[2]);
    if (!start || !count) return std::nullopt;
    // No real hash file reaches past the largest nonce; such a name is not one.
    if (*count > std::numeric_limits<uint64_t>::max() - *start) return std::nullopt;
    return *start + *count;
}

}  // namespace

uint64_t first_nonce_after_account_files(const std::string& directory, uint64_t numeric_id) {
    const std::string prefix = std::to_string(numeric_id) + "_";
    uint64_t next = 0;
    std::error_code error;
    std::filesystem::directory_iterator entry(directory, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!is_valid_utf8(name)) continue;
        if (auto end = end_nonce_of(name, prefix)) next = std::max(next, *end);
    }
    return next;
}

}  // namespace kest
