/*
 * Turns the results of a check into what the user gets: text lines, one JSON document and the exit
 * status. Nothing is kept between calls; the text summary, the JSON and the exit status each
 * derive their totals from the report through summarize, so they agree as long as the report is
 * unchanged. Text and JSON are built by separate helpers from the same FileReport, so a new state
 * or field has to be added to both. print_report_end closes a check, but in text mode it prints no
 * line per file: those come from file_line, which the caller has to print itself.
 */
#include "check/check_report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <set>

#include "core/poc_hashing.h"
#include "system/progress_bar.h"

namespace kest {

namespace {

using nlohmann::json;

// The last nonce number of a range, wrapping past the largest as the generators do.
uint64_t last_nonce(const HashFileName& parts) { return parts.start_nonce + (parts.nonces - 1); }

// Unreadable leaves the switch for the return below it, so every state gives a text without a
// default label. The percentage starts from 100.0 to force floating-point division: 250 of 1000
// nonces gives 25.0%.
std::string record_text(const FileReport& file) {
    const auto& record = file.record;
    switch (record.state) {
        case RecordState::Complete: return "complete";
        case RecordState::Incomplete:
            return fmt::format("incomplete: {} of {} nonces written ({:.1f}%)", record.value, file.file.parts.nonces,
                               100.0 * record.value / file.file.parts.nonces);
        case RecordState::Unreadable: break;
    }
    return "resume record unreadable: " + record.error;
}

// The first few by nonce number, as the file's name gives its range.
std::string damage_list(const FileReport& file) {
    // Limits the text line only; file_json lists every entry of first_damaged. Indexes count from
    // the file's first nonce, so index 5 in a file starting at nonce 1000 reads "nonce 1005".
    constexpr size_t shown = 4;
    const auto& list = file.content.first_damaged;
    std::string text;
    for (size_t i = 0; i < list.size() && i < shown; ++i) {
        text += fmt::format("{}nonce {} scoop {}", i == 0 ? "" : ", ",
                            file.file.parts.start_nonce + list[i].nonce_index, list[i].scoop);
    }
    // Compares the total count, not the length of the list, because the list holds just the first
    // damaged scoops: with 6 damaged, four are named and ", ..." follows.
    if (file.content.damaged_scoops > shown) text += ", ...";
    // Nothing matches: the data belongs to another name, or was never written.
    if (file.content.damaged_scoops == file.content.checked_scoops) text += "; no scoop matches the name's nonces";
    return text;
}

// The reason is shown only for content that was not checked or could not be read; the other two
// states give counts, preceded by how thorough the check was.
std::string content_text(const FileReport& file) {
    const auto& c = file.content;
    const std::string how = c.deep ? "every nonce and scoop" : "sampled";
    switch (c.state) {
        case ContentState::NotChecked: return "content not checked: " + c.reason;
        case ContentState::Unreadable: return "content unreadable: " + c.reason;
        case ContentState::Correct:
            return fmt::format("content ok ({}: {} nonces, {} scoops, {} read)", how, c.checked_nonces,
                               c.checked_scoops, format_bytes(c.bytes_read));
        case ContentState::Damaged: break;
    }
    return fmt::format("content DAMAGED ({}: {} of {} nonces and {} of {} scoops differ; first: {})", how,
                       c.damaged_nonces, c.checked_nonces, c.damaged_scoops, c.checked_scoops, damage_list(file));
}

// These words are values in the JSON document, which programs read, so rewording them breaks
// readers even though the text lines would not change.
const char* record_state_name(RecordState state) {
    switch (state) {
        case RecordState::Complete: return "complete";
        case RecordState::Incomplete: return "incomplete";
        case RecordState::Unreadable: break;
    }
    return "unreadable";
}

const char* content_state_name(ContentState state) {
    switch (state) {
        case ContentState::Correct: return "correct";
        case ContentState::Damaged: return "damaged";
        case ContentState::NotChecked: return "not_checked";
        case ContentState::Unreadable: break;
    }
    return "unreadable";
}

// Some keys depend on the outcome: a record has either "error" or "nonces_written" with "percent",
// and "reason" and "open_error" appear only when they hold text. Readers must test for a key
// before using it.
json file_json(const FileReport& file) {
    const auto& parts = file.file.parts;
    json record = {{"state", record_state_name(file.record.state)}};
    if (file.record.state == RecordState::Unreadable) {
        record["error"] = file.record.error;
    } else {
        record["nonces_written"] = file.record.value;
        record["percent"] = 100.0 * file.record.value / parts.nonces;
    }
    const auto& c = file.content;
    json content = {{"state", content_state_name(c.state)}, {"mode", c.deep ? "deep" : "sampled"},
                    {"checked_nonces", c.checked_nonces},   {"checked_scoops", c.checked_scoops},
                    {"damaged_nonces", c.damaged_nonces},   {"damaged_scoops", c.damaged_scoops},
                    {"bytes_read", c.bytes_read},           {"direct_io", c.direct_io},
                    {"first_damaged", json::array()}};
    if (!c.reason.empty()) content["reason"] = c.reason;
    for (const auto& d : c.first_damaged) {
        // Gives both the position within the file and the absolute nonce number, so a reader need
        // not add start_nonce.
        content["first_damaged"].push_back(
            {{"nonce_index", d.nonce_index}, {"nonce", parts.start_nonce + d.nonce_index}, {"scoop", d.scoop}});
    }
    json doc = {{"path", file.file.path},
                {"name", file.file.name},
                {"numeric_id", parts.numeric_id},
                {"start_nonce", parts.start_nonce},
                {"nonces", parts.nonces},
                {"size", file.size},
                {"expected_size", file.expected_size},
                {"size_ok", file.size_ok()},
                {"record", record},
                {"content", content},
                {"damaged", file.damaged()}};
    if (!file.open_error.empty()) doc["open_error"] = file.open_error;
    return doc;
}

}  // namespace

// The counts are not exclusive: an incomplete file can also be damaged, and a file with an
// unreadable record is neither complete nor incomplete, so those two need not add up to the number
// of files.
CheckSummary summarize(const CheckReport& report) {
    CheckSummary summary;
    for (const auto& file : report.files) {
        ++summary.files;
        summary.bytes += file.size;
        if (file.record.state == RecordState::Complete) ++summary.complete;
        if (file.record.state == RecordState::Incomplete) ++summary.incomplete;
        if (file.damaged()) ++summary.damaged;
    }
    // Collects file positions in a set so that a file in several overlaps counts once: the pairs
    // (0,1) and (1,2) give 3 overlapping files, not 4.
    std::set<size_t> overlapping;
    for (const auto& o : report.overlaps) overlapping.insert({o.first, o.second});
    summary.overlapping = overlapping.size();
    summary.ignored = report.ignored;
    summary.problems = report.problems.size();
    return summary;
}

int check_exit_status(const CheckReport& report) {
    const auto s = summarize(report);
    // An incomplete file or an unreadable record also fails the check, since every file must be
    // complete. Ignored entries have no effect, and a report with no files and no problems gives
    // 0.
    const bool all_good = s.complete == s.files && s.damaged == 0 && s.overlapping == 0 && s.problems == 0;
    return all_good ? 0 : 1;
}

std::string file_line(const FileReport& file) {
    const auto& parts = file.file.parts;
    // A file that could not be opened gets this short line alone, as size, record and content
    // would tell nothing about it.
    if (!file.open_error.empty()) return fmt::format("{}: cannot open: {}", file.file.path, file.open_error);
    const std::string size =
        file.size_ok() ? "size ok"
                       : fmt::format("size WRONG: {} bytes, the name implies {}", file.size, file.expected_size);
    // The range is inclusive: a start of 0 with 64 nonces prints "nonces 0 to 63 (64)".
    return fmt::format("{}: account {}, nonces {} to {} ({}), {}; {}; {}; {}", file.file.path, parts.numeric_id,
                       parts.start_nonce, last_nonce(parts), parts.nonces, format_bytes(file.size), size,
                       record_text(file), content_text(file));
}

// An overlap names its files by their positions in report.files, so the files must not be sorted
// or removed once the overlaps have been found.
std::string overlap_line(const CheckReport& report, const Overlap& o) {
    return fmt::format("OVERLAP: {} and {} (account {}) share {} nonces from nonce {} ({})",
                       report.files[o.first].file.path, report.files[o.second].file.path, o.numeric_id, o.nonces,
                       o.first_nonce, format_bytes(o.nonces * NONCE_SIZE));
}

std::string summary_line(const CheckReport& report) {
    const auto s = summarize(report);
    // A TiB is 2^40 bytes here, so 1649267441664 bytes prints as 1.500 TiB. The seed is shown for
    // sampled checks only, while the JSON document has it in both modes.
    return fmt::format(
        "Summary: {} files, {:.3f} TiB, {} complete, {} incomplete, {} damaged, {} overlapping; {} other entries "
        "ignored; {}",
        s.files, static_cast<double>(s.bytes) / double(1ull << 40), s.complete, s.incomplete, s.damaged, s.overlapping,
        s.ignored, report.deep ? "deep check" : fmt::format("sampled check, seed {}", report.seed));
}

void print_json_report(const CheckReport& report, std::ostream& out) {
    const auto s = summarize(report);
    // "version" goes up only when a field changes meaning or goes away.
    json doc = {{"version", CHECK_REPORT_VERSION},
                {"mode", report.deep ? "deep" : "sampled"},
                {"seed", report.seed},
                {"files", json::array()},
                {"overlaps", json::array()},
                {"problems", report.problems},
                {"summary",
                 {{"files", s.files},
                  {"bytes", s.bytes},
                  {"tib", static_cast<double>(s.bytes) / double(1ull << 40)},
                  {"complete", s.complete},
                  {"incomplete", s.incomplete},
                  {"damaged", s.damaged},
                  {"overlapping", s.overlapping},
                  {"ignored", s.ignored},
                  {"problems", s.problems}}},
                {"exit_status", check_exit_status(report)}};
    if (!report.plan_identity.empty()) doc["plan_identity"] = report.plan_identity;
    // Both lists start as json::array(), so a report without files or overlaps still gives [] and
    // not null.
    for (const auto& file : report.files) doc["files"].push_back(file_json(file));
    for (const auto& o : report.overlaps) {
        doc["overlaps"].push_back({{"numeric_id", o.numeric_id},
                                   {"files", {report.files[o.first].file.path, report.files[o.second].file.path}},
                                   {"first_nonce", o.first_nonce},
                                   {"nonces", o.nonces},
                                   {"bytes", o.nonces * NONCE_SIZE}});
    }
    out << doc.dump(2) << '\n';
}

// Inside this function the parameter json hides the type alias of the same name. Problems and
// overlaps come before the summary, so the totals are the last line. The status is the same for
// both formats.
int print_report_end(const CheckReport& report, bool json, std::ostream& out) {
    if (json) {
        print_json_report(report, out);
    } else {
        for (const auto& problem : report.problems) out << "ERROR: " << problem << '\n';
        for (const auto& overlap : report.overlaps) out << overlap_line(report, overlap) << '\n';
        out << summary_line(report) << '\n';
    }
    out.flush();
    return check_exit_status(report);
}

}  // namespace kest
