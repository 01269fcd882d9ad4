// Progress for machines: a run's events as JSON, one object per line on
// standard output (`--progress json`). Made from the run's typed events only;
// the format is described in the README ("Progress as JSON") and the man page.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/run_events.h"

namespace kest {

// Raised when a field changes meaning or goes away; new fields keep it.
inline constexpr int PROGRESS_FORMAT_VERSION = 1;

// "disk", "input", ...: an error's kind as events name it.
const char* error_kind_name(ErrorKind kind);

// "2026-12-18T02:28:37.123Z": the `time` of every event, UTC to the millisecond.
std::string utc_time_now();

// Writes `object` as one line, after its "version" and "time", whole even
// when several disks' runs write at once. Every JSON event goes through here.
void write_json_event(std::ostream& out, const nlohmann::json& object);

// Which file of a series a run is (both 1 for a single file).
struct SeriesPosition {
    uint64_t file = 1;
    uint64_t files = 1;
};

class JsonReporter : public RunObserver {
public:
    // `context`: fields every event of the run carries (in a plan: host, part and
    // disk); `planned_file`: the file a failure before the run's start names.
    JsonReporter(std::ostream& out, SeriesPosition position, bool verbose = false, nlohmann::json context = {},
                 std::string planned_file = {});
    void on(const RunEvent& event) override;

private:
    void write(const nlohmann::json& object);
    void progress(bool now);

    std::ostream& out_;
    SeriesPosition position_;
    bool verbose_;
    nlohmann::json context_;
    std::mutex mutex_;  // events come from the run's threads
    std::string path_;
    uint64_t total_ = 0;   // the file's nonces
    uint64_t resume_ = 0;  // nonces in the file before this run
    uint64_t hashed_ = 0;  // by this run
    uint64_t written_bytes_ = 0;
    std::optional<double> hashing_per_minute_;
    std::optional<double> writing_mib_per_second_;
    std::chrono::steady_clock::time_point last_progress_{};
};

}  // namespace kest
