// `kest-hasher status [DIR... | --plan FILE [--part NAME | --part-index [N] | --all-parts]]`:
// how far the hash files are, from their names and resume records alone.
#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>
#include <vector>

#include "check/hash_file_status.h"

namespace kest {

struct StatusOptions {
    std::vector<std::string> directories;
    bool json = false;
    bool totals_only = false;  // --totals: no line per file
    bool all_parts = false;    // every part of the plan, not only one
};

CLI::App* declare_status_command(CLI::App& app, StatusOptions& options);

// Inside a "status" document; raised when a field changes meaning or goes away.
inline constexpr int STATUS_FORMAT_VERSION = 1;

// The report as a table with its totals, or as one JSON document. Always 0:
// the state of the files is the answer, not a failure (`check` judges them).
int print_status(const StatusReport& report, const StatusOptions& options, std::ostream& out);

}  // namespace kest
