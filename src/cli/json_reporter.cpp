/*
 * Turns the events of one file's run into JSON objects, one per line. The reporter keeps running
 * counts and the latest speeds; hashing and writing events update them and lead to a progress
 * object at most once per interval, while a start, a line of text or an end is written as its own
 * object. A run's start sets the path, the total and the resume point that later counts build on.
 * One mutex per reporter orders its events, and a second one, shared by all reporters, keeps
 * output lines whole.
 */
#include "cli/json_reporter.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <ostream>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/poc_hashing.h"

namespace kest {

namespace {

using nlohmann::json;

// At most one progress object a second: a monitor polls, it does not need every piece.
constexpr auto PROGRESS_INTERVAL = std::chrono::seconds(1);

// The switch has no default, so a compiler can warn when a new level is left out; the return after
// it covers values outside the enumeration.
const char* level_name(LineLevel level) {
    switch (level) {
        case LineLevel::Info: return "info";
        case LineLevel::Warning: return "warning";
        case LineLevel::Detail: return "detail";
    }
    return "info";
}

}  // namespace

const char* error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Usage: return "usage";
        case ErrorKind::Input: return "input";
        case ErrorKind::Disk: return "disk";
        case ErrorKind::HashFile: return "hash_file";
        case ErrorKind::Memory: return "memory";
        case ErrorKind::Gpu: return "gpu";
        case ErrorKind::System: return "system";
        case ErrorKind::Internal: return "internal";
    }
    return "internal";
}

namespace {

// Seconds for `remaining` nonces at `per_second`; absent while the speed is unknown.
std::optional<double> seconds_for(uint64_t remaining, std::optional<double> per_second) {
    // Nothing left takes 0 seconds even while the speed is unknown, so a finished side never holds
    // back the ETA.
    if (remaining == 0) return 0.0;
    if (!per_second || *per_second <= 0) return std::nullopt;
    // Rounded up: 100 nonces at 30 a second give 4 seconds, not 3.
    return std::ceil(double(remaining) / *per_second);
}

// An unknown value is written as null, so the key is present in every progress object.
json optional_number(std::optional<double> value) { return value ? json(*value) : json(nullptr); }

// The cast loses nothing, since seconds_for() has already rounded up to whole seconds.
json whole_seconds(std::optional<double> value) { return value ? json(static_cast<uint64_t>(*value)) : json(nullptr); }

}  // namespace

std::string utc_time_now() {
    // The clock is read once, so the seconds and the milliseconds belong to the same moment.
    const auto now = std::chrono::system_clock::now();
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    // gmtime_r fills the caller's buffer, where gmtime would share a static one between the
    // threads that report at once.
    gmtime_r(&seconds, &utc);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Padded to three digits, so 7 milliseconds read ".007Z" and times keep one length.
    return std::string(text, length) + fmt::format(".{:03}Z", milliseconds);
}

void write_json_event(std::ostream& out, const nlohmann::json& object) {
    // The object is merged over these two fields, so an event must not carry its own "version" or
    // "time", which would replace them.
    json line = {{"version", PROGRESS_FORMAT_VERSION}, {"time", utc_time_now()}};
    line.update(object);
    // An OpenCL build log or a system's text may hold bytes that are not UTF-8.
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
    // The runs of several disks report at once: whole lines, one at a time.
    static std::mutex output_mutex;
    // The text is finished before the lock is taken, so the runs wait for each other only while
    // writing. The flush lets a reader see the line at once.
    std::lock_guard lock(output_mutex);
    out << text;
    out.flush();
}

JsonReporter::JsonReporter(std::ostream& out, SeriesPosition position, bool verbose, nlohmann::json context,
                           std::string planned_file)
    : out_(out), position_(position), verbose_(verbose), context_(std::move(context)), path_(std::move(planned_file)) {}

void JsonReporter::write(const nlohmann::json& object) {
    json event = object;
    // update() throws on a value that is not an object, and the default context is null, hence the
    // test. On equal keys the context wins.
    if (context_.is_object()) event.update(context_);
    write_json_event(out_, event);
}

// Done counts include what the file held before the run; the ETA waits for the slower side.
void JsonReporter::progress(bool now) {
    const auto at = std::chrono::steady_clock::now();
    // Hashing and writing share one interval. A forced call passes it but still sets the time, so
    // the next ordinary one waits in full.
    if (!now && at - last_progress_ < PROGRESS_INTERVAL) return;
    last_progress_ = at;
    // The cap keeps the unsigned subtractions below from wrapping: with a total of 100, 40 resumed
    // and 70 hashed, the count is 100 and not 110.
    const uint64_t hashed = std::min(total_, resume_ + hashed_);
    // The integer division counts whole nonces only; a partly written one shows up once its last
    // bytes are in.
    const uint64_t written = std::min(total_, resume_ + written_bytes_ / NONCE_SIZE);
    std::optional<double> hashing_per_second, writing_per_second;  // nonces
    if (hashing_per_minute_) hashing_per_second = *hashing_per_minute_ / 60.0;
    // Turns MiB per second into nonces per second, the unit that the remaining count is divided
    // by.
    if (writing_mib_per_second_) writing_per_second = *writing_mib_per_second_ * 1048576.0 / double(NONCE_SIZE);
    const auto hashing_eta = seconds_for(total_ - hashed, hashing_per_second);
    const auto writing_eta = seconds_for(total_ - written, writing_per_second);
    std::optional<double> eta;
    // With 10 seconds of hashing and 25 of writing left, the ETA is 25. If either side is unknown
    // it stays null, as one side alone could promise too little.
    if (hashing_eta && writing_eta) eta = std::max(*hashing_eta, *writing_eta);
    json event = {{"event", "progress"},
                  {"file", path_},
                  {"file_index", position_.file},
                  {"files", position_.files},
                  {"nonces_hashed", hashed},
                  {"nonces_written", written},
                  {"nonces_total", total_},
                  {"hashing_nonces_per_minute", optional_number(hashing_per_minute_)},
                  {"writing_mib_per_second", optional_number(writing_mib_per_second_)},
                  {"eta_seconds", whole_seconds(eta)}};
    write(event);
}

void JsonReporter::on(const RunEvent& event) {
    // Held through counting and writing alike. progress() and write() rely on it and must not lock
    // it again, as the mutex is not recursive.
    std::lock_guard lock(mutex_);
    const json head = {{"file_index", position_.file}, {"files", position_.files}};
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            json object = head;  // NOLINT(performance-unnecessary-copy-initialization): filled below
            if constexpr (std::is_same_v<E, run_event::Line>) {
                if (e.level == LineLevel::Detail && !verbose_) return;
                if (e.text.empty()) return;
                object.update({{"event", "line"}, {"level", level_name(e.level)}, {"text", e.text}});
            } else if constexpr (std::is_same_v<E, run_event::Started>) {
                // Until this event the total is 0, which caps both progress counts at 0. The path
                // replaces the planned one given to the constructor.
                path_ = e.path;
                total_ = e.nonces;
                resume_ = e.resume;
                object.update({{"event", "started"},
                               {"file", e.path},
                               {"nonces_total", e.nonces},
                               {"nonces_in_file", e.resume},
                               {"benchmark", e.benchmark}});
            } else if constexpr (std::is_same_v<E, run_event::Hashed>) {
                hashed_ += e.nonces;
                // Returning here skips the write at the end of the visitor, since progress()
                // builds its own object.
                return progress(false);
            } else if constexpr (std::is_same_v<E, run_event::Written>) {
                written_bytes_ += e.bytes;
                return progress(false);
            } else if constexpr (std::is_same_v<E, run_event::HashingSpeed>) {
                // Speeds are only stored and appear in the next progress object.
                hashing_per_minute_ = e.nonces_per_minute;
                return;
            } else if constexpr (std::is_same_v<E, run_event::WritingSpeed>) {
                writing_mib_per_second_ = e.mib_per_second;
                return;
            } else if constexpr (std::is_same_v<E, run_event::HashingDone> ||
                                 std::is_same_v<E, run_event::WritingDone>) {
                // Forced, so the final counts are not lost when the last piece falls within the
                // interval.
                return progress(true);
            } else if constexpr (std::is_same_v<E, run_event::Completed>) {
                // "nonces_hashed" is the event's own figure here, while a progress object adds the
                // resumed nonces to it. The mean guards against zero requests: 1000 bytes in 4
                // requests give 250, none give 0.
                object.update({{"event", "completed"},
                               {"file", e.path},
                               {"nonces_total", total_},
                               {"nonces_hashed", e.nonces},
                               {"milliseconds", e.milliseconds},
                               {"already_complete", e.already_complete},
                               {"write_requests", e.write_requests},
                               {"bytes_written", e.written_bytes},
                               {"mean_request_bytes", e.write_requests ? e.written_bytes / e.write_requests : 0}});
            } else if constexpr (std::is_same_v<E, run_event::Stopped>) {
                object.update({{"event", "stopped"},
                               {"file", e.path},
                               {"file_exists", e.file_exists},
                               {"nonces_recorded", e.recorded},
                               {"nonces_total", e.nonces}});
            } else if constexpr (std::is_same_v<E, run_event::Failed>) {
                // The file is null when no path was planned and the run failed before its start
                // event.
                object.update({{"event", "failed"},
                               {"kind", error_kind_name(e.error.kind)},
                               {"message", e.error.text()},
                               {"cause", e.error.cause},
                               {"file", path_.empty() ? json(nullptr) : json(path_)}});
            }
            write(object);
        },
        event);
}

}  // namespace kest
