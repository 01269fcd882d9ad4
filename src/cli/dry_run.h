// `--dry-run`: the files a command would make or resume, their ranges and
// sizes, from what the disks hold now; nothing is made, locked or recorded.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "hashfile/account_files.h"

namespace kest {

enum class DryRunAction { Make, Resume, Complete, FillDisk };

struct DryRunFile {
    std::string directory;
    uint64_t numeric_id = 0;
    NonceRange range;       // FillDisk: the count the free space holds now
    uint64_t recorded = 0;  // nonces already in the file
    DryRunAction action = DryRunAction::Make;
};

// What `directory` holds now for the planned range: complete, resumed
// (with its recorded nonces) or made; `fill_estimate` for a count of 0.
DryRunFile dry_run_file(const std::string& directory, uint64_t numeric_id, NonceRange range,
                        uint64_t fill_estimate = 0);

// One line per file and a closing total; "Dry run: ... nothing was made."
void print_dry_run(const std::vector<DryRunFile>& files, std::ostream& out);

}  // namespace kest
