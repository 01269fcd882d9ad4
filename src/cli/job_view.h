// The command line's view of a job: its events as the lines, bars and JSON
// events of a file, a series or a plan's part. Presentation only: what runs
// and when is the job runner's.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command_events.h"
#include "pipeline/job.h"

namespace kest {

class ConsoleReporter;
class JobProgress;
class SharedConsole;

// Where the command's output goes: its lines, and the JSON progress (the same
// stream as the lines unless --progress json).
struct Outputs {
    std::ostream& text;
    std::ostream& json;
    bool events = false;                        // --progress json: JSON events on `json`
    std::vector<CommandFile>* files = nullptr;  // the command's files, for its summary
    nlohmann::json* context = nullptr;          // in a plan: the host and part every command event carries
};

// Sends a command event (with the plan's context) when JSON events are on.
void emit(const Outputs& outputs, nlohmann::json event);

// How the job is shown.
struct JobViewSettings {
    bool verbose = false;
    bool bars = true;                    // terminal bars
    bool terminal = false;               // the lines go to a terminal: a series or part gets its overall display
    bool json_runs = false;              // each file's run as JSON events too
    std::string part_name;               // a part: its name in the plan
    std::string plan_source;             // a part: the plan file
    std::string plan_identity;           // a part: its plan's identity (copies that differ in ranges differ here)
    std::vector<CommandFile> announced;  // the files the job's start lists (a series: all recorded ones)
};

class JobView : public JobObserver {
public:
    JobView(const Job& job, JobViewSettings settings, Outputs outputs);
    ~JobView() override;
    void on(const JobEvent& event) override;
    // How the job ended (a part with a disk left out failed).
    RunOutcome outcome() const { return outcome_; }

private:
    struct FileView;
    void started(const job_event::Started& started);
    void file_started(size_t index);
    void print(const std::string& line);
    std::string which(size_t index) const;
    void ended(const job_event::Ended& end);
    void series_ended(const job_event::Ended& end);
    void part_ended(const job_event::Ended& end);
    RunObserver* observer_of(size_t file);
    bool counts_overall() const;
    bool overall_on_terminal() const;
    void start_overall();
    void count_progress(size_t file, const RunEvent& event);
    void file_ended_overall(size_t file, RunOutcome outcome);
    std::string file_label(size_t index) const;

    const Job& job_;
    JobViewSettings settings_;
    Outputs outputs_;
    std::shared_ptr<SharedConsole> console_;  // the disks at once
    std::unique_ptr<ConsoleReporter> pool_;   // the shared pool's own lines
    std::shared_ptr<JobProgress> progress_;   // a series' or part's overall progress
    std::mutex mutex_;                        // files_: the disks' threads start and end files at once
    std::map<size_t, std::unique_ptr<FileView>> files_;
    RunOutcome outcome_ = RunOutcome::Completed;
};

}  // namespace kest
