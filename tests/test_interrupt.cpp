// Stopping the built program with real signals, and running the same command
// again: the exit status tells the signal, the resume record never claims a
// nonce that is not on the disk, and the rerun ends with the files an
// uninterrupted run makes, byte for byte.
//
// A signal must land at a known point of the run without any timing: the
// program's standard output is a small pipe that the test fills up as soon as
// the chosen progress line appears, so that the program's next progress line
// blocks it right there (inside the buffer it is writing); the signal comes
// while it is held, and then the pipe is drained.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hashfile/hash_file.h"
#include "pipeline/staging.h"
#include "pipeline_fixture.h"
#include "small_filesystem.h"

extern char** environ;

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int WATCHDOG_MS = 120000;  // no output for this long: the program hangs

// The program with its standard output on a pipe the test reads and can hold.
class Program {
public:
    // `launcher`: a program that starts this one, such as nohup.
    explicit Program(const std::vector<std::string>& args, const fs::path& err_file,
                     const std::vector<std::string>& launcher = {}) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        fcntl(out[1], F_SETPIPE_SZ, 4096);
        // A writing end of its own, non-blocking, to fill the pipe with: the
        // program's end must stay blocking.
        filler_ = open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (filler_ < 0) throw std::runtime_error("cannot reopen the pipe");
        read_end_ = out[0];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A session of its own: no terminal to report to but standard error.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> full = launcher;
        full.push_back(KEST_HASHER_BINARY);
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : full) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int error = posix_spawnp(&pid_, full[0].c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(out[1]);
        if (error != 0) throw std::runtime_error("cannot start " + full[0]);
    }

    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (filler_ >= 0) close(filler_);
        close(read_end_);
    }

    // Reads until `text` has come; false at the end of the output or when the watchdog fires.
    bool read_until(const std::string& text) {
        while (output_.find(text, searched_) == std::string::npos) {
            if (!read_some()) return false;
        }
        searched_ = output_.find(text, searched_) + text.size();
        return true;
    }

    // Fills the pipe: the program's next line to standard output blocks it.
    void hold_output() {
        const std::string filler(4096, '\n');
        while (write(filler_, filler.data(), filler.size()) > 0) {
        }
        while (write(filler_, "\n", 1) == 1) {
        }
    }

    void signal(int number) { ASSERT_EQ(kill(pid_, number), 0); }

    // Drains the output and waits for the end: the exit status, or -1 when
    // the program died by a signal or hung.
    int finish() {
        // The test's own writing end would keep the pipe from ever ending.
        close(std::exchange(filler_, -1));
        while (read_some()) {
        }
        int status = 0;
        if (!hung_) {
            waitpid(pid_, &status, 0);
        } else {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ADD_FAILURE() << "the program hung; output so far:\n" << output_;
        }
        pid_ = -1;
        return WIFEXITED(status) && !hung_ ? WEXITSTATUS(status) : -1;
    }

    const std::string& output() const { return output_; }

private:
    bool read_some() {
        pollfd ready{read_end_, POLLIN, 0};
        const int polled = poll(&ready, 1, WATCHDOG_MS);
        if (polled == 0) hung_ = true;
        if (polled <= 0) return false;
        char chunk[4096];
        const ssize_t n = read(read_end_, chunk, sizeof chunk);
        if (n <= 0) return false;
        output_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int read_end_ = -1;
    int filler_ = -1;
    bool hung_ = false;
    size_t searched_ = 0;
    std::string output_;
};

// The program's standard output and exit status for one uninterrupted command.
struct Finished {
    int status;
    std::string out;
};

Finished run_to_end(const std::vector<std::string>& args, const fs::path& err_file) {
    Program program(args, err_file);
    const int status = program.finish();
    return {status, program.output()};
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `path` holds `text`; false after a minute (a watchdog, not a timing).
bool wait_for_text(const fs::path& path, const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
        if (read_text(path).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// The file an uninterrupted run makes: the suite's scalar reference, which
// the whole-run tests hold the program's files to.
const std::vector<uint8_t>& uninterrupted_file(uint64_t start, uint64_t nonces) {
    return testing::expected_hash_file(7, start, nonces);
}

// The first nonce of `file` whose bytes differ from `expected` in any scoop
// (the file is scoop-major: scoop s of nonce i at (s * nonces + i) * 64).
uint64_t first_wrong_nonce(const fs::path& file, const std::vector<uint8_t>& expected, uint64_t nonces) {
    const std::vector<uint8_t> actual = testing::read_file(file);
    if (actual.size() != expected.size()) return 0;
    uint64_t first_wrong = nonces;
    for (uint64_t s = 0; s < NUM_SCOOPS; ++s) {
        for (uint64_t i = 0; i < first_wrong; ++i) {
            const uint64_t at = (s * nonces + i) * SCOOP_SIZE;
            // The last scoop row ends with the record, not with nonce data yet.
            const uint64_t length = at + SCOOP_SIZE == expected.size() ? SCOOP_SIZE - 8 : SCOOP_SIZE;
            if (!std::equal(actual.begin() + at, actual.begin() + at + length, expected.begin() + at)) {
                first_wrong = i;
                break;
            }
        }
    }
    return first_wrong;
}

// The record the stop line reports, which must be the one in the file.
uint64_t reported_record(const std::string& out, const fs::path& file, uint64_t nonces) {
    const std::string head = "Stopped: ";
    const size_t at = out.find(head);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return nonces;
    const uint64_t reported = std::stoull(out.substr(at + head.size()));
    const std::string in_file = " of " + std::to_string(nonces) + " nonces are in " + file.string();
    const std::string ending =
        reported == nonces ? "; the file is complete.\n" : "; run the same command again to resume it.\n";
    EXPECT_NE(out.find(in_file + ending, at), std::string::npos) << out;
    const ResumeInfo record = read_resume_info(file.string());
    EXPECT_TRUE(record.ok) << record.error;
    EXPECT_EQ(record.value, reported);
    return reported;
}

// The hash files of ID 7 in `dir` by name, sorted (hidden files and captured output left out).
std::vector<std::string> hash_files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("7_", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// 256 nonces in 64-nonce buffers (--mem 32MiB on 4096-byte sectors): four
// buffers; the writing bar's tenths fall inside them.
const std::vector<std::string> kFileArgs = {"--id", "7", "--sn", "0", "--n", "256", "--mem", "32MiB", "--cpu", "2"};
constexpr uint64_t kNonces = 256;

std::vector<std::string> with_path(std::vector<std::string> args, const fs::path& dir) {
    args.push_back("--path");
    args.push_back(dir.string());
    return args;
}

struct StopCase {
    std::string held_at;      // the progress line that holds the program
    uint64_t least_recorded;  // what is hashed or written by then reaches the disk
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << "SIGINT after \"" << c.held_at << "\""; }

class SigintDuringAFile : public ::testing::TestWithParam<StopCase> {};

TEST_P(SigintDuringAFile, ExitsWith130AndTheSameCommandFinishesTheFile) {
    TempDir dir;
    const std::vector<uint8_t>& expected = uninterrupted_file(0, kNonces);
    const fs::path file = dir.path() / "7_0_256";
    const auto args = with_path(kFileArgs, dir.path());
    {
        Program program(args, dir.path() / "err1");
        ASSERT_TRUE(program.read_until(GetParam().held_at)) << program.output();
        program.hold_output();
        program.signal(SIGINT);
        EXPECT_EQ(program.finish(), 130) << program.output() << read_text(dir.path() / "err1");
        EXPECT_NE(read_text(dir.path() / "err1").find("Stopping: "), std::string::npos);
        const uint64_t record = reported_record(program.output(), file, kNonces);
        EXPECT_GE(record, GetParam().least_recorded);
        // Exactly what is on the disk, in whole sectors (64 nonces): never more, and none lost.
        EXPECT_EQ(record, first_wrong_nonce(file, expected, kNonces) / 64 * 64);
    }
    const Finished rerun = run_to_end(args, dir.path() / "err2");
    EXPECT_EQ(rerun.status, 0) << rerun.out << read_text(dir.path() / "err2");
    const bool finished = rerun.out.find(file.string() + " is complete.\n") != std::string::npos ||
                          rerun.out.find("The file is already complete: nothing to hash.\n") != std::string::npos;
    EXPECT_TRUE(finished) << rerun.out;
    EXPECT_TRUE(testing::file_matches(file, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Points, SigintDuringAFile,
    ::testing::Values(StopCase{"Writing:  10%", 64},     // inside the first buffer, which is written whole
                      StopCase{"Writing:  50%", 128},    // between buffers
                      StopCase{"Writing:  80%", 256}));  // inside the last buffer: the file is complete

// A stop while a buffer is partly hashed keeps its finished part: one CPU
// thread, 512 nonces in two buffers of 256. Held at the first line of the
// hashing bar, the scheduler blocks on the next (128 nonces hashed) with one
// piece in flight; after SIGINT that piece finishes and the buffer's prefix is
// written, though no buffer was ever full.
TEST(Interrupt, SigintInsideABufferKeepsItsHashedPrefix) {
    TempDir dir;
    constexpr uint64_t nonces = 512;
    const std::vector<uint8_t>& expected = uninterrupted_file(0, nonces);
    const fs::path file = dir.path() / "7_0_512";
    const auto args = with_path({"--id", "7", "--sn", "0", "--n", "512", "--cpu", "1"}, dir.path());
    {
        Program program(args, dir.path() / "err1");
        ASSERT_TRUE(program.read_until("Buffer configuration: 2 buffer(s) of 256 nonces each")) << program.output();
        ASSERT_TRUE(program.read_until("Hashing:  12%")) << program.output();  // 64 of 512
        program.hold_output();
        program.signal(SIGINT);
        // The stop is seen before the scheduler may go on.
        ASSERT_TRUE(wait_for_text(dir.path() / "err1", "Stopping: "));
        EXPECT_EQ(program.finish(), 130) << program.output() << read_text(dir.path() / "err1");
        const uint64_t record = reported_record(program.output(), file, nonces);
        EXPECT_GT(record, 0u) << program.output();
        EXPECT_LT(record, 256u) << "the first buffer was never full";
        EXPECT_EQ(record % 64, 0u);
        EXPECT_EQ(record, first_wrong_nonce(file, expected, nonces)) << "the record claims exactly what is on the disk";
    }
    const Finished rerun = run_to_end(args, dir.path() / "err2");
    EXPECT_EQ(rerun.status, 0) << rerun.out << read_text(dir.path() / "err2");
    EXPECT_TRUE(testing::file_matches(file, expected));
}

TEST(Interrupt, ASecondSigintEndsAtOnceAndTheFileStillResumes) {
    TempDir dir;
    const std::vector<uint8_t>& expected = uninterrupted_file(0, kNonces);
    const fs::path file = dir.path() / "7_0_256";
    const auto args = with_path(kFileArgs, dir.path());
    {
        Program program(args, dir.path() / "err1");
        ASSERT_TRUE(program.read_until("Writing:  50%")) << program.output();
        program.hold_output();
        program.signal(SIGINT);
        // Signals of one kind do not queue: the second is sent once the first is handled.
        ASSERT_TRUE(wait_for_text(dir.path() / "err1", "Stopping: "));
        program.signal(SIGINT);
        EXPECT_EQ(program.finish(), 130) << program.output();
        EXPECT_NE(read_text(dir.path() / "err1").find("Stopped at once"), std::string::npos);
        // Held on its standard output, the run never got to say how far it came.
        EXPECT_EQ(program.output().find("Stopped: "), std::string::npos);
        const ResumeInfo record = read_resume_info(file.string());
        ASSERT_TRUE(record.ok);
        EXPECT_LE(record.value, first_wrong_nonce(file, expected, kNonces));
        // Half written means at least one whole buffer, recorded before the stop.
        EXPECT_GE(record.value, 64u);
    }
    const Finished rerun = run_to_end(args, dir.path() / "err2");
    EXPECT_EQ(rerun.status, 0) << rerun.out;
    EXPECT_TRUE(testing::file_matches(file, expected));
}

// With --progress json a stop is the file's last event (before the command's summary), and its counts are the file's
// record: held on its first progress object, the run is stopped inside the file.
TEST(Json, AStoppedRunEndsWithAStoppedEventThatMatchesTheRecord) {
    TempDir dir;
    const fs::path file = dir.path() / "7_0_256";
    auto args = with_path(kFileArgs, dir.path());
    args.insert(args.end(), {"--progress", "json"});
    Program program(args, dir.path() / "err");
    ASSERT_TRUE(program.read_until("\"event\":\"started\"")) << program.output();
    program.hold_output();
    program.signal(SIGINT);
    EXPECT_EQ(program.finish(), 130) << program.output() << read_text(dir.path() / "err");
    EXPECT_NE(read_text(dir.path() / "err").find("Hashing interrupted."), std::string::npos);

    std::vector<nlohmann::json> events;
    std::istringstream lines(program.output());
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;  // the test's own filler
        events.push_back(nlohmann::json::parse(line, nullptr, false));
        ASSERT_TRUE(events.back().is_object()) << line;
        EXPECT_EQ(events.back()["version"], 1);
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back()["event"], "summary") << events.back().dump();
    EXPECT_EQ(events.back()["outcome"], "stopped");
    EXPECT_EQ(events.back()["exit_status"], 130);
    const nlohmann::json& last = events[events.size() - 2];
    EXPECT_EQ(last["event"], "stopped") << last.dump();
    EXPECT_EQ(last["file"], file.string());
    EXPECT_EQ(last["file_exists"], true);
    EXPECT_EQ(last["nonces_total"], kNonces);
    const ResumeInfo record = read_resume_info(file.string());
    ASSERT_TRUE(record.ok) << record.error;
    EXPECT_EQ(last["nonces_recorded"], record.value);
}

// Started under nohup, a run outlives the terminal it was started from.
TEST(Interrupt, SighupIgnoredByNohupStaysIgnored) {
    TempDir dir;
    const fs::path file = dir.path() / "7_0_256";
    Program program(with_path(kFileArgs, dir.path()), dir.path() / "err", {"nohup"});
    ASSERT_TRUE(program.read_until("Writing:  10%")) << program.output();
    program.hold_output();  // the signal lands while the run is held inside a buffer
    program.signal(SIGHUP);
    EXPECT_EQ(program.finish(), 0) << program.output() << read_text(dir.path() / "err");
    EXPECT_EQ(read_text(dir.path() / "err").find("Stopping: "), std::string::npos);
    EXPECT_TRUE(testing::file_matches(file, uninterrupted_file(0, kNonces)));
}

// Files of 256 nonces in buffers of 64: at the second file's half, more work
// is left than the pieces in flight, so that file stays incomplete.
TEST(Interrupt, SigtermEndsASeriesAndTheSameCommandCompletesItsFiles) {
    TempDir dir;
    const auto args = with_path({"--id", "7", "--sna", "3", "--n", "256", "--mem", "32MiB", "--cpu", "2"}, dir.path());
    {
        Program program(args, dir.path() / "err1");
        ASSERT_TRUE(program.read_until("file 2/3 Hashing:  50%")) << program.output();
        program.hold_output();
        program.signal(SIGTERM);
        EXPECT_EQ(program.finish(), 143) << program.output();
        EXPECT_NE(program.output().find("Series stopped: 1 of 3 file(s) done"), std::string::npos) << program.output();
        EXPECT_EQ(program.output().find("--- Hashing file 3 of 3"), std::string::npos) << program.output();
        const uint64_t record = reported_record(program.output(), dir.path() / "7_256_256", 256);
        EXPECT_GE(record, 128u) << "what was hashed by the stop";
        EXPECT_LT(record, 256u);
        EXPECT_EQ(record % 64, 0u);  // whole sectors
    }
    const Finished rerun = run_to_end(args, dir.path() / "err2");
    EXPECT_EQ(rerun.status, 0) << rerun.out;
    EXPECT_NE(rerun.out.find("Resuming the incomplete file 7_256_256 "), std::string::npos) << rerun.out;
    EXPECT_NE(rerun.out.find("Series complete: 3 of 3 file(s) done (1 resumed, 1 new, 1 already complete)"),
              std::string::npos)
        << rerun.out;
    // The stopped file is finished, none is skipped, no range repeats, and
    // the series makes its three files, not three more after the stopped one.
    EXPECT_EQ(hash_files_in(dir.path()), (std::vector<std::string>{"7_0_256", "7_256_256", "7_512_256"}));
    for (const uint64_t start : {0, 256, 512}) {
        EXPECT_TRUE(testing::file_matches(dir.path() / hash_file_name(7, start, 256), uninterrupted_file(start, 256)));
    }
}

// A series stopped anywhere (politely or by kill -9, in any of its files)
// and run again ends with exactly its files, as an uninterrupted series
// makes them, and its record is gone.
struct SeriesStop {
    int file;    // 1-based: the file the stop lands in
    int signal;  // SIGINT or SIGKILL
};

void PrintTo(const SeriesStop& c, std::ostream* os) {
    *os << (c.signal == SIGKILL ? "kill -9" : "SIGINT") << " in file " << c.file;
}

class SeriesStoppedAnywhere : public ::testing::TestWithParam<SeriesStop> {};

TEST_P(SeriesStoppedAnywhere, TheSameCommandEndsWithExactlyItsFiles) {
    const SeriesStop& c = GetParam();
    TempDir dir;
    const auto args = with_path({"--id", "7", "--sna", "3", "--n", "128", "--mem", "32MiB", "--cpu", "2"}, dir.path());
    {
        Program program(args, dir.path() / "err1");
        ASSERT_TRUE(program.read_until("file " + std::to_string(c.file) + "/3 Hashing:  50%")) << program.output();
        program.hold_output();
        program.signal(c.signal);
        EXPECT_EQ(program.finish(), c.signal == SIGKILL ? -1 : 130) << program.output();
    }
    EXPECT_TRUE(fs::exists(dir.path() / ".kest-hasher-series-7.json"));
    // The record holds the directory to this series: another one is refused and makes nothing.
    const auto other = with_path({"--id", "7", "--sna", "4", "--n", "128", "--cpu", "2"}, dir.path());
    const Finished refused = run_to_end(other, dir.path() / "err-other");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(read_text(dir.path() / "err-other").find("(3 file(s) of 128 nonces for ID 7, recorded in "),
              std::string::npos);
    EXPECT_EQ(hash_files_in(dir.path()).size(), static_cast<size_t>(c.file));

    const Finished rerun = run_to_end(args, dir.path() / "err2");
    EXPECT_EQ(rerun.status, 0) << rerun.out << read_text(dir.path() / "err2");
    EXPECT_NE(rerun.out.find("Series complete: 3 of 3 file(s) done"), std::string::npos) << rerun.out;
    EXPECT_EQ(hash_files_in(dir.path()), (std::vector<std::string>{"7_0_128", "7_128_128", "7_256_128"}));
    for (const uint64_t start : {0, 128, 256}) {
        EXPECT_TRUE(testing::file_matches(dir.path() / hash_file_name(7, start, 128), uninterrupted_file(start, 128)));
    }
    EXPECT_FALSE(fs::exists(dir.path() / ".kest-hasher-series-7.json"));

    // Complete, the same command starts a new series after these files.
    const Finished again =
        run_to_end(with_path({"--id", "7", "--sna", "1", "--n", "64", "--cpu", "2"}, dir.path()), dir.path() / "err3");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(fs::exists(dir.path() / "7_384_64"));
}

INSTANTIATE_TEST_SUITE_P(Interrupt, SeriesStoppedAnywhere,
                         ::testing::Values(SeriesStop{1, SIGINT}, SeriesStop{2, SIGINT}, SeriesStop{3, SIGINT},
                                           SeriesStop{1, SIGKILL}, SeriesStop{2, SIGKILL}, SeriesStop{3, SIGKILL}));

// A staged run killed while it hashes and moves slabs: the record claims
// only what the moves put in the file, and the rerun finishes the file. The
// kill comes once the writing bar (which counts the moves only) has moved, so
// inside or after the first move (events are delivered off the run's threads,
// so the run goes on while its output is held). When a slab the file lacks is
// whole on the staging disk, the rerun moves it without hashing it again.
TEST(Staging, KillWhileSlabsMoveThenTheSameCommandFinishesTheFile) {
    TempDir dir, stage;
    constexpr uint64_t nonces = 96;  // three slabs of 32 (two in 16 MiB)
    const fs::path file = dir.path() / "7_0_96";
    const auto args = with_path(
        {"--id", "7", "--sn", "0", "--n", "96", "--ddio", "--cpu", "2", "-v", "--stage", stage.str() + ":16MiB"},
        dir.path());
    {
        Program program(args, dir.path() / "err1");
        ASSERT_TRUE(program.read_until("Staging: slabs of 32 nonces")) << program.output();
        // The first line of the writing bar (its progress is summed while the output waits).
        ASSERT_TRUE(program.read_until("Writing: ")) << program.output();
        program.hold_output();
        program.signal(SIGKILL);
        EXPECT_EQ(program.finish(), -1);
    }
    const ResumeInfo record = read_resume_info(file.string());
    ASSERT_TRUE(record.ok) << record.error;
    EXPECT_EQ(record.value % 32, 0u) << "the record moves a whole slab at a time";
    EXPECT_LE(record.value, first_wrong_nonce(file, uninterrupted_file(0, nonces), nonces))
        << "the record claims only moved nonces";
    const fs::path next_slab =
        fs::path(slab_directory(stage.str(), file.string())) / hash_file_name(7, record.value, 32);
    const bool whole_slab_left = record.value < nonces && read_resume_info(next_slab.string()).ok &&
                                 read_resume_info(next_slab.string()).value == 32;
    const Finished rerun = run_to_end(args, dir.path() / "err2");
    EXPECT_EQ(rerun.status, 0) << rerun.out << read_text(dir.path() / "err2");
    if (whole_slab_left) {
        EXPECT_NE(rerun.out.find(next_slab.filename().string() + " is whole: it is moved, not hashed again."),
                  std::string::npos)
            << rerun.out;
    }
    EXPECT_TRUE(testing::file_matches(file, uninterrupted_file(0, nonces)));
    EXPECT_TRUE(fs::is_empty(stage.path())) << "the slabs are gone";
}

// A series through a staging disk: each file of it is staged.
TEST(Staging, ASeriesIsStagedFileByFile) {
    TempDir dir, stage;
    const auto args = with_path(
        {"--id", "7", "--sna", "2", "--n", "32", "--ddio", "--cpu", "2", "--stage", stage.str() + ":8MiB"}, dir.path());
    const Finished run = run_to_end(args, dir.path() / "err");
    EXPECT_EQ(run.status, 0) << run.out << read_text(dir.path() / "err");
    EXPECT_NE(run.out.find("Staging: slabs of 16 nonces"), std::string::npos) << run.out;
    EXPECT_TRUE(testing::file_matches(dir.path() / "7_0_32", uninterrupted_file(0, 32)));
    EXPECT_TRUE(testing::file_matches(dir.path() / "7_32_32", uninterrupted_file(32, 32)));
}

// --n 0 sizes the file from the free space; after a stop the partial file
// takes that space, and the same command must finish that file, not size another.
TEST(Interrupt, FillingASmallDiskResumesTheSameFile) {
    testing::SmallFilesystem disk(48);
    if (!disk.available()) GTEST_SKIP() << disk.skip_reason();
    const auto args = with_path({"--id", "7", "--sn", "0", "--n", "0", "--mem", "16MiB", "--cpu", "2"}, disk.path());
    const fs::path logs = disk.path() + "-logs";  // beside the disk, not on it
    fs::create_directories(logs);
    struct RemoveLogs {
        fs::path path;
        ~RemoveLogs() { fs::remove_all(path); }
    } remove_logs{logs};

    auto hash_files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(disk.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("7_", 0) == 0) names.push_back(name);
        }
        return names;
    };
    {
        Program program(args, logs / "err1");
        ASSERT_TRUE(program.read_until("Writing:  50%")) << program.output();
        program.hold_output();
        program.signal(SIGINT);
        EXPECT_EQ(program.finish(), 130) << program.output() << read_text(logs / "err1");
    }
    const auto made = hash_files();
    ASSERT_EQ(made.size(), 1u);
    const uint64_t nonces = std::stoull(made[0].substr(made[0].rfind('_') + 1));
    ASSERT_LT(read_resume_info(disk.path() + "/" + made[0]).value, nonces);

    const Finished rerun = run_to_end(args, logs / "err2");
    EXPECT_EQ(rerun.status, 0) << rerun.out << read_text(logs / "err2");
    EXPECT_NE(rerun.out.find("Resuming the incomplete file " + made[0]), std::string::npos) << rerun.out;
    EXPECT_EQ(hash_files(), made);
    EXPECT_TRUE(testing::file_matches(disk.path() + "/" + made[0], uninterrupted_file(0, nonces)));
}

// The causes a person needs, before anything else complains about the disk.
TEST(FirstContact, AnUnusableOutputDirectoryGetsItsRealCause) {
    TempDir dir;
    std::ofstream(dir.path() / "a-file").put('x');
    struct Case {
        std::string path;
        std::string cause;
    };
    for (const Case& c : {Case{(dir.path() / "a-file").string(), " is a file, not a directory"},
                          Case{"/sys", "Error: cannot create files in /sys: "}}) {
        const Finished run = run_to_end({"--id", "7", "--sn", "0", "--n", "64", "--path", c.path}, dir.path() / "err");
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(c.cause), std::string::npos) << run.out;
        EXPECT_EQ((run.out + read_text(dir.path() / "err")).find("DIRECT I/O"), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace kest
