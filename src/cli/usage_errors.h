// How the command line answers a usage error: CLI11's message, a "did you
// mean" for a misspelt option or subcommand, and the pointer to --help.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b);

// The known name closest to `typed` when it is near enough to be a slip of the
// fingers (1 edit for short names, 2 from 5 characters on); ties go to the
// name sharing the longer beginning. Empty when nothing is near, when
// `typed` is known, or for a single letter.
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& known);

// Every option name ("-n", "--n", ...) of `app` and of its subcommands, and the subcommands' names.
std::vector<std::string> option_names(const CLI::App& app);
std::vector<std::string> subcommand_names(const CLI::App& app);

// The option that means what `typed` names in other words ("--count" means
// --n), when `known` has it; empty otherwise.
std::optional<std::string> name_by_meaning(std::string_view typed, const std::vector<std::string>& known);

// "Did you mean --n?" lines for the arguments the parser did not expect.
std::string suggestions_for(const CLI::App& app, const std::vector<std::string>& unexpected);

// CLI11's failure message with the suggestions for the arguments it left
// over; an option given too often is said in our own words.
std::string usage_failure_message(const CLI::App* app, const CLI::Error& error);

}  // namespace kest
