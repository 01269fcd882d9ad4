// A farm's plan with the built program, on real disks: `plan` computes the
// parts, each part runs as its own process at the same time as the others,
// `check --plan` finds the farm whole; plans that do not hold are refused
// before anything is made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "hashfile/farm_plan.h"
#include "hashfile/hash_file.h"
#include "hashfile/ledger.h"
#include "pipeline/staging.h"
#include "system/directory_lock.h"
#include "system/file_system.h"
#include "pipeline_fixture.h"
#include "program_run.h"
#include "small_filesystem.h"
#include "watchdog.h"

extern char** environ;

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::run_program;
using testing::TempDir;

std::string this_host() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The program started with `extra_environment` added; its output goes to `log`.
pid_t start_program(const std::vector<std::string>& args, const std::vector<std::string>& extra_environment,
                    const fs::path& log) {
    std::vector<std::string> full = args;
    full.insert(full.begin(), KEST_HASHER_BINARY);
    std::vector<char*> argv;
    for (auto& arg : full) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = extra_environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, KEST_HASHER_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0);
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PlanRun, TwoDisksAndARemoteMachineRunAtOnceAndTheFarmChecksWhole) {
    testing::SmallFilesystem disk1(48), disk2(48);
    if (!disk1.available()) GTEST_SKIP() << disk1.skip_reason();
    if (!disk2.available()) GTEST_SKIP() << disk2.skip_reason();
    TempDir work, remote;
    const std::string plan_file = (work.path() / "farm.json").string();
    const ProcessResult planned = run_program({"plan", "--id", "7", "--out", plan_file, disk1.path(), disk2.path(),
                                               "far:" + remote.path().string() + ":16MiB"});
    ASSERT_EQ(planned.status, 0) << planned.out << planned.err;
    const FarmPlan plan = decode_farm_plan(testing::read_text(plan_file), plan_file);
    ASSERT_EQ(plan.parts.size(), 2u);
    EXPECT_EQ(plan.parts[0].name, this_host());
    ASSERT_EQ(plan.parts[0].files.size(), 2u);
    EXPECT_EQ(plan.parts[0].files[0].directory, disk1.path());
    EXPECT_EQ(plan.parts[0].files[0].range.start, 0u);
    EXPECT_EQ(plan.parts[1],
              (PlanPart{"far", {{remote.path().string(), {2 * plan.parts[0].files[0].range.count, 64}, "", "", {}}}}));
    for (const PlanFile& file : plan.parts[0].files) {
        EXPECT_GE(file.range.count, 64u);
        EXPECT_EQ(file.range.count % 64, 0u);
    }

    // This host's part by default; the other by its index, as a job array gives it.
    testing::within_watchdog("the parts", [&] {
        const pid_t local =
            start_program({"--plan", plan_file, "--cpu", "1", "--mem", "32MiB"}, {}, work.path() / "local.log");
        const pid_t far = start_program({"--plan", plan_file, "--part-index", "--cpu", "1", "--mem", "32MiB"},
                                        {"SLURM_ARRAY_TASK_ID=1"}, work.path() / "far.log");
        EXPECT_EQ(exit_status(local), 0) << testing::read_text(work.path() / "local.log");
        EXPECT_EQ(exit_status(far), 0) << testing::read_text(work.path() / "far.log");
    });
    for (const PlanPart& part : plan.parts) {
        for (const PlanFile& file : part.files) {
            EXPECT_TRUE(testing::file_matches(hash_file_path(file.directory, 7, file.range.start, file.range.count),
                                              testing::expected_hash_file(7, file.range.start, file.range.count)));
        }
    }
    for (const std::vector<std::string>& part : {std::vector<std::string>{}, {"--part", "far"}}) {
        std::vector<std::string> args = {"check", "--plan", plan_file};
        args.insert(args.end(), part.begin(), part.end());
        const ProcessResult checked = run_program(args);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
    // Done: nothing more to do. A file the plan does not know makes the check fail.
    const ProcessResult again = run_program({"--plan", plan_file, "--part", "far"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("(nothing to do)"), std::string::npos) << again.out;
    fs::copy_file(hash_file_path(remote.path().string(), 7, plan.parts[1].files[0].range.start, 64),
                  remote.path() / "7_900000_64");
    const ProcessResult unknown = run_program({"check", "--plan", plan_file, "--part", "far"});
    EXPECT_EQ(unknown.status, 1) << unknown.out;
    EXPECT_NE(unknown.out.find("7_900000_64: a file of the account that the plan does not know"), std::string::npos)
        << unknown.out;
}

// A part for this host with `count` nonces of account 7 on each of two
// small file systems, one range after the other, and the files it makes.
class TwoDiskPart : public ::testing::Test {
protected:
    static constexpr uint64_t count = 256;

    void SetUp() override {
        if (!disk1.available()) GTEST_SKIP() << disk1.skip_reason();
        if (!disk2.available()) GTEST_SKIP() << disk2.skip_reason();
        std::ofstream(plan_file) << "{\"version\": 1, \"account\": 7, \"parts\": [{\"name\": \"" + this_host() +
                                        "\", \"files\": [" + "{\"dir\": \"" + disk1.path() +
                                        "\", \"start\": 0, \"count\": " + std::to_string(count) + "}, " +
                                        "{\"dir\": \"" + disk2.path() + "\", \"start\": " + std::to_string(count) +
                                        ", \"count\": " + std::to_string(count) + "}]}]}";
        files = {hash_file_path(disk1.path(), 7, 0, count), hash_file_path(disk2.path(), 7, count, count)};
    }

    bool file_is_right(size_t k) const {
        return testing::file_matches(files[k], testing::expected_hash_file(7, k * count, count));
    }

    testing::SmallFilesystem disk1{96}, disk2{96};
    TempDir work;
    const std::string plan_file = (work.path() / "farm.json").string();
    std::vector<std::string> files;
};

// Waits until the resume record of each of `files` covers some nonces, or
// the program ended; false when it ended first.
bool wait_until_each_is_written(pid_t pid, const std::vector<std::string>& files) {
    for (;;) {
        const bool all = std::all_of(files.begin(), files.end(), [](const std::string& file) {
            const ResumeInfo record = read_resume_info(file);
            return record.ok && record.value > 0;
        });
        if (all) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A part with two disks writes both at once, each its own file: a stop
// while both are being written leaves both resumable, and the same command
// finishes both, byte for byte.
TEST_F(TwoDiskPart, WritesItsDisksAtOnceAndAStopLeavesBothToResume) {
    testing::within_watchdog("a stopped part", [&] {
        const fs::path log = work.path() / "part.log";
        const pid_t pid = start_program({"--plan", plan_file, "--cpu", "1"}, {}, log);
        ASSERT_TRUE(wait_until_each_is_written(pid, files)) << testing::read_text(log);
        kill(pid, SIGINT);
        EXPECT_EQ(exit_status(pid), 128 + SIGINT) << testing::read_text(log);
    });
    uint64_t recorded = 0;
    for (const std::string& file : files) {
        const ResumeInfo record = read_resume_info(file);
        EXPECT_TRUE(record.ok && record.value > 0) << file << ": both disks were being written";
        recorded += record.value;
    }
    EXPECT_LT(recorded, 2 * count) << "the stop came while the part was writing";
    const ProcessResult again = run_program({"--plan", plan_file, "--cpu", "1"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("2 disks are written at once"), std::string::npos) << again.out;
    // Each disk's memory figure is its share, and is named so.
    EXPECT_NE(again.out.find(", ThisDiskShare="), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find(", Free="), std::string::npos) << again.out;
    EXPECT_TRUE(file_is_right(0));
    EXPECT_TRUE(file_is_right(1));
}

// A disk that fails does not stop the other: here the file under the first
// disk's planned name is not one that can be resumed (another size), which
// fails that disk as its run opens it; the other disk's file is finished, the
// first is left as it was, and the part exits 1.
TEST_F(TwoDiskPart, ADiskThatFailsLeavesTheOtherToFinish) {
    std::ofstream(files[0]) << std::string(4096, 'x');
    ProcessResult result;
    testing::within_watchdog("a part with a failing disk", [&] {
        result = run_program({"--plan", plan_file, "--cpu", "1", "--progress", "json"});
    });
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("\"event\":\"failed\""), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("[disk 1] Error: couldn't read resume info"), std::string::npos) << result.err;
    EXPECT_EQ(testing::read_text(files[0]), std::string(4096, 'x'));
    EXPECT_TRUE(file_is_right(1));
}

// A part with a staging directory: both disks are hashed through it at once,
// each file in slabs of its share of the size, and leave nothing in it; a
// run's own --stage would take its place.
TEST_F(TwoDiskPart, StagesBothDisksThroughThePartsStagingDirectory) {
    TempDir stage;
    std::string text = testing::read_text(plan_file);
    // Two slabs of 64 nonces for each of the two disks.
    text.replace(text.find("\"files\""), 7, "\"stage\": \"" + stage.str() + ":64MiB\", \"files\"");
    std::ofstream(plan_file) << text;
    const ProcessResult dry = run_program({"--plan", plan_file, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("Staging through " + stage.str() + " (at most 64.00 MiB, the part's \"stage\")"),
              std::string::npos)
        << dry.out;
    const ProcessResult other = run_program({"--plan", plan_file, "--dry-run", "--stage", "/elsewhere"});
    EXPECT_NE(other.out.find("Staging through /elsewhere (its free space, --stage)"), std::string::npos) << other.out;

    ProcessResult run;
    testing::within_watchdog("a staged part", [&] { run = run_program({"--plan", plan_file, "--cpu", "1"}); });
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("2 disks are written at once"), std::string::npos) << run.out;
    for (const std::string& file : files) {
        EXPECT_NE(run.out.find("Staging: slabs of 64 nonces (16.00 MiB) in " + slab_directory(stage.str(), file) + ";"),
                  std::string::npos)
            << run.out;
    }
    EXPECT_TRUE(file_is_right(0));
    EXPECT_TRUE(file_is_right(1));
    EXPECT_TRUE(fs::is_empty(stage.path())) << "the slabs are gone";
}

// A plan refused for what it says: the run exits 1 naming the entry and makes nothing.
struct Refused {
    std::string label;
    std::string plan;               // the document; DIR stands for the part's directory
    std::string existing;           // a file of the account already in DIR, or empty
    std::string named;              // in the error
    bool check_refuses_too = true;  // false: a check of that farm reports it, it is no refusal
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.label; }

class RefusedPlan : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedPlan, ExitsWithOneAndMakesNothing) {
    const Refused& c = GetParam();
    TempDir dir;
    std::string text = c.plan;
    for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.path().string());
    const fs::path plan_file = dir.path() / "plan.json";
    std::ofstream(plan_file) << text;
    if (!c.existing.empty()) std::ofstream(dir.path() / c.existing) << "x";
    const auto before = entries_of(dir.path());
    for (const auto& command : {std::vector<std::string>{"--plan", plan_file.string(), "--part", "a"},
                                std::vector<std::string>{"check", "--plan", plan_file.string(), "--part", "a"}}) {
        const ProcessResult result = run_program(command);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE((result.err + result.out).find(c.named), std::string::npos) << result.out << result.err;
        if (!c.existing.empty() || !c.check_refuses_too) break;
    }
    EXPECT_EQ(entries_of(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPlan,
    ::testing::Values(
        // A plan edited so that two of its files share nonces.
        Refused{
            "EditedToOverlap",
            R"({"version": 1, "account": 7, "parts": [{"name": "a", "files": [{"dir": "DIR", "start": 0, "count": 64},
                   {"dir": "DIR", "start": 32, "count": 64}]}]})",
            "", "the files a:"},
        Refused{
            "OverlapsAFileOnTheDisk",
            R"({"version": 1, "account": 7, "parts": [{"name": "a", "files": [{"dir": "DIR", "start": 0, "count": 64}]}]})",
            "7_60_64", "overlaps 7_60_64 already in"},
        Refused{
            "NoSuchDirectory",
            R"({"version": 1, "account": 7, "parts": [{"name": "a", "files": [{"dir": "DIR/none", "start": 0, "count": 64}]}]})",
            "", "/none"},
        // About a petabyte: no disk of a test machine holds it.
        Refused{
            "DiskTooSmall",
            R"({"version": 1, "account": 7, "parts": [{"name": "a", "files": [{"dir": "DIR", "start": 0, "count": 4000000000}]}]})",
            "", "and the part's new files on it need 4000000000", false},
        // An unmounted disk leaves its mount point on the disk below: not the file system planned.
        Refused{
            "NotThePlannedFileSystem",
            R"({"version": 1, "account": 7, "parts": [{"name": "a", "files": [{"dir": "DIR", "start": 0, "count": 64,
                   "mount": "/no/such/mount", "uuid": "0e0e"}]}]})",
            "", "not on the file system mounted at /no/such/mount (UUID 0e0e) as planned", false},
        Refused{"NotAPlan", R"({"version": 1, "account": 7, "parts": [{"name": "a"}]})", "", "part 1: \"files\""},
        Refused{"AStagingDirectoryOfNoSize",
                R"({"version": 1, "account": 7, "parts": [{"name": "a", "stage": "DIR:0B", "files": []}]})", "",
                "part 1 (\"a\"): \"stage\": '"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.label; });

TEST(PlanCommand, BadInputExitsWithOneNamingTheEntryAndWritesNoPlan) {
    TempDir dir;
    const std::string out = (dir.path() / "plan.json").string();
    struct Case {
        std::vector<std::string> targets;
        int status;
        std::string named;
    };
    // Targets on one file system share its free space: the second gets what the first left, none.
    const std::string sub = (dir.path() / "sub").string();
    fs::create_directory(sub);
    for (const Case& c :
         {Case{{(dir.path() / "none").string()}, 1, "none is not a directory"},
          Case{{dir.str(), sub}, 1, sub + ": the file system of " + sub + " has room for 0 nonces after"},
          Case{{dir.str(), dir.str()}, 1, "has room for 0 nonces after the targets before it"},
          Case{{this_host() + ":" + sub + ":1000TiB"}, 1, ", less than the 4194304000 asked for"},
          Case{{"far:/data:8MiB"}, 1, "far:/data:8MiB has room for no file"},
          Case{{"far:/data"}, 1, "far:/data: another machine's directory needs its size"},
          Case{{"far:/data:8TiBB"}, 1, "far:/data:8TiBB: '8TiBB' is not a size"}, Case{{}, 2, "TARGET is required"}}) {
        std::vector<std::string> args = {"plan", "--id", "7", "--out", out};
        args.insert(args.end(), c.targets.begin(), c.targets.end());
        const ProcessResult result = run_program(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(out));
    }
    const ProcessResult usage = run_program({"--plan", out, "--id", "7"});
    EXPECT_EQ(usage.status, 2) << usage.err;
}

// --out never writes through or over what is not a regular file; a plan that
// is a directory or a device is named as such, and read no further than any
// plan could be; a bad plan still gives `check --json` a JSON report.
TEST(PlanDocument, OnlyRegularFilesAreWrittenOrReadAsPlans) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo", link = dir.path() / "link", target = dir.path() / "kept";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::ofstream(target) << "kept";
    fs::create_symlink(target, link);
    for (const fs::path& out : {fifo, link, dir.path()}) {
        SCOPED_TRACE(out);
        const ProcessResult result = run_program({"plan", "--id", "7", "--out", out.string(), "far:/d:16MiB"});
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(result.err.find(out.string() + " is not a regular file"), std::string::npos) << result.err;
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testing::read_text(target), "kept");

    const ProcessResult directory = run_program({"--plan", dir.str(), "--part", "a"});
    EXPECT_EQ(directory.status, 1);
    EXPECT_NE(directory.err.find(dir.str() + " is a directory, not a file"), std::string::npos) << directory.err;
    const ProcessResult endless = run_program({"check", "--plan", "/dev/zero", "--part", "a"});
    EXPECT_EQ(endless.status, 1);
    EXPECT_NE(endless.err.find("/dev/zero holds more than 64 MiB"), std::string::npos) << endless.err;

    const fs::path bad = dir.path() / "bad.json";
    std::ofstream(bad) << "{";
    const ProcessResult report = run_program({"check", "--plan", bad.string(), "--part", "a", "--json"});
    EXPECT_EQ(report.status, 1);
    const auto document = nlohmann::json::parse(report.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << report.out;
    EXPECT_EQ(document["exit_status"], 1);
    ASSERT_EQ(document["problems"].size(), 1u);
    EXPECT_NE(document["problems"][0].get<std::string>().find("not valid JSON"), std::string::npos);
}

// `plan --extend` and `plan --replace` on a real plan: the plan grows after
// its last nonce with every entry kept as written, and a refusal (named,
// exit 1; 2 for usage) leaves the file as it was.
TEST(PlanCommand, ExtendAndReplaceChangeOnlyWhatTheyAdd) {
    TempDir dir;
    const std::string plan = (dir.path() / "plan.json").string();
    ASSERT_EQ(run_program({"plan", "--id", "7", "--out", plan, "far:/d1:16MiB", "near:/d1:32MiB"}).status, 0);
    const std::string first = testing::read_text(plan);
    const std::string first_identity = plan_identity(decode_farm_plan(first, plan));

    const ProcessResult extended = run_program({"plan", "--extend", plan, "far:/d2:16MiB", "new:/d1:16MiB"});
    ASSERT_EQ(extended.status, 0) << extended.err;
    const std::string second = testing::read_text(plan);
    const FarmPlan grown = decode_farm_plan(second, plan);
    // Each entry as it was, the new ones after them: the old text's lines in order among the new text's.
    std::istringstream old_lines(first), new_lines(second);
    for (std::string wanted, line; std::getline(old_lines, wanted);) {
        while (std::getline(new_lines, line) && line != wanted) {
        }
        ASSERT_EQ(line, wanted) << second;
    }
    EXPECT_EQ(grown.parts.at(0).files.at(1).range, (NonceRange{192, 64}));
    EXPECT_EQ(grown.parts.at(2).name, "new");
    EXPECT_EQ(grown.parts.at(2).files.at(0).range, (NonceRange{256, 64}));
    EXPECT_NE(extended.out.find("Plan identity: " + plan_identity(grown) + " (was " + first_identity + ")"),
              std::string::npos)
        << extended.out;

    const std::string sub = (dir.path() / "sub").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string named;
    };
    for (const Case& c : {
             Case{{"--extend", plan, "--id", "8", "far:/d3:16MiB"}, 1, plan + " plans ID 7, not --id 8"},
             Case{{"--extend", plan, "--sn", "100", "far:/d3:16MiB"},
                  1,
                  "the files far:/d3 7_100_64 and near:/d1 7_64_128 overlap in nonces 100 to 163"},
             Case{{"--extend", plan, this_host() + ":" + sub}, 1, sub + " is not a directory"},
             Case{{"--extend", plan}, 2, "TARGET is required"},
             Case{{"--replace", plan, "--part", "far", "--dir", "/d9", "/d8"},
                  1,
                  "part \"far\" has no file in /d9 (its directories: /d1, /d2)"},
             Case{{"--replace", plan, "--part", "gone", "--dir", "/d1", "/d8"}, 1, "has no part named \"gone\""},
             Case{{"--replace", plan, "--part", this_host(), "--dir", "/d1", sub}, 1, "has no part named"},
             Case{{"--replace", plan, "--part", "far", "--dir", "/d1"}, 2, "--dir"},
             Case{{"--replace", plan, "--part", "far", "--dir", "/d1", "/d8", "far:/d3:16MiB"}, 2, "takes no TARGET"},
         }) {
        std::vector<std::string> args = {"plan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = run_program(args);
        EXPECT_EQ(result.status, c.status) << c.named << "\n" << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << c.named << "\n" << result.err;
        EXPECT_EQ(testing::read_text(plan), second) << c.named;
    }

    const ProcessResult replaced = run_program({"plan", "--replace", plan, "--part", "far", "--dir", "/d1", "/d8"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(replaced.out.find("Plan identity: " + plan_identity(grown) + " (unchanged)"), std::string::npos)
        << replaced.out;
    const FarmPlan moved = decode_farm_plan(testing::read_text(plan), plan);
    EXPECT_EQ(moved.parts.at(0).files.at(0).directory, "/d8");
    EXPECT_EQ(moved.parts.at(0).files.at(0).replaces, std::vector<std::string>{"/d1"});
    EXPECT_EQ(moved.parts.at(1), grown.parts.at(1)) << "another machine's /d1 stays";
    // A copy made before the extension shows its own identity wherever a plan is read.
    const std::string copy = (dir.path() / "copy.json").string();
    std::ofstream(copy) << first;
    for (const auto& [path, identity] : {std::pair{plan, plan_identity(grown)}, std::pair{copy, first_identity}}) {
        const ProcessResult status = run_program({"status", "--plan", path, "--part", "far", "--totals"});
        EXPECT_EQ(status.out.rfind("Plan identity: " + identity + "\n", 0), 0u) << status.out << status.err;
        const ProcessResult checked = run_program({"check", "--plan", path, "--part", "far"});
        EXPECT_EQ(checked.out.rfind("Plan identity: " + identity + "\n", 0), 0u) << checked.out << checked.err;
    }
}

// `plan --stage` gives the TARGETs' parts a staging directory, shown in the
// table; the plan's identity does not change with it, and --extend keeps it
// or, given one, replaces it.
TEST(PlanCommand, StageGoesToTheTargetsPartsAndLeavesTheIdentity) {
    TempDir dir;
    const std::string plan = (dir.path() / "plan.json").string(), bare = (dir.path() / "bare.json").string();
    const ProcessResult staged =
        run_program({"plan", "--id", "7", "--stage", "/ssd:64GiB", "--out", plan, "far:/d1:16MiB"});
    ASSERT_EQ(staged.status, 0) << staged.err;
    EXPECT_NE(staged.out.find("Part \"far\" stages through /ssd:64GiB\n"), std::string::npos) << staged.out;
    ASSERT_EQ(run_program({"plan", "--id", "7", "--out", bare, "far:/d1:16MiB"}).status, 0);
    EXPECT_EQ(plan_identity(decode_farm_plan(testing::read_text(plan), plan)),
              plan_identity(decode_farm_plan(testing::read_text(bare), bare)));

    ASSERT_EQ(run_program({"plan", "--extend", plan, "near:/d1:16MiB", "far:/d2:16MiB"}).status, 0);
    FarmPlan extended = decode_farm_plan(testing::read_text(plan), plan);
    EXPECT_EQ(part_named(extended, "far", plan).stage, "/ssd:64GiB");
    EXPECT_EQ(part_named(extended, "near", plan).stage, "");
    ASSERT_EQ(run_program({"plan", "--extend", plan, "--stage", "/nvme", "near:/d2:16MiB"}).status, 0);
    extended = decode_farm_plan(testing::read_text(plan), plan);
    EXPECT_EQ(part_named(extended, "near", plan).stage, "/nvme");
    EXPECT_EQ(part_named(extended, "far", plan).stage, "/ssd:64GiB");
    ASSERT_EQ(run_program({"plan", "--replace", plan, "--part", "far", "--dir", "/d1", "/d9"}).status, 0);
    EXPECT_EQ(part_named(decode_farm_plan(testing::read_text(plan), plan), "far", plan).stage, "/ssd:64GiB");

    const ProcessResult refused = run_program({"plan", "--id", "7", "--stage", "/ssd:0", "far:/d1:16MiB"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("'/ssd:0' is not a staging directory"), std::string::npos) << refused.err;
}

// A dead disk replaced: its file was entered in the machine's ledger, and
// the disk is gone (unmounted), so its nonces stay taken, until `plan
// --replace` gives the file to another directory, where the part then makes it.
TEST(PlanRun, AReplacedDiskIsMadeAgainOnItsNewDirectory) {
    testing::SmallFilesystem disk(48);
    if (!disk.available()) GTEST_SKIP() << disk.skip_reason();
    TempDir other;
    const std::string plan = (other.path() / "plan.json").string();
    ASSERT_EQ(run_program({"plan", "--id", "7", "--out", plan, this_host() + ":" + disk.path() + ":16MiB"}).status, 0);
    const auto run_part = [&] { return run_program({"--plan", plan, "--ddio", "--cpu", "1"}); };
    {  // The part's file, made and entered in the ledger as a run leaves it.
        const fs::path file = fs::path(disk.path()) / "7_0_64";
        const std::vector<uint8_t>& bytes = testing::expected_hash_file(7, 0, 64);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        ASSERT_FALSE(write_resume_info(file.string(), 64));
        ASSERT_EQ(run_program({"check", "--rebuild-ledger", disk.path()}).status, 0);
    }
    ASSERT_EQ(kest::run_program({"umount", disk.path()}).exit_status, 0);

    const fs::path new_directory = other.path() / "new";
    fs::create_directory(new_directory);
    const ProcessResult dead = run_part();
    EXPECT_EQ(dead.status, 1) << "the unmounted disk is left out:\n" << dead.out;
    const ProcessResult replaced =
        run_program({"plan", "--replace", plan, "--part", this_host(), "--dir", disk.path(), new_directory.string()});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    const ProcessResult made = run_part();
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_TRUE(testing::file_matches(new_directory / "7_0_64", testing::expected_hash_file(7, 0, 64)));
    const ProcessResult checked = run_program({"check", "--plan", plan, "--json"});
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(nlohmann::json::parse(checked.out)["plan_identity"],
              plan_identity(decode_farm_plan(testing::read_text(plan), plan)));
}

// A dead disk stops only itself: the part's healthy disk is written (here
// the last 8 nonces of its file), the missing one is named at the start and
// at the end, and the part exits 1.
TEST(PlanRun, AMissingDiskStopsOnlyItself) {
    TempDir good;
    const fs::path file = good.path() / "7_0_64";
    {
        const std::vector<uint8_t>& bytes = testing::expected_hash_file(7, 0, 64);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    ASSERT_FALSE(write_resume_info(file.string(), 56));
    const fs::path plan = good.path() / "plan.json";
    std::ofstream(plan) << R"({"version": 1, "account": 7, "parts": [{"name": "a", "files": [{"dir": ")" << good.str()
                        << R"(", "start": 0, "count": 64}, {"dir": ")" << good.str()
                        << R"(/gone", "start": 64, "count": 64}]}]})";
    const ProcessResult result = run_program({"--plan", plan.string(), "--part", "a", "--ddio", "--cpu", "1"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::string dead = "a:" + good.str() + "/gone 7_64_64: " + good.str() + "/gone is not a directory";
    const size_t first = result.out.find(dead);
    ASSERT_NE(first, std::string::npos) << result.out;
    EXPECT_NE(result.out.find(dead, first + 1), std::string::npos) << "named again at the end:\n" << result.out;
    EXPECT_NE(result.out.find("Part \"a\": 1 disk(s) left out (1 of 2 file(s))"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Warning: " + plan.string() + ": a:" + good.str() +
                              " 7_0_64: no file system recorded (a plan written by hand)"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(7, 0, 64)));
}

// The machine's ledger across directories: a series and a plan start after
// what another directory holds, an overlapping file is refused naming both,
// `check` alone checks every directory known, and a damaged ledger is
// refused until rebuilt from the disks.
TEST(Ledger, ADirectoryKnowsTheNoncesOfTheMachinesOtherDirectories) {
    TempDir d1, d2, d3;
    const auto run = [](std::vector<std::string> args) {
        args.insert(args.end(), {"--ddio", "--cpu", "1"});
        return run_program(args);
    };
    ASSERT_EQ(run({"--id", "7", "--sn", "0", "--n", "8", "--path", d1.str()}).status, 0);
    const ProcessResult series = run({"--id", "7", "--sna", "1", "--n", "8", "--path", d2.str()});
    EXPECT_EQ(series.status, 0) << series.out << series.err;
    EXPECT_NE(series.out.find("Starting from nonce 8\n"), std::string::npos) << series.out;
    EXPECT_EQ(testing::visible_names(d2.path()), std::vector<std::string>{"7_8_8"});

    const ProcessResult planned = run_program({"plan", "--id", "7", "--json", this_host() + ":" + d3.str() + ":16MiB"});
    ASSERT_EQ(planned.status, 0) << planned.err;
    const PlanFile file = decode_farm_plan(planned.out, "plan").parts.at(0).files.at(0);
    EXPECT_EQ(file.range.start, 16u);
    EXPECT_EQ(file.mount_point, file_system_of(d3.str())->mount_point) << "a local target's file system is recorded";

    const ProcessResult overlapping = run({"--id", "7", "--sn", "4", "--n", "8", "--path", d3.str()});
    EXPECT_EQ(overlapping.status, 1);
    EXPECT_NE(overlapping.err.find("the new file 7_4_8 (nonces 4 to 11) overlaps " + d1.str() + "/7_0_8"),
              std::string::npos)
        << overlapping.err;
    EXPECT_TRUE(fs::is_empty(d3.path()));

    const ProcessResult all = run_program({"check", "--json"});
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_EQ(nlohmann::json::parse(all.out)["summary"]["complete"], 2);

    std::ofstream(fs::path(getenv("KEST_HASHER_STATE_DIR")) / "ledger.jsonl", std::ios::app) << "{\"account\": 7,";
    const ProcessResult refused = run({"--id", "7", "--sna", "1", "--n", "8", "--path", d3.str()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("ledger.jsonl is damaged at line 3"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("kest-hasher check --rebuild-ledger DIR..."), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::is_empty(d3.path()));
    const ProcessResult rebuilt = run_program({"check", "--rebuild-ledger", d1.str(), d2.str()});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
    const ProcessResult after = run_program({"plan", "--id", "7", "--json", this_host() + ":" + d3.str() + ":16MiB"});
    EXPECT_EQ(decode_farm_plan(after.out, "plan").parts.at(0).files.at(0).range.start, 16u) << after.err;
}

// Two processes entering files at once: every entry is kept, and of two
// overlapping files made at once in different directories exactly one is entered.
TEST(Ledger, TwoProcessesEnteringAtOnceLoseNothing) {
    TempDir a, b;
    constexpr uint64_t FILES = 100;
    testing::within_watchdog("two processes entering", [&] {
        std::vector<pid_t> children;
        for (const TempDir* dir : {&a, &b}) {
            const pid_t child = fork();
            if (child == 0) {
                int refused = 0;
                for (uint64_t k = 0; k < FILES; ++k) {
                    enter_new_file(dir == &a ? 1 : 2, {k * 64, 64}, dir->str(), false);
                    if (k == FILES / 2) {
                        // As a run makes a file: under its directory's lock, entered, then made.
                        const auto lock = lock_directory(dir->str(), {[] { return false; }, [] {}});
                        try {
                            enter_new_file(99, {0, 64}, dir->str(), false);
                            std::ofstream(dir->path() / "99_0_64");
                        } catch (const Error&) {
                            refused = 1;
                        }
                    }
                }
                _exit(10 + refused);
            }
            children.push_back(child);
        }
        int refused = 0;
        for (const pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            refused += WEXITSTATUS(status) - 10;
        }
        EXPECT_EQ(refused, 1);
    });
    const auto entries = read_ledger(ledger_path());
    EXPECT_EQ(entries.size(), 2 * FILES + 1);
    for (const uint64_t account : {1, 2}) {
        std::set<uint64_t> starts;
        for (const LedgerEntry& entry : entries) {
            if (entry.numeric_id == account) starts.insert(entry.range.start);
        }
        EXPECT_EQ(starts.size(), FILES) << "account " << account;
    }
}

}  // namespace
}  // namespace kest
