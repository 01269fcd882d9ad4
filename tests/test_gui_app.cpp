// The window's logic without a display: input checks, messages, ETA, series,
// stopping and what happens to the stopped job's file, GPU detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "system/disk.h"
#include "common/error.h"
#include "gui/gui_app.h"
#include "gui/gui_jobs.h"
#include "hashfile/hash_file.h"
#include "pipeline_fixture.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::chrono_literals;

const RunHasher real_run = [](const HasherTask& task, RunObserver& observer) { return run_hashing(task, observer); };

std::vector<std::string> selections_text(const std::vector<GpuSelection>& gpus) {
    std::vector<std::string> out;
    for (const GpuSelection& gpu : gpus) out.push_back(gpu_selection_text(gpu));
    return out;
}

// Everything the window asked a run to do, and a run that completes at once.
struct RecordedRuns {
    std::mutex mutex;
    std::vector<HasherTask> tasks;

    RunHasher runner() {
        return [this](const HasherTask& task, RunObserver& observer) {
            observer.on(run_event::Completed{});
            std::lock_guard lock(mutex);
            tasks.push_back(task);
            return RunOutcome::Completed;
        };
    }
};

GuiServices services(unsigned processors, RunHasher run, std::vector<GpuInfo> gpus = {}) {
    GuiServices s;
    s.processor_count = [processors] { return processors; };
    s.run_hasher = std::move(run);
    s.gpu_list = [gpus] { return gpus; };
    s.set_low_prio = [] {};
    return s;
}

// Applies the job's messages until `done` holds; a job that never gets there fails the test.
template <class Done>
void pump_until(KestGuiApp& app, Done done, std::chrono::seconds limit = 300s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "watchdog: the job did not get there";
        apply_progress_messages(app);
        poll_gpu_detection(app);
        std::this_thread::sleep_for(5ms);
    }
}

bool has_line_starting(const KestGuiApp& app, const std::string& prefix) {
    return std::any_of(app.logs.begin(), app.logs.end(), [&](const auto& line) { return line.starts_with(prefix); });
}

bool has_line(const KestGuiApp& app, const std::string& line) {
    return std::find(app.logs.begin(), app.logs.end(), line) != app.logs.end();
}

// Index of `line` in the log; the log's size when it is not there.
size_t line_index(const KestGuiApp& app, const std::string& line) {
    return size_t(std::find(app.logs.begin(), app.logs.end(), line) - app.logs.begin());
}

size_t count_lines(const KestGuiApp& app, const std::string& line) {
    return size_t(std::count(app.logs.begin(), app.logs.end(), line));
}

// A file named like a hash file whose resume record says `done` nonces are written.
void write_hash_file_stub(const fs::path& path, uint32_t done) {
    std::ofstream(path, std::ios::binary) << std::string(4096, '\0');
    ASSERT_FALSE(write_resume_info(path.string(), done));
}

// ---- Inputs: the checks of START, in order ----

struct InputCase {
    std::string name;
    std::function<void(KestGuiApp&)> edit;
    std::string error;                       // empty: the job starts
    std::function<void(const KestGuiApp&, const HasherTask&)> check = nullptr;
};

class StartInputs : public ::testing::TestWithParam<InputCase> {};

TEST_P(StartInputs, CheckedInOrder) {
    RecordedRuns runs;
    TempDir dir;  // no file of the account that the planner could find
    KestGuiApp app = make_app(services(8, runs.runner()), dir.str().c_str());
    app.numeric_id_input = "7";
    app.nonces_input = "64";
    app.auto_hashing = false;
    app.disable_direct_io = true;
    GetParam().edit(app);
    const auto logs_before = app.logs;
    start_hashing(app);
    if (!GetParam().error.empty()) {
        ASSERT_TRUE(app.error_message);
        EXPECT_EQ(*app.error_message, GetParam().error);
        EXPECT_FALSE(app.is_hashing);
        EXPECT_EQ(app.logs, logs_before);
        return;
    }
    ASSERT_FALSE(app.error_message) << *app.error_message;
    EXPECT_TRUE(app.is_hashing);
    pump_until(app, [&] { return !app.is_hashing; });
    std::lock_guard lock(runs.mutex);
    ASSERT_EQ(runs.tasks.size(), 1u);
    if (GetParam().check) GetParam().check(app, runs.tasks[0]);
}

GpuInfo device(std::string id) { return GpuInfo{std::move(id), "Card", "Vendor"}; }

void with_gpu(KestGuiApp& app, const std::string& id, const std::string& cores, uint32_t max_cores) {
    app.gpus = {device(id)};
    app.gpu_detection_done = true;
    app.selected_gpu = 1;
    app.gpu_cores_input = cores;
    app.max_gpu_cores = max_cores;
}

const std::string NOTHING_TO_HASH =
    "Cannot start hashing: At least CPU or GPU must be enabled.\n- Set CPU cores > 0, or\n- Select a GPU and set GPU "
    "cores > 0";

INSTANTIATE_TEST_SUITE_P(
    Gui, StartInputs,
    ::testing::Values(
        InputCase{"TrimmedAccountId", [](KestGuiApp& a) { a.numeric_id_input = " 42 "; }, "",
                  [](const KestGuiApp&, const HasherTask& t) { EXPECT_EQ(t.numeric_id, 42u); }},
        InputCase{"AccountIdWithLetters", [](KestGuiApp& a) { a.numeric_id_input = "42a"; }, "Invalid Numeric Account ID"},
        InputCase{"NegativeAccountId", [](KestGuiApp& a) { a.numeric_id_input = "-1"; }, "Invalid Numeric Account ID"},
        InputCase{"EmptyAccountId", [](KestGuiApp& a) { a.numeric_id_input = ""; }, "Invalid Numeric Account ID"},
        InputCase{"BadNonces", [](KestGuiApp& a) { a.nonces_input = "12x"; }, "Invalid Nonces value"},
        InputCase{"CpuCoresBeyondEightBits", [](KestGuiApp& a) { a.cpu_cores_input = "256"; }, "Invalid CPU cores value"},
        InputCase{"CpuCoresWithPlus", [](KestGuiApp& a) { a.cpu_cores_input = "+8"; }, "",
                  [](const KestGuiApp&, const HasherTask& t) { EXPECT_EQ(t.cpu_threads, 8); }},
        InputCase{"MoreCpuCoresThanProcessors", [](KestGuiApp& a) { a.cpu_cores_input = "9"; },
                  "Cannot use 9 CPU cores - system only has 8"},
        InputCase{"ManyProcessorsAllowEveryEightBitCount",
                  [](KestGuiApp& a) {
                      a.services.processor_count = [] { return 300u; };
                      a.cpu_cores_input = "255";
                  },
                  "", [](const KestGuiApp&, const HasherTask& t) { EXPECT_EQ(t.cpu_threads, 255); }},
        InputCase{"BadGpuCores", [](KestGuiApp& a) { a.gpu_cores_input = "x"; }, "Invalid GPU cores value"},
        InputCase{"NoCpuNoGpu", [](KestGuiApp& a) { a.cpu_cores_input = "0"; }, NOTHING_TO_HASH},
        InputCase{"GpuWithZeroCoresIsNoGpu",
                  [](KestGuiApp& a) {
                      with_gpu(a, "0:0:36", "0", 36);
                      a.cpu_cores_input = "0";
                  },
                  NOTHING_TO_HASH},
        InputCase{"GpuOnly",
                  [](KestGuiApp& a) {
                      with_gpu(a, "0:1:36", "5", 36);
                      a.cpu_cores_input = "0";
                  },
                  "",
                  [](const KestGuiApp&, const HasherTask& t) {
                      EXPECT_EQ(t.cpu_threads, 0);
                      EXPECT_EQ(selections_text(t.gpus), std::vector<std::string>{"0:1:5"});
                  }},
        InputCase{"GpuCoresBoundedByDevice", [](KestGuiApp& a) { with_gpu(a, "0:0:36", "50", 36); }, "",
                  [](const KestGuiApp& a, const HasherTask& t) {
                      EXPECT_EQ(selections_text(t.gpus), std::vector<std::string>{"0:0:36"});
                      EXPECT_EQ(a.gpu_cores_input, "36");
                  }},
        InputCase{"GpuCoresUnboundedWithoutKnownUnits", [](KestGuiApp& a) { with_gpu(a, "0:0", "50", 0); }, "",
                  [](const KestGuiApp&, const HasherTask& t) {
                      EXPECT_EQ(selections_text(t.gpus), std::vector<std::string>{"0:0:50"});
                  }},
        InputCase{"GpuListFromSelectedId", [](KestGuiApp& a) { with_gpu(a, "1:0:28", "7", 28); }, "",
                  [](const KestGuiApp& a, const HasherTask& t) {
                      EXPECT_EQ(selections_text(t.gpus), std::vector<std::string>{"1:0:7"});
                      EXPECT_TRUE(has_line(a, "Using GPU with 7 cores"));
                  }},
        InputCase{"CpuOnlyWhileDetecting", [](KestGuiApp& a) { a.selected_gpu = 0; }, "",
                  [](const KestGuiApp& a, const HasherTask& t) {
                      EXPECT_TRUE(t.gpus.empty());
                      EXPECT_TRUE(has_line(a, "Using CPU only"));
                  }},
        InputCase{"BadStartNonce", [](KestGuiApp& a) { a.start_nonce_input = "1e3"; }, "Invalid Start Nonce"},
        InputCase{"ZeroFiles",
                  [](KestGuiApp& a) {
                      a.auto_hashing = true;
                      a.file_count_input = "0";
                  },
                  "Auto-hashing count must be >= 1"}),
    [](const auto& info) { return info.param.name; });

// Rounding to 0 would ask the run to fill the disk: a count below one sector
// is refused by the planner, in the window's words.
TEST(GuiInputs, BelowOneSectorWithDirectIo) {
    TempDir dir;
    KestGuiApp app = make_app(services(2, nullptr), dir.str().c_str());
    app.numeric_id_input = "7";
    app.nonces_input = "1";
    const uint64_t sector_nonces = get_sector_size(dir.str(), [](const std::string&) {}) / 64;
    if (sector_nonces <= 1) GTEST_SKIP() << "sectors of this disk hold a single nonce";
    start_hashing(app);
    EXPECT_EQ(app.error_message, fmt::format("Error: Nonces per file 1 is below the smallest nonce count for direct "
                                             "I/O on this disk ({0} nonces); use Nonces per file {0} or more, or tick "
                                             "Disable Direct I/O",
                                             sector_nonces));
    EXPECT_FALSE(app.is_hashing);
}

TEST(GuiInputs, AFailedCheckChangesNothingAfterIt) {
    KestGuiApp app = make_app(services(8, nullptr), "/tmp");
    app.numeric_id_input = "7";
    app.nonces_input = "3000";
    app.cpu_cores_input = "9";
    app.gpu_cores_input = "50";
    app.max_gpu_cores = 36;
    start_hashing(app);
    EXPECT_EQ(app.nonce_count, 3000u);     // checked before the CPU cores
    EXPECT_EQ(app.gpu_cores_input, "50");  // bounded only after them
}

TEST(GuiInputs, FreshStateFollowsTheMachine) {
    KestGuiApp app = make_app(services(16, nullptr), nullptr);
    EXPECT_EQ(app.output_dir, ".");
    EXPECT_EQ(app.cpu_cores_input, "8");
    EXPECT_EQ(app.logs, std::vector<std::string>{"KEST Hasher ready \u2014 the ultimate PoST hasher."});
    EXPECT_EQ(make_app(services(0, nullptr), "/home/u").cpu_cores_input, "0");
    EXPECT_EQ(make_app(services(3, nullptr), "\xff").output_dir, ".");
}

TEST(GuiInputs, NoncesFieldFeedsTheSizeLabelOnlyWhenItParses) {
    KestGuiApp app = make_app(services(2, nullptr), "/tmp");
    for (const auto& [typed, count] : std::vector<std::pair<std::string, uint64_t>>{
             {"3000", 3000}, {"12x", 3000}, {" 500", 3000}, {"+500", 500}}) {
        app.nonces_input = typed;
        refresh_nonce_count(app);
        EXPECT_EQ(app.nonce_count, count) << typed;
    }
}

TEST(GuiText, SizeOfOneFile) {
    const std::vector<std::pair<uint64_t, std::string>> cases{
        {381500, "100.0 GB"}, {38150, "10.0 GB"},  {30000, "7.86 GB"}, {3000, "786.4 MB"},
        {4000000, "1.05 TB"}, {3815, "1.00 GB"},   {0, "0.0 MB"},      {3814697, "1000.0 GB"}};
    for (const auto& [nonces, text] : cases) EXPECT_EQ(size_text(nonces), text) << nonces;
}

TEST(GuiText, EtaOfTheRemainingNonces) {
    EXPECT_EQ(eta_text(0.0, 381500, 100), "1.1h");
    EXPECT_EQ(eta_text(0.9, 381500, 100), "6.4m");
    EXPECT_EQ(eta_text(0.99, 381500, 100), "38s");
    EXPECT_EQ(eta_text(1.25, 381500, 100), "0s");
    EXPECT_EQ(eta_text(0.0, 381500, 0), "Unknown");
    EXPECT_EQ(eta_text(0.0, 0, 100), "Unknown");
}

// ---- Messages of a job in the window ----

TEST(GuiMessages, EtaFollowsTheRunningJobNotTheField) {
    KestGuiApp app = make_app(services(2, nullptr), "/tmp");
    app.job_files = 1;
    app.job_nonces = 381500;
    app.nonces_input = "5";  // edited during the run
    refresh_nonce_count(app);
    apply_progress(app, progress::HashingSpeed{6000});
    EXPECT_EQ(app.eta_text, "1.1h");

    // "Fill the disk" (0 nonces) learns the count from the run's announcement, times the files of the job.
    app.job_files = 2;
    app.job_nonces = 0;
    apply_progress(app, progress::HashingSpeed{6000});
    EXPECT_EQ(app.eta_text, "Unknown");
    apply_progress(app, progress::FileStarted{"/mnt/disk/7_0_190750", 190750});
    apply_progress(app, progress::HashingProgress{0.9f});
    apply_progress(app, progress::HashingSpeed{6000});
    EXPECT_EQ(app.eta_text, "6.4m");
}

TEST(GuiMessages, LogKeepsTheNewestLinesPastOneThousand) {
    KestGuiApp app = make_app(services(2, nullptr), "/tmp");
    app.logs.clear();
    for (int i = 0; i < 1000; ++i) apply_progress(app, progress::Log{std::to_string(i)});
    ASSERT_EQ(app.logs.size(), 1000u);
    stop_hashing(app);  // not hashing: adds nothing
    app.is_hashing = true;
    stop_hashing(app);  // the window's own line does not trim
    EXPECT_EQ(app.logs.size(), 1001u);
    apply_progress(app, progress::Log{"newest"});
    ASSERT_EQ(app.logs.size(), 502u);
    EXPECT_EQ(app.logs.front(), "500");
    EXPECT_EQ(app.logs.back(), "newest");
}

TEST(GuiMessages, EndOfAJob) {
    KestGuiApp app = make_app(services(2, nullptr), "/tmp");
    app.is_hashing = true;
    app.stop_flag = JobStop{};
    apply_progress(app, progress::Error{"Error: insufficient disk space"});
    EXPECT_EQ(app.error_message, "Error: insufficient disk space");
    EXPECT_FALSE(app.is_hashing);
    EXPECT_FALSE(app.stop_flag);

    app.is_hashing = true;
    apply_progress(app, progress::Stopped{});
    EXPECT_FALSE(app.is_hashing);
    EXPECT_EQ(app.logs.back(), "Hashing stopped by user.");

    // Completed after a pending confirmation: the dialog goes, no "completed" line.
    app.is_hashing = true;
    app.stop_confirm_pending = true;
    apply_progress(app, progress::Completed{});
    EXPECT_EQ(app.logs.back(), "Hashing stopped by user.");
    EXPECT_EQ(app.hashing_progress, 1.0f);
    EXPECT_EQ(app.writing_progress, 1.0f);
    EXPECT_FALSE(wants_periodic_redraw(app));
}

// ---- Series: progress scaled to the whole series ----

TEST(GuiSeries, JobObserverScalesProgressIntoItsFile) {
    auto [job_tx, job_rx] = make_bounded_channel<ProgressUpdate>(100);
    JobObserver observer(job_tx, FileSlot{1, 3});
    observer.on(run_event::Started{"/d/7_960_960", 960, 0, false});
    observer.on(run_event::Hashed{480});
    observer.on(run_event::Written{240 * NONCE_SIZE});
    observer.on(run_event::HashingSpeed{60});
    observer.on(run_event::Completed{"/d/7_960_960", 960, 1000, false});
    EXPECT_EQ(observer.file(), "/d/7_960_960");

    KestGuiApp app = make_app(services(2, nullptr), "/tmp");
    app.logs.clear();
    app.job_files = 3;
    ProgressUpdate update;
    ASSERT_EQ(job_rx.try_recv(update), ChannelStatus::Ok);
    apply_progress(app, update);
    EXPECT_EQ(app.job_nonces, 3u * 960);  // the run's own count sizes the job
    ASSERT_EQ(job_rx.try_recv(update), ChannelStatus::Ok);
    apply_progress(app, update);
    EXPECT_FLOAT_EQ(app.hashing_progress, 0.5f);  // 1/3 + 0.5 x 1/3
    ASSERT_EQ(job_rx.try_recv(update), ChannelStatus::Ok);
    apply_progress(app, update);
    EXPECT_FLOAT_EQ(app.writing_progress, 1.0f / 3 + 0.25f / 3);
    app.is_hashing = true;
    while (job_rx.try_recv(update) == ChannelStatus::Ok) apply_progress(app, update);
    EXPECT_FLOAT_EQ(app.hashing_progress, 2.0f / 3);
    EXPECT_FLOAT_EQ(app.writing_progress, 2.0f / 3);
    EXPECT_EQ(app.logs, (std::vector<std::string>{completion_summary(960, 1000), "Completed file 2 of 3"}));
    EXPECT_TRUE(app.is_hashing);  // only the job's end completes the series
}

TEST(GuiSeries, ThreeFilesAfterTheAccountsLastFile) {
    TempDir dir;
    write_hash_file_stub(dir.path() / "7_0_64", 64);
    write_hash_file_stub(dir.path() / "8_0_640", 640);  // another account
    KestGuiApp app = make_app(services(2, real_run), dir.str().c_str());
    app.numeric_id_input = "7";
    app.nonces_input = "64";
    app.file_count_input = " 3 ";
    app.cpu_cores_input = "1";
    app.disable_direct_io = true;
    start_hashing(app);
    ASSERT_FALSE(app.error_message);
    pump_until(app, [&] { return !app.is_hashing; });
    EXPECT_FALSE(app.error_message) << *app.error_message;

    for (const char* name : {"7_64_64", "7_128_64", "7_192_64"}) {
        ASSERT_TRUE(fs::exists(dir.path() / name)) << name;
        EXPECT_TRUE(read_resume_info((dir.path() / name).string()).value == 64) << name;
    }
    const std::vector<std::string> in_order{"Auto-hashing enabled: hashing 3 sequential file(s)",
                                            "Starting from nonce 64",
                                            "Starting hashing 1 of 3 (nonce 64)", "Completed file 1 of 3",
                                            "Starting hashing 2 of 3 (nonce 128)", "Completed file 2 of 3",
                                            "Starting hashing 3 of 3 (nonce 192)", "Hashing completed!"};
    for (size_t i = 0; i < in_order.size(); ++i) {
        ASSERT_LT(line_index(app, in_order[i]), app.logs.size()) << in_order[i];
        if (i > 0) {
            EXPECT_LT(line_index(app, in_order[i - 1]), line_index(app, in_order[i])) << in_order[i];
        }
    }
    EXPECT_EQ(count_lines(app, "Hashing completed!"), 1u);  // only the last file completes the series
    EXPECT_EQ(app.hashing_progress, 1.0f);
    EXPECT_EQ(app.writing_progress, 1.0f);
}

// The account's incomplete file is resumed first, as one of the series' files;
// the new files follow the account's last file.
TEST(GuiSeries, ResumesTheAccountsIncompleteFileFirst) {
    TempDir dir;
    write_hash_file_stub(dir.path() / "7_0_64", 64);
    write_hash_file_stub(dir.path() / "7_64_64", 8);
    RecordedRuns runs;
    KestGuiApp app = make_app(services(2, runs.runner()), dir.str().c_str());
    app.numeric_id_input = "7";
    app.nonces_input = "128";
    app.file_count_input = "3";
    app.disable_direct_io = true;
    start_hashing(app);
    ASSERT_FALSE(app.error_message) << *app.error_message;
    pump_until(app, [&] { return !app.is_hashing; });

    std::vector<std::pair<uint64_t, uint64_t>> asked;
    for (const HasherTask& task : runs.tasks) asked.emplace_back(task.start_nonce, task.nonces);
    EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{{64, 64}, {128, 128}, {256, 128}}));
    const std::vector<std::string> in_order{
        "Auto-hashing enabled: hashing 3 sequential file(s)",
        "Resuming the incomplete file 7_64_64 (8 of 64 nonces in it) as file 1 of 3", "Starting from nonce 128",
        "Resuming hashing 1 of 3 (nonce 64)", "Starting hashing 2 of 3 (nonce 128)",
        "Starting hashing 3 of 3 (nonce 256)", "Hashing completed!"};
    for (size_t i = 1; i < in_order.size(); ++i) {
        EXPECT_LT(line_index(app, in_order[i - 1]), line_index(app, in_order[i])) << in_order[i];
    }
    EXPECT_LT(line_index(app, in_order.back()), app.logs.size());
    EXPECT_EQ(app.job_nonces, 64u + 128 + 128);
}

// Three 960-nonce files of account 7 without direct I/O, started with `run`.
template <class Run>
KestGuiApp start_three_file_series(Run run) {
    KestGuiApp app = make_app(services(2, std::move(run)), "/nonexistent");
    app.numeric_id_input = "7";
    app.nonces_input = "960";
    app.file_count_input = "3";
    app.disable_direct_io = true;
    start_hashing(app);
    return app;
}

// A run of a series that fails shows its error; the series goes on with the next file.
TEST(GuiSeries, AFailedFileReachesTheErrorWindowAndTheSeriesGoesOn) {
    std::atomic<int> calls{0};
    auto run = [&calls](const HasherTask&, RunObserver& observer) {
        if (++calls == 2) throw Error(ErrorKind::Disk, "Error: insufficient disk space, MiB_required=1.00, MiB_available=0.00");
        observer.on(run_event::Completed{});
        return RunOutcome::Completed;
    };
    KestGuiApp app = start_three_file_series(run);
    pump_until(app, [&] { return has_line(app, "Completed file 1 of 3") && !app.is_hashing; });
    EXPECT_EQ(app.error_message, "Error: insufficient disk space, MiB_required=1.00, MiB_available=0.00");
    pump_until(app, [&] { return has_line(app, "Hashing completed!"); });
    EXPECT_TRUE(has_line(app, "Starting hashing 3 of 3 (nonce 1920)"));
}

// ---- Stopping: only the stopped job's own, incomplete file goes ----

TEST(GuiStop, DeletionRuleOnRealFiles) {
    TempDir dir;
    const fs::path partial = dir.path() / "7_64_640";
    const fs::path complete = dir.path() / "7_0_64";
    const fs::path unreadable = dir.path() / "7_704_64";
    write_hash_file_stub(partial, 128);
    write_hash_file_stub(complete, 64);
    std::ofstream(unreadable) << "no record here";

    EXPECT_EQ(delete_partial_file(complete.string(), false), "Kept 7_0_64: the file is complete.");
    EXPECT_EQ(delete_partial_file(unreadable.string(), false),
              "Kept 7_704_64: its resume record cannot be read (End marker not found).");
    EXPECT_EQ(delete_partial_file(partial.string(), true), "Benchmark mode wrote no file: nothing deleted.");
    EXPECT_EQ(delete_partial_file(std::nullopt, false), "The stopped run had not created its file yet: nothing deleted.");
    EXPECT_EQ(keep_partial_file(partial.string(), false),
              "Kept the partial file 7_64_640: START with the same inputs resumes it.");
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_EQ(delete_partial_file(partial.string(), false), "Deleted the partial file of the stopped run: 7_64_640");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(delete_partial_file(partial.string(), false), "Nothing deleted: 7_64_640 does not exist.");
    EXPECT_TRUE(fs::exists(complete));
    EXPECT_TRUE(fs::exists(unreadable));
}

enum class StopChoice { Delete, Keep };

struct StopCase {
    std::string name;
    StopChoice choice;
    bool benchmark;
    bool before_the_file;  // confirmed at once, before the run has made its file
    std::string settled;   // the job's line about its file; "{}" is the job's file name
};

class GuiStopJob : public ::testing::TestWithParam<StopCase> {};

// A real run next to a complete older file of the same account: every stop
// path leaves the older file alone.
TEST_P(GuiStopJob, OnlyTheJobsOwnFileIsTouched) {
    const StopCase& c = GetParam();
    TempDir dir;
    const fs::path older = dir.path() / "7_0_64";
    write_hash_file_stub(older, 64);
    KestGuiApp app = make_app(services(2, real_run), dir.str().c_str());
    app.numeric_id_input = "7";
    app.nonces_input = "2048";
    app.auto_hashing = false;
    app.start_nonce_input = "64";
    app.cpu_cores_input = "1";
    app.disable_direct_io = true;
    app.benchmark = c.benchmark;
    start_hashing(app);
    ASSERT_TRUE(app.is_hashing);
    const fs::path own = dir.path() / "7_64_2048";
    if (!c.before_the_file) {
        pump_until(app, [&] { return has_line_starting(app, "Starting hashing"); });
    }
    stop_hashing(app);
    EXPECT_EQ(app.logs.back(), "Stop requested. Waiting for confirmation...");
    EXPECT_TRUE(app.is_hashing);  // the job goes on until confirmed
    if (c.choice == StopChoice::Delete) {
        confirm_stop(app);
    } else {
        confirm_stop_keep_file(app);
    }
    EXPECT_FALSE(app.is_hashing);
    EXPECT_FALSE(app.stop_confirm_pending);
    // The job's one end line comes after the stopped run's file is settled.
    pump_until(app, [&] { return has_line(app, "Hashing stopped by user."); });
    EXPECT_FALSE(has_line(app, "Hashing completed!"));

    std::string settled = c.settled;
    if (auto at = settled.find("{}"); at != std::string::npos) settled.replace(at, 2, own.filename().string());
    if (!settled.empty()) {
        EXPECT_TRUE(has_line(app, settled)) << settled;
    }
    EXPECT_LT(line_index(app, "Stop confirmed. Stopping hasher..."), line_index(app, "Hashing stopped by user."));
    EXPECT_TRUE(fs::exists(older));
    EXPECT_EQ(read_resume_info(older.string()).value, 64u);
    EXPECT_EQ(fs::exists(own), c.choice == StopChoice::Keep && !c.benchmark);
    if (fs::exists(own)) {
        EXPECT_LT(read_resume_info(own.string()).value, 2048u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gui, GuiStopJob,
    ::testing::Values(
        StopCase{"DeleteWhileHashing", StopChoice::Delete, false, false,
                 "Deleted the partial file of the stopped run: {}"},
        // Whether the run made its file before it saw the stop is its own affair; either way nothing stays.
        StopCase{"DeleteBeforeTheFileExisted", StopChoice::Delete, false, true, ""},
        StopCase{"KeepWhileHashing", StopChoice::Keep, false, false,
                 "Kept the partial file {}: START with the same inputs resumes it."},
        StopCase{"DeleteInBenchmarkMode", StopChoice::Delete, true, false,
                 "Benchmark mode wrote no file: nothing deleted."}),
    [](const auto& info) { return info.param.name; });

// A real run in buffers of 128 nonces that, on its first call, holds its
// scheduler as it takes the third buffer until the job is stopped: the
// stopped file then surely holds the first two buffers and misses the third.
struct HeldFirstRun {
    std::atomic<int> calls{0};
    std::atomic<bool> held{false};

    RunHasher runner() {
        return [this](const HasherTask& asked, RunObserver& observer) {
            HasherTask task = asked;
            task.memory_limit = 64 << 20;
            RunHooks hooks;
            if (++calls == 1) hooks.scheduler_buffer = [this, stop = task.stop_flag, buffers = 0]() mutable {
                if (++buffers != 3 || held.exchange(true)) return;
                const auto deadline = std::chrono::steady_clock::now() + 120s;  // watchdog
                while (!stop_requested(stop) && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
            };
            return run_hashing(task, observer, hooks);
        };
    }
};

// KEEP FILE, then START with the same inputs (auto-hashing on, one file):
// the series resumes the kept file instead of making a new one after it, and
// the finished file is the one an uninterrupted run writes.
TEST(GuiStop, KeepFileThenStartResumesTheKeptFile) {
    TempDir dir;
    HeldFirstRun run;
    KestGuiApp app = make_app(services(2, run.runner()), dir.str().c_str());
    app.numeric_id_input = "7";
    app.nonces_input = "384";
    app.file_count_input = "1";
    app.cpu_cores_input = "2";
    app.disable_direct_io = true;
    start_hashing(app);
    ASSERT_FALSE(app.error_message) << *app.error_message;
    pump_until(app, [&] { return run.held.load(); });
    stop_hashing(app);
    confirm_stop_keep_file(app);
    pump_until(app, [&] { return has_line(app, "Hashing stopped by user."); });
    const fs::path kept = dir.path() / "7_0_384";
    EXPECT_TRUE(has_line(app, "Kept the partial file 7_0_384: START with the same inputs resumes it."));
    const ResumeInfo record = read_resume_info(kept.string());
    ASSERT_TRUE(record.ok) << record.error;
    ASSERT_GE(record.value, 128u);
    ASSERT_LT(record.value, 384u);

    start_hashing(app);
    ASSERT_FALSE(app.error_message) << *app.error_message;
    pump_until(app, [&] { return !app.is_hashing; });
    EXPECT_FALSE(app.error_message) << *app.error_message;
    EXPECT_TRUE(has_line(app, fmt::format("Resuming the incomplete file 7_0_384 ({} of 384 nonces in it) as file 1 "
                                          "of 1",
                                          record.value)));
    EXPECT_TRUE(has_line(app, "Hashing completed!"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(testing::file_matches(kept, testing::expected_hash_file(7, 0, 384)));
}

// A series stopped during file 2 of 3: the run's stop, then the series' own lines.
TEST(GuiStop, SeriesStoppedDuringTheSecondFile) {
    std::atomic<int> calls{0};
    auto run = [&calls](const HasherTask& task, RunObserver& observer) {
        if (++calls == 1) {
            observer.on(run_event::Completed{});
            return RunOutcome::Completed;
        }
        observer.on(run_event::Line{LineLevel::Info, "hashing file 2"});
        while (!stop_requested(task.stop_flag)) std::this_thread::sleep_for(1ms);
        observer.on(run_event::Stopped{"", false, 0, task.nonces});
        return RunOutcome::Stopped;
    };
    KestGuiApp app = start_three_file_series(run);
    pump_until(app, [&] { return has_line(app, "hashing file 2"); });
    stop_hashing(app);
    confirm_stop(app);
    pump_until(app, [&] { return has_line(app, "Stop requested at file 2 of 3"); });
    pump_until(app, [&] { return count_lines(app, "Hashing stopped by user.") == 1; });
    const size_t confirmed = line_index(app, "Stop confirmed. Stopping hasher...");
    const size_t stopped = line_index(app, "Hashing stopped by user.");
    const size_t settled = line_index(app, "The stopped run had not created its file yet: nothing deleted.");
    const size_t at_file = line_index(app, "Stop requested at file 2 of 3");
    EXPECT_LT(confirmed, settled);
    EXPECT_LT(settled, at_file);
    EXPECT_LT(at_file, stopped);  // one end line, once the job has ended
    EXPECT_FALSE(has_line(app, "Starting hashing 3 of 3 (nonce 1920)"));
    EXPECT_EQ(calls, 2);
}

TEST(GuiStop, CancelLetsTheJobGoOn) {
    KestGuiApp app = make_app(services(2, nullptr), "/tmp");
    app.is_hashing = true;
    app.stop_flag = JobStop{};
    stop_hashing(app);
    EXPECT_TRUE(app.stop_confirm_pending);
    cancel_stop(app);
    EXPECT_FALSE(app.stop_confirm_pending);
    EXPECT_TRUE(app.is_hashing);
    EXPECT_FALSE(stop_requested(app.stop_flag->stop));
}

// A run that throws (as an OpenCL or disk failure does) ends the job, not the program.
TEST(GuiJob, FailureInsideARunReachesTheErrorWindow) {
    auto run = [](const HasherTask&, RunObserver&) -> RunOutcome { throw Error(ErrorKind::Gpu, "Error: clBuildProgram failed (-11)"); };
    KestGuiApp app = make_app(services(2, run), "/tmp");
    app.numeric_id_input = "7";
    app.nonces_input = "64";
    app.auto_hashing = false;
    app.disable_direct_io = true;
    start_hashing(app);
    pump_until(app, [&] { return !app.is_hashing && app.error_message; });
    EXPECT_EQ(*app.error_message, "Error: clBuildProgram failed (-11)");
}

TEST(GuiJob, SingleBenchmarkRunCompletesOnce) {
    TempDir dir;
    KestGuiApp app = make_app(services(2, real_run), dir.str().c_str());
    app.numeric_id_input = "7";
    app.nonces_input = "64";
    app.auto_hashing = false;
    app.cpu_cores_input = "1";
    app.benchmark = true;
    app.disable_direct_io = true;
    start_hashing(app);
    pump_until(app, [&] { return !app.is_hashing; });
    EXPECT_EQ(count_lines(app, "Hashing completed!"), 1u);
    EXPECT_EQ(app.hashing_progress, 1.0f);
    EXPECT_EQ(app.writing_progress, 1.0f);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- Overlap: a new file over another file of the account ----

// A single file from nonce 32 beside the account's complete 7_0_64.
KestGuiApp overlapping_job(const TempDir& dir, RunHasher run) {
    write_hash_file_stub(dir.path() / "7_0_64", 64);
    KestGuiApp app = make_app(services(2, std::move(run)), dir.str().c_str());
    app.numeric_id_input = "7";
    app.nonces_input = "64";
    app.auto_hashing = false;
    app.start_nonce_input = "32";
    app.cpu_cores_input = "1";
    app.disable_direct_io = true;
    return app;
}

TEST(GuiOverlap, RefusedInTheWindowsWords) {
    TempDir dir;
    RecordedRuns runs;
    KestGuiApp app = overlapping_job(dir, runs.runner());
    const auto logs_before = app.logs;
    start_hashing(app);
    EXPECT_EQ(app.error_message,
              "Error: the new file 7_32_64 (nonces 32 to 95) overlaps 7_0_64 (nonces 0 to 63) in nonces 32 to 63, "
              "which would be hashed twice but count once. Choose another Start Nonce (Auto-hashing starts after the "
              "last file), or tick Allow overlap to make it anyway.");
    EXPECT_FALSE(app.is_hashing);
    EXPECT_FALSE(app.progress_receiver);  // no job was started
    EXPECT_EQ(app.logs, logs_before);
    EXPECT_FALSE(fs::exists(dir.path() / "7_32_64"));
    std::lock_guard lock(runs.mutex);
    EXPECT_TRUE(runs.tasks.empty());
}

TEST(GuiOverlap, AllowedWithTheCheckbox) {
    TempDir dir;
    KestGuiApp app = overlapping_job(dir, real_run);
    app.allow_overlap = true;
    start_hashing(app);
    ASSERT_FALSE(app.error_message) << *app.error_message;
    pump_until(app, [&] { return !app.is_hashing; });
    EXPECT_FALSE(app.error_message) << *app.error_message;
    EXPECT_TRUE(testing::file_matches(dir.path() / "7_32_64", testing::expected_hash_file(7, 32, 64)));
    EXPECT_EQ(read_resume_info((dir.path() / "7_0_64").string()).value, 64u);
}

// Filling the disk (0 nonces) at an incomplete file's start continues that
// file under its own count, as the command line's --n 0 does.
TEST(GuiOverlap, FillingTheDiskAtAnIncompleteFileResumesIt) {
    TempDir dir;
    write_hash_file_stub(dir.path() / "7_0_64", 8);
    RecordedRuns runs;
    KestGuiApp app = make_app(services(2, runs.runner()), dir.str().c_str());
    app.numeric_id_input = "7";
    app.nonces_input = "0";
    app.auto_hashing = false;
    app.start_nonce_input = "0";
    app.disable_direct_io = true;
    start_hashing(app);
    ASSERT_FALSE(app.error_message) << *app.error_message;
    pump_until(app, [&] { return !app.is_hashing; });
    std::lock_guard lock(runs.mutex);
    ASSERT_EQ(runs.tasks.size(), 1u);
    EXPECT_EQ(runs.tasks[0].start_nonce, 0u);
    EXPECT_EQ(runs.tasks[0].nonces, 64u);
    EXPECT_TRUE(has_line(app, "Resuming the incomplete file 7_0_64 (8 of 64 nonces in it): Nonces per file 0 "
                              "continues it."));
}

// ---- GPU detection ----

TEST(GuiGpuDetection, OneDeviceIsPreselected) {
    KestGuiApp app = make_app(services(2, nullptr, {GpuInfo{"0:1:36", "Big Card", "ACME"}}), "/tmp");
    poll_gpu_detection(app);
    EXPECT_TRUE(app.gpu_detection_started);
    pump_until(app, [&] { return app.gpu_detection_done; }, 60s);
    EXPECT_TRUE(has_line(app, "Detected 1 GPU(s)."));
    EXPECT_EQ(app.selected_gpu, 1u);
    EXPECT_EQ(app.gpu_cores_input, "9");
    EXPECT_EQ(gpu_cores_label(app), "GPU Cores (Total: 36):");
    EXPECT_EQ(gpu_entries(app), (std::vector<std::string>{"No GPU", "ACME - Big Card"}));
}

TEST(GuiGpuDetection, NoDevice) {
    KestGuiApp app = make_app(services(2, nullptr, {}), "/tmp");
    pump_until(app, [&] { return app.gpu_detection_done; }, 60s);
    EXPECT_TRUE(has_line(app, "No GPUs detected. Using CPU only."));
    EXPECT_EQ(app.selected_gpu, 0u);
    EXPECT_EQ(app.gpu_cores_input, "0");
    EXPECT_EQ(gpu_cores_label(app), "GPU Cores:");
}

TEST(GuiGpuDetection, AFailureEndsOnlyTheDetection) {
    GuiServices s = services(2, nullptr);
    s.gpu_list = []() -> std::vector<GpuInfo> { throw std::runtime_error("clGetPlatformIDs failed (-1001)"); };
    KestGuiApp app = make_app(s, "/tmp");
    pump_until(app, [&] { return app.gpu_detection_done; }, 60s);
    EXPECT_TRUE(has_line(app, "GPU detection failed."));
    EXPECT_TRUE(app.gpus.empty());
    EXPECT_FALSE(app.gpu_receiver);
    poll_gpu_detection(app);  // never repeated
    EXPECT_EQ(count_lines(app, "GPU detection failed."), 1u);
}

TEST(GuiGpuDetection, PickingADeviceProposesItsCores) {
    KestGuiApp app = make_app(services(2, nullptr, {device("0:0:36"), device("0:1:30"), device("1:0")}), "/tmp");
    pump_until(app, [&] { return app.gpu_detection_done; }, 60s);
    EXPECT_EQ(app.gpu_cores_input, "9");
    app.gpu_cores_input = "3";  // typed, then overwritten by a pick
    select_gpu(app, 2);
    EXPECT_EQ(app.gpu_cores_input, "8");
    EXPECT_EQ(app.max_gpu_cores, 30u);
    select_gpu(app, 3);  // no readable compute units: values stay
    EXPECT_EQ(app.selected_gpu, 3u);
    EXPECT_EQ(app.gpu_cores_input, "8");
    select_gpu(app, 0);
    EXPECT_EQ(app.gpu_cores_input, "0");
    EXPECT_EQ(gpu_cores_label(app), "GPU Cores:");
}

TEST(GuiGpuDetection, DefaultCoresAreAQuarterRoundedUp) {
    for (const auto& [units, cores] : std::vector<std::pair<uint32_t, uint32_t>>{
             {36, 9}, {30, 8}, {1, 1}, {0, 0}, {4294967295u, 1073741824u}}) {
        EXPECT_EQ(default_gpu_cores(units), cores) << units;
    }
    EXPECT_EQ(compute_units_of("0:0:+12"), 12u);
    EXPECT_EQ(compute_units_of("0:0:x"), std::nullopt);
    EXPECT_EQ(compute_units_of("0:0"), std::nullopt);
}

}  // namespace
}  // namespace kest
