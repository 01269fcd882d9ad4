// The check's report: one line per file, the overlaps and a summary for
// people, or the same as one JSON document for scripts.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "check/check_types.h"

namespace kest {

struct CheckSummary {
    uint64_t files = 0;
    uint64_t bytes = 0;  // the files' sizes on disk
    uint64_t complete = 0;
    uint64_t incomplete = 0;
    uint64_t damaged = 0;
    uint64_t overlapping = 0;  // files in at least one overlap
    uint64_t ignored = 0;
    uint64_t problems = 0;
};

CheckSummary summarize(const CheckReport& report);

// 0 when every file examined is complete and correct, no two overlap and no
// path failed; 1 otherwise.
int check_exit_status(const CheckReport& report);

// "7_0_64: account 7, nonces 0 to 63 (64), 16.00 MiB; size ok; complete; content ok (...)"
std::string file_line(const FileReport& file);
std::string overlap_line(const CheckReport& report, const Overlap& overlap);
std::string summary_line(const CheckReport& report);

// The JSON document's "version".
inline constexpr int CHECK_REPORT_VERSION = 1;

void print_json_report(const CheckReport& report, std::ostream& out);

// The report after the file lines: the JSON document, or the problems, the
// overlaps and the summary line. Returns the exit status.
int print_report_end(const CheckReport& report, bool json, std::ostream& out);

}  // namespace kest
