// The run's own decisions, from the request and the facts it found, as a table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "hashfile/hash_file.h"
#include "pipeline/plan_part.h"
#include "pipeline/run_plan.h"

namespace kest {
namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1073741824;
constexpr uint64_t NONCE = 262144;

struct RunPlanCase {
    const char* name;
    uint64_t nonces;  // as asked; 0: fill the disk
    bool direct_io;
    uint64_t memory_limit;  // bytes; 0: none
    bool with_gpu;
    RunFacts facts;
    // Expected: a plan, or an error of this kind whose text starts so.
    uint64_t planned_nonces = 0;
    bool rounded = false;
    uint64_t buffer_bytes = 0;
    bool limit_raised = false;
    const char* error = "";
    ErrorKind kind = ErrorKind::Input;
};

void PrintTo(const RunPlanCase& c, std::ostream* os) { *os << c.name; }

RunFacts disk(uint64_t free_space, uint64_t sector_size, bool file_exists = false) {
    RunFacts facts;
    facts.free_space = free_space;
    facts.sector_size = sector_size;
    facts.available_memory = 16 * GiB;
    facts.file_exists = file_exists;
    return facts;
}

class RunPlanTable : public ::testing::TestWithParam<RunPlanCase> {};

TEST_P(RunPlanTable, DecidesOrRefuses) {
    const RunPlanCase& c = GetParam();
    HasherTask task;
    task.nonces = c.nonces;
    task.direct_io = c.direct_io;
    task.memory_limit = c.memory_limit;
    if (c.with_gpu) task.gpus = {GpuSelection{0, 0, 0}};
    if (*c.error != '\0') {
        try {
            plan_run(task, c.facts);
            FAIL() << "planned, expected: " << c.error;
        } catch (const Error& error) {
            EXPECT_EQ(error.kind, c.kind);
            EXPECT_EQ(error.text().rfind(c.error, 0), 0u) << error.text();
        }
        return;
    }
    const RunPlan plan = plan_run(task, c.facts);
    EXPECT_EQ(plan.nonces, c.planned_nonces);
    EXPECT_EQ(plan.rounded, c.rounded);
    EXPECT_EQ(plan.buffers.total_bytes, c.buffer_bytes);
    EXPECT_EQ(plan.limit_raised, c.limit_raised);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunPlanTable,
    ::testing::Values(
        RunPlanCase{"AsAskedWithoutDirectIo", 100, false, 0, false, disk(GiB, 0), 100, false, 100 * NONCE},
        // Two buffers of at least one whole sector each.
        RunPlanCase{"RoundedToWholeSectors", 100, true, 0, false, disk(GiB, 4096), 64, true, 2 * 64 * NONCE},
        RunPlanCase{"WholeSectorsStayAsAsked", 128, true, 0, false, disk(GiB, 4096), 128, false, 128 * NONCE},
        // 100 MiB free less the 2 MiB reserve: 392 nonces, 384 in whole 4096-byte sectors.
        RunPlanCase{"FillTheDiskTakesTheFreeSpaceLessTheReserve", 0, true, 0, false, disk(100 * MiB, 4096), 384, true,
                    384 * NONCE},
        RunPlanCase{"FillTheDiskWithoutRoomForOneSector", 0, true, 0, false, disk(DISK_RESERVE + 10 * NONCE, 4096),
                    0, false, 0, false,
                    "Error: insufficient disk space, MiB_required=16.00, MiB_available=2.50; not even the smallest file "
                    "fits: free some space or choose another disk",
                    ErrorKind::Disk},
        RunPlanCase{"BelowOneSectorIsRefusedNotFilled", 10, true, 0, false, disk(GiB, 4096), 0, false, 0, false,
                    "Error: 10 nonces is below the smallest count for direct i/o on this disk (64 nonces)"},
        RunPlanCase{"NoRoomForANewFile", 1000, false, 0, false, disk(100 * MiB, 0), 0, false, 0, false,
                    "Error: insufficient disk space, MiB_required=250.00, MiB_available=98.00; at most 392 nonces fit: "
                    "ask for 392 or fewer, or for 0 nonces (--n 0), which fills the disk",
                    ErrorKind::Disk},
        // The count that fits is in whole sectors too.
        RunPlanCase{"NoRoomSaysTheLargestCountInWholeSectors", 1000, true, 0, false, disk(100 * MiB, 4096), 0, false,
                    0, false, "Error: insufficient disk space, MiB_required=240.00, MiB_available=98.00; at most 384 "
                    "nonces fit", ErrorKind::Disk},
        // A file that is already there takes its own space: resuming it needs none.
        // (Its 1000 nonces make a ring of three buffers of 333.)
        RunPlanCase{"AnExistingFileNeedsNoNewSpace", 1000, false, 0, false, disk(100 * MiB, 0, true), 1000, false,
                    999 * NONCE},
        RunPlanCase{"BeyondOneFile", uint64_t(UINT32_MAX) + 1, false, 0, false, disk(uint64_t(1) << 62, 0), 0, false,
                    0, false, "Error: 4294967296 nonces do not fit one hash file"},
        RunPlanCase{"MemoryLimitSizesTheBuffers", 1000, false, 16 * MiB, false, disk(GiB, 0), 1000, false, 16 * MiB},
        RunPlanCase{"MemoryLimitBelowTwoSectorsIsRaised", 1000, true, MiB, false, disk(GiB, 4096), 960, true,
                    32 * MiB, true},
        RunPlanCase{"GpuShareAboveTheLimit", 1000, false, MiB, true,
                    [] {
                        RunFacts facts = disk(GiB, 0);
                        facts.gpu_need = 2 * MiB;
                        return facts;
                    }(),
                    0, false, 0, false, "Error: Insufficient host memory for GPU hashing!", ErrorKind::Memory}),
    [](const auto& info) { return std::string(info.param.name); });

// A plan's part on disks that cannot all be written: the disk at fault is
// left out with its text, the others' files run, and the job fails at its
// end although every file it ran completed.
struct LeftOutCase {
    const char* name;
    std::string second_file;  // a plan entry; DIR stands for the test's directory
    std::string named;        // in the disk's problem
    size_t files_left;        // of the part's two
};

void PrintTo(const LeftOutCase& c, std::ostream* os) { *os << c.name; }

class PartDisksTable : public ::testing::TestWithParam<LeftOutCase> {};

struct Unwatched : JobObserver {
    void on(const JobEvent&) override {}
};

std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
    return text;
}

TEST_P(PartDisksTable, ADiskLeftOutFailsThePart) {
    const LeftOutCase& c = GetParam();
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kest_part_disks_" + std::to_string(getpid()) + c.name);
    fs::create_directories(dir);
    const std::string second = with_dir(c.second_file, dir.string());
    const std::string named = with_dir(c.named, dir.string());
    const fs::path plan = dir / "plan.json";
    std::ofstream(plan) << R"({"version": 1, "account": 7, "parts": [{"name": "a", "files": [{"dir": ")" << dir.string()
                        << R"(", "start": 0, "count": 64}, )" << second << "]}]}";

    PartChoice choice;
    choice.plan_file = plan.string();
    choice.part = "a";
    const PreparedPart part = prepare_part(choice, system_plan_services());
    ASSERT_EQ(part.disks.dead.size(), 1u);
    EXPECT_NE(part.disks.dead.front().find(named), std::string::npos) << part.disks.dead.front();
    EXPECT_EQ(part.chosen.part.files.size(), c.files_left);
    EXPECT_EQ(part.planned_files, 2u);

    std::vector<uint64_t> ran;  // the files' runs: each completes without hashing
    JobServices services;
    services.run_file = [&ran](const HasherTask& task, RunObserver&, SharedHashing*) {
        ran.push_back(task.start_nonce);
        return RunOutcome::Completed;
    };
    Unwatched observer;
    const Job job = part_job(HasherTask{}, part);
    const job_event::Ended end = run_job(job, services, observer);
    EXPECT_EQ(ran.size(), c.files_left);
    EXPECT_EQ(end.hashed_now, c.files_left);
    EXPECT_EQ(end.outcome, RunOutcome::Failed);
    EXPECT_EQ(end.disks_left_out, part.disks.dead);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PartDisksTable,
    ::testing::Values(LeftOutCase{"MissingDirectory", R"({"dir": "DIR/gone", "start": 64, "count": 64})",
                                  "a:DIR/gone 7_64_64: DIR/gone is not a directory", 1},
                      // About a petabyte: no disk of a test machine holds it. The disk is the
                      // first file's too, so both leave.
                      LeftOutCase{"TooSmall", R"({"dir": "DIR", "start": 64, "count": 4000000000})",
                                  "and the part's new files on it need 4000000064", 0},
                      // An unmounted disk leaves its mount point on the disk below.
                      LeftOutCase{
                          "NotThePlannedFileSystem",
                          R"({"dir": "DIR", "start": 64, "count": 64, "mount": "/no/such/mount", "uuid": "0e0e"})",
                          "is on the file system mounted at", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kest
