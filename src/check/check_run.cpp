/*
 * Examines the requested hash files one after another and turns the results into a report and an
 * exit status. run_check drives check_hash_files, which discovers the files, runs check_file on
 * each, hands the finished report to the callback and looks for overlaps at the end. check_file
 * goes from cheap to costly: open, size, resume record, content. The content step reads the size
 * and record from the report, so both must be stored there first.
 */
#include "check/check_run.h"

#include <unistd.h>

#include <optional>
#include <ostream>
#include <random>

#include "check/check_report.h"
#include "check/deep_check.h"
#include "check/size_and_record.h"
#include "check/hash_file_discovery.h"
#include "check/nonce_ranges.h"
#include "system/progress_bar.h"
#include "check/sampled_check.h"
#include "core/simd.h"
#include "core/poc_hashing.h"

namespace kest {

namespace {

ContentResult not_checked(const std::string& reason) {
    ContentResult content;
    content.reason = reason;
    return content;
}

ContentResult check_content(ReadOnlyFile& file, const FileReport& report, const CheckOptions& options, uint64_t seed,
                            bool show_progress) {
    if (!report.size_ok()) return not_checked("the size does not match the name");
    const uint64_t checkable = checkable_nonces(report.record, report.file.parts.nonces);
    if (checkable == 0) return not_checked("no nonce written yet");
    // Initialized once, by the first file that gets this far; later files reuse the result.
    static const SimdExtension simd = init_simd();
    if (!options.deep) return sampled_check(file, report.file.parts, checkable, seed, simd);

    // One display per file, gone before the file's line is printed on standard
    // output: a live bar on standard error would be cut by that line.
    std::optional<MultiProgress> display;
    std::shared_ptr<ProgressBar> bar;
    if (show_progress) {
        display.emplace(STDERR_FILENO, isatty(STDERR_FILENO) == 1);
        // deep_check advances the bar by each group's nonces times NONCE_SIZE, and the groups add
        // up to checkable, so the bar fills exactly unless a read fails.
        bar = display->add("Checking:", checkable * NONCE_SIZE);
    }
    auto content = deep_check(file, report.file.parts, checkable, simd, deep_buffer_bytes(), bar.get());
    if (bar) bar->finish_with_message(report.file.name);
    return content;
}

}  // namespace

FileReport check_file(const HashFileEntry& entry, const CheckOptions& options, uint64_t seed, bool show_progress) {
    FileReport report;
    report.file = entry;
    report.expected_size = hash_file_bytes(entry.parts.nonces);
    ReadOnlyFile file(entry.path, options.direct_io);
    // The record keeps its initial state Unreadable on this path, which alone makes damaged()
    // true.
    if (file.error()) {
        report.open_error = file.error().message();
        report.record.error = "the file cannot be opened";
        report.content = not_checked("the file cannot be opened");
        return report;
    }
    report.size = file.size();
    report.record = read_record(file, entry.parts.nonces);
    report.content = check_content(file, report, options, seed, show_progress);
    report.content.deep = options.deep;
    return report;
}

CheckReport check_hash_files(const CheckOptions& options, const std::function<void(const FileReport&)>& on_file,
                             bool show_progress) {
    CheckReport report;
    report.deep = options.deep;
    // Presence is tested, not the value, so a given seed of 0 is used as it is.
    report.seed = options.seed ? *options.seed : std::random_device{}();
    auto found = discover_hash_files(options.paths);
    report.ignored = found.ignored;
    report.problems = std::move(found.problems);
    std::vector<HashFileName> ranges;
    for (const auto& entry : found.files) {
        report.files.push_back(check_file(entry, options, report.seed, show_progress));
        // Pushed in step with report.files, unopened files included, so that overlap indexes fit
        // both lists.
        ranges.push_back(entry.parts);
        // The reference holds only during the call: the next push_back may move the reports.
        if (on_file) on_file(report.files.back());
    }
    report.overlaps = find_overlaps(ranges);
    return report;
}

int run_check(const CheckOptions& options, std::ostream& out) {
    // Bars go to standard error so that the report on standard output stays clean for scripts.
    auto print_line = [&](const FileReport& file) {
        // std::endl flushes, so each line appears as soon as its file is done.
        if (!options.json) out << file_line(file) << std::endl;
    };
    const CheckReport report = check_hash_files(options, print_line, options.deep);
    return print_report_end(report, options.json, out);
}

}  // namespace kest
