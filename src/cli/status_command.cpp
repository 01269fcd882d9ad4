/*
 * Turns a finished StatusReport into output, as a text table with totals or as one JSON document,
 * and declares the subcommand whose options choose between them. print_status picks the printer;
 * nothing here changes the report. Both printers build long output in memory before writing it and
 * share percent, so the two forms agree on how far a file is. The text form rounds to one decimal,
 * while JSON keeps the full value.
 */
#include "cli/status_command.h"

#include <iterator>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/version.h"

namespace kest {

namespace {

using nlohmann::ordered_json;

// A whole of 0 counts as fully done, which also avoids dividing by zero. For 72 of 128 the result
// is 56.25, which the text form prints as 56.2%.
double percent(uint64_t part, uint64_t whole) { return whole == 0 ? 100.0 : 100.0 * double(part) / double(whole); }

// "2 file(s): 1 complete, 1 incomplete; 72 of 128 nonces (56.2%)"; states with no file left out.
// A disk without hash files is not 100 % of nothing.
std::string totals_text(const StatusTotals& t) {
    if (t.files == 0) return "no hash files";
    std::string text = std::to_string(t.files) + " file(s):";
    // The order of this array is the order of the words in the line.
    const std::pair<uint64_t, const char*> counts[] = {{t.complete, "complete"},
                                                       {t.incomplete, "incomplete"},
                                                       {t.missing, "missing"},
                                                       {t.foreign, "foreign"},
                                                       {t.unreadable, "unreadable"}};
    // A space comes before the first state printed and a comma before later ones, so skipped
    // states leave no stray comma.
    const char* separator = " ";
    for (const auto& [count, name] : counts) {
        if (count == 0) continue;
        text += separator + std::to_string(count) + " " + name;
        separator = ", ";
    }
    return text + fmt::format("; {} of {} nonces ({:.1f}%)", t.recorded, t.nonces, percent(t.recorded, t.nonces));
}

// Formatted into one text: a hundred thousand lines through the stream's field widths are slow.
void print_file_lines(const StatusReport& report, std::ostream& out) {
    // The widths here must match those of the rows below. They are minimums: a longer name pushes
    // its row to the right and is not cut.
    std::string text =
        fmt::format("{:<32}{:<14}{:<14}{:<8}{:<12}DIRECTORY\n", "FILE", "NONCES", "RECORDED", "DONE", "STATE");
    for (const StatusFile& file : report.files) {
        // Foreign and unreadable files show "-" for what is recorded and done; their nonce count
        // still comes from file.parts.
        const bool counted = file.state != FileState::Foreign && file.state != FileState::Unreadable;
        fmt::format_to(std::back_inserter(text), "{:<32}{:<14}{:<14}{:<8}{:<12}{}", file.name, file.parts.nonces,
                       counted ? std::to_string(file.recorded) : "-",
                       counted ? fmt::format("{:.1f}%", percent(file.recorded, file.parts.nonces)) : "-",
                       file_state_name(file.state), file.directory);
        if (!file.reason.empty()) text += " (" + file.reason + ")";
        text += '\n';
    }
    out << text;
}

void print_text(const StatusReport& report, const StatusOptions& options, std::ostream& out) {
    if (!report.plan_identity.empty()) out << "Plan identity: " << report.plan_identity << "\n";
    if (!options.totals_only) print_file_lines(report, out);
    for (const StatusGroup& disk : report.disks) {
        // A disk can hold several of the directories, so they are joined with commas into one
        // label.
        std::string directories;
        for (const std::string& directory : disk.directories)
            directories += (directories.empty() ? "" : ", ") + directory;
        out << "Disk of " << directories << ": " << totals_text(disk.totals) << "\n";
    }
    for (const StatusGroup& part : report.parts)
        out << "Part \"" << part.name << "\": " << totals_text(part.totals) << "\n";
    // The same totals are called "All" when the report has no parts and "Farm" when it has some.
    out << (report.parts.empty() ? "All: " : "Farm: ") << totals_text(report.farm) << "\n";
    if (report.ignored > 0) out << "Other entries, not named like hash files: " << report.ignored << "\n";
    for (const std::string& problem : report.problems) out << "Problem: " << problem << "\n";
}

// The keys keep this order because ordered_json preserves insertion order; programs reading the
// document depend on the names.
ordered_json totals_json(const StatusTotals& t) {
    return {{"files", t.files},         {"complete", t.complete},        {"incomplete", t.incomplete},
            {"missing", t.missing},     {"foreign", t.foreign},          {"unreadable", t.unreadable},
            {"nonces_total", t.nonces}, {"nonces_recorded", t.recorded}, {"percent", percent(t.recorded, t.nonces)}};
}

// Returns the text with its quotes and escapes, so callers add none. File names may hold bytes
// that are not UTF-8: the replace handler substitutes them, where the default one would throw.
std::string quoted(const std::string& text) {
    return ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Written by hand, not as a tree: it runs once per file.
std::string file_json(const StatusFile& file) {
    // Doubled braces are fmt's escape for a single one. The state name goes between plain quotes
    // without escaping, so it must not contain a quote or a backslash.
    std::string text = fmt::format(
        "{{\"file\": {}, \"directory\": {}, \"name\": {}, \"account\": {}, \"start_nonce\": {}, "
        "\"nonces_total\": {}, \"nonces_recorded\": {}, \"percent\": {}, \"state\": \"{}\", \"disk\": {}",
        quoted(file.directory + "/" + file.name), quoted(file.directory), quoted(file.name), file.parts.numeric_id,
        file.parts.start_nonce, file.parts.nonces, file.recorded,
        ordered_json(percent(file.recorded, file.parts.nonces)).dump(), file_state_name(file.state), quoted(file.disk));
    // The part and reason keys are left out when empty, so a reader must not expect them in every
    // object.
    if (!file.part.empty()) text += ", \"part\": " + quoted(file.part);
    if (!file.reason.empty()) text += ", \"reason\": " + quoted(file.reason);
    return text + "}";
}

// The files are streamed one object a line: one tree of a hundred thousand objects costs seconds.
void print_json(const StatusReport& report, const StatusOptions& options, std::ostream& out) {
    const auto dump = [](const ordered_json& value) {
        return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    };
    // The object stays open here, and each later piece brings its own leading comma. That keeps
    // the document valid when the file list is left out.
    std::string text =
        fmt::format("{{\"version\": {}, \"program_version\": {}", STATUS_FORMAT_VERSION, dump(PROGRAM_VERSION));
    if (!options.totals_only) {
        text += ",\n\"files\": [";
        // The comma goes before every object but the first; an empty list still gives a valid
        // empty array.
        for (size_t k = 0; k < report.files.size(); ++k) text += (k ? ",\n  " : "\n  ") + file_json(report.files[k]);
        text += "\n]";
    }
    // The small remainder is built as a tree, then its top-level members are copied into the open
    // object, one a line.
    ordered_json rest;
    if (!report.plan_identity.empty()) rest["plan_identity"] = report.plan_identity;
    rest["disks"] = ordered_json::array();
    for (const StatusGroup& disk : report.disks)
        rest["disks"].push_back(
            {{"disk", disk.name}, {"directories", disk.directories}, {"totals", totals_json(disk.totals)}});
    rest["parts"] = ordered_json::array();
    for (const StatusGroup& part : report.parts)
        rest["parts"].push_back({{"part", part.name}, {"totals", totals_json(part.totals)}});
    rest["farm"] = totals_json(report.farm);
    rest["ignored"] = report.ignored;
    rest["problems"] = report.problems;
    for (const auto& [key, value] : rest.items()) text += ",\n" + dump(key) + ": " + dump(value);
    out << text << "\n}\n";
}

}  // namespace

// The options are bound by reference and filled in when the command line is parsed, so `options`
// must outlive the parse. The returned subcommand belongs to `app`.
CLI::App* declare_status_command(CLI::App& app, StatusOptions& options) {
    CLI::App* status = app.add_subcommand(
        "status", "How far the hash files are, from their names and resume records (nothing is read or checked)");
    status->footer(
        "A file is complete, incomplete, missing (planned, not there), foreign (named like a hash file but not in "
        "the plan, not a regular file, without a resume record or of another size than its name says) or "
        "unreadable.\nExit status: 0 whatever the files' state (check judges them), 1 when the plan cannot be "
        "read, 2 on a usage error.");
    status->add_option("DIR", options.directories, "Directories whose hash files are shown")->type_name("");
    status->add_flag("--json", options.json, "Prints the status as one JSON document");
    status->add_flag("--totals", options.totals_only, "Only the totals per disk, part and farm");
    status->add_flag("--all-parts", options.all_parts,
                     "With --plan: every part of the plan (their directories shared with this machine)");
    return status;
}

// totals_only drops the file lines in both forms.
int print_status(const StatusReport& report, const StatusOptions& options, std::ostream& out) {
    if (options.json) {
        print_json(report, options, out);
    } else {
        print_text(report, options, out);
    }
    return 0;
}

}  // namespace kest
