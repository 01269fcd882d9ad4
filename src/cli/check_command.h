// The `check` subcommand's options, declared on the program's parser.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "check/check_types.h"

namespace kest {

// Adds `check PATH... [--deep] [--seed N] [--json] [--ddio]` to `app`; the
// parsed values land in `options`.
CLI::App* declare_check_command(CLI::App& app, CheckOptions& options);

// A usage error when options of hashing were given next to `subcommand` (`check`, `plan`).
void check_no_hashing_options(const CLI::App& app, const std::string& subcommand = "check");

}  // namespace kest
