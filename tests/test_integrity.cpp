// A run never calls a damaged file complete, never hangs, and two runs never
// share a file. Faults are made the way they happen: the file is deleted,
// truncated or replaced under the running writer (through the test seams, at
// an exact moment), names that are not plain files, real locks, real
// processes, a real memory limit. Every run that could hang has a watchdog.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "system/disk.h"
#include "hashfile/hash_file.h"
#include "pipeline/hasher.h"
#include "pipeline/held_hash_file.h"
#include "system/directory_lock.h"
#include "pipeline_fixture.h"
#include "pipeline/run_hooks.h"
#include "watchdog.h"
#include "pipeline/writer.h"

extern char** environ;

namespace kest {
namespace {

using testing::TempDir;
using testing::within_watchdog;
namespace fs = std::filesystem;

constexpr uint64_t kId = 77;
constexpr uint64_t kStart = 1000;
constexpr uint64_t kNonces = 192;  // three buffers of 64 nonces with a 32 MiB limit

HasherTask make_task(const TempDir& dir, uint64_t nonces = kNonces) {
    HasherTask task;
    task.path = dir.str();
    task.numeric_id = kId;
    task.start_nonce = kStart;
    task.nonces = nonces;
    task.cpu_threads = 2;
    task.memory_limit = 32 << 20;  // buffers of 64 nonces (direct i/o)
    return task;
}

fs::path file_of(const TempDir& dir, uint64_t nonces = kNonces) {
    return dir.path() / hash_file_name(kId, kStart, nonces);
}

struct RunResult {
    RunOutcome outcome = RunOutcome::Failed;
    std::vector<std::string> texts;  // Log texts, and Error texts as "Error: " + text

    bool says(const std::string& needle) const {
        for (const auto& t : texts) {
            if (t.find(needle) != std::string::npos) return true;
        }
        return false;
    }
};

// A run under a watchdog, with its account collected.
RunResult run_watched(const HasherTask& task, const RunHooks& hooks = {}) {
    testing::RecordingObserver events;
    RunResult result;
    within_watchdog("run_hashing", [&] { result.outcome = run_hashing(task, events, hooks); });
    result.texts = events.texts();
    return result;
}

// What a run says of a file another run holds.
std::string in_use_text(const fs::path& file) {
    return std::string("'").append(file.string()).append("' is in use by another run");
}

std::string all_texts(const RunResult& r) {
    std::string out;
    for (const auto& t : r.texts) out += t + "\n";
    return out;
}

void write_bytes(const fs::path& path, size_t size, char byte) {
    std::ofstream(path, std::ios::binary) << std::string(size, byte);
}

void ignore_warnings(const std::string&) {}

// ---------------------------------------------------------------- the held file

// The file changes under the writer just after a buffer's rows are written,
// before its record: the run fails, and nothing is written anywhere else.
TEST(HeldFile, ChangesUnderTheWriterFailTheRun) {
    const uint64_t size = kNonces * NONCE_SIZE;
    struct Case {
        const char* what;
        uint64_t at;  // end of the buffer after whose rows the change happens
        std::function<void(const fs::path&)> change;
        const char* message;
        std::function<void(const fs::path&)> check_after;
    };
    const Case cases[] = {
        {"deleted during the last buffer", kNonces, [](const fs::path& p) { fs::remove(p); },
         "was deleted during the run",
         [](const fs::path& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << "nothing re-creates it"; }},
        {"truncated to 0 bytes", 128, [](const fs::path& p) { fs::resize_file(p, 0); }, "changed size during the run",
         [](const fs::path& p) { EXPECT_EQ(fs::file_size(p), 0u) << "no write re-extends it"; }},
        {"replaced by a file of the same size", 128,
         [size](const fs::path& p) {
             const fs::path other = p.string() + ".other";
             write_bytes(other, size, 'r');
             fs::rename(other, p);
         },
         "was replaced by another file",
         [size](const fs::path& p) {
             EXPECT_TRUE(testing::read_file(p) == std::vector<uint8_t>(size, 'r')) << "the other file is untouched";
         }},
        {"emptied and extended again to its length", 128,
         [size](const fs::path& p) {
             fs::resize_file(p, 0);
             fs::resize_file(p, size);
         },
         "lost its data during the run",
         [](const fs::path& p) { EXPECT_FALSE(read_resume_info(p.string()).ok) << "no record claims the lost data"; }},
        {"grown by 4096 bytes", 128, [size](const fs::path& p) { fs::resize_file(p, size + 4096); },
         "changed size during the run",
         [size](const fs::path& p) {
             EXPECT_EQ(fs::file_size(p), size + 4096);
             EXPECT_FALSE(read_resume_info(p.string()).ok) << "no record written at the new end";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunHooks hooks;
        TempDir dir;
        const fs::path file = file_of(dir);
        hooks.writer_row = [&](uint64_t end, uint64_t scoop) {
            if (end == c.at && scoop == NUM_SCOOPS) c.change(file);
        };
        const RunResult result = run_watched(make_task(dir), hooks);
        EXPECT_EQ(result.outcome, RunOutcome::Failed);
        EXPECT_TRUE(result.says(c.message)) << all_texts(result);
        EXPECT_FALSE(result.says("Hashing completed")) << all_texts(result);
        c.check_after(file);
    }
}

// After every buffer written whole, the record on the disk covers it: a
// crash loses at most the buffers in flight.
TEST(HeldFile, RecordCoversEveryBufferWrittenWhole) {
    RunHooks hooks;
    TempDir dir;
    const fs::path file = file_of(dir);
    std::vector<uint32_t> records_seen;  // the record on the disk as each buffer starts
    hooks.writer_row = [&](uint64_t, uint64_t scoop) {
        if (scoop == 0) records_seen.push_back(read_resume_info(file.string()).value);
    };
    ASSERT_EQ(run_watched(make_task(dir), hooks).outcome, RunOutcome::Completed);
    EXPECT_EQ(records_seen, (std::vector<uint32_t>{0, 64, 128}));
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(kId, kStart, kNonces)));
}

// A stop in the middle of the last buffer's rows: the writer still writes the
// buffer whole (what is hashed reaches the disk) and records it; the run ends
// as stopped, the file complete, and the same run again has nothing to do.
TEST(HeldFile, StopDuringTheLastBufferWritesItWhole) {
    RunHooks hooks;
    TempDir dir;
    const fs::path file = file_of(dir);
    auto stop = make_stop_flag();
    hooks.writer_row = [&](uint64_t end, uint64_t scoop) {
        if (end == kNonces && scoop == 32) stop->store(true);
    };
    HasherTask task = make_task(dir);
    task.stop_flag = stop;
    EXPECT_EQ(run_watched(std::move(task), hooks).outcome, RunOutcome::Stopped);
    const ResumeInfo record = read_resume_info(file.string());
    ASSERT_TRUE(record.ok) << record.error;
    EXPECT_EQ(record.value, kNonces) << "the buffer being written is finished and recorded";
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(kId, kStart, kNonces)));

    hooks = RunHooks{};
    const RunResult again = run_watched(make_task(dir), hooks);
    EXPECT_EQ(again.outcome, RunOutcome::Completed);
    EXPECT_TRUE(again.says("already complete")) << all_texts(again);
}

// Direct i/o resumes at the sector boundary below the record; the record
// written with the last row must still be the one read, not the boundary.
TEST(HeldFile, RecordNeverGoesDownAfterAResumeBelowIt) {
    RunHooks hooks;
    TempDir dir;
    constexpr uint64_t n = 128;
    const fs::path file = file_of(dir, n);
    ASSERT_EQ(run_watched(make_task(dir, n), hooks).outcome, RunOutcome::Completed);
    ASSERT_FALSE(write_resume_info(file.string(), 100));  // not a sector boundary

    std::vector<uint32_t> at_last_row;
    hooks.writer_row = [&](uint64_t end, uint64_t scoop) {
        if (end == n && scoop == NUM_SCOOPS) at_last_row.push_back(read_resume_info(file.string()).value);
    };
    EXPECT_EQ(run_watched(make_task(dir, n), hooks).outcome, RunOutcome::Completed);
    EXPECT_EQ(at_last_row, std::vector<uint32_t>{100});
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(kId, kStart, n)));
}

// ---------------------------------------------------------------- hangs

// The writer waits for buffers that never come: a failure elsewhere in the
// run must end it, and so must a stop once the scheduler has ended.
TEST(Hangs, WriterWithoutBuffersEndsOnStopOrFailure) {
    for (const bool by_stop : {true, false}) {
        SCOPED_TRACE(by_stop ? "stop" : "failure");
        auto task = std::make_shared<HasherTask>();
        task->nonces = 64;
        task->benchmark = true;
        auto stop = make_stop_flag();
        task->stop_flag = stop;
        auto control = std::make_shared<RunControl>(stop);
        auto [pool_tx, pool_rx] = make_bounded_channel<PoolMessage>(2);
        auto [full_tx, full_rx] = make_bounded_channel<FullBuffer>(2);  // full_tx stays open
        NoObserver observer;
        const RunHooks hooks;
        RoleThread writer =
            create_writer_thread({task, 0, full_rx, pool_tx, nullptr, &observer, &hooks, control, nullptr, 0});
        if (by_stop) {
            // After a stop the writer takes what the scheduler still sends, until
            // the scheduler ends and its sending end closes.
            stop->store(true);
            full_tx.reset();
        } else {
            control->fail("the scheduler failed");
        }
        within_watchdog("the writer", [&] { writer.join(); });
    }
}

TEST(Hangs, SchedulerThatThrowsEndsTheRun) {
    RunHooks hooks;
    TempDir dir;
    std::atomic<int> buffers{0};
    hooks.scheduler_buffer = [&] {
        if (++buffers == 1) throw std::runtime_error("scheduler test fault");  // the writer waits for a buffer
    };
    const RunResult result = run_watched(make_task(dir), hooks);
    EXPECT_EQ(result.outcome, RunOutcome::Failed);
    EXPECT_TRUE(result.says("scheduler test fault")) << all_texts(result);
}

TEST(Hangs, CpuTaskThatThrowsEndsTheRun) {
    RunHooks hooks;
    TempDir dir;
    std::atomic<bool> thrown{false};
    hooks.cpu_task = [&] {
        if (!thrown.exchange(true)) throw std::runtime_error("CPU task test fault");
    };
    const RunResult result = run_watched(make_task(dir), hooks);
    EXPECT_EQ(result.outcome, RunOutcome::Failed);
    EXPECT_TRUE(result.says("CPU hashing task failed: CPU task test fault")) << all_texts(result);
    const ResumeInfo record = read_resume_info(file_of(dir).string());
    ASSERT_TRUE(record.ok);
    EXPECT_LT(record.value, kNonces) << "the nonces of the failed task were never written";
}

// ---------------------------------------------------------------- one run per file

TEST(OneRunPerFile, AFileHeldByAnotherRunIsRefused) {
    TempDir dir;
    const fs::path file = file_of(dir, 64);
    HasherTask create = make_task(dir, 64);
    create.stop_flag = make_stop_flag(true);  // makes the file, hashes nothing
    ASSERT_EQ(run_watched(std::move(create)).outcome, RunOutcome::Stopped);
    const auto before = testing::read_file(file);

    // Another run, as the lock sees it: another open file holding the lock.
    for (const fs::path& held : {file, fs::path(preparing_name(file.string()))}) {
        SCOPED_TRACE(held.string());
        if (held != file) fs::rename(file, dir.path() / "aside");
        FileDescriptor other(open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        ASSERT_GE(other.fd, 0);
        ASSERT_EQ(flock(other.fd, LOCK_EX | LOCK_NB), 0);
        const RunResult refused = run_watched(make_task(dir, 64));
        EXPECT_EQ(refused.outcome, RunOutcome::Failed);
        EXPECT_TRUE(refused.says(in_use_text(held))) << all_texts(refused);
        if (held == file) {
            EXPECT_TRUE(testing::read_file(file) == before) << "left as it was";
        } else {
            EXPECT_FALSE(fs::exists(file)) << "nothing made while the other run prepares it";
            fs::remove(held);
            fs::rename(dir.path() / "aside", file);
        }
    }
    // The lock ends with the other run.
    EXPECT_EQ(run_watched(make_task(dir, 64)).outcome, RunOutcome::Completed);
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(kId, kStart, 64)));
}

// ---------------------------------------------------------------- names that are not plain files

TEST(SpecialNames, AreRefusedUntouchedWithoutBlocking) {
    struct Case {
        const char* what;
        const char* message;
        std::function<void(const fs::path& name, const fs::path& elsewhere)> make;
        std::function<void(const fs::path& elsewhere)> check_after;
    };
    const auto nothing_else = [](const fs::path&) {};
    const Case cases[] = {
        {"symbolic link to a resumable file", "is a symbolic link",
         [](const fs::path& name, const fs::path& elsewhere) {
             write_bytes(elsewhere, 64 * NONCE_SIZE, 'x');
             ASSERT_FALSE(write_resume_info(elsewhere.string(), 0));
             fs::create_symlink(elsewhere, name);
         },
         [](const fs::path& elsewhere) {
             auto expected = std::vector<uint8_t>(64 * NONCE_SIZE, 'x');
             encode_resume_record(expected.data() + expected.size() - 8, 0);
             EXPECT_TRUE(testing::read_file(elsewhere) == expected) << "the link's target is untouched";
         }},
        {"hard link to a resumable file elsewhere", "has 2 names (hard links)",
         [](const fs::path& name, const fs::path& elsewhere) {
             write_bytes(elsewhere, 64 * NONCE_SIZE, 'x');
             ASSERT_FALSE(write_resume_info(elsewhere.string(), 0));
             fs::create_hard_link(elsewhere, name);
         },
         [](const fs::path& elsewhere) {
             auto expected = std::vector<uint8_t>(64 * NONCE_SIZE, 'x');
             encode_resume_record(expected.data() + expected.size() - 8, 0);
             EXPECT_TRUE(testing::read_file(elsewhere) == expected) << "the other name's data is untouched";
         }},
        {"dangling symbolic link", "is a symbolic link",
         [](const fs::path& name, const fs::path& elsewhere) { fs::create_symlink(elsewhere, name); },
         [](const fs::path& elsewhere) { EXPECT_FALSE(fs::exists(elsewhere)) << "nothing made outside"; }},
        {"FIFO", "is a FIFO", [](const fs::path& name, const fs::path&) { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); },
         nothing_else},
        {"socket", "is a socket",
         [](const fs::path& name, const fs::path&) {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(name.string().size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, name.c_str());
             ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(s);
         },
         nothing_else},
        {"directory", "is a directory", [](const fs::path& name, const fs::path&) { fs::create_directory(name); },
         nothing_else},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, other;
        const fs::path name = file_of(dir, 64);
        const fs::path elsewhere = other.path() / "target";
        c.make(name, elsewhere);
        const fs::file_type type = fs::symlink_status(name).type();
        const RunResult result = run_watched(make_task(dir, 64));
        EXPECT_EQ(result.outcome, RunOutcome::Failed);
        EXPECT_TRUE(result.says(c.message)) << all_texts(result);
        EXPECT_EQ(fs::symlink_status(name).type(), type) << "left as it was";
        c.check_after(elsewhere);
    }
}

// ---------------------------------------------------------------- preparing a new file

// A run killed while it prepares a file leaves only the hidden temporary
// file; the next run reuses it and leaves nothing behind.
TEST(Preparation, LeftoverOfACrashIsReused) {
    TempDir dir;
    const fs::path file = file_of(dir, 64);
    const fs::path leftover = preparing_name(file.string());
    write_bytes(leftover, 12345, 'g');  // no record: a crash before the record was written
    ASSERT_EQ(run_watched(make_task(dir, 64)).outcome, RunOutcome::Completed);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(kId, kStart, 64)));
}

// A "leftover" that is another file's second name is not reused: preparing
// it would overwrite that file.
TEST(Preparation, AHardLinkUnderTheTemporaryNameIsRefused) {
    TempDir dir, other;
    const fs::path file = file_of(dir, 64);
    const fs::path precious = other.path() / "precious";
    write_bytes(precious, 4096, 'p');
    fs::create_hard_link(precious, preparing_name(file.string()));
    const RunResult result = run_watched(make_task(dir, 64));
    EXPECT_EQ(result.outcome, RunOutcome::Failed);
    EXPECT_TRUE(result.says("has 2 names (hard links)")) << all_texts(result);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(testing::read_file(precious) == std::vector<uint8_t>(4096, 'p'));
    EXPECT_TRUE(fs::exists(preparing_name(file.string()))) << "left as it was";
}

// Leftovers of other files' crashed preparations go too, but not one that a
// running preparation holds, nor anything else.
TEST(Preparation, AbandonedTemporaryFilesDoNotPileUp) {
    TempDir dir;
    const fs::path abandoned = preparing_name(file_of(dir, 128).string());
    const fs::path held = preparing_name(file_of(dir, 256).string());
    const fs::path unrelated = dir.path() / ".notes.preparing";
    for (const fs::path& p : {abandoned, held, unrelated}) write_bytes(p, 100, 'g');
    FileDescriptor holder(open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(holder.fd, LOCK_EX | LOCK_NB), 0);
    HasherTask task = make_task(dir, 64);
    task.stop_flag = make_stop_flag(true);  // makes the file, hashes nothing
    ASSERT_EQ(run_watched(std::move(task)).outcome, RunOutcome::Stopped);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(unrelated));
}

// The writer decides by the kind of change, never by the text; each change
// is told apart, and the text names the file.
TEST(HeldFile, CheckAnswersWhichChangeHappened) {
    const uint64_t size = 8 * NONCE_SIZE;
    const struct {
        std::function<void(const fs::path&)> change;
        FileChange expected;
    } cases[] = {
        {[](const fs::path&) {}, FileChange::None},
        {[](const fs::path& p) { fs::remove(p); }, FileChange::Deleted},
        {[size](const fs::path& p) {
             write_bytes(p.string() + ".other", size, 'r');
             fs::rename(p.string() + ".other", p);
         },
         FileChange::Replaced},
        {[size](const fs::path& p) { fs::resize_file(p, size - 4096); }, FileChange::Resized},
        {[size](const fs::path& p) {
             fs::resize_file(p, 0);
             fs::resize_file(p, size);
         },
         FileChange::LostBlocks},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path file = file_of(dir, 8);
        std::vector<std::string> warnings;
        const auto created =
            create_hash_file(file.string(), size, false, 0, [&](const std::string& text) { warnings.push_back(text); });
        EXPECT_TRUE(warnings.empty()) << "buffered i/o reserves the blocks: nothing to warn about";
        c.change(file);
        const FileCheck check = created->check();
        EXPECT_EQ(check.change, c.expected) << check.text;
        EXPECT_EQ(check.text.empty(), c.expected == FileChange::None) << check.text;
        if (c.expected != FileChange::None) {
            EXPECT_NE(check.text.find(file.string()), std::string::npos) << check.text;
        }
    }
}

TEST(Preparation, NeverReplacesAFileThatAppearedUnderTheName) {
    TempDir dir;
    const fs::path file = file_of(dir, 64);
    write_bytes(file, 100, 'a');
    try {
        create_hash_file(file.string(), 64 * NONCE_SIZE, true, get_sector_size(dir.str(), ignore_warnings),
                         ignore_warnings);
        ADD_FAILURE() << "created over the file that appeared";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind, ErrorKind::HashFile);
        EXPECT_NE(error.text().find("appeared under the name"), std::string::npos) << error.text();
    }
    EXPECT_TRUE(testing::read_file(file) == std::vector<uint8_t>(100, 'a'));
    EXPECT_FALSE(fs::exists(preparing_name(file.string()))) << "no temporary file left behind";
}

// With direct i/o too, the new file's blocks are reserved (not a sparse
// length), so that the next run's free-space check counts them.
TEST(Preparation, NewFileHasItsSpaceReservedAndARecord) {
    TempDir dir;
    HasherTask task = make_task(dir, 64);
    task.stop_flag = make_stop_flag(true);
    ASSERT_EQ(run_watched(std::move(task)).outcome, RunOutcome::Stopped);
    struct stat st;
    ASSERT_EQ(stat(file_of(dir, 64).c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 64 * NONCE_SIZE);
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 64 * NONCE_SIZE);
    EXPECT_TRUE(read_resume_info(file_of(dir, 64).string()).ok);
}

// ---------------------------------------------------------------- texts

TEST(Texts, ACompleteFileSaysOnlyThat) {
    TempDir dir;
    ASSERT_EQ(run_watched(make_task(dir, 64)).outcome, RunOutcome::Completed);
    const RunResult again = run_watched(make_task(dir, 64));
    EXPECT_EQ(again.outcome, RunOutcome::Completed);
    EXPECT_TRUE(again.says("The file is already complete: nothing to hash.")) << all_texts(again);
    EXPECT_FALSE(again.says("Resuming hashing")) << all_texts(again);
}

// ---------------------------------------------------------------- the writer's batches

// Whole files through the writer alone, fed buffers cut from the expected
// file. The buffers waiting when the writer turns to the disk go out
// together, each scoop row of all of them in one request: the first batch
// waits before the writer starts, each next one is sent from the writer's
// hook as it starts the batch before (so it waits for that one's end). A stop
// in the middle of a batch still writes it whole and records it.
TEST(WriterBatches, BuffersWaitingTogetherAreWrittenInOneRequestPerRow) {
    struct Case {
        const char* what;
        bool direct_io;
        uint64_t nonces;
        uint64_t buffer_nonces;
        std::vector<size_t> batches;  // buffers in each
        bool stop_in_last = false;    // at its row 32; nothing is sent after it
    };
    const Case cases[] = {
        {"direct I/O: one buffer, then two together", true, 192, 64, {1, 2}},
        {"direct I/O: a whole buffer and the short last one together", true, 192, 128, {2}},
        {"buffered, odd counts: 33, 33, 33 and 1 together", false, 100, 33, {4}},
        {"a stop in the middle of a batch of three", false, 192, 32, {1, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto task = std::make_shared<HasherTask>(make_task(dir, c.nonces));
        task->direct_io = c.direct_io;
        task->stop_flag = make_stop_flag();
        const std::string path = hash_file_path(task->path, task->numeric_id, task->start_nonce, task->nonces);
        const auto created =
            create_hash_file(path, c.nonces * NONCE_SIZE, c.direct_io,
                             c.direct_io ? get_sector_size(dir.str(), ignore_warnings) : 0, ignore_warnings);
        const auto& expected = testing::expected_hash_file(kId, kStart, c.nonces);
        std::vector<FullBuffer> buffers;  // each with its nonces' rows of the expected file
        for (uint64_t k0 = 0; k0 < c.nonces; k0 += c.buffer_nonces) {
            auto buffer = PageAlignedByteBuffer::create(c.buffer_nonces * NONCE_SIZE);
            const uint64_t n = std::min(c.buffer_nonces, c.nonces - k0);
            for (uint64_t s = 0; s < NUM_SCOOPS; ++s) {
                std::memcpy(buffer.base() + s * c.buffer_nonces * SCOOP_SIZE,
                            expected.data() + (s * c.nonces + k0) * SCOOP_SIZE, n * SCOOP_SIZE);
            }
            buffers.push_back(FullBuffer{std::move(buffer), n});
        }

        auto control = std::make_shared<RunControl>(task->stop_flag);
        auto [pool_tx, pool_rx] = make_bounded_channel<PoolMessage>(buffers.size());
        // Named, not a structured binding: the hooks' lambdas capture the sender.
        auto full_channel = make_bounded_channel<FullBuffer>(buffers.size());
        auto& full_tx = full_channel.first;
        auto& full_rx = full_channel.second;
        size_t sent = 0, batches_sent = 0;
        uint64_t batch_end = 0;  // of the last batch sent
        const auto send_batch = [&] {
            for (size_t i = 0; i < c.batches[batches_sent]; ++i) {
                batch_end += buffers[sent].nonces;
                full_tx.send(std::move(buffers[sent++]));
            }
            ++batches_sent;
        };
        RunHooks hooks;
        hooks.writer_row = [&](uint64_t end, uint64_t scoop) {
            if (end != batch_end) return;  // a batch before the last one sent
            if (scoop == 0 && batches_sent < c.batches.size()) send_batch();
            if (c.stop_in_last && batches_sent == c.batches.size() && scoop == 32) task->stop_flag->store(true);
            if (c.stop_in_last && scoop == NUM_SCOOPS) full_tx.reset();  // the scheduler ends after a stop
        };
        send_batch();
        NoObserver observer;
        WriteCounts counts;
        RoleThread writer =
            create_writer_thread({task, 0, full_rx, pool_tx, nullptr, &observer, &hooks, control, created, 0, &counts});
        within_watchdog("the writer", [&] { writer.join(); });
        EXPECT_FALSE(control->failed()) << control->error().text();
        EXPECT_EQ(counts.requests, c.batches.size() * NUM_SCOOPS) << "one request per row of each batch";
        EXPECT_EQ(counts.bytes, batch_end * NONCE_SIZE);
        const ResumeInfo record = read_resume_info(path);
        ASSERT_TRUE(record.ok) << record.error;
        EXPECT_EQ(record.value, batch_end) << "the record covers every batch written";
        if (batch_end == c.nonces) {
            EXPECT_TRUE(testing::file_matches(path, expected));
            continue;
        }
        const auto actual = testing::read_file(path);
        for (uint64_t s = 0; s < NUM_SCOOPS; ++s) {
            const uint64_t at = s * c.nonces * SCOOP_SIZE;
            ASSERT_EQ(std::memcmp(actual.data() + at, expected.data() + at, batch_end * SCOOP_SIZE), 0)
                << "scoop row " << s;
        }
    }
}

// ---------------------------------------------------------------- real processes

struct ProcessResult {
    int status;
    std::string out;
};

// Starts the program with `args`, standard output and error into `output`.
pid_t start_program(const std::vector<std::string>& args, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> full = args;
    full.insert(full.begin(), KEST_HASHER_BINARY);
    std::vector<char*> argv;
    for (auto& arg : full) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + full.front());
    return pid;
}

ProcessResult finish_program(pid_t pid, const fs::path& output) {
    int wait_status = 0;
    within_watchdog("the program", [&] { waitpid(pid, &wait_status, 0); });
    std::ifstream in(output);
    return {WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status),
            std::string(std::istreambuf_iterator<char>(in), {})};
}

ProcessResult run_program(const std::vector<std::string>& args, const fs::path& output) {
    return finish_program(start_program(args, output), output);
}

// The same command in two terminals: the second is refused while the first
// holds the file; once the first is killed, its lock is gone with it.
TEST(Processes, SecondRunIsRefusedAndAKilledRunsLockIsGone) {
    TempDir dir, logs;
    const std::vector<std::string> args = {"--id", "77", "--sn", "0", "--n", "512", "--cpu", "1", "--path", dir.str()};
    const fs::path file = dir.path() / "77_0_512";
    const pid_t first = start_program(args, logs.path() / "first");
    within_watchdog("the first run's file", [&] {
        while (!fs::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_EQ(kill(first, SIGSTOP), 0);  // frozen while it holds the file

    const ProcessResult second = run_program(args, logs.path() / "second");
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_NE(second.out.find(in_use_text(file)), std::string::npos) << second.out;

    ASSERT_EQ(kill(first, SIGKILL), 0);
    finish_program(first, logs.path() / "first");
    const ProcessResult third = run_program(args, logs.path() / "third");
    EXPECT_EQ(third.status, 0) << third.out;
    EXPECT_EQ(read_resume_info(file.string()).value, 512u);
}

bool output_says(const fs::path& output, const std::string& text) {
    std::ifstream in(output);
    return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
}

// Holds the directory's lock as a run would, in a process of its own.
pid_t hold_directory_lock(const TempDir& dir) {
    const std::string lock = (dir.path() / DIRECTORY_LOCK_NAME).string();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        for (;;) pause();
    }
    within_watchdog("the lock holder", [&] {
        for (;;) {
            FileDescriptor probe(open(lock.c_str(), O_RDONLY | O_CLOEXEC));
            if (probe.fd >= 0 && flock(probe.fd, LOCK_EX | LOCK_NB) != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    return pid;
}

// Two overlapping runs started together: both have planned their file when
// the directory's lock lets them on, one after the other. The first makes its
// file; the second finds it and makes nothing.
TEST(Processes, OverlappingRunsStartedTogetherMakeOneFile) {
    TempDir dir, logs;
    const pid_t holder = hold_directory_lock(dir);
    const auto args = [&](const char* start) {
        return std::vector<std::string>{"--id", "77", "--sn", start, "--n", "256", "--cpu", "1", "--path", dir.str()};
    };
    const pid_t first = start_program(args("0"), logs.path() / "first");
    const pid_t second = start_program(args("128"), logs.path() / "second");
    within_watchdog("both runs waiting for the directory", [&] {
        while (!output_says(logs.path() / "first", "Waiting for another run to make its file") ||
               !output_says(logs.path() / "second", "Waiting for another run to make its file")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // A killed holder's lock is gone with it.
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    waitpid(holder, nullptr, 0);
    const ProcessResult results[] = {finish_program(first, logs.path() / "first"),
                                     finish_program(second, logs.path() / "second")};
    const bool first_won = fs::exists(dir.path() / "77_0_256");
    const ProcessResult& winner = results[first_won ? 0 : 1];
    const ProcessResult& loser = results[first_won ? 1 : 0];
    EXPECT_EQ(winner.status, 0) << winner.out;
    EXPECT_EQ(loser.status, 1) << loser.out;
    EXPECT_NE(loser.out.find("while this run was starting"), std::string::npos) << loser.out;
    EXPECT_NE(fs::exists(dir.path() / "77_0_256"), fs::exists(dir.path() / "77_128_256")) << "exactly one file";
}

// kill -9 in the middle of a run: the record counts whole buffers, all of
// them on the disk, and the same command finishes the file an uninterrupted
// run makes.
TEST(Processes, KillNineLosesAtMostTheBuffersInFlight) {
    TempDir dir, logs;
    const std::vector<std::string> args = {"--id", "77",    "--sn",  "0",      "--n",
                                           "256",  "--mem", "32MiB", "--path", dir.str()};  // buffers of 64 nonces
    const fs::path file = dir.path() / "77_0_256";
    const pid_t run = start_program(args, logs.path() / "killed");
    within_watchdog("the first records", [&] {
        while (!(read_resume_info(file.string()).ok && read_resume_info(file.string()).value >= 64)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_EQ(kill(run, SIGKILL), 0);
    finish_program(run, logs.path() / "killed");
    const ResumeInfo record = read_resume_info(file.string());
    ASSERT_TRUE(record.ok);
    ASSERT_LT(record.value, 256u) << "the run ended before the kill; make the file longer";
    EXPECT_EQ(record.value % 64, 0u) << "whole buffers";

    const ProcessResult rerun = run_program(args, logs.path() / "rerun");
    EXPECT_EQ(rerun.status, 0) << rerun.out;
    EXPECT_NE(rerun.out.find("Resuming hashing from nonce offset " + std::to_string(record.value)), std::string::npos)
        << rerun.out;
    // The same as an uninterrupted run (whose bytes the whole-file tests check against the reference).
    TempDir reference;
    std::vector<std::string> uninterrupted = args;
    uninterrupted.back() = reference.str();
    uninterrupted.push_back("--allow-overlap");  // the same nonces again, on purpose: the ledger knows the first
    ASSERT_EQ(run_program(uninterrupted, logs.path() / "reference").status, 0);
    EXPECT_TRUE(testing::files_equal(file, reference.path() / "77_0_256"));
}

// Buffers the memory limit of the process cannot hold: an orderly error that
// names the size and the option to lower, not an abort.
TEST(Processes, BuffersThatCannotBeAllocatedEndWithStatusOne) {
    TempDir dir, logs;
    const fs::path output = logs.path() / "out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> full = {"/bin/sh",
                                     "-c",
                                     "ulimit -v 1500000 && exec \"$0\" \"$@\"",
                                     KEST_HASHER_BINARY,
                                     "--id",
                                     "1",
                                     "--sn",
                                     "0",
                                     "--n",
                                     "100000",
                                     "--bench",
                                     "--cpu",
                                     "1",
                                     "--mem",
                                     "2GiB",
                                     "--path",
                                     dir.str()};
    std::vector<char*> argv;
    for (auto& arg : full) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const ProcessResult result = finish_program(pid, output);
    EXPECT_EQ(result.status, 1) << result.out;
    // 2 GiB are a ring of eight 256 MiB buffers; some fit under the 1.5 GB cap.
    EXPECT_NE(result.out.find("couldn't allocate a host buffer of 268435456 bytes (256.00 MiB, buffer "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("--mem"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace kest
