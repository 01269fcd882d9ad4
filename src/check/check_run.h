// `check`: examines hash files and directories of them, and reports.
#pragma once

#include <functional>
#include <iosfwd>

#include "check/check_types.h"

namespace kest {

// Examines one file: size, resume record, and content (sampled with `seed`, or
// deep). With `show_progress` a deep check draws its bar on standard error,
// and removes it before returning.
FileReport check_file(const HashFileEntry& file, const CheckOptions& options, uint64_t seed, bool show_progress);

// Examines every file the options name; `on_file` sees each report as soon as it is done.
CheckReport check_hash_files(const CheckOptions& options, const std::function<void(const FileReport&)>& on_file,
                             bool show_progress);

// The whole command: the report on `out` (text or JSON), progress bars of a
// deep check on standard error. Returns the exit status (0 all good, 1 not).
int run_check(const CheckOptions& options, std::ostream& out);

}  // namespace kest
