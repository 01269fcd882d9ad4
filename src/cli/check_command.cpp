/*
 * Declares the `check` subcommand on the program's parser and refuses hashing options given next
 * to a subcommand. The options are bound to the caller's CheckOptions by reference and fill it
 * during the parse, so that object has to outlive it. The refusal reads option counts, so it
 * belongs after the parse.
 */
#include "cli/check_command.h"

#include "cli/option_checks.h"
#include "system/text.h"

namespace kest {

CLI::App* declare_check_command(CLI::App& app, CheckOptions& options) {
    CLI::App* check = app.add_subcommand("check", "Checks hash files: complete, correct and not overlapping");
    check->footer(
        "Content: a random sample of nonces is recomputed and compared (about 1 MiB read per file), or every nonce "
        "with --deep.\nExit status: 0 when every file is complete and correct and no two overlap, 1 when not, 2 "
        "on a usage error.");
    check->add_option("PATH", options.paths, "Hash files, or directories whose hash files are checked")->type_name("");
    check->add_flag("--deep", options.deep, "Recomputes every nonce and compares every scoop");
    // The validator runs before the callback, so parse_unsigned gets text already checked as an
    // unsigned decimal.
    check
        ->add_option_function<std::string>(
            "--seed", [&options](const std::string& text) { options.seed = parse_unsigned(text); },
            "Seed of the sample, to repeat a check (default: random, shown in the summary)")
        ->type_name("<N>")
        ->check(unsigned_decimal());
    check->add_flag("--json", options.json, "Prints the report as one JSON document");
    check->add_flag("--ledger", options.ledger,
                    "Checks every directory this machine's ledger knows (the default without PATH)");
    check->add_flag("--rebuild-ledger", options.rebuild_ledger,
                    "Makes this machine's ledger anew from the hash files in PATH (directories), then checks them");
    check->add_flag_function(
        "-d,--ddio", [&options](int64_t) { options.direct_io = false; },
        "Reads through the page cache instead of with direct i/o");
    return check;
}

void check_no_hashing_options(const CLI::App& app, const std::string& subcommand) {
    // These are the main parser's own options: `--id 7 check` is refused, while a `--ddio` that
    // belongs to `check` is not counted here.
    for (const CLI::Option* option : app.get_options()) {
        if (option->count() > 0) {
            throw CLI::ValidationError(option->get_name(), "is an option for hashing, not for " + subcommand);
        }
    }
}

}  // namespace kest
