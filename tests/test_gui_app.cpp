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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "system/disk.h"
#include <unistd.h>
#include <fmt/ranges.h>
#include "common/error.h"
#include "gui/gui_app.h"
#include "gui/gui_jobs.h"
#include "gui/gui_settings.h"
#include "hashfile/hash_file.h"
#include "hashfile/series_record.h"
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
    std::string error;  // empty: the job starts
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

// A detected device as the detection describes it, from its remembered id
// "platform:device[:compute units]" (no units: not known).
GpuInfo described(const std::string& id, std::string name, std::string vendor, bool host_processor = false) {
    GpuInfo info{id, std::move(name), std::move(vendor), host_processor};
    std::istringstream pieces(id);
    char colon = 0;
    pieces >> info.platform >> colon >> info.device;
    if (pieces >> colon) pieces >> info.compute_units;
    return info;
}

GpuInfo device(const std::string& id) { return described(id, "Card", "Vendor"); }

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
    ::testing::
        Values(InputCase{"TrimmedAccountId", [](KestGuiApp& a) { a.numeric_id_input = " 42 "; }, "",
                         [](const KestGuiApp&, const HasherTask& t) { EXPECT_EQ(t.numeric_id, 42u); }},
               // The staging disk as the command line's --stage takes it.
               InputCase{"StagingDirectoryAndSize", [](KestGuiApp& a) { a.stage_input = " /mnt/ssd:1GiB "; }, "",
                         [](const KestGuiApp&, const HasherTask& t) {
                             EXPECT_EQ(t.stage.directory, "/mnt/ssd");
                             EXPECT_EQ(t.stage.size, 1073741824u);
                         }},
               InputCase{"StagingOfSizeZero", [](KestGuiApp& a) { a.stage_input = "/mnt/ssd:0"; },
                         "Staging: '/mnt/ssd:0' is not a staging directory: give DIR or DIR:SIZE with a size above 0, "
                         "e.g. /mnt/ssd:128GiB"},
               InputCase{"StagingABenchmark",
                         [](KestGuiApp& a) {
                             a.stage_input = "/mnt/ssd";
                             a.benchmark = true;
                         },
                         "Staging: a benchmark writes no file to stage"},
               InputCase{"AccountIdWithLetters", [](KestGuiApp& a) { a.numeric_id_input = "42a"; },
                         "Invalid account ID: give a whole number"},
               InputCase{"NegativeAccountId", [](KestGuiApp& a) { a.numeric_id_input = "-1"; },
                         "Invalid account ID: give a whole number"},
               InputCase{"EmptyAccountId", [](KestGuiApp& a) { a.numeric_id_input = ""; },
                         "Invalid account ID: give a whole number"},
               InputCase{"BadNonces", [](KestGuiApp& a) { a.nonces_input = "12x"; }, "Invalid Nonces value"},
               InputCase{"CpuCoresBeyondEightBits", [](KestGuiApp& a) { a.cpu_cores_input = "256"; },
                         "Invalid CPU cores value"},
               InputCase{"CpuCoresWithPlus", [](KestGuiApp& a) { a.cpu_cores_input = "+8"; }, "",
                         [](const KestGuiApp&, const HasherTask& t) { EXPECT_EQ(t.cpu_threads, 8); }},
               // As on the command line: at most two threads per processor, and the log says so.
               InputCase{"MoreCpuCoresThanProcessors", [](KestGuiApp& a) { a.cpu_cores_input = "17"; }, "",
                         [](const KestGuiApp& a, const HasherTask& t) {
                             EXPECT_EQ(t.cpu_threads, 16);
                             EXPECT_TRUE(has_line(a,
                                                  "17 CPU cores are more than the 8 processors this process may use: "
                                                  "16 CPU threads hash (at most two per processor)."));
                         }},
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
                             EXPECT_TRUE(has_line(a, "Hashing with 8 CPU cores and Vendor - Card with 7 GPU cores."));
                         }},
               InputCase{"CpuOnlyWhileDetecting", [](KestGuiApp& a) { a.selected_gpu = 0; }, "",
                         [](const KestGuiApp& a, const HasherTask& t) {
                             EXPECT_TRUE(t.gpus.empty());
                             EXPECT_TRUE(has_line(a, "Hashing with 8 CPU cores (GPUs are being detected)."));
                         }},
               InputCase{"BadStartNonce", [](KestGuiApp& a) { a.start_nonce_input = "1e3"; }, "Invalid Start Nonce"},
               InputCase{
                   "ZeroFiles",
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
    app.cpu_cores_input = "9x";  // not a count
    app.gpu_cores_input = "50";
    app.max_gpu_cores = 36;
    start_hashing(app);
    EXPECT_EQ(app.nonce_count, 3000u);     // checked before the CPU cores
    EXPECT_EQ(app.gpu_cores_input, "50");  // bounded only after them
}

TEST(GuiInputs, FreshStateFollowsTheMachine) {
    KestGuiApp app = make_app(services(16, nullptr), nullptr);
    EXPECT_EQ(app.output_dir, ".");
    EXPECT_EQ(app.cpu_cores_input, "16");  // every core, as the command line uses
    EXPECT_EQ(app.logs, std::vector<std::string>{"kest-hasher ready: fills disks with hash files for an account ID."});
    EXPECT_EQ(make_app(services(0, nullptr), "/home/u").cpu_cores_input, "1");
    EXPECT_EQ(make_app(services(3, nullptr), "\xff").output_dir, ".");
}

TEST(GuiInputs, NoncesFieldFeedsTheSizeLabelOnlyWhenItParses) {
    KestGuiApp app = make_app(services(2, nullptr), "/tmp");
    for (const auto& [typed, count] :
         std::vector<std::pair<std::string, uint64_t>>{{"3000", 3000}, {"12x", 3000}, {" 500", 3000}, {"+500", 500}}) {
        app.nonces_input = typed;
        refresh_nonce_count(app);
        EXPECT_EQ(app.nonce_count, count) << typed;
    }
}

// The command line's binary units (format_bytes), as the run's own lines say sizes.
TEST(GuiText, SizeOfOneFile) {
    const std::vector<std::pair<uint64_t, std::string>> cases{
        {381500, "93.14 GiB"}, {4096, "1.00 GiB"}, {4, "1.00 MiB"},       {3000, "750.00 MiB"},
        {4194304, "1.00 TiB"}, {0, "0 B"},         {4095, "1023.75 MiB"}, {UINT64_MAX, "16.00 EiB"}};
    for (const auto& [nonces, text] : cases) EXPECT_EQ(size_text(nonces), text) << nonces;
}

TEST(GuiText, EtaOfTheRemainingNonces) {
    EXPECT_EQ(eta_text(0.0, 381500, 6000), "1.1h");  // nonces per minute, as the run reports them
    EXPECT_EQ(eta_text(0.9, 381500, 6000), "6.4m");
    EXPECT_EQ(eta_text(0.99, 381500, 6000), "38s");
    EXPECT_EQ(eta_text(1.25, 381500, 6000), "0s");
    EXPECT_EQ(eta_text(0.0, 381500, 0), "Unknown");
    EXPECT_EQ(eta_text(0.0, 0, 6000), "Unknown");
}

TEST(GuiText, CountsInGroupsOfThree) {
    for (const auto& [value, text] :
         std::vector<std::pair<uint64_t, std::string>>{{0, "0"},
                                                       {999, "999"},
                                                       {1000, "1,000"},
                                                       {2560, "2,560"},
                                                       {1234567, "1,234,567"},
                                                       {UINT64_MAX, "18,446,744,073,709,551,615"}}) {
        EXPECT_EQ(grouped(value), text);
    }
}

// A character a column: the Error window's wrapping without a font.
TEST(GuiText, WrapsAtSpacesAndCutsWordsLongerThanALine) {
    const auto columns = [](std::string_view piece) { return float(piece.size()); };
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"short", {"short"}},
        {"one two three four", {"one two", "three four"}},
        {"Error: /very/long/path/7_0_64 gone", {"Error:", "/very/long", "/path/7_0_", "64 gone"}},
        {"first line\nsecond", {"first line", "second"}},
        {"a\n\nb", {"a", "", "b"}},
        {"", {""}},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(wrap_text(text, 10, columns), lines) << text;
    // A multi-byte character is never cut in two, and a line holds at least one.
    EXPECT_EQ(wrap_text("\u00e9\u00e9\u00e9", 3, columns), (std::vector<std::string>{"\u00e9", "\u00e9", "\u00e9"}));
    EXPECT_EQ(wrap_text("\u00e9\u00e9", 1, columns), (std::vector<std::string>{"\u00e9", "\u00e9"}));
}

// ---- Messages of a job in the window ----

TEST(GuiMessages, EtaFollowsTheRunningJobNotTheField) {
    KestGuiApp app = make_app(services(2, nullptr), "/tmp");
    app.is_hashing = true;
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

// Each way a job ends: its one end line, its status, and bars that stop
// moving; the window asks for no more timed frames.
TEST(GuiMessages, EachEndHasItsLineAndState) {
    struct EndCase {
        JobEnd how;
        std::string status;
        std::string eta;
        float bars;  // the bars after the end: full when completed, where they were otherwise
    };
    for (const EndCase& c : std::vector<EndCase>{{JobEnd::Completed, "Completed", "Done", 1.0f},
                                                 {JobEnd::Stopped, "Stopped: no partial file left", "-", 0.25f},
                                                 {JobEnd::StoppedKept, "Stopped: the file is kept", "-", 0.25f},
                                                 {JobEnd::Failed, "Failed", "-", 0.25f}}) {
        KestGuiApp app = make_app(services(2, nullptr), "/tmp");
        app.gpu_detection_done = true;
        app.is_hashing = true;
        app.stop_flag = JobStop{};
        app.job_nonces = 1000;
        apply_progress(app, progress::HashingProgress{0.25f});
        apply_progress(app, progress::WritingProgress{0.25f});
        apply_progress(app, progress::HashingSpeed{600});
        EXPECT_EQ(job_status(app), "Hashing...");
        EXPECT_TRUE(wants_periodic_redraw(app));
        if (c.how == JobEnd::Failed) {
            apply_progress(app, progress::Error{"Error: insufficient disk space"});
            EXPECT_EQ(app.error_message, "Error: insufficient disk space");
            EXPECT_TRUE(app.is_hashing);  // the job's end is its own message
        }
        apply_progress(app, progress::Ended{c.how, "the end line"});
        EXPECT_FALSE(app.is_hashing);
        EXPECT_FALSE(app.stop_flag);
        EXPECT_EQ(app.logs.back(), "the end line");
        EXPECT_EQ(count_lines(app, "the end line"), 1u);
        EXPECT_EQ(job_status(app), c.status);
        EXPECT_EQ(app.eta_text, c.eta);
        EXPECT_EQ(app.hashing_progress, c.bars);
        EXPECT_EQ(app.writing_progress, c.bars);
        EXPECT_FALSE(wants_periodic_redraw(app));
        apply_progress(app, progress::HashingSpeed{600});  // a late speed does not start the ETA again
        EXPECT_EQ(app.eta_text, c.eta);
    }
}

// The idle window sleeps until input: timed frames only while a message may come without one.
TEST(GuiMessages, TimedFramesOnlyWhileSomethingComesByItself) {
    KestGuiApp app = make_app(services(2, nullptr), "/tmp");
    EXPECT_TRUE(wants_periodic_redraw(app));  // the GPU detection's answer
    app.gpu_detection_done = true;
    EXPECT_FALSE(wants_periodic_redraw(app));  // idle, bars at 0 % included
    app.is_hashing = true;
    EXPECT_TRUE(wants_periodic_redraw(app));
}

// ---- Series: progress scaled to the whole series ----

TEST(GuiSeries, FileProgressScalesProgressIntoItsFile) {
    auto [job_tx, job_rx] = make_bounded_channel<ProgressUpdate>(100);
    FileProgress observer(job_tx, FileSlot{1, 3, std::nullopt});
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
                                            "Starting hashing 1 of 3 (nonce 64)",
                                            "Completed file 1 of 3",
                                            "Starting hashing 2 of 3 (nonce 128)",
                                            "Completed file 2 of 3",
                                            "Starting hashing 3 of 3 (nonce 192)",
                                            "Hashing completed!"};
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
        "Resuming the incomplete file 7_64_64 (8 of 64 nonces in it) as file 1 of 3",
        "Starting from nonce 128",
        "Resuming hashing 1 of 3 (nonce 64)",
        "Starting hashing 2 of 3 (nonce 128)",
        "Starting hashing 3 of 3 (nonce 256)",
        "Hashing completed!"};
    for (size_t i = 1; i < in_order.size(); ++i) {
        EXPECT_LT(line_index(app, in_order[i - 1]), line_index(app, in_order[i])) << in_order[i];
    }
    EXPECT_LT(line_index(app, in_order.back()), app.logs.size());
    EXPECT_EQ(app.job_nonces, 64u + 128 + 128);
}

// Three 960-nonce files of account 7 without direct I/O in `dir` (empty: the
// series keeps its record there), started with `run`.
template <class Run>
KestGuiApp start_three_file_series(const TempDir& dir, Run run) {
    KestGuiApp app = make_app(services(2, std::move(run)), dir.path().c_str());
    app.gpu_detection_done = true;  // no detection line among the job's own lines
    app.numeric_id_input = "7";
    app.nonces_input = "960";
    app.file_count_input = "3";
    app.disable_direct_io = true;
    start_hashing(app);
    return app;
}

// A directory whose unfinished series was asked for otherwise (two files,
// not three): START is refused in the window's words, nothing starts, and
// the record is kept for the series it describes.
TEST(GuiSeries, AnotherSeriesThanTheRecordedOneIsRefused) {
    TempDir dir;
    const SeriesRecord recorded{7, 960, {{0, 960}, {960, 960}, {1920, 960}}};
    write_series_record(dir.str(), recorded);
    RecordedRuns runs;
    KestGuiApp app = make_app(services(2, runs.runner()), dir.path().c_str());
    app.gpu_detection_done = true;
    app.numeric_id_input = "7";
    app.nonces_input = "960";
    app.file_count_input = "2";
    app.disable_direct_io = true;
    start_hashing(app);
    EXPECT_EQ(app.error_message,
              "Error: this directory holds an unfinished series (3 file(s) of 960 nonces for ID 7, recorded in "
              ".kest-hasher-series-7.json) but START asks for 2 file(s) of 960 nonces for ID 7. Enter the recorded "
              "series' Account ID, Nonces per file and Number of files to finish it, or remove its record to start "
              "another.");
    EXPECT_FALSE(app.progress_receiver);  // no job was started
    EXPECT_EQ(read_series_record(dir.str(), 7), recorded);
    std::lock_guard lock(runs.mutex);
    EXPECT_TRUE(runs.tasks.empty());
}

// A failed file ends the series, as on the command line: the window stays in
// its job (STOP works, START does not start another) until the series has
// ended, then says how far it got.
TEST(GuiSeries, AFailedFileEndsTheSeries) {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    auto run = [&](const HasherTask&, RunObserver& observer) {
        if (++calls == 2) {
            observer.on(run_event::Failed{Error(ErrorKind::Disk, "Error: insufficient disk space")});
            const auto deadline = std::chrono::steady_clock::now() + 120s;  // watchdog
            while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            return RunOutcome::Failed;
        }
        observer.on(run_event::Completed{});
        return RunOutcome::Completed;
    };
    TempDir dir;
    KestGuiApp app = start_three_file_series(dir, run);
    pump_until(app, [&] { return app.error_message.has_value(); });
    EXPECT_EQ(app.error_message, "Error: insufficient disk space");
    EXPECT_TRUE(app.is_hashing);
    const auto logs_before = app.logs;
    start_hashing(app);  // START is not drawn while a job runs; called anyway, it starts nothing
    EXPECT_EQ(app.logs, logs_before);
    stop_hashing(app);
    EXPECT_TRUE(app.stop_confirm_pending);
    cancel_stop(app);
    release = true;
    pump_until(app, [&] { return !app.is_hashing; });
    EXPECT_EQ(app.logs.back(),
              "Series ended by an error: 1 of 3 file(s) done (0 resumed, 1 new). File 2 failed: Error: insufficient "
              "disk space");
    EXPECT_EQ(app.last_end, JobEnd::Failed);
    EXPECT_FALSE(has_line(app, "Starting hashing 3 of 3 (nonce 1920)"));
    EXPECT_FALSE(has_line(app, "Hashing completed!"));
    EXPECT_EQ(calls, 2);
}

// A real run of a series fails when another run has made a file in its
// nonces meanwhile: the series ends there and makes nothing after it.
TEST(GuiSeries, ARealFailureEndsTheSeries) {
    TempDir dir;
    std::atomic<int> calls{0};
    auto run = [&](const HasherTask& task, RunObserver& observer) {
        const RunOutcome outcome = run_hashing(task, observer);
        // Another run's file, made during file 1, in the nonces of file 2 (64 to 127).
        if (++calls == 1) write_hash_file_stub(dir.path() / "7_100_64", 64);
        return outcome;
    };
    KestGuiApp app = make_app(services(2, run), dir.str().c_str());
    app.gpu_detection_done = true;
    app.numeric_id_input = "7";
    app.nonces_input = "64";
    app.file_count_input = "3";
    app.cpu_cores_input = "1";
    app.disable_direct_io = true;
    start_hashing(app);
    ASSERT_FALSE(app.error_message) << *app.error_message;
    pump_until(app, [&] { return !app.is_hashing; });
    ASSERT_TRUE(app.error_message);
    EXPECT_TRUE(app.error_message->starts_with("Error: another run made 7_100_64")) << *app.error_message;
    EXPECT_EQ(app.logs.back(),
              "Series ended by an error: 1 of 3 file(s) done (0 resumed, 1 new). File 2 failed: " + *app.error_message);
    EXPECT_EQ(job_status(app), "Failed");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(testing::visible_names(dir.path()), (std::vector<std::string>{"7_0_64", "7_100_64"}));
}

// ---- Stopping: only the stopped job's own, incomplete file goes ----

// What the stopped run's end says of its file decides, never the file's name.
TEST(GuiStop, DeletionRuleOnRealFiles) {
    TempDir dir;
    const fs::path partial = dir.path() / "7_64_640";
    const fs::path complete = dir.path() / "7_0_64";
    write_hash_file_stub(partial, 128);
    write_hash_file_stub(complete, 64);
    const auto stopped = [](const fs::path& path, uint64_t recorded, uint64_t nonces) {
        return std::optional<run_event::Stopped>(run_event::Stopped{path.string(), true, recorded, nonces});
    };
    // The name says 64 nonces; the run's end says 32 of 64 are missing: the run knows.
    const fs::path renamed = dir.path() / "7_704_64";
    write_hash_file_stub(renamed, 64);

    const auto settled = [](SettledStop stop) { return std::make_pair(stop.how, stop.line); };
    const auto kept = [](std::string line) { return std::make_pair(JobEnd::StoppedKept, std::move(line)); };
    const auto gone = [](std::string line) { return std::make_pair(JobEnd::Stopped, std::move(line)); };
    EXPECT_EQ(settled(delete_partial_file(stopped(complete, 64, 64), false)),
              kept("Hashing stopped by user: kept 7_0_64, the file is complete."));
    EXPECT_EQ(settled(delete_partial_file(stopped(partial, 128, 640), true)),
              gone("Benchmark stopped by user: it writes no file."));
    EXPECT_EQ(settled(delete_partial_file(std::nullopt, false)),
              gone("Hashing stopped by user before its file was made: nothing to delete."));
    EXPECT_EQ(settled(delete_partial_file(run_event::Stopped{partial.string(), false, 0, 640}, false)),
              gone("Hashing stopped by user before its file was made: nothing to delete."));
    EXPECT_EQ(settled(keep_partial_file(stopped(partial, 128, 640), false)),
              kept("Hashing stopped by user: kept the partial file 7_64_640 (128 of 640 nonces on disk); START with "
                   "the same inputs resumes it."));
    EXPECT_EQ(settled(keep_partial_file(stopped(partial, 128, 640), true)),
              gone("Benchmark stopped by user: it writes no file."));
    EXPECT_EQ(settled(keep_partial_file(std::nullopt, false)),
              gone("Hashing stopped by user before its file was made: nothing to keep."));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_EQ(settled(delete_partial_file(stopped(partial, 128, 640), false)),
              gone("Hashing stopped by user: deleted the partial file 7_64_640."));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(settled(delete_partial_file(stopped(partial, 128, 640), false)),
              gone("Hashing stopped by user: nothing deleted, 7_64_640 does not exist."));
    EXPECT_EQ(settled(keep_partial_file(stopped(partial, 128, 640), false)),
              gone("Hashing stopped by user: nothing kept, 7_64_640 does not exist."));
    EXPECT_EQ(settled(delete_partial_file(stopped(renamed, 32, 64), false)),
              gone("Hashing stopped by user: deleted the partial file 7_704_64."));
    EXPECT_TRUE(fs::exists(complete));
}

enum class StopChoice { Delete, Keep };

struct StopCase {
    std::string name;
    StopChoice choice;
    bool benchmark;
    bool before_the_file;  // confirmed at once, before the run has made its file
    std::string settled;   // how the job's end line starts (it says what became of the file); "{}" is the file's name
    JobEnd end;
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
    app.gpu_detection_done = true;  // no detection line among the job's own lines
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
    EXPECT_TRUE(app.logs.back().starts_with(c.before_the_file || c.benchmark ? "Stop requested. Waiting"
                                                                             : "Stop requested: 7_64_2048: "))
        << app.logs.back();
    EXPECT_TRUE(app.is_hashing);  // the job goes on until confirmed
    if (c.choice == StopChoice::Delete) {
        confirm_stop(app);
    } else {
        confirm_stop_keep_file(app);
    }
    // The window stays in the job while it winds down: no second STOP, no START.
    EXPECT_TRUE(app.is_hashing);
    EXPECT_TRUE(app.stopping);
    EXPECT_EQ(job_status(app), "Stopping...");
    EXPECT_FALSE(app.stop_confirm_pending);
    stop_hashing(app);
    EXPECT_FALSE(app.stop_confirm_pending);
    pump_until(app, [&] { return !app.is_hashing; });
    EXPECT_FALSE(has_line(app, "Hashing completed!"));
    EXPECT_EQ(app.last_end, c.end);

    // One end line, the last, after the stop was confirmed.
    std::string settled = c.settled;
    if (auto at = settled.find("{}"); at != std::string::npos) settled.replace(at, 2, own.filename().string());
    EXPECT_TRUE(app.logs.back().starts_with(settled)) << app.logs.back();
    const auto ends = std::count_if(app.logs.begin(), app.logs.end(), [](const std::string& line) {
        return line.starts_with("Hashing stopped by user") || line.starts_with("Benchmark stopped by user");
    });
    EXPECT_EQ(ends, 1);
    EXPECT_LT(line_index(app, "Stop confirmed. Stopping hasher..."), line_index(app, app.logs.back()));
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
                 "Hashing stopped by user: deleted the partial file {}.", JobEnd::Stopped},
        // Whether the run made its file before it saw the stop is its own affair; either way nothing stays.
        StopCase{"DeleteBeforeTheFileExisted", StopChoice::Delete, false, true, "Hashing stopped by user",
                 JobEnd::Stopped},
        StopCase{"KeepWhileHashing", StopChoice::Keep, false, false,
                 "Hashing stopped by user: kept the partial file {} (", JobEnd::StoppedKept},
        StopCase{"DeleteInBenchmarkMode", StopChoice::Delete, true, false,
                 "Benchmark stopped by user: it writes no file.", JobEnd::Stopped}),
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
            if (++calls == 1)
                hooks.scheduler_buffer = [this, stop = task.stop_flag, buffers = 0]() mutable {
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
    app.gpu_detection_done = true;  // no detection line among the job's own lines
    app.numeric_id_input = "7";
    app.nonces_input = "384";
    app.file_count_input = "1";
    app.cpu_cores_input = "2";
    app.disable_direct_io = true;
    start_hashing(app);
    ASSERT_FALSE(app.error_message) << *app.error_message;
    pump_until(app, [&] { return run.held.load(); });
    stop_hashing(app);
    // The writer's count, never below what the record already holds.
    EXPECT_EQ(stop_dialog_lines(app).front(), fmt::format("7_0_384: {} of 384 nonces on disk", app.job_file_written));
    EXPECT_GE(app.job_file_written, read_resume_info((dir.path() / "7_0_384").string()).value);
    confirm_stop_keep_file(app);
    pump_until(app, [&] { return !app.is_hashing; });
    const fs::path kept = dir.path() / "7_0_384";
    const ResumeInfo record = read_resume_info(kept.string());
    ASSERT_TRUE(record.ok) << record.error;
    ASSERT_GE(record.value, 128u);
    ASSERT_LT(record.value, 384u);
    EXPECT_EQ(app.logs.back(),
              fmt::format("Hashing stopped by user: kept the partial file 7_0_384 ({} of 384 nonces on "
                          "disk); START with the same inputs resumes it.",
                          record.value));

    start_hashing(app);
    ASSERT_FALSE(app.error_message) << *app.error_message;
    pump_until(app, [&] { return !app.is_hashing; });
    EXPECT_FALSE(app.error_message) << *app.error_message;
    EXPECT_TRUE(has_line(app, fmt::format("Resuming the incomplete file 7_0_384 ({} of 384 nonces in it) as file 1 "
                                          "of 1",
                                          record.value)));
    EXPECT_TRUE(has_line(app, "Hashing completed!"));
    EXPECT_EQ(testing::visible_names(dir.path()), std::vector<std::string>{"7_0_384"});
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
    TempDir dir;
    KestGuiApp app = start_three_file_series(dir, run);
    pump_until(app, [&] { return has_line(app, "hashing file 2"); });
    stop_hashing(app);
    confirm_stop(app);
    pump_until(app, [&] { return !app.is_hashing; });
    const size_t confirmed = line_index(app, "Stop confirmed. Stopping hasher...");
    const size_t at_file = line_index(app, "Stop requested at file 2 of 3");
    EXPECT_LT(confirmed, at_file);
    // One end line, the last, once the job has ended.
    EXPECT_EQ(app.logs.back(), "Hashing stopped by user before its file was made: nothing to delete.");
    EXPECT_LT(at_file, app.logs.size() - 1);
    EXPECT_FALSE(has_line(app, "Starting hashing 3 of 3 (nonce 1920)"));
    EXPECT_EQ(calls, 2);
}

// A run that holds until its stop (a watchdog ends it after two minutes), and says when it saw the stop.
auto held_until_stopped(std::atomic<bool>& saw_stop) {
    return [&saw_stop](const HasherTask& task, RunObserver& observer) {
        observer.on(run_event::Line{LineLevel::Info, "hashing file 1"});
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!stop_requested(task.stop_flag) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        saw_stop = stop_requested(task.stop_flag);
        observer.on(run_event::Stopped{"", false, 0, task.nonces});
        return RunOutcome::Stopped;
    };
}

// Closing the window during a job asks as STOP does (CANCEL keeps both); KEEP
// FILE stops the job, and the window may close only once the job has ended.
TEST(GuiStop, ClosingTheWindowDuringAJobAsksThenWaitsForTheJobsEnd) {
    std::atomic<bool> saw_stop{false};
    TempDir dir;
    KestGuiApp app = start_three_file_series(dir, held_until_stopped(saw_stop));
    pump_until(app, [&] { return has_line(app, "hashing file 1"); });
    close_window(app);
    EXPECT_TRUE(stop_dialog_shown(app));
    EXPECT_FALSE(window_may_close(app));
    cancel_stop(app);
    EXPECT_FALSE(app.close_requested);
    EXPECT_FALSE(stop_requested(app.stop_flag->stop));

    close_window(app);
    confirm_stop_keep_file(app);
    EXPECT_FALSE(window_may_close(app));  // until the job's end message
    pump_until(app, [&] { return window_may_close(app); });
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(app.logs.back(), "Hashing stopped by user before its file was made: nothing to keep.");
    app.job_thread.join();
}

// A window state let go with its job running (the window's end) stops the job and waits for it.
TEST(GuiStop, TheJobEndsBeforeItsWindowState) {
    std::atomic<bool> saw_stop{false};
    TempDir dir;
    {
        KestGuiApp app = start_three_file_series(dir, held_until_stopped(saw_stop));
        pump_until(app, [&] { return has_line(app, "hashing file 1"); });
    }
    EXPECT_TRUE(saw_stop);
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
// ---- A plan's part: chosen, checked and run as the command line runs it ----

constexpr uint64_t PART_ID = 31337;  // no other test's account: the ledger would refuse a range twice

// A directory on the in-memory file system, another disk than the temporary
// directory's: a part's two disks are then written at once. Without one, a
// second directory beside the first.
struct SecondDisk {
    explicit SecondDisk(const TempDir& first) {
        const fs::path shm = "/dev/shm";
        path = fs::is_directory(shm) ? shm / fmt::format("kest_part_{}_{}", getpid(), counter++) : first.path() / "b";
        fs::create_directories(path);
    }
    ~SecondDisk() { fs::remove_all(path); }
    fs::path path;
    static inline int counter = 0;
};

// A plan of PART_ID with the part "other" first and this machine's, "box", on `dirs`, 64 nonces a file (whole sectors).
fs::path write_part_plan(const fs::path& where, const std::vector<fs::path>& dirs) {
    std::string files;
    for (size_t i = 0; i < dirs.size(); ++i) {
        files += fmt::format(R"({}{{"dir": "{}", "start": {}, "count": 64}})", i ? ", " : "", dirs[i].string(), 64 * i);
    }
    const fs::path plan = where / "plan.json";
    std::ofstream(plan) << fmt::format(
        R"({{"version": 1, "account": {}, "parts": [{{"name": "other", "files": [{{"dir": "/far/data", "start": 256,
           "count": 64}}]}}, {{"name": "box", "files": [{}]}}]}})",
        PART_ID, files);
    return plan;
}

// The window in plan part mode on `plan`, hashing on one CPU core without direct I/O (the in-memory disk has none).
KestGuiApp part_window(const fs::path& plan, JobServices runs) {
    GuiServices s = services(2, real_run);
    s.plan = system_plan_services();
    s.plan.host_name = [] { return std::string("box"); };
    s.part_runs = std::move(runs);
    KestGuiApp app = make_app(std::move(s), plan.parent_path().c_str());
    app.cpu_cores_input = "1";
    app.disable_direct_io = true;
    app.plan_mode = true;
    app.plan_file_input = plan.string();
    return app;
}

std::string part_file(uint64_t start) { return hash_file_name(PART_ID, start, 64); }

TEST(GuiPart, TwoDisksRunToTheEndAtOnceEachWithItsBar) {
    TempDir first;
    const SecondDisk second(first);
    const bool two_disks = disk_of(first.str()) != disk_of(second.path.string());
    KestGuiApp app = part_window(write_part_plan(first.path(), {first.path(), second.path}), system_job_services());
    load_plan(app);
    ASSERT_TRUE(app.plan.has_value()) << app.error_message.value_or("");
    EXPECT_EQ(part_entries(app), (std::vector<std::string>{"other (1 file)", "box (2 files)"}));
    EXPECT_EQ(app.selected_part, 1u) << "this host's part is chosen";
    const std::vector<PartRow> rows = part_rows(app);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].directory, second.path.string());
    EXPECT_EQ(rows[1].file, part_file(64));

    start_hashing(app);
    ASSERT_TRUE(app.is_hashing) << app.error_message.value_or("");
    pump_until(app, [&] { return !app.is_hashing; });
    EXPECT_EQ(app.last_end, JobEnd::Completed) << app.error_message.value_or("");
    EXPECT_TRUE(has_line(app, "Hashing completed! Part \"box\": 2 of 2 file(s) done (0 resumed, 2 new)."));
    ASSERT_EQ(app.disk_bars.size(), two_disks ? 2u : 1u);
    EXPECT_EQ(app.disk_bars.back().file, part_file(64));
    for (const KestGuiApp::DiskBar& bar : app.disk_bars) EXPECT_FLOAT_EQ(bar.written, 1.0f);
    EXPECT_FLOAT_EQ(app.writing_progress, 1.0f);
    // Complete on their disks (their bytes are the runs' own, tested with the runs).
    EXPECT_EQ(read_resume_info((first.path() / part_file(0)).string()).value, 64u);
    EXPECT_EQ(read_resume_info((second.path / part_file(64)).string()).value, 64u);
}

// A run that completes at once, making nothing.
JobServices completing_runs() {
    JobServices runs;
    runs.run_file = [](const HasherTask&, RunObserver& observer, SharedHashing*) {
        observer.on(run_event::Completed{});
        return RunOutcome::Completed;
    };
    return runs;
}

TEST(GuiPart, ADiskLeftOutFailsThePartAndIsShownInTheErrorWindow) {
    TempDir dir;
    const fs::path gone = dir.path() / "gone";
    KestGuiApp app = part_window(write_part_plan(dir.path(), {dir.path(), gone}), completing_runs());
    start_hashing(app);  // LOAD is not needed: START reads the plan named
    ASSERT_TRUE(app.is_hashing) << app.error_message.value_or("");
    pump_until(app, [&] { return !app.is_hashing; });
    const std::string dead =
        "box:" + gone.string() + " " + part_file(64) + ": " + gone.string() + " is not a directory";
    EXPECT_TRUE(has_line_starting(app, "Error: " + (dir.path() / "plan.json").string() + ": " + dead));
    EXPECT_EQ(app.last_end, JobEnd::Failed);
    EXPECT_NE(app.error_message.value_or("").find(dead), std::string::npos) << app.error_message.value_or("");
    EXPECT_TRUE(has_line(app, "Part \"box\" failed: 1 of 1 file(s) done (0 resumed, 1 new); 1 disk(s) left out."));
}

TEST(GuiPart, RefusalsReachTheErrorWindowWithoutAJob) {
    TempDir dir;
    KestGuiApp app = part_window(dir.path() / "none.json", completing_runs());
    start_hashing(app);
    EXPECT_FALSE(app.is_hashing);
    EXPECT_NE(app.error_message.value_or("").find("none.json"), std::string::npos);

    // A file of the account already on the disk that the part's would overlap: refused before any job.
    app = part_window(write_part_plan(dir.path(), {dir.path()}), completing_runs());
    write_hash_file_stub(dir.path() / hash_file_name(PART_ID, 32, 64), 16);
    start_hashing(app);
    EXPECT_FALSE(app.is_hashing);
    EXPECT_NE(app.error_message.value_or("").find("overlaps " + hash_file_name(PART_ID, 32, 64)), std::string::npos)
        << app.error_message.value_or("");
}

// Each disk's run makes its file, says 8 of its 64 nonces are in it and waits for the stop.
JobServices runs_held_until_stopped() {
    JobServices runs;
    runs.run_file = [](const HasherTask& task, RunObserver& observer, SharedHashing*) {
        const std::string path = hash_file_path(task.path, task.numeric_id, task.start_nonce, task.nonces);
        write_hash_file_stub(path, 8);
        observer.on(run_event::Started{path, task.nonces, 0, false});
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!stop_requested(task.stop_flag) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        observer.on(run_event::Stopped{path, true, 8, task.nonces});
        return RunOutcome::Stopped;
    };
    return runs;
}

// STOP during a part settles the file of every disk's stopped run: kept by default, deleted when asked.
TEST(GuiPart, AStopSettlesEachDisksFile) {
    for (const bool keep : {true, false}) {
        TempDir first;
        const SecondDisk second(first);
        const size_t disks = disk_of(first.str()) != disk_of(second.path.string()) ? 2 : 1;
        KestGuiApp app =
            part_window(write_part_plan(first.path(), {first.path(), second.path}), runs_held_until_stopped());
        start_hashing(app);
        ASSERT_TRUE(app.is_hashing) << app.error_message.value_or("");
        pump_until(app, [&] {
            return std::count_if(app.logs.begin(), app.logs.end(), [](const std::string& line) {
                       return line.find(": hashing ") != std::string::npos;
                   }) == std::ptrdiff_t(disks);
        });
        stop_hashing(app);
        EXPECT_TRUE(stop_can_keep(app));
        keep ? confirm_stop_keep_file(app) : confirm_stop(app);
        pump_until(app, [&] { return !app.is_hashing; });
        EXPECT_EQ(app.last_end, keep ? JobEnd::StoppedKept : JobEnd::Stopped);
        EXPECT_TRUE(has_line(app, "Part \"box\" stopped by user: 0 of 2 file(s) done (0 resumed, 0 new)."));
        const std::string first_line = keep ? "Hashing stopped by user: kept the partial file " + part_file(0) +
                                                  " (8 of 64 nonces on disk); START with the same inputs resumes it."
                                            : "Hashing stopped by user: deleted the partial file " + part_file(0) + ".";
        EXPECT_TRUE(has_line(app, first_line)) << fmt::format("{}", fmt::join(app.logs, "\n"));
        EXPECT_EQ(fs::exists(first.path() / part_file(0)), keep);
        EXPECT_EQ(fs::exists(second.path / part_file(64)), keep && disks == 2);
    }
}

TEST(GuiJob, FailureInsideARunReachesTheErrorWindow) {
    auto run = [](const HasherTask&, RunObserver&) -> RunOutcome {
        throw Error(ErrorKind::Gpu, "Error: clBuildProgram failed (-11)");
    };
    KestGuiApp app = make_app(services(2, run), "/tmp");
    app.numeric_id_input = "7";
    app.nonces_input = "64";
    app.auto_hashing = false;
    app.disable_direct_io = true;
    start_hashing(app);
    pump_until(app, [&] { return !app.is_hashing && app.error_message; });
    EXPECT_EQ(*app.error_message, "Error: clBuildProgram failed (-11)");
    EXPECT_EQ(count_lines(app, "Hashing failed. Error: clBuildProgram failed (-11)"), 1u);
    EXPECT_EQ(app.last_end, JobEnd::Failed);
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
    // A benchmark says what it does: no file, nothing pre-allocated.
    EXPECT_TRUE(job_is_benchmark(app));
    EXPECT_TRUE(has_line(app, "Output File: none (benchmark mode writes nothing)"));
    EXPECT_FALSE(has_line_starting(app, "Pre-allocat"));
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
    EXPECT_TRUE(has_line(app,
                         "Resuming the incomplete file 7_0_64 (8 of 64 nonces in it): Nonces per file 0 "
                         "continues it."));
}

// ---- GPU detection ----

TEST(GuiGpuDetection, OneDeviceIsPreselected) {
    KestGuiApp app = make_app(services(2, nullptr, {described("0:1:36", "Big Card", "ACME")}), "/tmp");
    poll_gpu_detection(app);
    EXPECT_TRUE(app.gpu_detection_started);
    pump_until(
        app, [&] { return app.gpu_detection_done; }, 60s);
    EXPECT_TRUE(has_line(app, "Detected 1 GPU(s)."));
    EXPECT_EQ(app.selected_gpu, 1u);
    EXPECT_EQ(app.gpu_cores_input, "9");
    EXPECT_EQ(gpu_cores_label(app), "GPU Cores (Total: 36):");
    EXPECT_EQ(gpu_entries(app), (std::vector<std::string>{"No GPU", "ACME - Big Card"}));
}

TEST(GuiGpuDetection, NoDevice) {
    KestGuiApp app = make_app(services(2, nullptr, {}), "/tmp");
    pump_until(
        app, [&] { return app.gpu_detection_done; }, 60s);
    EXPECT_TRUE(has_line(app, "No GPUs detected. Using CPU only."));
    EXPECT_EQ(app.selected_gpu, 0u);
    EXPECT_EQ(app.gpu_cores_input, "0");
    EXPECT_EQ(gpu_cores_label(app), "GPU Cores:");
}

TEST(GuiGpuDetection, AFailureEndsOnlyTheDetection) {
    GuiServices s = services(2, nullptr);
    s.gpu_list = []() -> std::vector<GpuInfo> { throw std::runtime_error("clGetPlatformIDs failed (-1001)"); };
    KestGuiApp app = make_app(s, "/tmp");
    pump_until(
        app, [&] { return app.gpu_detection_done; }, 60s);
    EXPECT_TRUE(has_line(app, "GPU detection failed."));
    EXPECT_TRUE(app.gpus.empty());
    EXPECT_FALSE(app.gpu_receiver);
    poll_gpu_detection(app);  // never repeated
    EXPECT_EQ(count_lines(app, "GPU detection failed."), 1u);
}

TEST(GuiGpuDetection, PickingADeviceProposesItsCores) {
    KestGuiApp app = make_app(services(2, nullptr, {device("0:0:36"), device("0:1:30"), device("1:0")}), "/tmp");
    pump_until(
        app, [&] { return app.gpu_detection_done; }, 60s);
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
    for (const auto& [units, cores] :
         std::vector<std::pair<uint32_t, uint32_t>>{{36, 9}, {30, 8}, {1, 1}, {0, 0}, {4294967295u, 1073741824u}}) {
        EXPECT_EQ(default_gpu_cores(units), cores) << units;
    }
}

// The stop dialog names the file and how much of it is on disk by the
// writer's state (the record lags up to 10,000 nonces behind); a job that ends
// under the dialog leaves it open with its end line until OK.
TEST(GuiStop, DialogSaysWhatTheWriterHasOnDiskAndOutlivesTheJob) {
    KestGuiApp app = make_app(services(2, nullptr), "/home/u");
    app.is_hashing = true;
    EXPECT_EQ(stop_dialog_lines(app),
              (std::vector<std::string>{"The run has not made its file yet.", "STOP ends the job."}));
    EXPECT_FALSE(stop_can_keep(app));
    apply_progress(app, progress::FileStarted{"/mnt/d/7_64_2560", 2560, 512});
    EXPECT_EQ(stop_dialog_lines(app).front(), "7_64_2560: 512 of 2,560 nonces on disk");
    apply_progress(app, progress::WritingProgress{0.52f, 1331});
    EXPECT_EQ(stop_dialog_lines(app),
              (std::vector<std::string>{"7_64_2560: 1,331 of 2,560 nonces on disk",
                                        "KEEP FILE (Enter) keeps it: START with the same inputs resumes it.",
                                        "DELETE FILE removes the partial file."}));
    EXPECT_TRUE(stop_can_keep(app));

    stop_hashing(app);
    EXPECT_TRUE(stop_dialog_shown(app));
    apply_progress(app, progress::Ended{JobEnd::Completed, "Hashing completed!"});
    EXPECT_FALSE(app.is_hashing);
    EXPECT_TRUE(stop_dialog_shown(app)) << "the dialog stays, with the result";
    EXPECT_EQ(stop_dialog_lines(app), (std::vector<std::string>{"The job ended meanwhile:", "Hashing completed!"}));
    close_stop_dialog(app);
    EXPECT_FALSE(stop_dialog_shown(app));

    app.is_hashing = true;
    apply_progress(app, progress::FileStarted{"", 2560});  // a benchmark's run
    EXPECT_EQ(stop_dialog_lines(app).front(), "Benchmark mode: nothing is written to disk.");
    EXPECT_FALSE(stop_can_keep(app));
}

// ---- A device that is this processor: the run's rule, shown before START ----

GpuInfo processor_device(const std::string& id) { return described(id, "cpu-haswell", "PoCL", true); }

TEST(GuiDeviceRule, TheProcessorsOwnDeviceIsPreselectedOnlyWhereCpuCoresLeaveSomeFree) {
    struct Case {
        std::string cpu_cores;
        std::vector<GpuInfo> devices;
        size_t preselected;
        std::string use;  // what START will hash with, as the window says before START
    };
    const std::vector<Case> cases{
        {"2", {processor_device("0:0:2")}, 0, "2 CPU cores and no GPU"},
        {"2", {processor_device("0:0:2"), device("1:0:36")}, 2, "2 CPU cores and Vendor - Card with 9 GPU cores"},
        {"0", {processor_device("0:0:2")}, 1, "PoCL - cpu-haswell with 1 GPU cores"},
        {"1", {device("0:0:36")}, 1, "1 CPU core and Vendor - Card with 9 GPU cores"},
        // One core of two is left free: the processor's device hashes there.
        {"1", {processor_device("0:0:2")}, 1, "1 CPU core and PoCL - cpu-haswell on the 1 core they leave free"},
    };
    for (const Case& c : cases) {
        KestGuiApp app = make_app(services(2, nullptr, c.devices), "/tmp");
        app.cpu_cores_input = c.cpu_cores;
        pump_until(
            app, [&] { return app.gpu_detection_done; }, 60s);
        EXPECT_EQ(app.selected_gpu, c.preselected) << c.use;
        EXPECT_EQ(planned_use(app), c.use);
    }
}

// Picked by hand beside CPU cores on every core, the processor's device is said
// to be left out before START, and START does not ask the run for it.
TEST(GuiDeviceRule, APickedProcessorDeviceIsLeftOutAndSaidSo) {
    RecordedRuns runs;
    TempDir dir;
    KestGuiApp app = make_app(services(2, runs.runner(), {processor_device("0:0:2")}), dir.str().c_str());
    pump_until(
        app, [&] { return app.gpu_detection_done; }, 60s);
    select_gpu(app, 1);
    const std::string left_out =
        "2 CPU cores only: PoCL - cpu-haswell is this processor, left out when CPU cores use every core (use fewer "
        "to hash on it)";
    EXPECT_EQ(planned_use(app), left_out);
    app.numeric_id_input = "7";
    app.nonces_input = "64";
    app.auto_hashing = false;
    app.disable_direct_io = true;
    start_hashing(app);
    ASSERT_FALSE(app.error_message) << *app.error_message;
    pump_until(app, [&] { return !app.is_hashing; });
    EXPECT_TRUE(has_line(app, "Hashing with " + left_out + "."));
    EXPECT_FALSE(has_line_starting(app, "Using GPU"));
    std::lock_guard lock(runs.mutex);
    ASSERT_EQ(runs.tasks.size(), 1u);
    EXPECT_TRUE(runs.tasks[0].gpus.empty());
    EXPECT_EQ(runs.tasks[0].cpu_threads, 2);
}

// ---- Remembered inputs ----

TEST(GuiSettings, WhereTheyAreKept) {
    EXPECT_EQ(settings_file_path("/x/config", "/home/u"), fs::path("/x/config/kest-hasher/settings.json"));
    EXPECT_EQ(settings_file_path(nullptr, "/home/u"), fs::path("/home/u/.config/kest-hasher/settings.json"));
    EXPECT_EQ(settings_file_path("", "/home/u"), fs::path("/home/u/.config/kest-hasher/settings.json"));
    EXPECT_EQ(settings_file_path("relative", "/home/u"), fs::path("/home/u/.config/kest-hasher/settings.json"));
    EXPECT_EQ(settings_file_path(nullptr, nullptr), std::nullopt);
}

GuiServices remembering(const fs::path& file, std::vector<GpuInfo> gpus = {}) {
    GuiServices s = services(4, nullptr, std::move(gpus));
    s.settings_file = file;
    return s;
}

// What the user left is there the next time, the chosen device with its cores
// once the detection offers it again; the file is written whole, under a
// temporary name renamed into place.
TEST(GuiSettings, InputsComeBackTheNextTime) {
    TempDir config;
    const fs::path file = config.path() / "kest-hasher" / "settings.json";
    const std::vector<GpuInfo> devices{device("0:0:36"), device("1:0:28")};
    {
        KestGuiApp app = make_app(remembering(file, devices), "/home/u");
        pump_until(
            app, [&] { return app.gpu_detection_done; }, 60s);
        app.numeric_id_input = "12345";
        app.nonces_input = "4096";
        app.start_nonce_input = "64";
        app.file_count_input = "3";
        app.output_dir = config.str();
        app.stage_input = "/mnt/ssd:64GiB";
        app.plan_file_input = "/etc/farm.json";
        app.cpu_cores_input = "3";
        select_gpu(app, 2);
        app.gpu_cores_input = "5";
        app.auto_hashing = false;
        app.allow_overlap = app.benchmark = app.low_priority = app.disable_direct_io = app.zero_copy = true;
        EXPECT_EQ(remember_inputs(app), std::nullopt);
    }
    EXPECT_EQ(testing::visible_names(file.parent_path()), std::vector<std::string>{"settings.json"});
    KestGuiApp app = make_app(remembering(file, devices), "/home/u");
    EXPECT_EQ(app.logs, std::vector<std::string>{FIRST_LOG_LINE});
    EXPECT_EQ(app.numeric_id_input, "12345");
    EXPECT_EQ(app.nonces_input, "4096");
    EXPECT_EQ(app.nonce_count, 4096u);
    EXPECT_EQ(app.start_nonce_input, "64");
    EXPECT_EQ(app.file_count_input, "3");
    EXPECT_EQ(app.output_dir, config.str());
    EXPECT_EQ(app.stage_input, "/mnt/ssd:64GiB");
    EXPECT_EQ(app.plan_file_input, "/etc/farm.json");
    EXPECT_EQ(app.cpu_cores_input, "3");
    EXPECT_FALSE(app.auto_hashing);
    EXPECT_TRUE(app.allow_overlap && app.benchmark && app.low_priority && app.disable_direct_io && app.zero_copy);
    pump_until(
        app, [&] { return app.gpu_detection_done; }, 60s);
    EXPECT_EQ(app.selected_gpu, 2u);
    EXPECT_EQ(app.gpu_cores_input, "5");

    // The remembered device is gone: the usual first choice and its proposed cores.
    KestGuiApp other = make_app(remembering(file, {device("0:0:36")}), "/home/u");
    pump_until(
        other, [&] { return other.gpu_detection_done; }, 60s);
    EXPECT_EQ(other.selected_gpu, 1u);
    EXPECT_EQ(other.gpu_cores_input, "9");
    // "No GPU" is remembered as such.
    select_gpu(other, 0);
    EXPECT_EQ(remember_inputs(other), std::nullopt);
    KestGuiApp none = make_app(remembering(file, devices), "/home/u");
    pump_until(
        none, [&] { return none.gpu_detection_done; }, 60s);
    EXPECT_EQ(none.selected_gpu, 0u);
}

// A damaged or unreadable file is ignored with one log line: the window opens with its defaults.
TEST(GuiSettings, ADamagedFileIsIgnored) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string problem;  // how the log line goes on after the file's path
    };
    const std::vector<Case> cases{
        {"NotJson", [](const fs::path& f) { std::ofstream(f) << "{\"account_id\": \"7\""; }, " are damaged ("},
        {"NotAnObject", [](const fs::path& f) { std::ofstream(f) << "[1, 2]"; }, " are damaged ("},
        {"WrongType", [](const fs::path& f) { std::ofstream(f) << R"({"account_id": 7})"; }, " are damaged ("},
        {"Empty", [](const fs::path& f) { std::ofstream{f}; }, " are damaged ("},
        {"ADirectory", [](const fs::path& f) { fs::create_directories(f); }, " cannot be read: they are ignored."},
    };
    for (const Case& c : cases) {
        TempDir config;
        const fs::path file = config.path() / "kest-hasher" / "settings.json";
        fs::create_directories(file.parent_path());
        c.make(file);
        KestGuiApp app = make_app(remembering(file), "/home/u");
        ASSERT_EQ(app.logs.size(), 2u) << c.name;
        EXPECT_TRUE(app.logs[1].starts_with("The remembered inputs in " + file.string() + c.problem)) << app.logs[1];
        EXPECT_EQ(app.numeric_id_input, "") << c.name;
        EXPECT_EQ(app.cpu_cores_input, "4") << c.name;
        EXPECT_EQ(app.output_dir, "/home/u") << c.name;
    }
    // Keys it does not have keep their defaults.
    TempDir config;
    const fs::path file = config.path() / "settings.json";
    std::ofstream(file) << R"({"account_id": "42", "unknown": true})";
    KestGuiApp app = make_app(remembering(file), "/home/u");
    EXPECT_EQ(app.logs.size(), 1u);
    EXPECT_EQ(app.numeric_id_input, "42");
    EXPECT_EQ(app.nonces_input, "4096") << "a small first count: 1 GiB";
    EXPECT_TRUE(app.auto_hashing);
}

TEST(GuiSettings, AFileThatCannotBeWrittenIsSaidInTheLog) {
    TempDir config;
    std::ofstream(config.path() / "kest-hasher") << "a file where the directory should be";
    KestGuiApp app = make_app(remembering(config.path() / "kest-hasher" / "settings.json"), "/home/u");
    const auto error = remember_inputs(app);
    ASSERT_TRUE(error);
    EXPECT_TRUE(app.logs.back().starts_with("The inputs cannot be remembered: cannot create ")) << app.logs.back();
}

}  // namespace
}  // namespace kest
