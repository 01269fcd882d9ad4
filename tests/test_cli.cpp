/*
 * Tests the hasher's command line at three depths: the parser and its helper functions called
 * directly, the whole command run in-process against recorded services, and the built binary
 * started as a separate process, in a tmux pane where the terminal display matters. The parse
 * tests look at the returned variant and at the two text streams. The in-process tests hand
 * run_command_line a set of callbacks that log their calls and keep the tasks they receive, so a
 * test sets up the directory and the recorder first, runs, and then compares tasks, output and
 * status. The process tests compare exit status, standard output, standard error and the files
 * left in a temporary directory. Tables of cases drive the parameterized suites, and the man page
 * and the shell completions are checked against the help text, so a new option has to be added in
 * those places too.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "hashfile/farm_plan.h"
#include "hashfile/series_record.h"
#include "cli/console_reporter.h"
#include "cli/job_progress.h"
#include "cli/json_reporter.h"
#include "common/error.h"
#include "hashfile/hash_file.h"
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

// Puts the program name in front, as the in-process entry points take the arguments the way main
// would get them. The vector comes by value, so the caller's list stays unchanged. Calls to
// run_program leave this out and pass the bare options.
std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), "kest-hasher");
    return args;
}

// A fresh directory per test, removed afterwards; tests run in parallel.
class TempDir {
public:
    // Has mkdtemp make the directory, which picks a free name and creates it in one step, so tests
    // running in parallel cannot get the same one. On failure it throws; the destructor does not
    // run then, and there is nothing to remove.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kest_cli_XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
        // writable buffer and why the path is taken from the string only afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not report a failed removal by throwing, which
        // matters in a destructor: an exception leaving it would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // Makes a file of one byte. That is enough for tests that go by file names alone; where size
    // and resume record count, make_hash_file is used instead.
    void touch(const std::string& name) const { std::ofstream(path_ / name).put('x'); }

private:
    fs::path path_;
};

// ---- Parsing: options, rules, exit statuses ----

struct ParseCase {
    // The options without the program name, which the test adds with with_program.
    std::vector<std::string> args;
    std::optional<int> exit_status;  // absent: parsing succeeds
};

// Words joined by spaces, bytes outside printable ASCII written as \xNN.
std::string joined(const std::vector<std::string>& words) {
    // A space is added only once some text is there, so an empty first word leaves no trace, while
    // a later one shows as a trailing or doubled space: {"--n", ""} becomes "--n " with the space
    // at its end.
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        for (const char c : word) {
            // Plain char may be signed. Without this cast the byte 0xff would be -1, fail the
            // range test for the wrong reason and then give a negative index into the digit table
            // below.
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7f) {
                text += c;
            } else {
                static constexpr char hex[] = "0123456789abcdef";
                // The upper four bits pick the first digit and the lower four the second: 0xff
                // gives \xff and a newline, 0x0a, gives \x0a. Test names therefore stay printable
                // even for the case with a byte that is not UTF-8.
                text += {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
            }
        }
    }
    return text;
}

// Readable test names in the test listing.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << "[" << joined(c.args) << "] -> " << (c.exit_status ? std::to_string(*c.exit_status) : "parsed");
}

// The parameter type's PrintTo is found by GoogleTest through argument-dependent lookup, so it has
// to stay in the same namespace as ParseCase.
class ParseRules : public ::testing::TestWithParam<ParseCase> {};

// Checks three endings. A command that parses leaves standard error empty. An exit with status 0,
// as for help or version, writes to standard output only, and an exit with another status writes
// to standard error only.
TEST_P(ParseRules, AcceptsOrEndsWithExpectedStatus) {
    const ParseCase& c = GetParam();
    std::ostringstream out, err;
    const auto result = parse_command_line(with_program(c.args), out, err);
    if (!c.exit_status) {
        EXPECT_TRUE(std::holds_alternative<CommandLine>(result)) << err.str();
        EXPECT_EQ(err.str(), "");
        return;
    }
    // Has to be the fatal form: std::get on the next line throws when the variant holds the other
    // type.
    ASSERT_TRUE(std::holds_alternative<ParserExit>(result));
    EXPECT_EQ(std::get<ParserExit>(result).status, *c.exit_status);
    if (*c.exit_status == 0) {
        EXPECT_NE(out.str(), "");
        EXPECT_EQ(err.str(), "");
    } else {
        EXPECT_EQ(out.str(), "");
        EXPECT_NE(err.str(), "");
    }
}

// Pairs on both sides of a limit show where it lies: 255 is the largest --cpu value and 300 is
// refused; 18446744073709551615 is the largest 64-bit number and the next one is refused. As a
// size, 100KiB is refused since a nonce takes 256 KiB and not even one fits. --gpu may repeat, but
// each use takes one value, so a second selection after a space is a stray word. The last case
// holds byte 0xff, which cannot occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRules,
    ::testing::Values(
        // help and version
        ParseCase{{"--help"}, 0}, ParseCase{{"-h"}, 0}, ParseCase{{"--version"}, 0}, ParseCase{{"-V"}, 0},
        ParseCase{{"--id", "5", "--help"}, 0},
        // required options and their exemptions
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8"}, std::nullopt},
        ParseCase{{"-i", "1", "-s", "0", "-n", "8"}, std::nullopt}, ParseCase{{"--sn", "0", "--n", "8"}, 2},
        ParseCase{{"--id", "1", "--sn", "0"}, 2}, ParseCase{{"--id", "1", "--n", "8"}, 2},
        ParseCase{{"--id", "1", "--sna", "2", "--n", "8"}, std::nullopt},
        ParseCase{{"--id", "1", "-A", "0", "--n", "8"}, std::nullopt},
        ParseCase{{"--id", "1", "--sn", "5", "--sna", "2", "--n", "8"}, 2}, ParseCase{{"--opencl"}, std::nullopt},
        ParseCase{{"--gui"}, std::nullopt}, ParseCase{{"-g", "--id", "5"}, std::nullopt},
        ParseCase{{"--prio", "-o"}, std::nullopt},
        // numbers are plain unsigned decimals within their type
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--cpu", "255"}, std::nullopt},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--cpu", "300"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--cpu", "-1"}, 2},
        ParseCase{{"--id", "0x10", "--sn", "0", "--n", "8"}, 2}, ParseCase{{"--id", "1", "--sn", "0", "--n", "1e3"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", ""}, 2},
        // --n as a size: a unit, at least one nonce, a number first
        ParseCase{{"--id", "1", "--sn", "0", "--n", "1TiB"}, std::nullopt},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "500GB"}, std::nullopt},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "1TiBB"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "100KiB"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "0B"}, 2}, ParseCase{{"--id", "1", "--sn", "0", "--n", "GiB"}, 2},
        ParseCase{{"--id", "18446744073709551615", "--sn", "0", "--n", "8"}, std::nullopt},
        ParseCase{{"--id", "18446744073709551616", "--sn", "0", "--n", "8"}, 2},
        // every option but --gpu at most once
        ParseCase{{"-g", "-g"}, 2}, ParseCase{{"--opencl", "-o"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "-d", "--ddio"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "-b", "-b"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--zcb", "-z"}, 2},
        ParseCase{{"--id", "1", "--id", "2", "--sn", "0", "--n", "8"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--n", "16"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "-m", "1GiB", "--mem", "2GiB"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "-p", "/a", "--path", "/b"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "-c", "1", "--cpu", "2"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--gpu", "0:0:0", "--gpu", "0:1:0"}, std::nullopt},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--gpu", "+0:1:2:extra"}, std::nullopt},
        // malformed GPU selections
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--gpu", "0:x:1"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--gpu", "1:2"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--gpu", "-1:0:0"}, 2},
        ParseCase{{"--id", "1", "--sn", "0", "--n", "8", "--gpu", "0:0:0", "--gpu", ""}, 2},
        // switches take no value; unknown options and stray words are refused
        ParseCase{{"--gui=false"}, 2}, ParseCase{{"--opencl", "--nonsense"}, 2}, ParseCase{{"--opencl", "extra"}, 2},
        ParseCase{{"-G"}, 2}, ParseCase{{"--opencl", "--gpu", "0:0:0", "0:1:0"}, 2},
        // arguments must be UTF-8
        ParseCase{{"--opencl", "--path", "/tmp/\xff"}, 2}));

// Mixes short and long forms and gives each value option a distinct value, so that two fields
// filled from each other's option would show.
TEST(ParseCommandLine, ReadsEveryOptionIntoItsField) {
    std::ostringstream out, err;
    const auto result =
        parse_command_line(with_program({"-d",    "-l", "-b",    "-i", "7", "-s",    "+9",    "-n",    "0064",   "-p",
                                         "/data", "-m", "10GiB", "-c", "3", "--gpu", "0:0:0", "--gpu", "1:0:24", "-z"}),
                           out, err);
    // Fatal on purpose, since std::get below would throw on a parser exit; the parser's own
    // message is printed with the failure.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(result)) << err.str();
    const CommandLine& c = std::get<CommandLine>(result);
    EXPECT_FALSE(c.gui);
    EXPECT_TRUE(c.disable_direct_io);
    EXPECT_TRUE(c.low_priority);
    EXPECT_TRUE(c.benchmark);
    EXPECT_EQ(c.numeric_id, 7u);
    EXPECT_EQ(c.start_nonce, 9u);
    EXPECT_EQ(c.start_nonce_auto, std::nullopt);
    EXPECT_EQ(c.nonces, 64u);  // decimal, not octal
    EXPECT_EQ(c.path, "/data");
    // The memory limit stays text in the parsed command line. The number appears later, in the
    // task: SingleFileRoundsForDirectIoAndFillsTheTask sees 1GiB arrive there as 2 to the power
    // 30.
    EXPECT_EQ(c.memory, "10GiB");
    EXPECT_EQ(c.cpu, 3);
    EXPECT_EQ(c.gpus, (std::vector<std::string>{"0:0:0", "1:0:24"}));
    EXPECT_FALSE(c.ocl_devices);
    EXPECT_TRUE(c.zero_copy);
}

// Tells apart the two ways an absent option shows: path, cpu and start_nonce are empty optionals,
// while memory holds the default text "0B" and the GPU list is an empty vector. Code that reads
// these fields has to test them accordingly.
TEST(ParseCommandLine, DefaultsWhenOptionsAreAbsent) {
    std::ostringstream out, err;
    const auto result = parse_command_line(with_program({"--id", "1", "--sna", "2", "--n", "8"}), out, err);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(result)) << err.str();
    const CommandLine& c = std::get<CommandLine>(result);
    EXPECT_EQ(c.start_nonce, std::nullopt);
    EXPECT_EQ(c.start_nonce_auto, 2u);
    EXPECT_EQ(c.path, std::nullopt);
    EXPECT_EQ(c.memory, "0B");
    EXPECT_EQ(c.cpu, std::nullopt);
    EXPECT_TRUE(c.gpus.empty());
    EXPECT_FALSE(c.disable_direct_io || c.low_priority || c.benchmark || c.ocl_devices || c.zero_copy || c.gui);
}

TEST(ParseCommandLine, HelpListsOptionsInDeclarationOrderWithValueNamesAndTexts) {
    std::ostringstream out, err;
    parse_command_line(with_program({"--help"}), out, err);
    const std::string help = out.str();
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // test. The same idiom is used for line and row beginnings further down.
    EXPECT_EQ(help.rfind("kest-hasher - a proof-of-capacity hasher", 0), 0u) << help;

    // Each option is followed by the beginning of its description, so a text that moved to another
    // option breaks the order just as a moved option does. A new option needs an entry at its
    // place here to be covered.
    const std::vector<std::string> in_order = {
        "-h,--help",
        "-V,--version",
        "-g,--gui",
        "Launch graphical user interface",
        "-d,--ddio",
        "Disables direct i/o",
        "-l,--prio",
        "Runs with low priority",
        "-b,--bench",
        "Benchmark: hashes the nonces",
        "-i,--id <NUMERIC_ID>",
        "Your account ID (a number)",
        "-s,--sn <START_NONCE>",
        "Starting nonce for hashing",
        "-A,--sna <COUNT>",
        "Auto-hashing COUNT (>=1) sequential files",
        "-n,--n <NONCES>",
        "How many nonces you want to add",
        "-p,--path <PATH>",
        "Directory of the hash file (optional",
        "-m,--mem <MEMORY>=0B",
        "Maximum memory usage (optional",
        "processing:",
        "-c,--cpu <THREADS>",
        "Maximum cpu cores you want to use (optional",
        "--gpu <platform_id:device_id:cores>",
        "GPU(s) you want to use for hashing (optional",
        "-o,--opencl",
        "Display OpenCL platforms and devices",
        "-z,--zcb",
        "Enables zero copy buffers for shared mem (integrated) gpus",
    };
    // Each search starts behind the previous match, so the items have to follow one another in the
    // help text. An item that is present but earlier counts as missing.
    size_t at = 0;
    for (const std::string& item : in_order) {
        const size_t found = help.find(item, at);
        // Must stop the test: adding a length to npos wraps around to a small position, and the
        // following searches would start near the top again and pass out of order.
        ASSERT_NE(found, std::string::npos) << "'" << item << "' missing or out of order in:\n" << help;
        at = found + item.size();
    }
}

// What a new user needs from --help alone: the units, the ends of a run, examples.
TEST(ParseCommandLine, HelpTeachesUnitsExitStatusesAndExamples) {
    std::ostringstream out, err;
    parse_command_line(with_program({"--help"}), out, err);
    const std::string help = out.str();
    // Unlike the ordered list above, each part is searched from the start of the text, so these
    // may move within the help without breaking the test.
    for (const char* part :
         {"a nonce is 256 KiB", "0 fills the disk", "--n 0 fills the disk", "KiB MiB GiB", "cores 0: all",
          "Without any argument (or with --gui) the window opens", "Exit status:", "2  a usage error", "128+N",
          "--sn 0 --n 4096", "--sna 10", "--n 0 --path", "--n 1TiB --dry-run", "status --plan", "man kest-hasher"}) {
        EXPECT_NE(help.find(part), std::string::npos) << "'" << part << "' missing in:\n" << help;
    }
    // --sna replaces --sn: one word for it, the parser's "Excludes".
    EXPECT_EQ(help.find("Ignores --sn"), std::string::npos) << help;
}

TEST(ParseCommandLine, VersionLine) {
    std::ostringstream out, err;
    parse_command_line(with_program({"-V"}), out, err);
    EXPECT_EQ(out.str(), std::string("kest-hasher ") + PROGRAM_VERSION + "\n");
}

// ---- CPU threads and nonce rounding ----

struct ThreadCase {
    // Absent and 0 are different inputs. Without GPUs both mean all processors, but with GPUs an
    // absent value gives 0 threads while an explicit 0 still gives all 16 of 16.
    std::optional<uint8_t> cpu;
    bool gpus_given;
    unsigned processors;
    uint8_t expected;
};

// The expected count is converted to int because a uint8_t goes to a stream as a character: 16
// would print as a control character instead of a number.
void PrintTo(const ThreadCase& c, std::ostream* os) {
    *os << "cpu " << (c.cpu ? std::to_string(*c.cpu) : "absent") << (c.gpus_given ? ", gpus" : "") << ", "
        << c.processors << " processors -> " << int(c.expected);
}

class ThreadCount : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadCount, FollowsCpuGpuAndProcessorRules) {
    const ThreadCase& c = GetParam();
    EXPECT_EQ(cpu_thread_count(c.cpu, c.gpus_given, c.processors), c.expected);
}

// The cap is twice the processors: 64 asked on 16 gives 32, and 200 on 100 is exactly the cap and
// passes. The result must also fit 8 bits: 255 asked on 128 is under the cap of 256 and stays 255.
// With no count given, 256 processors would wrap to 0 and 300 to 44 in a plain conversion, so both
// have to come out as 255.
INSTANTIATE_TEST_SUITE_P(Table, ThreadCount,
                         ::testing::Values(ThreadCase{std::nullopt, false, 16, 16}, ThreadCase{0, false, 16, 16},
                                           ThreadCase{8, false, 16, 8}, ThreadCase{64, false, 16, 32},
                                           ThreadCase{std::nullopt, true, 16, 0}, ThreadCase{0, true, 16, 16},
                                           ThreadCase{4, true, 16, 4},
                                           // bounded to what the 8-bit count holds, never wrapped
                                           ThreadCase{std::nullopt, false, 256, 255},
                                           ThreadCase{std::nullopt, false, 300, 255}, ThreadCase{255, false, 64, 128},
                                           ThreadCase{255, false, 128, 255}, ThreadCase{200, false, 100, 200}));

// The step is the number of nonces whose 64-byte pieces fill one sector: 64 nonces for 4096 bytes,
// 8 for 512. So 1000 becomes 15 * 64 = 960, 1001 becomes 125 * 8 = 1000, and 64 is whole already.
// A request of 0 passes through without error, as it is a request to fill the disk and not a
// count.
TEST(RoundRequestedNonces, RoundsDownToWholeSectors) {
    EXPECT_EQ(round_requested_nonces(1000, 4096), 960u);
    EXPECT_EQ(round_requested_nonces(1001, 512), 1000u);
    EXPECT_EQ(round_requested_nonces(64, 4096), 64u);
    EXPECT_EQ(round_requested_nonces(0, 4096), 0u);  // still "as many as fit"
}

// A count that rounds down to 0 must not slip through, because 0 would then be read as "fill the
// disk". The message names the smallest usable count for the sector size at hand.
TEST(RoundRequestedNonces, ACountThatWouldRoundToZeroIsAnError) {
    try {
        round_requested_nonces(10, 4096);
        // Reached only when the call returned without throwing; without it a missing error would
        // pass unnoticed.
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(),
                     "Error: --n 10 is below the smallest nonce count for direct I/O on this disk (64 nonces); "
                     "use --n 64 or more, or --ddio");
        EXPECT_NE(error.kind, ErrorKind::Usage) << "exit status 1, not 2";
    }
    // 63 and 7 are the largest counts below one step at 4096 and at 512 bytes, so both limits are
    // tested right at the edge.
    EXPECT_THROW(round_requested_nonces(63, 4096), Error);
    EXPECT_THROW(round_requested_nonces(7, 512), Error);
    EXPECT_THROW(round_requested_nonces(100, 32), Error);  // sector smaller than a scoop
}

// ---- Auto-hashing: the next free nonce from file names ----

struct NameScanCase {
    // Files with these names are made in an empty directory; the account asked for is 7
    // throughout.
    std::vector<std::string> names;
    uint64_t expected;
};

void PrintTo(const NameScanCase& c, std::ostream* os) { *os << "[" << joined(c.names) << "] -> " << c.expected; }

class NextFreeNonce : public ::testing::TestWithParam<NameScanCase> {};

// The files hold a single byte each, so the expected number can come from nothing but their names.
TEST_P(NextFreeNonce, IsTheLargestEndAmongThisAccountsNames) {
    TempDir dir;
    for (const auto& name : GetParam().names) dir.touch(name);
    EXPECT_EQ(next_free_nonce(dir.path().string(), 7), GetParam().expected);
}

// The end of a file is its start plus its count: 7_960_960 ends at 1920. A suffix after the count
// is tolerated, so 7_100_50_old gives 150. For 7_18446744073709551610_10 six nonces reach the
// largest number and four more lie at 0 to 3, so its end is 4. Beside 7_0_960, which covers nonce
// 4, the answer is 960; beside 7_50_10 nonce 4 is free, and the answer is 4 rather than 60.
INSTANTIATE_TEST_SUITE_P(
    Table, NextFreeNonce,
    ::testing::Values(NameScanCase{{}, 0}, NameScanCase{{"7_0_960", "7_960_960"}, 1920},
                      // other accounts and names that are not hash file names would all win if counted
                      NameScanCase{{"7_0_960", "7_960_960", "7_x_5000", "7_10", "7_3000", "8_0_500000", "77_0_500000",
                                    "x7_0_500000", "7__0_500000", "7_5000_x", "7_-1_5000"},
                                   1920},
                      NameScanCase{{"7_100_50_old"}, 150}, NameScanCase{{"7_+100_50"}, 150},
                      NameScanCase{{"7_18446744073709551615_1", "7_0_8"}, 8},
                      // a range past the largest nonce wraps to 0: the next file starts after its end
                      NameScanCase{{"7_18446744073709551615_5"}, 4},
                      NameScanCase{{"7_18446744073709551610_10", "7_0_960"}, 960},
                      NameScanCase{{"7_18446744073709551610_10", "7_50_10"}, 4}));

TEST(NextFreeNonceDirectory, AnUnlistableDirectoryStartsAtZero) {
    TempDir dir;
    // The sub-path is inside a directory made a moment ago, so it certainly does not exist. The
    // function is expected to return 0 instead of throwing; a missing directory is reported
    // elsewhere, as AMissingDirectorySaysWhetherItsParentExists shows.
    EXPECT_EQ(next_free_nonce((dir.path() / "missing").string(), 7), 0u);
}

// ---- The whole command in-process, with recorded services ----

// What a real run reports when it is stopped: the file's record, read back.
run_event::Stopped stopped_event(const HasherTask& task) {
    const std::string path = hash_file_path(task.path, task.numeric_id, task.start_nonce, task.nonces);
    // A missing or unreadable record counts as 0 nonces. Whether the file exists is sent
    // separately, so that a stop before the file was made can be told from a stop with nothing in
    // it yet.
    const ResumeInfo record = read_resume_info(path);
    return {path, fs::exists(path), record.ok ? record.value : 0, task.nonces};
}

// Takes the place of the services a real command uses: nothing is hashed and no window opens.
// Settings such as outcomes or with_opencl have to be changed before services() is called or the
// command is run, and calls and tasks are read afterwards. The callbacks hold a pointer to this
// object, so it must outlive them and must not be moved.
struct RecordedServices {
    // The calls in the order they were made, so tests can compare order and absence as well as
    // presence. Reading the processor count and the stop signal is not logged.
    std::vector<std::string> calls;
    std::vector<HasherTask> tasks;
    // What launch_gui returns: empty means the window opened, a text is the reason it did not.
    std::optional<std::string> gui_error;
    // When false the platform_info callback stays unset, and that is how the command learns that
    // OpenCL support is missing.
    bool with_opencl = false;
    uint64_t sector_size = 4096;
    unsigned processors = 16;
    std::vector<RunOutcome> outcomes;  // per run, Completed beyond the list
    int signal = 0;                    // the stop signal caught when a run stops
    // Shared ownership: the tasks receive this same flag, which lets a test compare the pointers
    // and lets a fake run raise the stop as a signal would.
    StopFlag stop = make_stop_flag();

    // Builds a new set of callbacks each time, but all of them write into this one recorder, so
    // several runs in a test add up in calls and tasks.
    CommandLineServices services() {
        CommandLineServices s;
        s.launch_gui = [this] {
            calls.push_back("launch");
            return gui_error;
        };
        s.set_low_prio = [this] { calls.push_back("set_low_prio"); };
        if (with_opencl) s.platform_info = [this] { calls.push_back("platform_info"); };
        s.sector_size = [this](const std::string& path, const WarningSink&) {
            // The directory is part of the entry, so a test sees which path was asked about, and
            // sees with --ddio that none was.
            calls.push_back("sector_size " + path);
            return sector_size;
        };
        s.processor_count = [this] { return processors; };
        s.run_hasher = [this](const HasherTask& task, RunObserver& observer, SharedHashing*) {
            calls.push_back("run");
            tasks.push_back(task);
            // The task has been added already, so tasks.size() is the number of this run counted
            // from 1. With outcomes {Completed, Stopped} the second run stops, and a third would
            // be beyond the list and complete. Clearing tasks therefore starts the list over.
            const RunOutcome outcome =
                tasks.size() <= outcomes.size() ? outcomes[tasks.size() - 1] : RunOutcome::Completed;
            // Does what a real run does when stopped: the flag is up and the Stopped event is sent
            // before the outcome is returned, since the closing lines about the file are made from
            // that event.
            if (outcome == RunOutcome::Stopped) {
                stop->store(true);
                observer.on(stopped_event(task));
            }
            return outcome;
        };
        s.catch_stop_signals = [this] { return stop; };
        // The signal number shows only once the flag is raised, so setting signal in advance does
        // not make a command look stopped before it is.
        s.caught_stop_signal = [this] { return stop->load() ? signal : 0; };
        return s;
    }
};

class CommandRun : public ::testing::Test {
protected:
    // Output adds up in out and err when a test calls this more than once, so exact comparisons of
    // the whole text are only for tests with a single run.
    int run(std::vector<std::string> args) {
        return run_command_line(with_program(std::move(args)), recorded.services(), out, err);
    }
    // For commands that must end in an Error with exit status 1: it returns the message and fails
    // the test if the error is of the usage kind. Usage errors found by the parser do not get here
    // as exceptions; run returns 2 for them.
    std::string fatal_message(std::vector<std::string> args) {
        try {
            run(std::move(args));
        } catch (const Error& error) {
            EXPECT_NE(error.kind, ErrorKind::Usage) << "exit status 1, not 2";
            return error.what();
        }
        // The fatal assertion macros return without a value and do not compile in a function that
        // returns a string, so the failure is recorded and an empty message is returned.
        ADD_FAILURE() << "no Error";
        return {};
    }

    // GoogleTest builds a new fixture object for each test, so the recorder, the streams and the
    // directory start empty every time.
    RecordedServices recorded;
    std::ostringstream out, err;
    TempDir dir;
};

// With --gui the other options are accepted and have no effect: --prio is given, yet set_low_prio
// does not appear among the calls.
TEST_F(CommandRun, NoArgumentsOrGuiOpenTheWindowAndNothingElse) {
    EXPECT_EQ(run_command_line({"kest-hasher"}, recorded.services(), out, err), 0);
    EXPECT_EQ(run({"--gui", "--id", "5", "--prio"}), 0);
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"launch", "launch"}));

    recorded.gui_error = "no display";
    EXPECT_EQ(fatal_message({}), "Failed to start GUI: no display");
}

TEST_F(CommandRun, UsageErrorsEndWithStatusTwoBeforeAnythingRuns) {
    // --prio stands in front on purpose. The conflict between --sn and --sna has to be found
    // before the priority is changed, which the empty call list shows.
    EXPECT_EQ(run({"--prio", "--id", "1", "--sn", "1", "--sna", "2", "--n", "8"}), 2);
    EXPECT_EQ(run({"--id", "1", "--n", "8"}), 2);
    EXPECT_TRUE(recorded.calls.empty());
    EXPECT_NE(err.str().find("--sn"), std::string::npos) << err.str();
}

// --opencl also lifts the need for --sn and --n, so --id alone is fine here. The options are given
// in the opposite order to show that the order of the calls does not come from the command line.
TEST_F(CommandRun, LowPriorityComesBeforeTheOpenClListing) {
    recorded.with_opencl = true;
    EXPECT_EQ(run({"--opencl", "--prio", "--id", "1"}), 0);
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"set_low_prio", "platform_info"}));
}

// with_opencl is left false, so both the listing and a GPU selection must end in the same message,
// the second one before any task is made.
TEST_F(CommandRun, OpenClOptionsFailWithoutOpenClSupport) {
    const std::string message = "Error: OpenCL support is not available in this build";
    EXPECT_EQ(fatal_message({"--opencl"}), message);
    EXPECT_EQ(fatal_message({"--id", "1", "--sn", "0", "--n", "64", "--gpu", "0:0:0"}), message);
    EXPECT_TRUE(recorded.tasks.empty());
}

// Follows one command from its options to the task. The directory is asked for its sector size
// once, 1000 is rounded to 960, and the line on standard output and the file name in it carry the
// rounded count.
TEST_F(CommandRun, SingleFileRoundsForDirectIoAndFillsTheTask) {
    const std::string path = dir.path().string();
    EXPECT_EQ(run({"--id", "7", "--sn", "100", "--n", "1000", "--path", path, "--mem", "1GiB", "--bench"}), 0);
    EXPECT_EQ(out.str(),
              "Using rounded nonces: 960 (original: 1000): direct I/O needs whole 4096-byte sectors, so --n is "
              "rounded down to a multiple of 64 and the file is 7_100_960\n");
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"sector_size " + path, "run"}));
    ASSERT_EQ(recorded.tasks.size(), 1u);
    const HasherTask& task = recorded.tasks[0];
    EXPECT_EQ(task.numeric_id, 7u);
    EXPECT_EQ(task.start_nonce, 100u);
    EXPECT_EQ(task.nonces, 960u);
    EXPECT_EQ(task.path, path);
    EXPECT_EQ(task.memory_limit, uint64_t(1) << 30);
    // Neither --cpu nor --gpu is given, so the thread count is the 16 processors the recorder
    // reports.
    EXPECT_EQ(task.cpu_threads, 16);
    EXPECT_TRUE(task.gpus.empty());
    EXPECT_TRUE(task.direct_io);
    EXPECT_TRUE(task.benchmark);
    EXPECT_FALSE(task.zero_copy);
    EXPECT_EQ(task.stop_flag, recorded.stop);  // the flag stop signals set
}

// KB is decimal and KiB binary: 1000KB is 1,000,000 bytes, or 3.81 nonces of 262,144 bytes, and
// gives 3. 1GiB is exactly 4096 nonces, so its line has no words about rounding. 17MiB is 68
// nonces first and then 64 through direct I/O, and both steps are printed in that order.
TEST_F(CommandRun, ASizeIsTheWholeNoncesThatFitAndSaysSo) {
    const std::string path = dir.path().string();
    EXPECT_EQ(run({"--id", "7", "--sn", "0", "--n", "1000KB", "--path", path, "--ddio"}), 0);
    EXPECT_EQ(run({"--id", "7", "--sn", "64", "--n", "1GiB", "--path", path, "--ddio"}), 0);
    EXPECT_EQ(run({"--id", "7", "--sn", "9000", "--n", "17MiB", "--path", path}), 0);  // 68 nonces, 64 with direct I/O
    ASSERT_EQ(recorded.tasks.size(), 3u);
    EXPECT_EQ(recorded.tasks[0].nonces, 3u);
    EXPECT_EQ(recorded.tasks[1].nonces, 4096u);
    EXPECT_EQ(recorded.tasks[2].nonces, 64u);
    EXPECT_NE(out.str().find("--n 1000KB: 3 nonces of 256 KiB (768.00 KiB), rounded down to whole nonces\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("--n 1GiB: 4096 nonces of 256 KiB (1.00 GiB)\n"), std::string::npos);
    EXPECT_NE(out.str().find("--n 17MiB: 68 nonces of 256 KiB (17.00 MiB)\nUsing rounded nonces: 64 (original: 68)"),
              std::string::npos);
}

// Only "run" is logged: with --ddio there is no reason to ask for the sector size. The 1000 nonces
// would have become 960 otherwise. Of 64 threads asked for on 16 processors, 32 remain.
TEST_F(CommandRun, WithoutDirectIoTheCountIsUsedAsGiven) {
    EXPECT_EQ(run({"--id", "7", "--sn", "0", "--n", "1000", "--ddio", "--path", dir.path().string(), "-c", "64"}), 0);
    // More threads than processors asked: one line says what is used.
    EXPECT_EQ(out.str(),
              "Note: --cpu 64 is more than the 16 processors this process may use: 32 CPU threads hash (at most two "
              "per processor).\n");
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"run"}));
    ASSERT_EQ(recorded.tasks.size(), 1u);
    EXPECT_EQ(recorded.tasks[0].nonces, 1000u);
    EXPECT_FALSE(recorded.tasks[0].direct_io);
    EXPECT_EQ(recorded.tasks[0].cpu_threads, 32);
}

// The 0 reaches the task unchanged and nothing is printed about rounding; the run itself works out
// the count from the free space.
TEST_F(CommandRun, ZeroNoncesStillMeansAsManyAsFit) {
    EXPECT_EQ(run({"--id", "7", "--sn", "0", "--n", "0", "--path", dir.path().string()}), 0);
    EXPECT_EQ(out.str(), "");
    ASSERT_EQ(recorded.tasks.size(), 1u);
    EXPECT_EQ(recorded.tasks[0].nonces, 0u);
}

// The recorder reports 4096-byte sectors, so 10 is below the smallest step of 64, and the error
// comes before a task exists.
TEST_F(CommandRun, ASmallCountThatRoundsToZeroStopsBeforeHashing) {
    EXPECT_NE(fatal_message({"--id", "7", "--sn", "0", "--n", "10", "--path", dir.path().string()})
                  .find("smallest nonce count"),
              std::string::npos);
    EXPECT_TRUE(recorded.tasks.empty());
}

// The selections are given as 0:1:0 before 0:0:0, so sorting them would show. No --cpu is given,
// and with GPUs present that means 0 CPU threads instead of 16.
TEST_F(CommandRun, GpusPassInOrderAndTakeTheCpuThreadsAway) {
    recorded.with_opencl = true;
    EXPECT_EQ(run({"--id", "7", "--sn", "0", "--n", "64", "--path", dir.path().string(), "--gpu", "0:1:0", "--gpu",
                   "0:0:0", "--zcb"}),
              0);
    ASSERT_EQ(recorded.tasks.size(), 1u);
    std::vector<std::string> gpus;
    for (const GpuSelection& gpu : recorded.tasks[0].gpus) gpus.push_back(gpu_selection_text(gpu));
    EXPECT_EQ(gpus, (std::vector<std::string>{"0:1:0", "0:0:0"}));
    EXPECT_EQ(recorded.tasks[0].cpu_threads, 0);
    EXPECT_TRUE(recorded.tasks[0].zero_copy);
}

TEST_F(CommandRun, WithoutPathTheCurrentDirectoryIsUsed) {
    // The recorded run writes nothing, so using the real current directory leaves it as it was.
    EXPECT_EQ(run({"--id", "7", "--sn", "0", "--n", "64", "--ddio"}), 0);
    ASSERT_EQ(recorded.tasks.size(), 1u);
    EXPECT_EQ(recorded.tasks[0].path, fs::current_path().string());
}

// The existing names end at 1920 and each file takes the rounded 960 nonces, so the starts are
// 1920, 2880 and 3840. The overall line counts 3 * 960 nonces of 256 KiB, that is 720 MiB.
TEST_F(CommandRun, ASeriesContinuesAfterTheLastFileOneAfterAnother) {
    dir.touch("7_0_960");
    dir.touch("7_960_960");
    const std::string path = dir.path().string();
    EXPECT_EQ(run({"--id", "7", "--sna", "3", "--n", "1000", "--path", path}), 0);
    // Without a terminal each completed file is followed by the series' overall line (these runs write nothing).
    for (const char* overall :
         {"\nOverall: 1 of 3 files done, 0 B of 720.00 MiB, ", "\nOverall: 2 of 3 files done, 0 B of 720.00 MiB, ",
          "\nOverall: 3 of 3 files done, 0 B of 720.00 MiB, "})
        EXPECT_NE(out.str().find(overall), std::string::npos) << overall;
    // The overall lines end in elapsed times that differ from run to run. Their fixed beginnings
    // are checked above and the lines are cut out here, so the rest of the output can be compared
    // word for word.
    EXPECT_EQ(std::regex_replace(out.str(), std::regex("Overall: [^\n]*\n"), ""),
              "--sna enabled: hashing 3 sequential file(s)\n"
              "Starting from nonce 1920\n"
              "Using rounded nonces per file: 960 (original: 1000): direct I/O needs whole 4096-byte sectors, so "
              "--n is rounded down to a multiple of 64\n"
              "\n--- Hashing file 1 of 3: start_nonce = 1920 ---\n"
              "\n--- Hashing file 2 of 3: start_nonce = 2880 ---\n"
              "\n--- Hashing file 3 of 3: start_nonce = 3840 ---\n"
              "\nSeries complete: 3 of 3 file(s) done (0 resumed, 3 new) in " +
                  path + "\n");
    ASSERT_EQ(recorded.tasks.size(), 3u);
    for (const HasherTask& task : recorded.tasks) {
        EXPECT_EQ(task.numeric_id, 7u);
        EXPECT_EQ(task.nonces, 960u);
        EXPECT_EQ(task.path, path);
    }
    EXPECT_EQ(recorded.tasks[0].start_nonce, 1920u);
    EXPECT_EQ(recorded.tasks[1].start_nonce, 2880u);
    EXPECT_EQ(recorded.tasks[2].start_nonce, 3840u);
}

// Three files are asked for and two tasks recorded: the failed second run keeps the third from
// starting.
TEST_F(CommandRun, AFailedRunEndsTheSeriesWithStatusOne) {
    recorded.outcomes = {RunOutcome::Completed, RunOutcome::Failed};
    EXPECT_EQ(run({"--id", "7", "--sna", "3", "--n", "64", "--path", dir.path().string()}), 1);
    EXPECT_EQ(recorded.tasks.size(), 2u);
}

TEST_F(CommandRun, AFailedSingleRunEndsWithStatusOne) {
    recorded.outcomes = {RunOutcome::Failed};
    EXPECT_EQ(run({"--id", "7", "--sn", "0", "--n", "64", "--path", dir.path().string()}), 1);
}

TEST_F(CommandRun, ASeriesOfZeroFilesIsAnError) {
    EXPECT_EQ(fatal_message({"--id", "7", "--sna", "0", "--n", "64", "--path", dir.path().string()}),
              "Error: --sna count must be >= 1");
    EXPECT_TRUE(recorded.tasks.empty());
}

// The existing file ends at 18446744073709551100, 516 below the end of the 64-bit range. One file
// of 512 fits and the second does not, and the error has to come before even the first one runs.
TEST_F(CommandRun, ASeriesPastTheLargestNonceIsAnError) {
    dir.touch("7_18446744073709551000_100");
    EXPECT_THROW(run({"--id", "7", "--sna", "3", "--n", "512", "--ddio", "--path", dir.path().string()}), Error);
    EXPECT_TRUE(recorded.tasks.empty());
}

// ---- Overlap, resuming incomplete files, stops ----

// A hash file's stand-in: sparse, of the size its name asks for, with a resume record.
void make_hash_file(const fs::path& dir, const std::string& name, uint64_t nonces, uint32_t record) {
    const fs::path path = dir / name;
    // Creates the file or cuts an existing one to nothing, so calling this again for the same
    // name, as one test does, starts from an empty file.
    std::ofstream(path).close();
    // Growing the file by its size alone leaves a hole instead of written data: 64 nonces look
    // like 16 MiB without taking that room. The content reads as zeros, which is fine for tests
    // that go by name, size and record.
    fs::resize_file(path, nonces * NONCE_SIZE);
    // The call returns an error value that is false on success. The assertion ends only this
    // helper, not the test that called it, though the test is still marked as failed.
    ASSERT_FALSE(write_resume_info(path.string(), record));
}

// ---- A series' or a part's progress on a terminal ----

constexpr uint64_t MiB = 1024 * 1024;

TEST(OverallLine, CountsWhatWasOnDiskAsDoneButNotInTheRate) {
    struct Case {
        // The initializers below give, in this order, the files, the files done, the bytes
        // planned, the bytes on disk before, the bytes written by this job, and the seconds
        // elapsed.
        JobTotals totals;
        std::string line;
    };
    for (const Case& c : {
             // Nothing written yet: no rate, no ETA; what a resumed series had is done already.
             Case{{4, 2, 64 * MiB, 40 * MiB, 0, 0.2},
                  "Overall: 2 of 4 files done, 40.00 MiB of 64.00 MiB, 0 B/s, elapsed 0s, ETA --"},
             // 8 MiB in 4 s: 2 MiB/s, and 16 MiB left of 64 take 8 s (the 40 MiB before are not speed).
             Case{{4, 3, 64 * MiB, 40 * MiB, 8 * MiB, 4},
                  "Overall: 3 of 4 files done, 48.00 MiB of 64.00 MiB, 2.00 MiB/s, elapsed 4s, ETA 8s"},
             // All done: no ETA; a single file's word.
             Case{{1, 1, 16 * MiB, 0, 16 * MiB, 90},
                  "Overall: 1 of 1 file done, 16.00 MiB of 16.00 MiB, 182.04 KiB/s, elapsed 1m30s"},
             // A rewritten piece never shows more done than planned.
             Case{{2, 2, 32 * MiB, 16 * MiB, 20 * MiB, 10},
                  "Overall: 2 of 2 files done, 32.00 MiB of 32.00 MiB, 2.00 MiB/s, elapsed 10s"},
         }) {
        EXPECT_EQ(render_overall_line(c.totals), c.line);
    }
    // A job that ended (stopped) keeps its figures but promises no time.
    EXPECT_EQ(render_overall_line({4, 3, 64 * MiB, 40 * MiB, 8 * MiB, 4}, false),
              "Overall: 3 of 4 files done, 48.00 MiB of 64.00 MiB, 2.00 MiB/s, elapsed 4s");
}

// The folded line for all three names is 39 columns wide. At 39 it stays whole; at 38 the oldest
// name gives way to an ellipsis and the line is 34 wide. The number in front keeps counting all
// the files, also those no longer named.
TEST(DoneLine, FoldsTheFinishedFilesAndDropsTheOldestToFit) {
    struct Case {
        std::vector<std::string> names;
        size_t width;
        std::string line;
    };
    for (const Case& c : {
             Case{{}, 80, ""},
             Case{{"7_0_64"}, 80, "1 file done: 7_0_64"},
             Case{{"7_0_64", "7_64_64", "7_128_64"}, 80, "3 files done: 7_0_64, 7_64_64, 7_128_64"},
             Case{{"7_0_64", "7_64_64", "7_128_64"}, 39, "3 files done: 7_0_64, 7_64_64, 7_128_64"},
             Case{{"7_0_64", "7_64_64", "7_128_64"}, 38, "3 files done: …, 7_64_64, 7_128_64"},
             // Too narrow for any but the newest: it is shown whole all the same (the display cuts).
             Case{{"7_0_64", "7_64_64"}, 10, "2 files done: …, 7_64_64"},
         }) {
        EXPECT_EQ(render_done_line(c.names, c.width), c.line) << c.width;
        // The narrow case of width 10 is left out because the newest name is shown whole there and
        // the line is wider than asked. Width is measured in columns, since the ellipsis is one
        // column but three bytes.
        if (c.names.size() > 1 && c.width >= 38) {
            EXPECT_LE(display_width(render_done_line(c.names, c.width)), c.width);
        }
    }
}

// In the second case the 14 columns hold the ellipsis, the six characters "ks/d12", a space and
// the six of the file name. In the last case 5 columns are less than the name alone, so the
// directory goes and the name stays.
TEST(FileBarLabel, NamesDirectoryAndFileAndShortensTheDirectoryFromItsFront) {
    EXPECT_EQ(file_bar_label("/mnt/d1", "7_0_64", 40), "/mnt/d1 7_0_64");
    // The end of the directory, where disks differ, stays; exactly the columns given.
    EXPECT_EQ(file_bar_label("/srv/farm/disks/d12", "7_0_64", 14), "…ks/d12 7_0_64");
    // Never the file's name: it stays whole when nothing else fits.
    EXPECT_EQ(file_bar_label("/srv/farm", "7_0_64", 5), "7_0_64");
}

// Files complete before the job count as done from its start; a resumed
// file's part on disk counts as done bytes, never as this run's writing; a
// file sized by its run joins the plan when it starts.
TEST(JobProgressCounts, StartsFromWhatIsOnDiskAndFoldsFinishedFiles) {
    // The first list holds the files this job works through, and the later calls name them by
    // their index in it. The second list holds files that were complete before and have no index.
    // The two sizes are the whole file and the part already on disk; the last one is given as 0
    // because its run decides the size.
    JobProgress progress({{"/mnt/d1", "7_64_64", 16 * MiB, 16 * MiB, true},
                          {"/mnt/d1", "7_128_64", 16 * MiB, 4 * MiB, false},
                          {"/mnt/d1", "7_192_0", 0, 0, false}},
                         {{"/mnt/d1", "7_0_64", 16 * MiB, 16 * MiB, true}});
    JobTotals start = progress.totals();
    EXPECT_EQ(start.files, 4u);
    EXPECT_EQ(start.files_done, 2u);
    // Planned is 3 * 16 MiB plus nothing for the file without a size. On disk before are 16 + 4 +
    // 16 = 36 MiB, so the 4 MiB of the incomplete file count although the file is not done.
    EXPECT_EQ(start.bytes_planned, 48 * MiB);
    EXPECT_EQ(start.bytes_before, 36 * MiB);
    EXPECT_EQ(start.bytes_written, 0u);

    // The second argument is what is left to write: 12 of 16 MiB, as 4 are on disk. Once written,
    // 36 + 12 gives the 48 of 48 in the row below.
    progress.file_started(1, 12 * MiB);
    progress.written(1, 12 * MiB);
    std::vector<std::string> rows = progress.rows(120);
    ASSERT_EQ(rows.size(), 3u);
    // Only the beginning is compared; the rate and the time behind it depend on the clock.
    EXPECT_EQ(rows[0].substr(0, 51), "Overall: 2 of 4 files done, 48.00 MiB of 48.00 MiB,");
    // The 23 are bytes, not columns: 17 for the label with its space and 3 for each of two block
    // characters. A cut at another number could split a character.
    EXPECT_EQ(rows[1].substr(0, 23), "/mnt/d1 7_128_64 ██");
    // The file at index 1 has all its bytes by now but is not named here. It is folded when
    // file_ended says so and keeps its bar until then.
    EXPECT_EQ(rows[2], "2 files done: 7_0_64, 7_64_64");

    progress.file_ended(1, true);
    // Here the plan grows: the file known with size 0 brings 32 MiB, so the total goes from 48 to
    // 80. Its label below stays 7_192_0, the name it was given with.
    progress.file_started(2, 32 * MiB);
    progress.written(2, 8 * MiB);
    const JobTotals later = progress.totals();
    EXPECT_EQ(later.files_done, 3u);
    EXPECT_EQ(later.bytes_planned, 80 * MiB);
    // 12 MiB of the earlier file and 8 MiB of this one; the bytes found on disk at the start are
    // not among them.
    EXPECT_EQ(later.bytes_written, 20 * MiB);
    rows = progress.rows(120);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].substr(0, 16), "/mnt/d1 7_192_0 ");
    EXPECT_EQ(rows[2], "3 files done: 7_0_64, 7_64_64, 7_128_64");

    // A stopped file leaves its bar and is not done; the summary keeps no bars.
    progress.file_ended(2, false);
    EXPECT_EQ(progress.totals().files_done, 3u);
    // Two rows remain, the overall line and the folded one. The live rows agree, as the only file
    // being written has just ended.
    EXPECT_EQ(progress.summary(120).size(), 2u);
    EXPECT_EQ(progress.rows(120).size(), 2u);
}

// The program in a tmux pane of 150 columns: what the pane holds at the end
// (its history included) and every frame the display drew, as its rows
// (from the pane's raw output).
struct TerminalRun {
    // The text on the pane after all redrawing, so an overwritten row is gone from it; frames
    // keeps what was overwritten.
    std::string pane;
    std::vector<std::vector<std::string>> frames;
};

// Wraps the text in single quotes, inside which a shell changes nothing. A single quote in the
// text closes the quotes, adds an escaped one and opens them again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The rows of each drawing: between "autowrap off" and "on", each after "clear the line".
std::vector<std::vector<std::string>> drawn_frames(const std::string& raw) {
    // Works on the raw bytes the program sent to the terminal. Whatever stands between two
    // drawings, such as ordinary output lines, is skipped.
    std::vector<std::vector<std::string>> frames;
    for (size_t at = raw.find("\x1b[?7l"); at != std::string::npos; at = raw.find("\x1b[?7l", at + 1)) {
        const size_t end = raw.find("\x1b[?7h", at);
        // A drawing whose closing sequence is missing is taken to the end of the output, so a
        // program that ended in the middle of one still shows its rows.
        const std::string frame = raw.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::vector<std::string> rows;
        const std::string row_start = "\r\x1b[2K";
        // Anything in front of the first row start, such as cursor movements, is not part of a
        // row. Each row runs to the next row start, and the last one to the end of the frame.
        for (size_t row = frame.find(row_start); row != std::string::npos;) {
            const size_t next = frame.find(row_start, row + 1);
            std::string text = frame.substr(
                row + row_start.size(), next == std::string::npos ? std::string::npos : next - row - row_start.size());
            if (!text.empty() && text.back() == '\n') text.pop_back();
            rows.push_back(text);
            row = next;
        }
        frames.push_back(rows);
    }
    return frames;
}

// Starts a private tmux server, runs the program in it through a small script, waits for the end
// and collects both the pane and the raw stream. The work directory holds the socket, the script
// and the raw output, so it must not be the directory with the hash files.
TerminalRun run_in_tmux(const std::vector<std::string>& args, const fs::path& work) {
    const std::string tmux = "/usr/bin/tmux";
    // A socket of its own means a server of its own: parallel tests do not meet, and kill-server
    // below ends nothing but this one.
    const std::string socket = (work / "tmux.socket").string();
    const fs::path raw = work / "raw";
    // The script waits here until the output pipe is attached. Without it the program could draw
    // its first frames before anything records them, and the tests look closely at the first
    // frame.
    std::string command = "tmux -S " + shell_quoted(socket) + " wait-for go\n";
    // Written into the script by hand, so that the program in the pane uses the same state
    // directory as the test regardless of the environment tmux gives its shell. When the variable
    // is unset no line is added.
    if (const char* state = std::getenv("KEST_HASHER_STATE_DIR"))
        command += "export KEST_HASHER_STATE_DIR=" + shell_quoted(state) + "\n";
    command += shell_quoted(KEST_HASHER_BINARY);
    for (const std::string& arg : args) command += " " + shell_quoted(arg);
    // The echoed line carries the exit status and is what the loops below look for. The sleep
    // keeps the pane open afterwards, since its content can no longer be captured once its shell
    // has ended.
    command += "\necho \"program ended: $?\"\nexec sleep 600\n";
    // The stream is a temporary, closed at the end of this statement, so the script is completely
    // on disk before tmux starts it.
    std::ofstream(work / "run.sh") << command;
    auto tmux_run = [&](std::vector<std::string> tmux_args) {
        // With /dev/null as the configuration file, settings of the user running the tests cannot
        // change how the pane behaves.
        tmux_args.insert(tmux_args.begin(), {"-S", socket, "-f", "/dev/null"});
        return run_program(tmux_args, tmux);
    };
    TerminalRun run;
    // The two waiting loops have no limit of their own and would spin for good if the program
    // hung, so the whole exchange is put under the watchdog. An assertion inside ends only this
    // lambda; the server is still shut down after it.
    testing::within_watchdog("a run in tmux", [&] {
        ASSERT_EQ(tmux_run({"new-session", "-d", "-x", "150", "-y", "80", "sh " + (work / "run.sh").string()}).status,
                  0);
        ASSERT_EQ(tmux_run({"pipe-pane", "-o", "cat > " + shell_quoted(raw.string())}).status, 0);
        // Lets the script go on. It has to come after pipe-pane, and the order of these three
        // commands must stay.
        ASSERT_EQ(tmux_run({"wait-for", "-S", "go"}).status, 0);
        // The program has ended when its shell says so, on the pane and through the pipe.
        while (testing::read_text(raw).find("program ended: ") == std::string::npos) usleep(50 * 1000);
        // The pipe and the pane are filled separately, so the line seen in the raw output may not
        // be on the pane yet. The capture is repeated until it is there too.
        for (;;) {
            // The two dashes ask for everything from the start of the history to the end of the
            // visible part, so lines that scrolled out of the 80 rows are included.
            run.pane = tmux_run({"capture-pane", "-p", "-S", "-", "-E", "-"}).out;
            if (run.pane.find("program ended: ") != std::string::npos) break;
            usleep(50 * 1000);
        }
    });
    tmux_run({"kill-server"});
    run.frames = drawn_frames(testing::read_text(raw));
    return run;
}

// Used on the final pane to count how often a line is there: a display that redraws in place must
// leave a single one behind.
std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
}

// True when at least one frame had a row beginning this way, at whatever moment that was. It says
// nothing about the order of frames.
bool has_row(const TerminalRun& run, const std::string& start) {
    return std::any_of(run.frames.begin(), run.frames.end(), [&](const std::vector<std::string>& rows) {
        return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.rfind(start, 0) == 0; });
    });
}

// What every frame of a job's display holds: its overall line first, then
// at most one bar per disk, each naming a file of the job, then at most the
// folded line of finished files.
void expect_bounded_frames(const TerminalRun& run, size_t disks, const std::set<std::string>& labels) {
    // Without this a run that drew nothing would pass, as the loop below would have nothing to
    // check.
    ASSERT_FALSE(run.frames.empty()) << run.pane;
    for (const std::vector<std::string>& rows : run.frames) {
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0].rfind("Overall: ", 0), 0u) << rows[0];
        // The overall line, one bar per disk and one folded line: with one disk at most 3 rows,
        // with two at most 4.
        EXPECT_LE(rows.size(), 1 + disks + 1) << ::testing::PrintToString(rows);
        for (size_t k = 1; k < rows.size(); ++k) {
            // The folded line is told from a bar by the colon, and it may only be the last row. It
            // is not a bar, so the label check is skipped for it.
            if (rows[k].find(" done: ") != std::string::npos) {
                EXPECT_EQ(k, rows.size() - 1) << "the folded line is the last";
                continue;
            }
            // Cuts the row at its second space, leaving directory and file name: "/mnt/d1 7_0_64
            // ..." gives "/mnt/d1 7_0_64". This works because the temporary paths hold no space.
            const std::string label = rows[k].substr(0, rows[k].find(' ', rows[k].find(' ') + 1));
            EXPECT_EQ(labels.count(label), 1u) << rows[k];
        }
    }
}

// A series run again after its first file, its other two files in part
// on disk (a few nonces left to hash each): the first counts as done, and
// every byte on disk as done bytes, from the first frame, with no speed
// yet; each file being written has its bar; the finished ones fold.
TEST(TerminalProgress, AResumedSeriesShowsOneOverallLineABarPerFileAndFoldsFinishedOnes) {
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is missing (package tmux)";
    // Two directories, one for tmux's files and one for the hash files, so the program finds only
    // its own files where it works.
    TempDir work, dir;
    const std::string d = dir.path().string();
    // Account 7, 64 nonces per file and the three ranges: the record an earlier run of the same
    // series would have left. With it the program takes these files as its own three and does not
    // start new ones behind them.
    write_series_record(d, {7, 64, {{0, 64}, {64, 64}, {128, 64}}});
    make_hash_file(dir.path(), "7_0_64", 64, 64);
    // 48 of 64 nonces are 12 of 16 MiB. With the complete first file that makes 16 + 12 + 12 = 40
    // of 48 MiB, the figures expected in the first frame.
    make_hash_file(dir.path(), "7_64_64", 64, 48);
    make_hash_file(dir.path(), "7_128_64", 64, 48);
    const TerminalRun run =
        run_in_tmux({"--id", "7", "--sna", "3", "--n", "64", "--path", d, "--cpu", "1", "--mem", "32MiB"}, work.path());
    EXPECT_NE(run.pane.find("\nprogram ended: 0"), std::string::npos) << run.pane;

    // The first file is not among the labels: it is complete, so a bar for it in some frame would
    // be a failure.
    expect_bounded_frames(run, 1, {d + " 7_64_64", d + " 7_128_64"});
    EXPECT_EQ(run.frames.front()[0].rfind("Overall: 1 of 3 files done, 40.00 MiB of 48.00 MiB, 0 B/s, elapsed ", 0), 0u)
        << run.frames.front()[0];
    EXPECT_TRUE(has_row(run, d + " 7_64_64 "));
    EXPECT_TRUE(has_row(run, d + " 7_128_64 "));
    // The state in between, when the second file has ended and the third is being written. Only
    // the recorded frames can show it, as the final pane already counts three.
    EXPECT_TRUE(has_row(run, "2 files done: 7_0_64, 7_64_64"));

    // The end: the last overall and folded lines stay, the bars are gone.
    const std::vector<std::string> overall = lines_starting(run.pane, "Overall: ");
    // Exactly one line: each redraw has to replace the previous one, and a display that scrolled
    // would leave many.
    ASSERT_EQ(overall.size(), 1u) << run.pane;
    EXPECT_EQ(overall[0].rfind("Overall: 3 of 3 files done, 48.00 MiB of 48.00 MiB, ", 0), 0u) << overall[0];
    EXPECT_EQ(overall[0].find("ETA"), std::string::npos);
    EXPECT_EQ(lines_starting(run.pane, "3 files done: 7_0_64, 7_64_64, 7_128_64").size(), 1u) << run.pane;
    EXPECT_EQ(run.pane.find("█"), std::string::npos) << run.pane;
    EXPECT_EQ(run.pane.find("░"), std::string::npos) << run.pane;
    EXPECT_NE(run.pane.find("Series complete: 3 of 3 file(s) done (2 resumed, 0 new, 1 already complete)"),
              std::string::npos)
        << run.pane;
}

// A part on two disks at once, one of its files complete before and the
// others in part on disk (a few nonces left each): the complete file is done
// from the start, each disk has at most one bar (its file's), the lines keep
// their disk, and the finished files fold into one line.
TEST(TerminalProgress, APartOnTwoDisksShowsABarPerDiskNamingItsFile) {
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is missing (package tmux)";
    // The disks have to be separate filesystems, since the bars are counted per disk and two
    // directories on one would not do. Where such filesystems cannot be made, the test is skipped
    // with the reason.
    testing::SmallFilesystem disk1(64), disk2(64);
    if (!disk1.available()) GTEST_SKIP() << disk1.skip_reason();
    if (!disk2.available()) GTEST_SKIP() << disk2.skip_reason();
    TempDir work;
    char host[256] = {};
    // The buffer starts as zeros and the call gets one byte less than its size, so the name is
    // terminated even when it is cut short.
    gethostname(host, sizeof host - 1);
    const std::string d1 = disk1.path(), d2 = disk2.path();
    // The part carries this machine's own name, as no --part option is given below and the program
    // has to find it by host. Each file has its directory and its range as start and count.
    const FarmPlan plan{7,
                        {{host,
                          {{d1, {0, 64}, "", "", {}},
                           {d1, {64, 64}, "", "", {}},
                           {d2, {128, 64}, "", "", {}},
                           {d2, {192, 64}, "", "", {}}}}}};
    const std::string plan_file = (work.path() / "farm.json").string();
    // Closed at the end of the statement, so the plan is complete on disk before the program reads
    // it.
    std::ofstream(plan_file) << encode_farm_plan(plan);
    make_hash_file(d1, "7_0_64", 64, 48);
    make_hash_file(d1, "7_64_64", 64, 48);
    // The complete one of the four. The others have 12 of 16 MiB each, so the first frame has to
    // say 3 * 12 + 16 = 52 of 64 MiB and one file done.
    make_hash_file(d2, "7_128_64", 64, 64);
    make_hash_file(d2, "7_192_64", 64, 48);
    const TerminalRun run = run_in_tmux({"--plan", plan_file, "--cpu", "1", "--mem", "32MiB"}, work.path());
    EXPECT_NE(run.pane.find("\nprogram ended: 0"), std::string::npos) << run.pane;

    expect_bounded_frames(run, 2, {d1 + " 7_0_64", d1 + " 7_64_64", d2 + " 7_192_64"});
    EXPECT_EQ(run.frames.front()[0].rfind("Overall: 1 of 4 files done, 52.00 MiB of 64.00 MiB, 0 B/s, ", 0), 0u)
        << run.frames.front()[0];
    for (const std::string& bar : {d1 + " 7_0_64 ", d1 + " 7_64_64 ", d2 + " 7_192_64 "})
        EXPECT_TRUE(has_row(run, bar)) << bar;
    EXPECT_NE(run.pane.find("[disk 1] Hashing completed!"), std::string::npos) << run.pane;

    const std::vector<std::string> overall = lines_starting(run.pane, "Overall: ");
    ASSERT_EQ(overall.size(), 1u) << run.pane;
    EXPECT_EQ(overall[0].rfind("Overall: 4 of 4 files done, 64.00 MiB of 64.00 MiB, ", 0), 0u) << overall[0];
    // The file complete beforehand comes first in the folded line. The order of the others depends
    // on which disk finishes when, so they are looked up one by one.
    const std::vector<std::string> folded = lines_starting(run.pane, "4 files done: 7_128_64, ");
    ASSERT_EQ(folded.size(), 1u) << run.pane;
    for (const char* name : {"7_0_64", "7_64_64", "7_192_64"}) EXPECT_NE(folded[0].find(name), std::string::npos);
    EXPECT_EQ(run.pane.find("█"), std::string::npos) << run.pane;
}

struct OverlapCase {
    // Names of one-byte files made before the command runs.
    std::vector<std::string> existing;
    // The part of the command that differs between cases; the test appends the account, --ddio and
    // the directory.
    std::vector<std::string> args;
    std::string refusal;  // empty: the run goes ahead
};

void PrintTo(const OverlapCase& c, std::ostream* os) {
    *os << "[" << joined(c.existing) << "] + [" << joined(c.args) << "]";
}

class Overlap : public ::testing::TestWithParam<OverlapCase> {};

// Handles both endings in one body: a run that goes ahead must have been expected to, and an Error
// must carry the expected words. --ddio keeps the counts as written, since 65 or 8 nonces would
// otherwise be rounded or refused.
TEST_P(Overlap, ANewFileOverlappingAnotherOfTheAccountIsRefused) {
    const OverlapCase& c = GetParam();
    TempDir dir;
    for (const auto& name : c.existing) dir.touch(name);
    RecordedServices recorded;
    std::ostringstream out, err;
    std::vector<std::string> args = c.args;
    for (const char* arg : {"--id", "7", "--ddio", "--path"}) args.push_back(arg);
    args.push_back(dir.path().string());
    try {
        EXPECT_EQ(run_command_line(with_program(args), recorded.services(), out, err), 0);
        EXPECT_EQ(c.refusal, "") << "not refused";
        EXPECT_FALSE(recorded.tasks.empty());
    } catch (const Error& error) {
        ASSERT_NE(c.refusal, "") << error.what();
        EXPECT_NE(error.kind, ErrorKind::Usage) << "exit status 1, not 2";
        EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
        // The message has to name the option that permits the overlap, and the table's second case
        // shows that giving it lets the run pass.
        EXPECT_NE(std::string(error.what()).find("--allow-overlap"), std::string::npos) << error.what();
        EXPECT_TRUE(recorded.tasks.empty());
    }
}

// The ranges include both ends: 7_32_64 covers 32 to 95 and meets 0 to 63 in 32 to 63, while a
// start at 64 is merely adjacent. An overlap of one nonce is worded in the singular. With
// wrapping, 8 nonces from 18446744073709551610 are six up to the largest number and then 0 and 1.
// The series case starts at 4, the end of the wrapped file, and its 64 nonces reach 67, over the
// file at 50 to 59.
INSTANTIATE_TEST_SUITE_P(
    Table, Overlap,
    ::testing::Values(
        OverlapCase{{"7_0_64"},
                    {"--sn", "32", "--n", "64"},
                    "the new file 7_32_64 (nonces 32 to 95) overlaps 7_0_64 (nonces 0 to 63) in nonces 32 to 63"},
        OverlapCase{{"7_0_64"}, {"--sn", "32", "--n", "64", "--allow-overlap"}, ""},
        OverlapCase{{"7_64_64"}, {"--sn", "0", "--n", "65"}, "in nonce 64,"},
        OverlapCase{{"7_0_64"}, {"--sn", "64", "--n", "64"}, ""},            // adjacent
        OverlapCase{{"7_0_64"}, {"--sn", "0", "--n", "64"}, ""},             // the same file: a resume
        OverlapCase{{"8_0_64", "77_0_64"}, {"--sn", "0", "--n", "64"}, ""},  // other accounts
        // ranges wrap past the largest nonce, in either file
        OverlapCase{{"7_18446744073709551615_5"}, {"--sn", "0", "--n", "64"}, "in nonces 0 to 3"},
        OverlapCase{{"7_0_64"}, {"--sn", "18446744073709551610", "--n", "8"}, "in nonces 0 to 1"},
        // a series starting after a wrapped file that runs into another one
        OverlapCase{{"7_18446744073709551610_10", "7_50_10"},
                    {"--sna", "1", "--n", "64"},
                    "the new file 7_4_64 (nonces 4 to 67) overlaps 7_50_10"},
        OverlapCase{{"7_0_64"}, {"--sna", "2", "--n", "64"}, ""}));

// A dry run lists what each file would be and changes nothing: no run, no file, no series record.
TEST_F(CommandRun, ADryRunListsTheFilesAndMakesNothing) {
    make_hash_file(dir.path(), "7_0_64", 64, 64);
    make_hash_file(dir.path(), "7_64_64", 64, 8);
    // Taken before and after the runs, so a file that is added or removed shows, whatever its name
    // is.
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
        return names;
    };
    const std::set<std::string> before = listing();
    const std::string path = dir.path().string();
    // 16MiB is 64 nonces a file. The series would resume 7_64_64 with 56 nonces left and make two
    // files of 64, which is the 184 nonces, or 46 MiB, in the expected summary. The complete first
    // file is not counted among the three.
    EXPECT_EQ(run({"--id", "7", "--sna", "3", "--n", "16MiB", "--ddio", "--path", path, "--dry-run"}), 0);
    EXPECT_EQ(run({"--id", "7", "--sn", "0", "--n", "64", "--ddio", "--path", path, "--dry-run"}), 0);
    EXPECT_EQ(run({"--id", "7", "--sn", "5000", "--n", "64", "--bench", "--path", path, "--dry-run"}), 0);
    EXPECT_TRUE(recorded.tasks.empty());
    EXPECT_EQ(recorded.stop.use_count(), 1) << "no stop signals caught";
    EXPECT_EQ(listing(), before);
    // Needs the variable set to an existing directory that is empty when the test starts; an unset
    // variable would hand a null pointer to the path.
    EXPECT_TRUE(fs::is_empty(std::getenv("KEST_HASHER_STATE_DIR"))) << "a dry run enters nothing in the ledger";
    const std::string text = out.str();
    // The three dry runs wrote into one stream, so their lines are looked for one by one, each
    // with its line end.
    for (const std::string& line :
         {"resume   " + path + "/7_64_64: nonces 64 to 127 (64 nonces, 16.00 MiB), 8 in it already\n",
          "make     " + path + "/7_192_64: nonces 192 to 255 (64 nonces, 16.00 MiB)\n",
          std::string(
              "Dry run: 3 file(s), 2 to make, 1 to resume, 184 nonces (46.00 MiB) to hash; nothing was made.\n"),
          "complete " + path + "/7_0_64: nonces 0 to 63 (64 nonces, 16.00 MiB), complete already\n",
          std::string("Dry run: the benchmark would hash 64 nonces (16.00 MiB) and write nothing.\n")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
    }
}

TEST_F(CommandRun, ASeriesResumesTheIncompleteFilesFirstAndCountsThem) {
    make_hash_file(dir.path(), "7_0_64", 64, 64);   // complete
    make_hash_file(dir.path(), "7_64_64", 64, 8);   // stopped in its first buffer
    make_hash_file(dir.path(), "7_128_32", 32, 0);  // another command's file, never started
    dir.touch("7_128_32_old");                      // not a name a run writes: not resumed
    EXPECT_EQ(run({"--id", "7", "--sna", "4", "--n", "64", "--ddio", "--path", dir.path().string()}), 0);
    std::vector<std::pair<uint64_t, uint64_t>> files;
    for (const HasherTask& task : recorded.tasks) files.emplace_back(task.start_nonce, task.nonces);
    // The two incomplete files come first, in the order of their starts, and 7_128_32 keeps its
    // own 32 nonces although --n says 64. New files follow from its end, 128 + 32 = 160, and then
    // 224. Together they are the four asked for.
    EXPECT_EQ(files, (std::vector<std::pair<uint64_t, uint64_t>>{{64, 64}, {128, 32}, {160, 64}, {224, 64}}));
    EXPECT_NE(out.str().find("Resuming the incomplete file 7_64_64 (8 of 64 nonces in it) as file 1 of 4\n"
                             "Resuming the incomplete file 7_128_32 (0 of 32 nonces in it) as file 2 of 4\n"
                             "Starting from nonce 160\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("--- Hashing file 4 of 4: start_nonce = 224 ---"), std::string::npos);
    EXPECT_NE(out.str().find("Series complete: 4 of 4 file(s) done (2 resumed, 2 new)"), std::string::npos);

    // No more files than asked for, even when more are incomplete.
    recorded.tasks.clear();
    EXPECT_EQ(run({"--id", "7", "--sna", "1", "--n", "64", "--ddio", "--path", dir.path().string()}), 0);
    ASSERT_EQ(recorded.tasks.size(), 1u);
    EXPECT_EQ(recorded.tasks[0].start_nonce, 64u);
}

TEST_F(CommandRun, FillingTheDiskAgainResumesTheIncompleteFileAtTheStartNonce) {
    // The request names no count, so the file is found by account and start. The second incomplete
    // file, at 5000, is a decoy that must be left alone.
    make_hash_file(dir.path(), "7_0_96", 96, 32);
    make_hash_file(dir.path(), "7_5000_96", 96, 0);
    EXPECT_EQ(run({"--id", "7", "--sn", "0", "--n", "0", "--ddio", "--path", dir.path().string()}), 0);
    ASSERT_EQ(recorded.tasks.size(), 1u);
    // The count comes from the file's name. Had the 0 been passed on, the run would have sized a
    // new file from the free space.
    EXPECT_EQ(recorded.tasks[0].nonces, 96u);
    EXPECT_EQ(out.str(), "Resuming the incomplete file 7_0_96 (32 of 96 nonces in it): --n 0 continues it.\n");

    // A file complete at that start, or none there: the run sizes a new one.
    make_hash_file(dir.path(), "7_0_96", 96, 96);
    EXPECT_EQ(run({"--id", "7", "--sn", "96", "--n", "0", "--ddio", "--path", dir.path().string(), "--allow-overlap"}),
              0);
    ASSERT_EQ(recorded.tasks.size(), 2u);
    EXPECT_EQ(recorded.tasks[1].nonces, 0u);
}

TEST_F(CommandRun, AStoppedRunSaysHowMuchOfTheFileIsInItAndExitsWithTheSignalsStatus) {
    make_hash_file(dir.path(), "7_0_64", 64, 8);
    recorded.outcomes = {RunOutcome::Stopped};
    recorded.signal = 2;  // SIGINT
    // The status is 128 plus the signal number, 2 here, as shells report it. The 8 nonces in the
    // message are read from the file's own record by stopped_event.
    EXPECT_EQ(run({"--id", "7", "--sn", "0", "--n", "64", "--ddio", "--path", dir.path().string()}), 130);
    EXPECT_EQ(out.str(), "\nHashing interrupted.\nStopped: 8 of 64 nonces are in " + (dir.path() / "7_0_64").string() +
                             "; run the same command again to resume it.\n");
}

// The directory is empty, so the first file starts at 0 and the stopped second one would be
// 7_64_64. Its file was not made, and the message says so instead of giving a count. The status is
// 128 + 15.
TEST_F(CommandRun, AStopEndsTheSeriesAfterTheCurrentFile) {
    recorded.outcomes = {RunOutcome::Completed, RunOutcome::Stopped};
    recorded.signal = 15;  // SIGTERM
    EXPECT_EQ(run({"--id", "7", "--sna", "3", "--n", "64", "--ddio", "--path", dir.path().string()}), 143);
    ASSERT_EQ(recorded.tasks.size(), 2u);
    // The recorded run makes no file; a real one stopped this early would not either.
    EXPECT_NE(out.str().find("Stopped before " + (dir.path() / "7_64_64").string() +
                             " was made; run the same command again to start it.\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find(
                  "Series stopped: 1 of 3 file(s) done (0 resumed, 1 new); the same command finishes these 3 file(s)"),
              std::string::npos)
        << out.str();
}

// With --progress json standard output holds the events alone: the series'
// own lines go to standard error, and each event says which file it is.
TEST_F(CommandRun, WithJsonProgressTheSeriesLinesGoToStandardError) {
    recorded.outcomes = {RunOutcome::Completed, RunOutcome::Stopped};
    recorded.signal = 15;
    EXPECT_EQ(
        run({"--id", "7", "--sna", "3", "--n", "64", "--ddio", "--progress", "json", "--path", dir.path().string()}),
        143);
    EXPECT_NE(err.str().find("--- Hashing file 2 of 3"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("Series stopped: 1 of 3 file(s) done"), std::string::npos) << err.str();
    std::vector<nlohmann::json> events;
    std::istringstream lines(out.str());
    // Parsing throws on a line that is not JSON, so one stray text line on standard output is
    // enough to fail the test.
    for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
    std::vector<std::string> kinds;
    for (const auto& event : events) kinds.push_back(event["event"]);
    // The recorded run sends only the stop, so there are no start or progress events between the
    // queue and it. The three files are announced before the first one runs, and the first leaves
    // no event of its own here.
    EXPECT_EQ(kinds, (std::vector<std::string>{"series_started", "file_queued", "file_queued", "file_queued", "stopped",
                                               "series_ended", "summary"}));
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[5]["outcome"], "stopped");
    EXPECT_EQ(events[6]["exit_status"], 143);
    EXPECT_EQ(events[6]["command"], "series");
    const auto& event = events[4];  // the stop of file 2
    // Counted from 1, as in the lines for people.
    EXPECT_EQ(event["file_index"], 2);
    EXPECT_EQ(event["files"], 3);
    EXPECT_EQ(event["file"], (dir.path() / "7_64_64").string());
    EXPECT_EQ(event["file_exists"], false);
}

TEST_F(CommandRun, AStopBetweenFilesStartsNoFurtherFile) {
    recorded.signal = 1;  // SIGHUP
    auto services = recorded.services();
    // Replaces the recorder's run to get a case its outcomes cannot express: the file completes
    // and the stop is raised all the same. The file counts as done, the next one must not start,
    // and the status is 128 + 1.
    services.run_hasher = [&](const HasherTask& task, RunObserver&, SharedHashing*) {
        recorded.tasks.push_back(task);
        recorded.stop->store(true);  // arrives as the file completes
        return RunOutcome::Completed;
    };
    EXPECT_EQ(run_command_line(
                  with_program({"--id", "7", "--sna", "3", "--n", "64", "--ddio", "--path", dir.path().string()}),
                  services, out, err),
              129);
    EXPECT_EQ(recorded.tasks.size(), 1u);
    EXPECT_NE(out.str().find("Series stopped: 1 of 3 file(s) done"), std::string::npos) << out.str();
}

// ---- A plan's part ----

class PlanPartRun : public CommandRun {
protected:
    // Two parts, "h" (this host, as the services tell) in sub-directory a, "far" in b.
    void SetUp() override {
        fs::create_directories(dir.path() / "a");
        fs::create_directories(dir.path() / "b");
        plan_file = (dir.path() / "farm.json").string();
        write_plan(64);
    }
    // Three files in a row: at 0 and at count in directory a, and at 2 * count in b. Calling it
    // again overwrites the plan, which the test of an edit during the run relies on.
    void write_plan(uint64_t count) {
        const FarmPlan plan{7,
                            {{"h",
                              {{(dir.path() / "a").string(), {0, count}, "", "", {}},
                               {(dir.path() / "a").string(), {count, count}, "", "", {}}}},
                             {"far", {{(dir.path() / "b").string(), {2 * count, count}, "", "", {}}}}}};
        std::ofstream(plan_file) << encode_farm_plan(plan);
    }
    // Adds the answers a plan needs to the recorder's callbacks. The map is taken by value and
    // copied into the callback, which is used after this function has returned.
    CommandLineServices services_with(std::map<std::string, std::string> environment) {
        CommandLineServices services = recorded.services();
        // The plan has its own callback for the sector size, apart from the one the recorder logs,
        // so asking through it leaves no entry in calls.
        services.plan.sector_size = [](const std::string&) { return uint64_t{4096}; };
        services.plan.host_name = [] { return std::string("h"); };
        // Looks in the given map and not in the process environment, so a test run that is itself
        // started by a scheduler gets the same results.
        services.plan.environment = [environment](const char* name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            if (found == environment.end()) return std::nullopt;
            return found->second;
        };
        return services;
    }
    // The directories of the runs, by their last letter.
    std::string run_directories() {
        std::string letters;
        for (const HasherTask& task : recorded.tasks) letters += task.path.back();
        return letters;
    }
    std::string plan_file;
};

TEST_F(PlanPartRun, ThePartIsThisHostsOrTheOneNamedOrTheIndexTheSchedulerGives) {
    struct Case {
        std::vector<std::string> options;
        std::map<std::string, std::string> environment;
        std::string directories;
    };
    // Without an option the host name "h" picks the first part. Indexes count from 0, so 1 is
    // "far". With both variables set, SLURM_ARRAY_TASK_ID with 0 wins over JOB_COMPLETION_INDEX
    // with 1, and a number given with the option wins over the environment.
    for (const Case& c : {Case{{}, {}, "aa"}, Case{{"--part", "far"}, {}, "b"}, Case{{"--part-index", "1"}, {}, "b"},
                          Case{{"--part-index"}, {{"JOB_COMPLETION_INDEX", "1"}}, "b"},
                          // Slurm's index comes first; an index with a value needs no environment.
                          Case{{"--part-index"}, {{"SLURM_ARRAY_TASK_ID", "0"}, {"JOB_COMPLETION_INDEX", "1"}}, "aa"},
                          Case{{"--part-index", "0"}, {{"SLURM_ARRAY_TASK_ID", "1"}}, "aa"}}) {
        // The recorder is shared by all cases, so the runs of the previous one have to be dropped
        // before the directories are compared.
        recorded.tasks.clear();
        std::vector<std::string> args = {"--plan", plan_file, "--ddio"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(run_command_line(with_program(args), services_with(c.environment), out, err), 0) << err.str();
        EXPECT_EQ(run_directories(), c.directories) << ::testing::PrintToString(c.options);
    }
    // --part-index without a number and without a variable to take it from. This usage error
    // arrives as an exception and not as a returned 2, since it is found after parsing.
    try {
        run_command_line(with_program({"--plan", plan_file, "--part-index"}), services_with({}), out, err);
        ADD_FAILURE() << "no index, yet it ran";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind, ErrorKind::Usage);
    }
}

TEST_F(PlanPartRun, ADryRunListsThePartsFilesAndMakesNothing) {
    make_hash_file(dir.path() / "a", "7_0_64", 64, 16);
    // The host's part has two files: 48 of 64 nonces are left in the first and the second is new,
    // which gives the 112 nonces, or 28 MiB, in the summary. The file of part "far" must not be
    // listed.
    EXPECT_EQ(run_command_line(with_program({"--plan", plan_file, "--dry-run"}), services_with({}), out, err), 0);
    EXPECT_TRUE(recorded.tasks.empty());
    const std::string a = (dir.path() / "a").string();
    EXPECT_NE(out.str().find("resume   " + a +
                             "/7_0_64: nonces 0 to 63 (64 nonces, 16.00 MiB), 16 in it already\n"
                             "make     " +
                             a +
                             "/7_64_64: nonces 64 to 127 (64 nonces, 16.00 MiB)\n"
                             "Dry run: 2 file(s), 1 to make, 1 to resume, 112 nonces (28.00 MiB) to hash"),
              std::string::npos)
        << out.str();
    // Counts the entries of the directory: the one made above is still the only one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "a"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(std::getenv("KEST_HASHER_STATE_DIR"))) << "a dry run enters nothing in the ledger";
}

// The run keeps the plan it read: an edit during the first file changes nothing for the second.
TEST_F(PlanPartRun, AnEditDuringTheRunChangesNothingForIt) {
    CommandLineServices services = services_with({});
    // A copy of the recorder's callback, called from the replacement so that the tasks are still
    // recorded.
    const auto run_hasher = services.run_hasher;
    services.run_hasher = [&](const HasherTask& task, RunObserver& observer, SharedHashing* shared) {
        // The edited plan would have the second file start at 128 with 128 nonces. The task is
        // expected to say 64 and 64, as in the plan read at the start.
        write_plan(128);
        return run_hasher(task, observer, shared);
    };
    EXPECT_EQ(run_command_line(with_program({"--plan", plan_file, "--ddio"}), services, out, err), 0) << err.str();
    ASSERT_EQ(recorded.tasks.size(), 2u);
    EXPECT_EQ(recorded.tasks[1].start_nonce, 64u);
    EXPECT_EQ(recorded.tasks[1].nonces, 64u);
}

// The threads' own account of their end is for --verbose; the rest is always shown.
TEST(ConsoleReporterLines, DetailLinesOnlyWhenVerbose) {
    for (const bool verbose : {false, true}) {
        // A new stream and reporter for each setting, so that the whole output can be compared.
        std::ostringstream out;
        ConsoleReporter reporter(out, "", verbose);
        reporter.on(run_event::Line{LineLevel::Info, "Numeric ID:  7"});
        reporter.on(run_event::Line{LineLevel::Detail, "Writer: Exiting due to stop request"});
        reporter.on(run_event::Line{LineLevel::Warning, "Warning: something"});
        EXPECT_EQ(out.str(), verbose ? "Numeric ID:  7\nWriter: Exiting due to stop request\nWarning: something\n"
                                     : "Numeric ID:  7\nWarning: something\n");
    }
}

// Two disks' runs reported at once on one console: each block of a run's
// account (up to a blank line, or a line that says to wait) comes out whole
// under its disk's label, never cut by the other disk's lines, and a run's
// end is printed as it comes.
TEST(ConsoleReporterLines, TwoDisksAtOnceKeepTheirBlocksWhole) {
    std::ostringstream out;
    // The two disk reporters share this console, which is where their lines are held back and put
    // out block by block. A reporter without the shared object would write straight through.
    auto console = std::make_shared<SharedConsole>(out, false);
    // Has no label, and its line is expected first and without a prefix.
    ConsoleReporter pool(out, "", false, false, console);
    ConsoleReporter one(out, "disk 1", false, false, console);
    ConsoleReporter two(out, "disk 2", false, false, console);
    const auto line = [](const std::string& text) { return run_event::Line{LineLevel::Info, text}; };
    pool.on(line("CPU: 2 cores"));
    one.on(line("Numeric ID:  7"));
    two.on(line("Numeric ID:  7"));
    one.on(line("Nonces:      64"));
    // The flag at the end marks a line after which the run waits. The block is put out at once, so
    // that the user sees it before the wait and not after.
    two.on(run_event::Line{LineLevel::Info, "Pre-allocating file, please wait...", true});  // the run waits
    one.on(line("Waiting for nothing..."));  // the text alone ends no block
    // Ends the block of disk 1, which appears only now, behind that of disk 2 although it began
    // earlier. Blocks are ordered by their end. The blank line itself gets no label.
    one.on(line(""));
    // A failure does not wait for a blank line. The reporter prints it at once and adds the line
    // about shutting down.
    two.on(run_event::Failed{Error(ErrorKind::HashFile, "Error: the file was deleted")});
    EXPECT_EQ(out.str(),
              "CPU: 2 cores\n"
              "[disk 2] Numeric ID:  7\n"
              "[disk 2] Pre-allocating file, please wait...\n"
              "[disk 1] Numeric ID:  7\n"
              "[disk 1] Nonces:      64\n"
              "[disk 1] Waiting for nothing...\n"
              "\n"
              "[disk 2] Error: the file was deleted\n"
              "[disk 2] Shutting down...\n");
}

// ---- The man page against --help ----

// The option names of a CLI11 help text: the first word of each option line, "-m,--mem" -> {-m, --mem}.
std::set<std::string> help_option_names(const std::string& help) {
    std::set<std::string> names;
    // Takes an indented word that starts with a dash and ends before a space, "<" or "=": from "
    // -m,--mem <MEMORY>=0B" it takes "-m,--mem". Headings and continued descriptions do not start
    // with a dash and are passed over.
    const std::regex option_line(R"(^\s+(-[^\s<=]+))");
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, option_line)) continue;
        std::istringstream parts(match[1].str());
        for (std::string name; std::getline(parts, name, ',');) names.insert(name);
    }
    return names;
}

// The option names of the .TP tags in one section of the man page (".SH NAME" or ".SS NAME").
std::set<std::string> man_option_names(const std::string& page, const std::string& section) {
    std::set<std::string> names;
    // A name has to follow the line start, a space or a quote, so a dash inside a word does not
    // begin one.
    const std::regex option_name(R"((?:^|[\s"])(--?[A-Za-z][A-Za-z-]*))");
    std::istringstream lines(page);
    bool inside = false, tag = false;
    for (std::string line; std::getline(lines, line);) {
        // Each heading decides anew whether the section is the one asked for, so the next heading
        // of either kind ends it. The name must match the whole rest of the line.
        if (line.rfind(".SH ", 0) == 0 || line.rfind(".SS ", 0) == 0) inside = line.substr(4) == section;
        if (!inside) continue;
        if (tag) {
            // The page writes a dash as a backslash and a dash, which is undone before the names
            // are searched.
            const std::string plain = std::regex_replace(line, std::regex(R"(\\-)"), "-");
            for (std::sregex_iterator it(plain.begin(), plain.end(), option_name), end; it != end; ++it) {
                names.insert((*it)[1].str());
            }
        }
        // Set after the line has been handled, so it applies to the next line alone. Options
        // mentioned in the running text of the page are therefore not collected.
        tag = line == ".TP";
    }
    return names;
}

// The man page and --help list the same options, both ways, so that neither drifts.
TEST(ManPage, ListsTheOptionsThatHelpLists) {
    const std::string page = testing::read_text(KEST_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << KEST_MAN_PAGE;
    EXPECT_NE(page.find(std::string("\"kest-hasher ") + PROGRAM_VERSION + "\""), std::string::npos)
        << "the page's header names this version";
    struct Pair {
        std::vector<std::string> help_args;
        std::string section;
    };
    for (const Pair& pair : {Pair{{"--help"}, "OPTIONS"}, Pair{{"check", "--help"}, "CHECK OPTIONS"}}) {
        SCOPED_TRACE(pair.section);
        std::ostringstream out, err;
        parse_command_line(with_program(pair.help_args), out, err);
        const std::set<std::string> in_help = help_option_names(out.str());
        // Two empty sets would be equal as well, so this makes sure that the help was really read
        // before the comparison means anything.
        EXPECT_GT(in_help.size(), 3u) << out.str();
        // Comparing whole sets catches a missing entry on either side. Only names are compared;
        // the descriptions may differ.
        EXPECT_EQ(man_option_names(page, pair.section), in_help) << out.str();
    }
}

// Every name that `pattern`'s first group matches in `text`.
std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
    // The result is a set, so a name that appears several times counts once. The pattern needs at
    // least one group, since the whole match may include the character in front of the name.
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) names.insert((*it)[1].str());
    return names;
}

std::set<std::string> help_options_of(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    parse_command_line(with_program(args), out, err);
    return help_option_names(out.str());
}

// Each shell's completion offers the options --help lists (and check's those
// of check --help), no more and no fewer. The package's test runs bash's.
TEST(Completions, OfferTheOptionsThatHelpLists) {
    const std::set<std::string> hashing = help_options_of({"--help"});
    const std::set<std::string> checking = help_options_of({"check", "--help"});
    const fs::path dir = KEST_COMPLETIONS_DIR;

    const std::string bash = testing::read_text(dir / "kest-hasher.bash");
    std::smatch list;
    // The list is a single-quoted shell assignment, so everything up to the next quote belongs to
    // it. The match must succeed before its group is read, hence the fatal form.
    ASSERT_TRUE(std::regex_search(bash, list, std::regex("_kest_hasher_options='([^']*)'")));
    EXPECT_EQ(matches(list[1].str(), std::regex(R"((\S+))")), hashing) << "bash";
    ASSERT_TRUE(std::regex_search(bash, list, std::regex("_kest_hasher_check_options='([^']*)'")));
    EXPECT_EQ(matches(list[1].str(), std::regex(R"((\S+))")), checking) << "bash, check";

    // zsh: check's block comes first and ends at "fi"; the descriptions in [...]
    // and _arguments' own -s (stacked short options) are dropped.
    const std::string zsh =
        std::regex_replace(testing::read_text(dir / "_kest-hasher"), std::regex(R"(\[[^\]]*\]|_arguments -s)"), "");
    // Where the block for check ends. If the script gets another "fi" on a line of its own before
    // that, the text is divided in the wrong place and both comparisons below fail.
    const size_t split = zsh.find("\nfi\n");
    ASSERT_NE(split, std::string::npos);
    // In zsh a name may also follow a quote, a brace, a comma, a parenthesis or a star, as in
    // grouped and exclusive options. The descriptions had to be removed first because they may
    // mention other options.
    const std::regex zsh_name(R"((?:^|[\s'{,(*])(--?[A-Za-z][A-Za-z-]*))");
    EXPECT_EQ(matches(zsh.substr(0, split), zsh_name), checking) << "zsh, check";
    EXPECT_EQ(matches(zsh.substr(split), zsh_name), hashing) << "zsh";

    // fish: "-s h -l help" on lines whose condition names the subcommand or not.
    std::string fish_hashing, fish_checking;
    std::istringstream fish(testing::read_text(dir / "kest-hasher.fish"));
    for (std::string line; std::getline(fish, line);) {
        // A line is sorted by the condition variable it uses. A completion line with neither is
        // not compared with anything.
        if (line.find("-n $hashing") != std::string::npos) fish_hashing += line + "\n";
        if (line.find("-n $checking") != std::string::npos) fish_checking += line + "\n";
    }
    const auto fish_names = [](const std::string& lines) {
        std::set<std::string> names;
        // fish names options without dashes, so "-s h" becomes -h and "-l help" becomes --help
        // before the comparison.
        for (const auto& name : matches(lines, std::regex(R"( -s (\S+))"))) names.insert("-" + name);
        for (const auto& name : matches(lines, std::regex(R"( -l (\S+))"))) names.insert("--" + name);
        return names;
    };
    EXPECT_EQ(fish_names(fish_hashing), hashing) << "fish";
    EXPECT_EQ(fish_names(fish_checking), checking) << "fish, check";
}

// ---- The built program ----

TEST(Program, HelpGoesToStandardOutputWithStatusZero) {
    // From here on the real binary runs, so main's own part is included: which stream the text
    // goes to and what status the process ends with.
    const ProcessResult result = run_program({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("kest-hasher - a proof-of-capacity hasher", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("--zcb"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

TEST(Program, VersionLine) {
    const ProcessResult result = run_program({"-V"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("kest-hasher ") + PROGRAM_VERSION + "\n");
    EXPECT_EQ(result.err, "");
}

TEST(Program, UsageErrorsGoToStandardErrorWithStatusTwo) {
    // One value out of range, one excluded pair and one repeated switch. The finer cases are in
    // the tables; this shows that status and stream survive the way through the process.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--id", "1", "--sn", "0", "--n", "8", "--cpu", "300"},
             {"--id", "1", "--sn", "0", "--sna", "2", "--n", "8"},
             {"-g", "-g"},
         }) {
        const ProcessResult result = run_program(args);
        EXPECT_EQ(result.status, 2) << args.back();
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, "");
    }
}

// In-process this error is an exception; here it has become one line on standard error and status
// 1. The text is compared whole, so nothing may be added around it.
TEST(Program, ErrorsOfTheCommandEndWithStatusOne) {
    const ProcessResult result = run_program({"--id", "7", "--sna", "0", "--n", "64", "--ddio"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: --sna count must be >= 1\n");
}

// Real runs of 8 nonces each, after the file that the directory already names.
TEST(Program, ASeriesMakesItsFilesAfterTheLastOne) {
    TempDir dir;
    // The file has one byte, yet its name says that nonces 0 to 7 are taken, so the two new files
    // start at 8 and 16.
    dir.touch("7_0_8");
    const ProcessResult result =
        run_program({"--id", "7", "--sna", "2", "--n", "8", "--ddio", "--cpu", "1", "--path", dir.path().string()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Starting from nonce 8\n"), std::string::npos) << result.out;
    EXPECT_TRUE(testing::file_matches(dir.path() / "7_8_8", testing::expected_hash_file(7, 8, 8)));
    EXPECT_TRUE(testing::file_matches(dir.path() / "7_16_8", testing::expected_hash_file(7, 16, 8)));
}

// The command a user types: direct i/o, every processor, the file checked byte for byte.
TEST(Program, MakesACorrectFileWithDirectIo) {
    TempDir dir;
    // 64 nonces are exactly one step for 4096-byte sectors, so the count is not rounded on such a
    // disk and the file keeps the name 7_0_64.
    const ProcessResult result = run_program({"--id", "7", "--sn", "0", "--n", "64", "--path", dir.path().string()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Hashing completed!"), std::string::npos) << result.out;
    EXPECT_TRUE(testing::file_matches(dir.path() / "7_0_64", testing::expected_hash_file(7, 0, 64)));
}

// A file whose count is not whole sectors (made without direct I/O, or on a
// disk of smaller sectors) is continued under its own name and count by every
// command that resumes it, never rounded into a new file beside it.
TEST(Program, AnIncompleteFileOfAnyCountResumesUnderItsOwnName) {
    // Three ways to reach the same file: a series that finds it, its own start and count, and its
    // start with 0. None of them passes --ddio, although 10 nonces do not fill whole 4096-byte
    // sectors.
    const std::vector<std::vector<std::string>> commands = {
        {"--sna", "1", "--n", "64"}, {"--sn", "5", "--n", "10"}, {"--sn", "5", "--n", "0"}};
    const std::vector<uint8_t>& expected = testing::expected_hash_file(7, 5, 10);
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + " " + command[1] + " " + command[2] + " " + command[3]);
        TempDir dir;
        const fs::path file = dir.path() / "7_5_10";
        // Made complete and correct first, and with --ddio, because a count of 10 would be refused
        // with direct I/O on 4096-byte sectors.
        const ProcessResult made =
            run_program({"--id", "7", "--sn", "5", "--n", "10", "--ddio", "--cpu", "1", "--path", dir.path().string()});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        // Stopped after 3 nonces: the record says 3 and the rest is not there yet.
        {
            // Opened for reading and writing so that the content stays; opening for output alone
            // would empty the file. The surrounding block closes it before the record is written
            // and the program runs.
            std::fstream data(file, std::ios::in | std::ios::out | std::ios::binary);
            for (uint64_t scoop = 0; scoop < NUM_SCOOPS; ++scoop) {
                // The file holds one row per scoop, with the 10 nonces side by side. Nonces 0 to 2
                // of a row are kept and the seven behind them are zeroed, so row 2 is overwritten
                // from piece 23 on.
                data.seekp(static_cast<std::streamoff>((scoop * 10 + 3) * SCOOP_SIZE));
                // In the last row the zeros stop 8 bytes short, so the end of the file is left as
                // it was and its size does not change.
                data << std::string(7 * SCOOP_SIZE - (scoop + 1 == NUM_SCOOPS ? 8 : 0), '\0');
            }
        }
        ASSERT_FALSE(write_resume_info(file.string(), 3));

        std::vector<std::string> args = {"--id", "7", "--cpu", "1", "--path", dir.path().string()};
        args.insert(args.end(), command.begin(), command.end());
        const ProcessResult resumed = run_program(args);
        EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
        EXPECT_NE(resumed.out.find("Note: 7_5_10 holds 10 nonces, not whole "), std::string::npos) << resumed.out;
        // The zeroed pieces must have been hashed again: a program that took the file as complete
        // would leave them and fail here.
        EXPECT_TRUE(testing::file_matches(file, expected));
        EXPECT_EQ(testing::visible_names(dir.path()), std::vector<std::string>{"7_5_10"}) << "no other file beside it";
    }
}

// A finished file is found complete by the command that made it, whether it
// gave the count or filled the disk (--n 0, which on a rerun has no room left
// to size a file from and must not plan a new one over it).
TEST(Program, AFinishedFileIsCompleteWithItsCountOrWithZero) {
    TempDir dir;
    const ProcessResult made =
        run_program({"--id", "7", "--sn", "5", "--n", "8", "--ddio", "--cpu", "1", "--path", dir.path().string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const char* count : {"8", "0"}) {
        SCOPED_TRACE(std::string("--n ") + count);
        // The rerun leaves out --ddio, so the finished file of 8 nonces also has to be recognized
        // before rounding for direct I/O could refuse the count.
        const ProcessResult rerun =
            run_program({"--id", "7", "--sn", "5", "--n", count, "--cpu", "1", "--path", dir.path().string()});
        EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        EXPECT_NE(rerun.out.find("The file is already complete: nothing to hash."), std::string::npos) << rerun.out;
        EXPECT_EQ(testing::visible_names(dir.path()), std::vector<std::string>{"7_5_8"});
    }
}

// The heading of the first file shows that the failure came from within a run and not from
// parsing; the missing second heading shows that the series ended there.
TEST(Program, AFailedRunStopsTheSeriesWithStatusOne) {
    TempDir dir;
    // No such OpenCL platform: the first run fails its GPU check.
    const ProcessResult result = run_program({"--id", "7", "--sna", "2", "--n", "8", "--ddio", "--cpu", "1", "--gpu",
                                              "9:0:0", "--path", dir.path().string()});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("--- Hashing file 1 of 2"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("--- Hashing file 2 of 2"), std::string::npos) << result.out;
}

// --mem is read where it is typed: a text that is no size is a usage error before any run.
TEST(Program, AMemoryLimitThatIsNoSizeIsAUsageError) {
    // A series is used so that a limit read only within a run would show: its opening lines would
    // be on standard output by then, which has to be empty.
    TempDir dir;
    const ProcessResult result =
        run_program({"--id", "7", "--sna", "2", "--n", "8", "--ddio", "--mem", "lots", "--path", dir.path().string()});
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_NE(result.err.find("'lots' is not a size"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("e.g. --mem 10GiB"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- Progress as JSON ----

// Every line of standard output is one JSON object of the current version.
std::vector<nlohmann::json> json_events(const std::string& out) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The last argument turns exceptions off. A bad line gives a value that is not an object,
        // is reported and skipped, and the remaining lines are still checked.
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object()) << "not a JSON object: " << line;
        if (!event.is_object()) continue;
        // Falls back to 0 when the field is missing, so an event without a version is reported
        // like one with a wrong version.
        EXPECT_EQ(event.value("version", 0), PROGRESS_FORMAT_VERSION) << line;
        events.push_back(event);
    }
    return events;
}

// Keeps the order of the stream, which the checks for growing progress depend on.
std::vector<nlohmann::json> of_kind(const std::vector<nlohmann::json>& events, const std::string& kind) {
    std::vector<nlohmann::json> found;
    for (const auto& event : events) {
        if (event["event"] == kind) found.push_back(event);
    }
    return found;
}

// A new file and a resumed one: one started event, progress that only grows,
// and a last event whose counts are the file's size and resume record.
TEST(Json, EveryLineIsAnEventAndTheLastOneCountsTheFile) {
    TempDir dir;
    const fs::path file = dir.path() / "7_5_10";
    const std::vector<std::string> args = {
        "--id",  "7", "--sn",       "5",    "--n",       "10",     "--ddio",
        "--cpu", "1", "--progress", "json", "--verbose", "--path", dir.path().string()};
    // Both passes use the same file. The first makes it; for the second its record is set back to
    // 3, so the same command has seven nonces to do.
    for (const uint64_t in_file : {uint64_t{0}, uint64_t{3}}) {
        SCOPED_TRACE("nonces in the file before: " + std::to_string(in_file));
        if (in_file > 0) {
            ASSERT_FALSE(write_resume_info(file.string(), static_cast<uint32_t>(in_file)));
        }
        const ProcessResult result = run_program(args);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.err.find("Hashing completed!"), std::string::npos) << "the lines for people go to stderr";
        const auto events = json_events(result.out);
        ASSERT_FALSE(events.empty());

        const auto started = of_kind(events, "started");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0]["file"], file.string());
        EXPECT_EQ(started[0]["nonces_total"], 10);
        EXPECT_EQ(started[0]["nonces_in_file"], in_file);
        // Reset for each pass. Every progress event is compared with the one before it, and the
        // last value left in written must be all 10.
        uint64_t hashed = 0, written = 0;
        for (const auto& progress : of_kind(events, "progress")) {
            EXPECT_GE(progress["nonces_hashed"].get<uint64_t>(), hashed);
            EXPECT_GE(progress["nonces_written"].get<uint64_t>(), written);
            hashed = progress["nonces_hashed"];
            written = progress["nonces_written"];
            EXPECT_LE(written, 10u);
            EXPECT_TRUE(progress.contains("eta_seconds") && progress.contains("hashing_nonces_per_minute") &&
                        progress.contains("writing_mib_per_second"));
        }
        EXPECT_EQ(written, 10u) << "the last progress has every nonce written";

        for (const auto& event : events) {
            EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(),
                                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
                << event.dump();
        }
        // The summary is the last event and the run's own ending is the one before it, whatever
        // number of progress events came earlier.
        const auto& summary = events.back();
        EXPECT_EQ(summary["event"], "summary") << summary.dump();
        EXPECT_EQ(summary["totals"]["nonces_recorded"], 10);
        const auto& last = events[events.size() - 2];
        EXPECT_EQ(last["event"], "completed") << last.dump();
        EXPECT_EQ(last["file"], file.string());
        // Counts this run's work and not the file's content: 10 in the first pass and 7 in the
        // second.
        EXPECT_EQ(last["nonces_hashed"], 10 - in_file);
        EXPECT_EQ(last["nonces_total"].get<uint64_t>() * NONCE_SIZE, fs::file_size(file));
        // Each write is a request per scoop row: one or two writes of the ring's two buffers.
        const uint64_t bytes = (10 - in_file) * NONCE_SIZE, requests = last["write_requests"];
        EXPECT_EQ(last["bytes_written"], bytes);
        EXPECT_TRUE(requests == NUM_SCOOPS || requests == 2 * NUM_SCOOPS) << requests;
        EXPECT_EQ(last["mean_request_bytes"], bytes / requests);
        // Ten nonces are split into two buffers of 5, each 5 * 256 KiB = 1.25 MiB. The plan is the
        // same in the second pass, although only 7 nonces are left.
        EXPECT_NE(result.err.find("Ring: 2 buffers of 5 nonces (1.25 MiB each, 2.50 MiB in all)"), std::string::npos)
            << "--verbose prints the ring's plan" << result.err;
        // Built with the program's own function from the event's figures, so the line for people
        // and the event have to agree.
        EXPECT_NE(result.err.find(write_summary(requests, bytes)), std::string::npos)
            << "and the requests at the end" << result.err;
        const ResumeInfo record = read_resume_info(file.string());
        ASSERT_TRUE(record.ok) << record.error;
        EXPECT_EQ(record.value, last["nonces_total"].get<uint64_t>());
    }
    // Compared after both passes, so a resume that damaged the file from the first pass would
    // show.
    EXPECT_TRUE(testing::file_matches(file, testing::expected_hash_file(7, 5, 10)));
}

// A run that fails ends with a failed event that says why, in the same stream.
TEST(Json, AFailedRunEndsWithAFailedEvent) {
    TempDir dir;
    const ProcessResult result = run_program({"--id", "7", "--sn", "0", "--n", "8", "--ddio", "--cpu", "1", "--gpu",
                                              "9:0:0", "--progress", "json", "--path", dir.path().string()});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const auto events = json_events(result.out);
    ASSERT_FALSE(events.empty()) << result.err;
    const auto failed = of_kind(events, "failed");
    // Exactly one, so the failure is not reported twice on its way out.
    ASSERT_EQ(failed.size(), 1u) << result.out;
    EXPECT_EQ(failed[0]["kind"], "gpu");
    EXPECT_NE(failed[0]["message"].get<std::string>(), "");
    EXPECT_EQ(failed[0]["file"], (dir.path() / "7_0_8").string()) << "the file it was to make";
    EXPECT_EQ(events.back()["event"], "summary");
    EXPECT_EQ(events.back()["outcome"], "failed");
}

// A directory that is not there: its path, its parent, and how to make it.
TEST(Program, AMissingDirectorySaysWhetherItsParentExists) {
    TempDir dir;
    // The parent of this one exists, so mkdir is enough. For the other path the parent is missing
    // too, and the advice has to be mkdir -p.
    const std::string child = (dir.path() / "plots").string();
    const std::string grandchild = (dir.path() / "disk" / "plots").string();
    const ProcessResult one = run_program({"--id", "7", "--sn", "0", "--n", "64", "--path", child});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "Error: the directory " + child + " does not exist; its parent " + dir.path().string() +
                           " does: mkdir " + child + " makes it\n");
    const ProcessResult two = run_program({"--id", "7", "--sn", "0", "--n", "64", "--path", grandchild});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.err, "Error: the directory " + grandchild + " does not exist; nor does its parent " +
                           (dir.path() / "disk").string() + ": mkdir -p " + grandchild + " makes both\n");
    // The program gives advice but creates nothing itself, not even the missing parent.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Every usage error of the built program: status 2, nothing on standard
// output, and on standard error what was wrong, with the near name for a slip.
struct UsageCase {
    std::vector<std::string> args;
    std::string in_error;   // a part of standard error
    bool suggests = false;  // a "Did you mean" line is expected (none when false)
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << "[" << joined(c.args) << "]"; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

// Runs the real binary, so a crash while an error is being reported would show as another status.
TEST_P(Usage, EndsWithStatusTwoAndSaysWhatToType) {
    const UsageCase& c = GetParam();
    const ProcessResult result = run_program(c.args);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.in_error), std::string::npos) << result.err;
    // Checks both directions: a suggestion that is expected has to be there, and a case without
    // one must not get a far-fetched guess.
    EXPECT_EQ(result.err.find("Did you mean") != std::string::npos, c.suggests) << result.err;
    EXPECT_NE(result.err.find("Run with --help for more information."), std::string::npos) << result.err;
}

// For a slip the expected text names both the right option and what was typed. Words close in
// meaning are covered as well as misspellings: --count leads to --n, also for plan, and --start to
// --sn. --frobnicate and -x resemble nothing and get no suggestion. The subcommand cases show that
// check and plan have rules of their own, such as --rebuild-ledger needing directories, and that
// an option for hashing in front of check is explained and not just refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Usage,
    ::testing::Values(
        UsageCase{{"--id", "1", "--sn", "0", "--nn", "64"}, "Did you mean --n (not --nn)?", true},
        UsageCase{{"--id", "1", "--sn", "0", "--n", "64", "--mem=4GB", "--verbos"}, "Did you mean --verbose", true},
        UsageCase{{"--id", "1", "--sn", "0", "--n", "64", "--alow-overlap"}, "Did you mean --allow-overlap", true},
        UsageCase{{"--id", "1", "--sn", "0", "--n", "64", "--pth=/tmp"}, "Did you mean --path (not --pth)?", true},
        UsageCase{{"chek", "/tmp"}, "Did you mean check (not chek)?", true},
        UsageCase{{"check", "--depp", "/tmp"}, "Did you mean --deep (not --depp)?", true},
        // by meaning as well as by spelling
        UsageCase{{"--id", "1", "--nonce", "0", "--n", "64"}, "Did you mean --sn (not --nonce)?", true},
        UsageCase{{"--id", "1", "--start=0", "--n", "64"}, "Did you mean --sn (not --start)?", true},
        UsageCase{{"--id", "1", "--sn", "0", "--count", "64"}, "Did you mean --n (not --count)?", true},
        UsageCase{{"plan", "--id", "1", "--count", "64", "/tmp"}, "Did you mean --n (not --count)?", true},
        // a repeat in our words, for a value and for a switch
        UsageCase{{"--id", "8", "--id", "8", "--sn", "0", "--n", "64"}, "--id is given 2 times: give it once", false},
        UsageCase{{"--opencl", "-o"}, "--opencl is given 2 times: give it once", false},
        UsageCase{{"--id", "1", "--sn", "0", "--n", "64", "-x"}, "not expected: -x", false},
        UsageCase{{"--id", "1", "--sn", "0", "--n", "64", "--frobnicate"}, "not expected: --frobnicate", false},
        // a value on a flag that counts (the fuzzer's find: it ended the program)
        UsageCase{{"check", "/tmp", "--ddio=tr"}, "a flag was given a value", false},
        UsageCase{{"check", "/tmp", "--ddio=maybe"}, "a flag was given a value", false},
        UsageCase{{"--id", "1", "--sn", "0", "--n", "64", "--progress", "xml"}, "--progress", false},
        UsageCase{{"--id", "1", "--sn", "0", "--n", "64", "--mem", "4XB"}, "'4XB' is not a size", false},
        UsageCase{{"--id", "1", "--sn", "0", "--n", "64", "--cpu", "300"}, "not in range 0 to 255", false},
        UsageCase{{"--id", "1", "--sn", "0", "--n", "0x40"}, "is neither a number of nonces nor a size", false},
        UsageCase{
            {"plan", "--id", "1", "--n", "8TiBB", "/tmp"}, "'8TiBB' is neither a number of nonces nor a size", false},
        UsageCase{{"--id", "1", "--sn", "0", "--sna", "2", "--n", "8"}, "excludes --sn", false},
        UsageCase{{"--id", "1", "--n", "8"}, "--sn is required unless --sna", false},
        UsageCase{{"--id", "1", "--sn", "0", "--n", "8", "--gpu", "0:x:1"}, "--gpu", false},
        UsageCase{
            {"--id", "1", "--sn", "0", "--n", "8", "--stage", "/ssd:0"}, "'/ssd:0' is not a staging directory", false},
        UsageCase{
            {"--id", "1", "--sn", "0", "--n", "8", "--bench", "--stage", "/ssd"}, "--bench excludes --stage", false},
        UsageCase{{"plan", "--replace", "p.json", "--part", "a", "--dir", "/a", "/b", "--stage", "/ssd"},
                  "--replace excludes --stage",
                  false},
        // Without PATH, check takes the ledger's directories; rebuilding it needs them given.
        UsageCase{{"check", "--rebuild-ledger"}, "--rebuild-ledger needs the directories (PATH)", false},
        UsageCase{{"check", "--ledger", "/tmp"}, "is not given with --ledger", false},
        UsageCase{{"--id", "1", "check", "/tmp"}, "is an option for hashing, not for check", false}));

}  // namespace
}  // namespace kest
