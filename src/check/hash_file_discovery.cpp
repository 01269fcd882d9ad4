/*
 * Turns the user's paths into a list of hash files without opening them. Each path is looked up,
 * then either taken as a single file or listed as a directory whose matching entries are sorted
 * first. Both ways end in the same step, which drops files already taken, so the first mention
 * decides a file's place. Failures become problem lines and the remaining paths are still handled.
 */
#include "check/hash_file_discovery.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "system/text.h"

namespace kest {

namespace fs = std::filesystem;

std::optional<HashFileName> parse_hash_file_name(std::string_view name) {
    // Exactly the name a run gives its file: no sign, no leading zero, no fourth piece.
    const auto parts = hash_file_name_parts(name);
    if (!parts || parts->nonces == 0) return std::nullopt;
    // Building the name again from the numbers rejects other spellings: 07_0_64 parses to 7, 0 and
    // 64, which gives 7_0_64 and differs.
    if (hash_file_name(parts->numeric_id, parts->start_nonce, parts->nonces) != name) return std::nullopt;
    return parts;
}

bool is_own_entry(std::string_view name) { return name.starts_with(".kest-hasher"); }

Discovery discover_hash_files(const std::vector<std::string>& paths) {
    Discovery found;
    std::set<fs::path> seen;
    auto take = [&](const fs::path& path, const HashFileName& parts) {
        std::error_code error;
        // The resolved path is only the key, so a link and its target count once; the entry keeps
        // the path as it was reached.
        const fs::path key = fs::weakly_canonical(path, error);
        if (!seen.insert(error ? path : key).second) return;  // named twice
        found.files.push_back({path.string(), path.filename().string(), parts});
    };

    for (const auto& given : paths) {
        std::error_code error;
        const fs::file_status status = fs::status(given, error);
        if (error || !fs::exists(status)) {
            found.problems.push_back(given + ": " + (error ? error.message() : "No such file or directory"));
            continue;
        }
        if (fs::is_directory(status)) {
            std::vector<fs::path> entries;
            fs::directory_iterator it(given, error);
            for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(it->path());
            // A listing that fails midway adds no files at all, only the problem.
            if (error) {
                found.problems.push_back(given + ": cannot list the directory: " + error.message());
                continue;
            }
            std::vector<std::pair<HashFileName, fs::path>> hash_files;
            for (const auto& entry : entries) {
                std::error_code entry_error;
                const std::string name = entry.filename().string();
                if (is_own_entry(name)) continue;
                const auto parts = parse_hash_file_name(name);
                // Symbolic links are followed here, so a link to a regular file passes; a
                // subdirectory counts as ignored, whatever its name.
                if (!parts || !fs::is_regular_file(entry, entry_error)) {
                    ++found.ignored;
                    continue;
                }
                hash_files.emplace_back(*parts, entry);
            }
            // In nonce order per account, not in the text order of the names (10 before 9).
            std::sort(hash_files.begin(), hash_files.end(), [](const auto& a, const auto& b) {
                return std::tie(a.first.numeric_id, a.first.start_nonce, a.first.nonces) <
                       std::tie(b.first.numeric_id, b.first.start_nonce, b.first.nonces);
            });
            for (const auto& [parts, path] : hash_files) take(path, parts);
            continue;
        }
        const fs::path path(given);
        const auto parts = parse_hash_file_name(path.filename().string());
        // A path given by name is reported when it does not fit, while the same entry inside a
        // directory is only counted.
        if (!parts || !fs::is_regular_file(status)) {
            found.problems.push_back(given + ": not a hash file (the name must be ID_START_COUNT)");
            continue;
        }
        take(path, *parts);
    }
    return found;
}

}  // namespace kest
