/*
 * Checks the hash files found in one part's directories and matches them against the plan in both
 * directions. The directories are searched, files of other accounts are only counted as ignored,
 * and the rest are checked one by one, each handed to a callback as soon as it is done. Overlaps
 * and plan mismatches follow once the whole list is known. Everything gathers in one CheckReport,
 * which the printing entry point turns into output and an exit status.
 */
#include "check/plan_check.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>

#include "check/check_report.h"
#include "check/check_run.h"
#include "check/hash_file_discovery.h"
#include "check/nonce_ranges.h"

namespace kest {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> directories_of(const PlanPart& part) {
    std::vector<std::string> directories;
    for (const PlanFile& file : part.files) {
        // Keeps the first mention of each directory, in plan order, so discovery is not given the
        // same one again for every file in it.
        if (std::find(directories.begin(), directories.end(), file.directory) == directories.end()) {
            directories.push_back(file.directory);
        }
    }
    return directories;
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    // Asks the file system, since one file can be reached by differently written paths. An error,
    // such as a missing file, gives false instead of throwing.
    return fs::equivalent(a, b, error);
}

// Found files by name, so that a plan of many files is matched in n log n:
// only a file of the same name can be the planned one.
using ByName = std::multimap<std::string, std::string>;  // a name, a path

bool found_at(const ByName& found, const std::string& name, const std::string& path) {
    const auto [first, last] = found.equal_range(name);
    return std::any_of(first, last, [&](const auto& item) { return same_file(item.second, path); });
}

void add_plan_problems(const FarmPlan& plan, const PlanPart& part, const std::vector<HashFileEntry>& found,
                       CheckReport& report) {
    ByName found_by_name;
    for (const HashFileEntry& entry : found) found_by_name.emplace(entry.name, entry.path);
    ByName planned_by_name;
    for (const PlanFile& file : part.files) {
        const std::string name = hash_file_name(plan.numeric_id, file.range.start, file.range.count);
        const std::string path = (fs::path(file.directory) / name).string();
        // A file of the planned name in another directory is no match: it yields a missing problem
        // here and an unknown one below.
        if (!found_at(found_by_name, name, path))
            report.problems.push_back(path + ": missing (planned in part \"" + part.name + "\")");
        planned_by_name.emplace(name, path);
    }
    for (const HashFileEntry& entry : found) {
        if (!found_at(planned_by_name, entry.name, entry.path))
            report.problems.push_back(entry.path + ": a file of the account that the plan does not know");
    }
}

}  // namespace

CheckReport check_plan_part(const FarmPlan& plan, const PlanPart& part, const CheckOptions& options,
                            const std::function<void(const FileReport&)>& on_file) {
    CheckReport report;
    report.deep = options.deep;
    // Kept in the report, so that a run with a drawn seed can be repeated.
    report.seed = options.seed ? *options.seed : std::random_device{}();
    report.plan_identity = plan_identity(plan);
    Discovery found = discover_hash_files(directories_of(part));
    report.problems = std::move(found.problems);
    std::vector<HashFileEntry> account;
    for (const HashFileEntry& entry : found.files) {
        if (entry.parts.numeric_id == plan.numeric_id)
            account.push_back(entry);
        else
            ++report.ignored;
    }
    report.ignored += found.ignored;
    std::vector<HashFileName> ranges;
    for (const HashFileEntry& entry : account) {
        // Filled in step with `ranges`, so the file indices in the overlaps also fit
        // `report.files`.
        report.files.push_back(check_file(entry, options, report.seed, options.deep));
        ranges.push_back(entry.parts);
        // The next push_back may move the vector, so the callback must not keep the reference.
        if (on_file) on_file(report.files.back());
    }
    report.overlaps = find_overlaps(ranges);
    add_plan_problems(plan, part, account, report);
    return report;
}

int run_plan_check(const FarmPlan& plan, const PlanPart& part, const CheckOptions& options, std::ostream& out) {
    if (!options.json) out << "Plan identity: " << plan_identity(plan) << std::endl;
    auto print_line = [&](const FileReport& file) {
        if (!options.json) out << file_line(file) << std::endl;
    };
    const CheckReport report = check_plan_part(plan, part, options, print_line);
    return print_report_end(report, options.json, out);
}

}  // namespace kest
