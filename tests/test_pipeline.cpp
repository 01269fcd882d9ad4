// Whole runs of run_hashing on the real disk, checked byte for byte against
// files built from the scalar generator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/version.h"
#include "pipeline/hasher.h"
#include "pipeline/staging.h"
#include "pipeline_fixture.h"
#include "small_filesystem.h"
#include "watchdog.h"
#include "system/disk.h"
#include "hashfile/hash_file.h"
#include "system/machine.h"
#include "system/text.h"
#include "pipeline/writer.h"

namespace kest {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr uint64_t kId = 0xC0FFEE;
// 192 nonces from 2^64 - 100: the run crosses the wrap to nonce 0.
constexpr uint64_t kStart = std::numeric_limits<uint64_t>::max() - 99;
constexpr uint64_t kNonces = 192;

HasherTask make_task(const std::string& path, uint64_t nonces = kNonces) {
    HasherTask task;
    task.path = path;
    task.numeric_id = kId;
    task.start_nonce = kStart;
    task.nonces = nonces;
    task.cpu_threads = 2;
    return task;
}

bool contains(const std::vector<std::string>& texts, const std::string& needle) {
    for (const auto& t : texts) {
        if (t.find(needle) != std::string::npos) return true;
    }
    return false;
}

fs::path file_of(const TempDir& dir, uint64_t nonces = kNonces) {
    return dir.path() / hash_file_name(kId, kStart, nonces);
}

// Direct and buffered I/O, one and two threads, buffers from 1 to 128 nonces.
TEST(Pipeline, WholeFilesMatchTheScalarGenerator) {
    struct Config {
        bool direct_io;
        uint8_t threads;
        uint64_t memory_limit;
    };
    const auto& expected = testing::expected_hash_file(kId, kStart, kNonces);
    for (const Config c :
         {Config{true, 1, 0}, Config{true, 2, 64 << 20}, Config{false, 2, 16 << 20}, Config{false, 1, 1}}) {
        SCOPED_TRACE(::testing::Message()
                     << "direct_io " << c.direct_io << ", threads " << int(c.threads) << ", memory " << c.memory_limit);
        TempDir dir;
        HasherTask task = make_task(dir.str());
        task.direct_io = c.direct_io;
        task.cpu_threads = c.threads;
        task.memory_limit = c.memory_limit;
        ASSERT_EQ(testing::run_quietly(task), RunOutcome::Completed);
        EXPECT_TRUE(testing::file_matches(file_of(dir), expected));
    }
}

// Rings of several buffers: each is filled by all workers and written in
// scoop-row order while the next ones are hashed. In the first ring the
// writer's first write is held until every nonce is hashed, as on a disk
// slower than the hashing: the three buffers then waiting go out together,
// each row of them in one request, so the file takes two requests per row,
// not four.
TEST(Pipeline, RingsOfBuffersWriteTheReferenceFile) {
    struct Ring {
        bool direct_io;
        uint64_t nonces;
        uint64_t memory_limit;
        const char* configuration;
        uint64_t requests;  // with the first write held; 0: not held
    };
    for (const Ring r : {Ring{true, 1024, 256 << 20, "Buffer configuration: 4 buffer(s) of 256 nonces each", 2 * 4096},
                         Ring{false, 1000, 0, "Buffer configuration: 3 buffer(s) of 333 nonces each", 0}}) {
        SCOPED_TRACE(r.configuration);
        TempDir dir;
        HasherTask task = make_task(dir.str(), r.nonces);
        task.numeric_id = 7;
        task.start_nonce = 0;
        task.direct_io = r.direct_io;
        task.memory_limit = r.memory_limit;
        testing::RecordingObserver events;
        std::promise<void> hashed;
        std::shared_future<void> all_hashed = hashed.get_future().share();
        events.on_event = [&hashed](const RunEvent& event) {
            if (std::holds_alternative<run_event::HashingDone>(event)) hashed.set_value();
        };
        RunHooks hooks;
        if (r.requests != 0) {
            hooks.writer_row = [all_hashed, first = true](uint64_t, uint64_t scoop) mutable {
                if (first && scoop == 0) all_hashed.wait();
                first = false;
            };
        }
        RunOutcome outcome = RunOutcome::Failed;
        testing::within_watchdog("the ring", [&] { outcome = run_hashing(task, events, hooks); });
        ASSERT_EQ(outcome, RunOutcome::Completed);
        EXPECT_TRUE(contains(events.texts(), r.configuration)) << ::testing::PrintToString(events.texts());
        EXPECT_TRUE(testing::file_matches(dir.path() / hash_file_name(7, 0, r.nonces),
                                          testing::expected_hash_file(7, 0, r.nonces)));
        const auto* completed = std::get_if<run_event::Completed>(&events.events().back());
        ASSERT_NE(completed, nullptr);
        EXPECT_EQ(completed->written_bytes, r.nonces * NONCE_SIZE);
        if (r.requests != 0) {
            EXPECT_EQ(completed->write_requests, r.requests) << "the three buffers waiting went out together";
        }
    }
}

TEST(Pipeline, EventsEndWithCompleted) {
    TempDir dir;
    testing::RecordingObserver events;
    HasherTask task = make_task(dir.str(), 64);
    ASSERT_EQ(run_hashing(task, events), RunOutcome::Completed);
    const auto updates = events.events();
    ASSERT_FALSE(updates.empty());
    EXPECT_TRUE(std::holds_alternative<run_event::Completed>(updates.back()));
    const auto texts = events.texts();
    EXPECT_EQ(texts.front(), std::string("kest-hasher ") + PROGRAM_VERSION);
    EXPECT_TRUE(contains(texts, "Numeric ID:  12648430"));
    EXPECT_TRUE(contains(texts, "Generated 64 nonces in "));
    bool writing_done = false;
    for (const auto& u : updates) {
        writing_done |= std::holds_alternative<run_event::WritingDone>(u);
    }
    EXPECT_TRUE(writing_done);
}

// A limit too small for any buffers is raised, and the run says so and to what.
TEST(Pipeline, AMemoryLimitBelowTheSmallestBuffersIsRaisedAloud) {
    for (const auto& [limit, shown] : {std::pair<uint64_t, std::string>{1, "1 B"}, {1000000, "976.56 KiB"}}) {
        TempDir dir;
        testing::RecordingObserver events;
        HasherTask task = make_task(dir.str(), 64);
        task.memory_limit = limit;
        task.benchmark = true;
        ASSERT_EQ(run_hashing(task, events), RunOutcome::Completed);
        EXPECT_TRUE(contains(events.texts(), "Note: the memory limit of " + shown +
                                                 " is below the smallest workable buffers (2 of 64 nonces): it is "
                                                 "raised to 32.00 MiB."))
            << limit;
    }
}

TEST(Pipeline, CompleteFileIsNotHashedAgain) {
    TempDir dir;
    ASSERT_EQ(testing::run_quietly(make_task(dir.str(), 64)), RunOutcome::Completed);
    const auto before = testing::read_file(file_of(dir, 64));
    testing::RecordingObserver events;
    HasherTask again = make_task(dir.str(), 64);
    EXPECT_EQ(run_hashing(again, events), RunOutcome::Completed);
    EXPECT_TRUE(contains(events.texts(), "already complete"));
    EXPECT_TRUE(testing::read_file(file_of(dir, 64)) == before);
}

TEST(Pipeline, StopBeforeStartEndsTheRun) {
    TempDir dir;
    testing::RecordingObserver events;
    HasherTask task = make_task(dir.str(), 64);
    task.stop_flag = make_stop_flag(true);
    EXPECT_EQ(run_hashing(task, events), RunOutcome::Stopped);
    const auto texts = events.texts();
    EXPECT_TRUE(contains(texts, "Scheduler: Stop requested before starting"));
    EXPECT_TRUE(contains(texts, "Writer: Stop requested before starting"));
    const auto events_seen = events.events();
    ASSERT_FALSE(events_seen.empty());
    const auto* stopped = std::get_if<run_event::Stopped>(&events_seen.back());
    ASSERT_NE(stopped, nullptr) << "a stopped run ends with its Stopped event";
    EXPECT_EQ(stopped->path, file_of(dir, 64).string());
    EXPECT_TRUE(stopped->file_exists);
    EXPECT_EQ(stopped->recorded, 0u);
    EXPECT_EQ(stopped->nonces, 64u);
    EXPECT_EQ(testing::expected_hash_file(kId, kStart, 64).size(), 64 * NONCE_SIZE);
    EXPECT_EQ(read_resume_info(file_of(dir, 64).string()).value, 0u) << "the new file keeps its empty record";
}

// An observer that does not return (a pipe nobody reads, a window's full
// channel) holds up no hashing and no writing: the file is written whole and
// recorded while the observer is stuck in its first event, and once it returns
// every event arrives, in order, before the run returns.
TEST(Pipeline, AStuckObserverHoldsUpNeitherHashingNorWriting) {
    TempDir dir;
    HasherTask task = make_task(dir.str(), 64);
    task.direct_io = false;
    task.memory_limit = 16 << 20;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    testing::RecordingObserver events;
    events.on_event = [released](const RunEvent&) { released.wait(); };
    RunHooks hooks;
    std::promise<void> recorded;
    hooks.writer_row = [&recorded](uint64_t end, uint64_t scoop) {
        if (end == 64 && scoop == NUM_SCOOPS) recorded.set_value();
    };
    RunOutcome outcome = RunOutcome::Failed;
    testing::within_watchdog("a run beside a stuck observer", [&] {
        std::thread run([&] { outcome = run_hashing(task, events, hooks); });
        recorded.get_future().wait();  // the last write, with the observer still stuck
        EXPECT_EQ(events.events().size(), 1u) << "the observer is still in its first event";
        release.set_value();
        run.join();
    });
    ASSERT_EQ(outcome, RunOutcome::Completed);
    EXPECT_TRUE(testing::file_matches(file_of(dir, 64), testing::expected_hash_file(kId, kStart, 64)));
    const std::vector<RunEvent> all = events.events();
    uint64_t hashed = 0;
    uint64_t written = 0;
    size_t started_at = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (std::holds_alternative<run_event::Started>(all[i])) started_at = i;
        if (const auto* h = std::get_if<run_event::Hashed>(&all[i])) {
            EXPECT_GT(i, started_at) << "progress after the start";
            hashed += h->nonces;
        }
        if (const auto* w = std::get_if<run_event::Written>(&all[i])) written += w->bytes;
    }
    EXPECT_EQ(hashed, 64u);
    EXPECT_EQ(written, 64 * NONCE_SIZE);
    EXPECT_TRUE(std::holds_alternative<run_event::Completed>(all.back()));
}

// The writer finds its file gone: the run must end, not wait for buffers.
TEST(Pipeline, DeletedFileEndsTheRun) {
    TempDir dir;
    testing::RecordingObserver events;
    HasherTask task = make_task(dir.str());
    task.direct_io = false;
    task.memory_limit = 16 << 20;  // six buffers of 32 nonces
    const fs::path file = file_of(dir);
    bool removed = false;
    // On the writer's thread, once the rows of its first write are out: the
    // file goes while the run writes.
    RunHooks hooks;
    hooks.writer_row = [&](uint64_t, uint64_t scoop) {
        if (!removed && scoop == NUM_SCOOPS) {
            fs::remove(file);
            removed = true;
        }
    };
    const RunOutcome outcome = run_hashing(task, events, hooks);
    const auto texts = events.texts();
    EXPECT_EQ(outcome, RunOutcome::Failed);
    EXPECT_TRUE(contains(texts, "Writer: File deleted, stopping..."));
    EXPECT_TRUE(contains(texts, "was deleted during the run"));
}

TEST(Pipeline, RefusesFilesItCannotResume) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"foreign file without a record",
         [](const fs::path& p) { std::ofstream(p) << std::string(64 * NONCE_SIZE, 'x'); }},
        {"record beyond the nonce count",
         [](const fs::path& p) {
             std::ofstream(p) << std::string(64 * NONCE_SIZE, 'x');
             ASSERT_FALSE(write_resume_info(p.string(), 65));
         }},
        {"file of another size",
         [](const fs::path& p) {
             std::ofstream(p) << std::string(NONCE_SIZE, 'x');
             ASSERT_FALSE(write_resume_info(p.string(), 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = file_of(dir, 64);
        c.make(file);
        const auto before = fs::is_regular_file(file) ? testing::read_file(file) : std::vector<uint8_t>{};
        testing::RecordingObserver events;
        HasherTask task = make_task(dir.str(), 64);
        EXPECT_EQ(run_hashing(task, events), RunOutcome::Failed);
        EXPECT_TRUE(contains(events.texts(), "Error: Error: couldn't read resume info from file"));
        if (fs::is_regular_file(file)) {
            EXPECT_TRUE(testing::read_file(file) == before) << "file left as it was";
        }
    }
}

TEST(Pipeline, MissingDirectoryIsAnError) {
    TempDir dir;
    HasherTask missing = make_task(dir.str(), 64);
    missing.path = (dir.path() / "nope").string();
    testing::RecordingObserver events;
    EXPECT_EQ(run_hashing(missing, events), RunOutcome::Failed);
    EXPECT_TRUE(contains(events.texts(), "Error: Error: the directory " + missing.path +
                                             " does not exist; its parent " + dir.str() + " does: mkdir " +
                                             missing.path + " makes it"));
    EXPECT_FALSE(fs::exists(file_of(dir, 64)));
}

TEST(Pipeline, CountBelowOneSectorIsAnError) {
    TempDir dir;
    HasherTask task = make_task(dir.str(), 1);  // direct i/o: below one sector's worth of nonces
    EXPECT_EQ(testing::run_quietly(task), RunOutcome::Failed);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "no file, and certainly not a disk-filling one";
}

TEST(PipelineDisk, FullDiskIsRefusedBeforeAnyFileIsMade) {
    testing::SmallFilesystem small(8);
    if (!small.available()) GTEST_SKIP() << small.skip_reason();
    HasherTask task = make_task(small.path());
    task.nonces = 64;  // 16 MiB on an 8 MiB file system
    testing::RecordingObserver events;
    EXPECT_EQ(run_hashing(task, events), RunOutcome::Failed);
    EXPECT_TRUE(contains(events.texts(), "Error: Error: insufficient disk space, MiB_required=16.00"));
    EXPECT_FALSE(fs::exists(fs::path(small.path()) / hash_file_name(kId, kStart, 64)));
}

// The disk fills up under a run: it stops with an error, the record keeps
// the last count really written, and a rerun with space finishes the file.
TEST(PipelineDisk, WriteFailureKeepsTheRecordAndARerunFinishes) {
    testing::SmallFilesystem small(40);
    if (!small.available()) GTEST_SKIP() << small.skip_reason();
    const fs::path file = fs::path(small.path()) / hash_file_name(kId, kStart, 64);
    // A sparse file, as a file system that cannot reserve space leaves it:
    // its blocks come with the writes.
    {
        std::ofstream(file, std::ios::binary).flush();
        fs::resize_file(file, 64 * NONCE_SIZE);
    }
    ASSERT_FALSE(write_resume_info(file.string(), 0));
    const fs::path filler = fs::path(small.path()) / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string mib(1 << 20, 'f');
        while (out.write(mib.data(), mib.size()) && out.flush()) {
        }
    }

    testing::RecordingObserver events;
    HasherTask task = make_task(small.path(), 64);
    EXPECT_EQ(run_hashing(task, events), RunOutcome::Failed);
    // One line says what failed, not the same error twice over.
    std::string said;
    size_t saying_it = 0;
    for (const std::string& text : events.texts()) {
        said += text + "\n";
        if (text.find("No space left on device") != std::string::npos) ++saying_it;
    }
    EXPECT_EQ(saying_it, 1u) << said;
    EXPECT_EQ(said.find("Error: hashing stopped: Error:"), std::string::npos) << said;
    // A disk's error, with the system's reason as its cause, for monitors to tell apart.
    const std::vector<RunEvent> all = events.events();
    const auto* failed = std::get_if<run_event::Failed>(&all.back());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.kind, ErrorKind::Disk);
    EXPECT_EQ(failed->error.cause, std::strerror(ENOSPC));
    const ResumeInfo record = read_resume_info(file.string());
    ASSERT_TRUE(record.ok);
    EXPECT_EQ(record.value, 0u);

    fs::remove(filler);
    HasherTask rerun = make_task(small.path(), 64);
    ASSERT_EQ(run_hashing(rerun, events), RunOutcome::Completed);
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(kId, kStart, 64)));
}

// A count that direct I/O rounds down names the rounded file: an incomplete
// file of that name is resumed, even on a disk with no room for another.
TEST(PipelineDisk, ARoundedCountResumesItsFileOnAFullDisk) {
    testing::SmallFilesystem small(40);
    if (!small.available()) GTEST_SKIP() << small.skip_reason();
    const fs::path file = fs::path(small.path()) / hash_file_name(kId, kStart, 64);
    ASSERT_EQ(testing::run_quietly(make_task(small.path(), 64)), RunOutcome::Completed);
    ASSERT_FALSE(write_resume_info(file.string(), 0));  // as if stopped before its first buffer
    const fs::path filler = fs::path(small.path()) / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string mib(1 << 20, 'f');
        while (out.write(mib.data(), mib.size()) && out.flush()) {
        }
    }
    // A count just below the next whole sector rounds down to the file's 64.
    const uint64_t sector_nonces = get_sector_size(small.path(), [](const std::string&) {}) / SCOOP_SIZE;
    if (sector_nonces < 2) GTEST_SKIP() << "this disk's sectors hold one nonce's scoop: nothing rounds";
    testing::RecordingObserver events;
    ASSERT_EQ(run_hashing(make_task(small.path(), 64 + sector_nonces - 1), events), RunOutcome::Completed)
        << ::testing::PrintToString(events.texts());
    EXPECT_FALSE(contains(events.texts(), "insufficient disk space"));
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(kId, kStart, 64)));
}

// The scheduler throws once it has handed out a buffer's first piece, while
// a CPU task hashes into that buffer: the run fails with the fault, and the
// buffer goes only after the task (freed under it, it would be written after
// it was unmapped). The record claims only what is on the disk, and a rerun
// finishes the file.
TEST(Pipeline, ASchedulerFaultWithATaskLiveEndsTheRunAfterTheTask) {
    TempDir dir;
    HasherTask task = make_task(dir.str(), 32);
    task.numeric_id = 7;  // nonces the reference files hold
    task.start_nonce = 0;
    task.direct_io = false;  // buffers of 16 nonces
    std::promise<void> thrown;
    std::shared_future<void> fault_thrown = thrown.get_future().share();
    RunHooks hooks;
    hooks.cpu_task = [fault_thrown] { fault_thrown.wait(); };  // the task hashes while the scheduler unwinds
    hooks.scheduler_handed_out = [&thrown, first = true]() mutable {
        if (!std::exchange(first, false)) return;
        thrown.set_value();
        throw std::runtime_error("scheduler test fault");
    };
    testing::RecordingObserver events;
    RunOutcome outcome = RunOutcome::Completed;
    testing::within_watchdog("the failing run", [&] { outcome = run_hashing(task, events, hooks); });
    EXPECT_EQ(outcome, RunOutcome::Failed);
    EXPECT_TRUE(contains(events.texts(), "Error: Error: scheduler test fault"))
        << ::testing::PrintToString(events.texts());
    const fs::path file = dir.path() / hash_file_name(7, 0, 32);
    const auto& expected = testing::expected_hash_file(7, 0, 32);
    EXPECT_TRUE(testing::record_claims_only_what_is_on_disk(file, expected));
    testing::within_watchdog("the rerun", [&] { outcome = testing::run_quietly(task); });
    ASSERT_EQ(outcome, RunOutcome::Completed);
    EXPECT_TRUE(testing::file_matches(file, expected));
}

// The files of two disks on one hashing pool: while one disk's writer is
// held, the pool fills the other's buffers, so the other file is finished
// (were the disks written one after the other, it would never start and the
// watchdog would end the test). Both come out byte for byte.
TEST(Pipeline, ASharedPoolKeepsTheOtherDiskGoingWhileOneWriterIsHeld) {
    TempDir slow_dir, fast_dir;
    // Nonces 0 to 1023 of account 7: the reference files hold them.
    constexpr uint64_t nonces = 512;
    HasherTask settings = make_task("", nonces);
    settings.numeric_id = 7;
    settings.start_nonce = 0;
    settings.memory_limit = 512 << 20;
    testing::RecordingObserver pool_lines;
    std::shared_ptr<SharedHashing> shared = open_shared_hashing(settings, 2, pool_lines);

    std::promise<void> fast_done;
    std::shared_future<void> fast_finished = fast_done.get_future().share();
    RunHooks held;
    held.writer_row = [fast_finished](uint64_t, uint64_t scoop) {
        if (scoop == 0) fast_finished.wait();
    };
    HasherTask slow = settings, fast = settings;
    slow.path = slow_dir.str();
    fast.path = fast_dir.str();
    fast.start_nonce = nonces;
    RunOutcome slow_outcome = RunOutcome::Failed, fast_outcome = RunOutcome::Failed;
    testing::within_watchdog("two disks on one pool", [&] {
        std::thread slow_run([&] {
            NoObserver events;
            slow_outcome = run_hashing(slow, events, held, shared.get());
        });
        NoObserver events;
        fast_outcome = run_hashing(fast, events, {}, shared.get());
        fast_done.set_value();
        slow_run.join();
        shared.reset();
    });
    EXPECT_EQ(fast_outcome, RunOutcome::Completed);
    EXPECT_EQ(slow_outcome, RunOutcome::Completed);
    EXPECT_TRUE(testing::file_matches(slow_dir.path() / hash_file_name(7, 0, nonces),
                                      testing::expected_hash_file(7, 0, nonces)));
    EXPECT_TRUE(testing::file_matches(fast_dir.path() / hash_file_name(7, nonces, nonces),
                                      testing::expected_hash_file(7, nonces, nonces)));
    EXPECT_TRUE(contains(pool_lines.texts(), "CPU:")) << "the pool describes the machine once, for both";
}

// ---- A staging disk: slabs hashed on a fast disk, moved into the file row by row.

// A directory on tmpfs (no O_DIRECT), another file system than the file's.
class TmpfsDir {
public:
    TmpfsDir() : path_(fs::path("/dev/shm") / ("kest_stage_" + std::to_string(getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TmpfsDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

// Two slabs of `slab` nonces in the staging space.
StageRequest stage_of(const std::string& directory, uint64_t slab) { return {directory, 2 * slab * NONCE_SIZE}; }

const run_event::Completed* completed_of(const testing::RecordingObserver& events) {
    static std::vector<RunEvent> last;
    last = events.events();
    return last.empty() ? nullptr : std::get_if<run_event::Completed>(&last.back());
}

// An odd count in slabs whose last is short, through buffered I/O on the same
// disk; and direct I/O into the file from tmpfs, which takes none. Every row
// of a slab is one request, and nothing is left on the staging disk.
TEST(Staging, FilesMatchTheScalarGeneratorInSeveralSlabs) {
    struct Case {
        bool direct_io;
        uint64_t nonces, slab;
        bool on_tmpfs;
    };
    for (const Case c : {Case{false, 37, 16, false}, Case{true, 128, 64, true}}) {
        SCOPED_TRACE(::testing::Message() << c.nonces << " nonces in slabs of " << c.slab);
        TempDir dir, stage_dir;
        TmpfsDir tmpfs;
        HasherTask task = make_task(dir.str(), c.nonces);
        task.direct_io = c.direct_io;
        task.stage = stage_of(c.on_tmpfs ? tmpfs.str() : stage_dir.str(), c.slab);
        testing::RecordingObserver events;
        RunOutcome outcome = RunOutcome::Failed;
        testing::within_watchdog("a staged run", [&] { outcome = run_staged_hashing(task, events); });
        ASSERT_EQ(outcome, RunOutcome::Completed) << ::testing::PrintToString(events.texts());
        EXPECT_TRUE(testing::file_matches(file_of(dir, c.nonces), testing::expected_hash_file(kId, kStart, c.nonces)));
        const auto* completed = completed_of(events);
        ASSERT_NE(completed, nullptr);
        const uint64_t slabs = (c.nonces + c.slab - 1) / c.slab;
        EXPECT_EQ(completed->write_requests, slabs * NUM_SCOOPS);
        EXPECT_EQ(completed->written_bytes, c.nonces * NONCE_SIZE);
        EXPECT_TRUE(fs::is_empty(c.on_tmpfs ? fs::path(tmpfs.str()) : stage_dir.path()));
        EXPECT_TRUE(contains(events.texts(), fmt::format("Staging: slabs of {} nonces", c.slab)));
    }
}

// A stop between slabs keeps the moved slab; a stop inside a move leaves the
// record before that slab and the slab whole on the staging disk, and the
// rerun moves it without hashing it again. The record never claims more than
// the file holds, and the rerun's file is the reference.
TEST(Staging, AStopBetweenSlabsOrInsideAMoveLosesNothingAndResumes) {
    struct Case {
        const char* where;
        uint64_t stop_start, stop_scoop;  // the move and the row before which the stop comes
        uint64_t recorded;
    };
    constexpr uint64_t nonces = 48, slab = 16;
    const auto& expected = testing::expected_hash_file(kId, kStart, nonces);
    for (const Case c :
         {Case{"after the first move", 0, NUM_SCOOPS, 16}, Case{"inside the second move", 16, 2048, 16}}) {
        SCOPED_TRACE(c.where);
        TempDir dir, stage_dir;
        HasherTask task = make_task(dir.str(), nonces);
        task.direct_io = false;
        task.stage = stage_of(stage_dir.str(), slab);
        task.stop_flag = make_stop_flag();
        RunHooks hooks;
        hooks.stage_row = [&](uint64_t start, uint64_t scoop) {
            if (start == c.stop_start && scoop == c.stop_scoop) task.stop_flag->store(true);
        };
        RunOutcome outcome = RunOutcome::Failed;
        testing::RecordingObserver events;
        testing::within_watchdog("a stopped staged run", [&] { outcome = run_staged_hashing(task, events, hooks); });
        ASSERT_EQ(outcome, RunOutcome::Stopped) << ::testing::PrintToString(events.texts());
        const auto* stopped = std::get_if<run_event::Stopped>(&events.events().back());
        ASSERT_NE(stopped, nullptr);
        EXPECT_EQ(stopped->recorded, c.recorded);
        EXPECT_TRUE(testing::record_claims_only_what_is_on_disk(file_of(dir, nonces), expected));

        // The slab whose move was cut short is kept whole, and moved as it is.
        const fs::path slabs = slab_directory(stage_dir.str(), file_of(dir, nonces).string());
        const fs::path kept = slabs / hash_file_name(kId, kStart + c.stop_start, slab);
        const bool cut_short = c.stop_scoop < NUM_SCOOPS;
        EXPECT_EQ(fs::exists(kept), cut_short);
        EXPECT_EQ(contains(events.texts(), "the slab stays whole in " + slabs.string()), cut_short);
        const auto kept_time = cut_short ? fs::last_write_time(kept) : fs::file_time_type{};
        HasherTask rerun = make_task(dir.str(), nonces);
        rerun.direct_io = false;
        rerun.stage = task.stage;
        // A slab off the file's boundaries (left by a run of another size) is removed before any move.
        const fs::path orphan = slabs / hash_file_name(kId, kStart + 24, slab);
        fs::create_directories(slabs);
        std::ofstream(orphan).put('x');
        RunHooks check;
        bool kept_as_it_was = !cut_short;
        bool orphan_removed = false;
        check.stage_row = [&](uint64_t start, uint64_t scoop) {
            if (cut_short && start == c.stop_start && scoop == 0)
                kept_as_it_was = fs::last_write_time(kept) == kept_time;
            if (scoop == 0) orphan_removed = !fs::exists(orphan);
        };
        testing::RecordingObserver again;
        testing::within_watchdog("the rerun", [&] { outcome = run_staged_hashing(rerun, again, check); });
        ASSERT_EQ(outcome, RunOutcome::Completed) << ::testing::PrintToString(again.texts());
        EXPECT_TRUE(kept_as_it_was) << "the whole slab was hashed again";
        EXPECT_TRUE(orphan_removed);
        // (After a stop between slabs, the next slab may have been hashed whole
        // while the first moved, or not: either way the rerun is right.)
        if (cut_short) {
            EXPECT_TRUE(contains(again.texts(), "is whole: it is moved, not hashed again."));
        }
        EXPECT_TRUE(testing::file_matches(file_of(dir, nonces), expected));
    }
}

// The staging disk fills up: the second slab has no room beside the first,
// which is moving. The run fails saying so, the record holds the first slab,
// and a rerun with room finishes the file.
TEST(StagingDisk, AFullStagingDiskKeepsWhatIsMovedAndARerunFinishes) {
    testing::SmallFilesystem small(24);
    if (!small.available()) GTEST_SKIP() << small.skip_reason();
    constexpr uint64_t nonces = 120, slab = 60;  // 15 MiB slabs on a disk of 24 MiB
    TempDir dir, roomy;
    HasherTask task = make_task(dir.str(), nonces);
    task.direct_io = false;
    task.stage = stage_of(small.path(), slab);
    testing::RecordingObserver events;
    RunOutcome outcome = RunOutcome::Completed;
    testing::within_watchdog("a staged run on a full disk", [&] { outcome = run_staged_hashing(task, events); });
    ASSERT_EQ(outcome, RunOutcome::Failed);
    EXPECT_TRUE(
        contains(events.texts(), ".slabs/" + hash_file_name(kId, kStart + slab, slab) + ": insufficient disk space"))
        << ::testing::PrintToString(events.texts());
    const auto& expected = testing::expected_hash_file(kId, kStart, nonces);
    EXPECT_EQ(read_resume_info(file_of(dir, nonces).string()).value, slab) << ::testing::PrintToString(events.texts());
    EXPECT_TRUE(testing::record_claims_only_what_is_on_disk(file_of(dir, nonces), expected));

    task.stage = stage_of(roomy.str(), slab);
    testing::within_watchdog("the rerun", [&] { outcome = run_staged_hashing(task, events); });
    ASSERT_EQ(outcome, RunOutcome::Completed);
    EXPECT_TRUE(testing::file_matches(file_of(dir, nonces), expected));
}

// Two disks hashed at once on one pool share a staging directory: each
// file's slabs have a directory of their own, the size given is the
// directory's in all (each file's two slabs take its half), and both files
// are the reference.
TEST(Staging, TwoDisksAtOnceShareAStagingDirectory) {
    constexpr uint64_t nonces = 32, slab = 16;
    TempDir first, second, stage;
    HasherTask settings = make_task(first.str(), nonces);
    settings.numeric_id = 7;
    settings.start_nonce = 0;
    settings.direct_io = false;
    settings.stage = stage_of(stage.str(), 2 * slab);
    HasherTask other = settings;
    other.path = second.str();
    other.start_nonce = nonces;
    RunOutcome first_outcome = RunOutcome::Failed, second_outcome = RunOutcome::Failed;
    testing::RecordingObserver first_events, second_events;
    testing::within_watchdog("two staged disks", [&] {
        NoObserver pool_events;
        auto shared = open_shared_hashing(settings, 2, pool_events);
        std::thread second_run([&] { second_outcome = run_staged_hashing(other, second_events, {}, shared.get()); });
        first_outcome = run_staged_hashing(settings, first_events, {}, shared.get());
        second_run.join();
    });
    EXPECT_EQ(first_outcome, RunOutcome::Completed) << ::testing::PrintToString(first_events.texts());
    EXPECT_EQ(second_outcome, RunOutcome::Completed) << ::testing::PrintToString(second_events.texts());
    for (const auto* events : {&first_events, &second_events})
        EXPECT_TRUE(contains(events->texts(), fmt::format("Staging: slabs of {} nonces", slab)));
    EXPECT_TRUE(
        testing::file_matches(first.path() / hash_file_name(7, 0, nonces), testing::expected_hash_file(7, 0, nonces)));
    EXPECT_TRUE(testing::file_matches(second.path() / hash_file_name(7, nonces, nonces),
                                      testing::expected_hash_file(7, nonces, nonces)));
    EXPECT_TRUE(fs::is_empty(stage.path()));
}

TEST(Staging, StageTextsAndSlabSizes) {
    EXPECT_EQ(parse_stage_request("/mnt/ssd")->directory, "/mnt/ssd");
    EXPECT_EQ(parse_stage_request("/mnt/ssd")->size, 0u);
    const auto sized = parse_stage_request("/mnt/ssd:64GiB");
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->directory, "/mnt/ssd");
    EXPECT_EQ(sized->size, uint64_t{64} << 30);
    EXPECT_EQ(parse_stage_request("/mnt/a:b")->directory, "/mnt/a:b") << "a colon of the path";
    EXPECT_FALSE(parse_stage_request(""));
    EXPECT_FALSE(parse_stage_request(":64GiB"));
    EXPECT_FALSE(parse_stage_request("/mnt/ssd:0"));
    // Two slabs fit, in whole sectors of both disks.
    EXPECT_EQ(slab_nonces(uint64_t{128} << 30, 64), 262144u);
    EXPECT_EQ(slab_nonces(100 * NONCE_SIZE, 8), 48u);
    EXPECT_EQ(slab_nonces(127 * NONCE_SIZE, 64), 0u);
    // Two files of the same name on two disks get slab directories of their own.
    EXPECT_NE(slab_directory("/ssd", "/disk1/7_0_64"), slab_directory("/ssd", "/disk2/7_0_64"));
}

}  // namespace
}  // namespace kest
