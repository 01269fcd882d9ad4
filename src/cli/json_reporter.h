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

#include <nlohmann/json_fwd.hpp>

#include "pipeline/run_events.h"

namespace kest {

// Raised when a field changes meaning or goes away; new fields keep it.
inline constexpr int PROGRESS_FORMAT_VERSION = 1;

// Which file of a series a run is (both 1 for a single file).
struct SeriesPosition {
    uint64_t file = 1;
    uint64_t files = 1;
};

class JsonReporter : public RunObserver {
public:
    JsonReporter(std::ostream& out, SeriesPosition position, bool verbose = false);
    void on(const RunEvent& event) override;

private:
    void write(const nlohmann::json& object);
    void progress(bool now);

    std::ostream& out_;
    SeriesPosition position_;
    bool verbose_;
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
