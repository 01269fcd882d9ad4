/*
 * Builds the text shown when the command line cannot be parsed. usage_failure_message climbs to
 * the root command, takes the error's text and adds a suggestion for each leftover argument that
 * has one. Options are looked up first in a table of synonyms, then by spelling; other words are
 * compared by spelling with the subcommands.
 */
#include "cli/usage_errors.h"

#include <algorithm>
#include <numeric>

namespace kest {

size_t edit_distance(std::string_view a, std::string_view b) {
    // Rows of the optimal-string-alignment table: two before and the current one.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // Row zero: reaching the first j characters of `b` from nothing takes j insertions.
    std::iota(previous.begin(), previous.end(), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i) {
        // Column zero: turning i characters into nothing takes i deletions.
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            // Two neighbours in swapped order cost one edit, so "--gup" is 1 away from "--gpu",
            // not 2. The bounds keep `before` from being read until it holds a real row.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // `before` must take the old `previous` before that is overwritten.
        before = previous;
        previous = current;
    }
    // The last row was copied into `previous`; when `a` is empty this is still row zero, giving
    // the length of `b`.
    return previous[b.size()];
}

namespace {

size_t common_beginning(std::string_view a, std::string_view b) {
    const auto [end_a, end_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<size_t>(end_a - a.begin());
}

// For a name made only of dashes the search gives npos; the clamp to the size makes the result
// empty, where substr would throw.
std::string_view without_dashes(std::string_view name) {
    return name.substr(std::min(name.find_first_not_of('-'), name.size()));
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& known) {
    // Dashes do not count towards the length, so "--cpu" has three characters, but the distance
    // below compares the names with their dashes.
    const size_t length = without_dashes(typed).size();
    if (length < 2) return std::nullopt;  // one letter is near every short option: no guess
    const size_t allowed = length >= 5 ? 2 : 1;
    std::optional<std::string> best;
    size_t best_distance = allowed + 1;
    size_t best_beginning = 0;
    for (const std::string& name : known) {
        // An exact match ends the search even if a near name was already found.
        if (name == typed) return std::nullopt;  // known: nothing to correct
        const size_t distance = edit_distance(typed, name);
        const size_t beginning = common_beginning(typed, name);
        // When distance and shared beginning are both equal, the earlier name in `known` stays.
        if (distance < best_distance || (distance == best_distance && beginning > best_beginning)) {
            best = name;
            best_distance = distance;
            best_beginning = beginning;
        }
    }
    return best;
}

// Goes down through all levels of subcommands, so an option shared by several appears more than
// once. CLI11 stores the names without dashes, which are put back here.
std::vector<std::string> option_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    // The empty filter asks for all subcommands; without an argument CLI11 returns only those that
    // were parsed.
    for (const CLI::App* sub : app.get_subcommands({})) {
        for (const std::string& name : option_names(*sub)) names.push_back(name);
    }
    return names;
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

std::optional<std::string> name_by_meaning(std::string_view typed, const std::vector<std::string>& known) {
    // Names that other tools and the texts use for what these options mean.
    static const std::vector<std::pair<std::vector<std::string_view>, std::string>> meanings = {
        {{"--nonce", "--start", "--start-nonce", "--startnonce", "--first", "--first-nonce", "--offset"}, "--sn"},
        {{"--count", "--nonces", "--number", "--size", "--length"}, "--n"},
        {{"--account", "--account-id", "--accountid", "--numeric-id", "--key"}, "--id"},
        {{"--dir", "--directory", "--folder", "--target", "--output"}, "--path"},
        {{"--threads", "--cores", "--jobs"}, "--cpu"},
        {{"--memory", "--ram"}, "--mem"},
        {{"--auto", "--files", "--series"}, "--sna"},
        {{"--no-direct-io", "--buffered"}, "--ddio"},
    };
    for (const auto& [names, meant] : meanings) {
        if (std::find(names.begin(), names.end(), typed) == names.end()) continue;
        // A synonym is offered only if this program's options include its meaning: "--threads"
        // gives "--cpu" only when "--cpu" is known.
        if (std::find(known.begin(), known.end(), meant) != known.end()) return meant;
    }
    return std::nullopt;
}

std::string suggestions_for(const CLI::App& app, const std::vector<std::string>& unexpected) {
    const std::vector<std::string> options = option_names(app);
    const std::vector<std::string> subcommands = subcommand_names(app);
    std::string lines;
    for (const std::string& arg : unexpected) {
        // A lone "-" is treated as a word, not as an option.
        const bool option_like = arg.size() > 1 && arg[0] == '-';
        // The value is cut off before comparing: "--count=5" is looked up as "--count".
        const std::string typed = option_like ? arg.substr(0, arg.find('=')) : arg;
        // Meaning goes before spelling, since a synonym may look nothing like the option it stands
        // for.
        auto near = option_like ? name_by_meaning(typed, options) : std::nullopt;
        if (!near) near = nearest_name(typed, option_like ? options : subcommands);
        if (near) lines += "Did you mean " + *near + " (not " + typed + ")?\n";
    }
    return lines;
}

namespace {

// The option given more often than it may be, if any: CLI11's own words for
// that ("At Most 1 required but received 2") read like a riddle.
const CLI::Option* repeated_option(const CLI::App& app) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw && option->count() > 1) return option;
    }
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (const CLI::Option* option = repeated_option(*sub)) return option;
    }
    return nullptr;
}

std::string error_text(const CLI::App& root, const CLI::Error& error) {
    // Other argument mismatches, with no repeated option behind them, fall through to CLI11's own
    // text.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        if (const CLI::Option* option = repeated_option(root)) {
            return option->get_name() + " is given " + std::to_string(option->count()) +
                   " times: give it once (only --gpu may be repeated)";
        }
    }
    return error.what();
}

}  // namespace

std::string usage_failure_message(const CLI::App* app, const CLI::Error& error) {
    // `app` may be a subcommand, while leftovers and option names are gathered from the whole
    // tree.
    const CLI::App* root = app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    return error_text(*root, error) + "\n" + suggestions_for(*root, root->remaining(true)) +
           "Run with --help for more information.\n";
}

}  // namespace kest
