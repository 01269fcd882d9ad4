// `check` on real files made by real runs: names, sizes, resume records,
// damaged scoops found by the full and the sampled check, overlapping ranges,
// the JSON report and the exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <tuple>
#include <set>
#include <sstream>

#include "check/check_run.h"
#include "cli/cli.h"
#include "check/deep_check.h"
#include "check/size_and_record.h"
#include "check/hash_file_discovery.h"
#include "check/hash_file_status.h"
#include "pipeline/hasher.h"
#include "check/nonce_ranges.h"
#include "pipeline_fixture.h"
#include "check/sampling_plan.h"
#include "check/scoop_comparison.h"
#include "hashfile/farm_plan.h"
#include "core/simd.h"

namespace kest {
namespace {

using nlohmann::json;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr uint64_t kId = 7;
constexpr uint64_t kStart = 1000;
constexpr uint64_t kNonces = 128;

// Made once by a real run; each test copies what it needs.
class Check : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        made_ = new TempDir;
        HasherTask task;
        task.path = made_->str();
        task.numeric_id = kId;
        task.start_nonce = kStart;
        task.nonces = kNonces;
        task.cpu_threads = 2;
        ASSERT_EQ(testing::run_quietly(task), RunOutcome::Completed);
    }
    static void TearDownTestSuite() {
        delete made_;
        made_ = nullptr;
    }

    static fs::path made_file() { return made_->path() / hash_file_name(kId, kStart, kNonces); }

    // A copy of the made file under `name` in this test's directory.
    fs::path copy_as(const std::string& name) const {
        const fs::path to = dir_.path() / name;
        fs::copy_file(made_file(), to);
        return to;
    }

    TempDir dir_;
    static TempDir* made_;
};
TempDir* Check::made_ = nullptr;

void flip_byte(const fs::path& file, uint64_t offset) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(f.get() ^ 0x01);
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(byte);
}

// Offset of byte `byte` of stored scoop `scoop` of nonce index `nonce` in a kNonces file.
uint64_t scoop_offset(uint64_t nonce, uint64_t scoop, uint64_t byte = 0) {
    return (scoop * kNonces + nonce) * SCOOP_SIZE + byte;
}

json check_json(CheckOptions options) {
    options.json = true;
    std::ostringstream out;
    const int status = run_check(options, out);
    json report = json::parse(out.str());
    EXPECT_EQ(report["exit_status"], status);
    EXPECT_EQ(report["version"], 1);
    return report;
}

const json& file_named(const json& report, const std::string& name) {
    for (const auto& file : report["files"]) {
        if (file["name"] == name) return file;
    }
    throw std::runtime_error("no file " + name + " in the report");
}

TEST(CheckNames, OnlyTheWritersNameFormIsAHashFile) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const struct {
        const char* name;
        std::optional<HashFileName> parts;
    } cases[] = {
        {"7_0_64", HashFileName{7, 0, 64}},
        {"18446744073709551615_18446744073709551615_1", HashFileName{max, max, 1}},
        {"7_0_0", std::nullopt},       // no nonces: nothing the writer makes
        {"07_0_64", std::nullopt},     // leading zero
        {"7_+1_64", std::nullopt},     // sign
        {"7_0_64_old", std::nullopt},  // a fourth piece
        {"7_0", std::nullopt},
        {"7_0_18446744073709551616", std::nullopt},  // beyond 64 bits
        {"7_0_64.tmp", std::nullopt},
        {"notes.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_hash_file_name(c.name), c.parts) << c.name;
    }
}

// Damage is found scoop row by scoop row; the report names the lowest nonces
// all the same, even when many later nonces are damaged in an earlier row.
TEST(CheckDamage, TheListNamesTheLowestDamagedNonces) {
    DamageTally tally;
    for (uint64_t nonce = 1; nonce <= 12; ++nonce) tally.record(nonce, 0);
    tally.record(0, 4000);
    ContentResult result;
    std::mutex mutex;
    tally.merge_into(result, mutex);
    ASSERT_EQ(result.first_damaged.size(), DAMAGE_LIST_LENGTH);
    EXPECT_EQ(result.first_damaged.front(), (DamagedScoop{0, 4000}));
    EXPECT_EQ(result.first_damaged.back(), (DamagedScoop{9, 0}));
    EXPECT_EQ(result.damaged_nonces, 13u);
    EXPECT_EQ(result.damaged_scoops, 13u);
}

TEST(CheckOverlaps, OnlyOneAccountsSharedNoncesCount) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const struct {
        HashFileName a, b;
        std::optional<uint64_t> first, nonces;
    } cases[] = {
        {{7, 0, 64}, {7, 32, 64}, 32, 32},                 // overlapping
        {{7, 0, 64}, {7, 64, 64}, {}, {}},                 // adjacent
        {{7, 0, 100}, {7, 10, 5}, 10, 5},                  // contained
        {{7, 100, 5}, {7, 0, 64}, {}, {}},                 // apart
        {{7, max - 9, 20}, {7, 5, 10}, 5, 5},              // across the wrap to nonce 0
        {{7, max - 9, 20}, {7, max, 1}, max, 1},           // the largest nonce itself
        {{7, max - 4, 10}, {7, max - 2, 10}, max - 2, 8},  // both wrap: the run starts before the wrap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.a.start_nonce << "+" << c.a.nonces << " vs " << c.b.start_nonce << "+" << c.b.nonces);
        const auto shared = shared_nonces(c.a, c.b);
        ASSERT_EQ(shared.has_value(), c.nonces.has_value());
        if (shared) {
            EXPECT_EQ(shared->first_nonce, *c.first);
            EXPECT_EQ(shared->nonces, *c.nonces);
        }
    }
    // The same range of two accounts holds different nonces: no overlap.
    EXPECT_TRUE(find_overlaps({{7, 0, 64}, {8, 0, 64}}).empty());
    const auto found = find_overlaps({{7, 0, 64}, {8, 0, 64}, {7, 63, 10}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, 0u);
    EXPECT_EQ(found[0].second, 2u);
    EXPECT_EQ(found[0].nonces, 1u);
}

// The sorted sweep finds exactly the pairs that comparing every pair finds:
// random ranges bunched near 0 and near the largest nonce, many wrapping.
TEST(CheckOverlaps, TheSweepFindsEveryPairThatComparingAllFinds) {
    std::mt19937_64 random(28);
    for (int round = 0; round < 50; ++round) {
        std::vector<HashFileName> files;
        for (int k = 0; k < 40; ++k) {
            const uint64_t near = random() % 2 == 0 ? 0 : std::numeric_limits<uint64_t>::max() - 500;
            files.push_back({7 + random() % 2, near + random() % 1000, 1 + random() % 200});
        }
        std::vector<std::pair<size_t, size_t>> expected, found;
        for (size_t i = 0; i < files.size(); ++i) {
            for (size_t j = i + 1; j < files.size(); ++j) {
                if (files[i].numeric_id == files[j].numeric_id && shared_nonces(files[i], files[j]))
                    expected.emplace_back(i, j);
            }
        }
        for (const Overlap& overlap : find_overlaps(files)) found.emplace_back(overlap.first, overlap.second);
        ASSERT_EQ(found, expected) << "round " << round;
    }
}

// Any nonce below the record and any scoop row can be drawn; windows stay inside and apart.
TEST(CheckSampling, SeedsReachEveryNonceAndRowAndNothingBeyond) {
    for (const uint64_t checkable : {1ull, 100ull, 1000000ull}) {
        SCOPED_TRACE(checkable);
        std::vector<bool> rows(NUM_SCOOPS);
        std::set<uint64_t> nonces;
        for (uint64_t seed = 0; seed < 1000; ++seed) {
            const auto plan = plan_samples(checkable, seed);
            ASSERT_FALSE(plan.empty());
            uint64_t end_of_previous = 0;
            for (const auto& window : plan) {
                ASSERT_GE(window.first_nonce, end_of_previous);
                ASSERT_LE(window.first_nonce + window.nonces, checkable);
                end_of_previous = window.first_nonce + window.nonces;
                for (const uint32_t s : window.scoops) rows.at(s) = true;
                if (checkable <= 100) {
                    for (uint64_t k = 0; k < window.nonces; ++k) nonces.insert(window.first_nonce + k);
                }
            }
            EXPECT_EQ(plan, plan_samples(checkable, seed)) << "the same seed gives the same sample";
        }
        EXPECT_EQ(std::count(rows.begin(), rows.end(), true), NUM_SCOOPS);
        if (checkable <= 100) {
            EXPECT_EQ(nonces.size(), checkable);
        }
    }
    EXPECT_TRUE(plan_samples(0, 1).empty());
}

TEST_F(Check, CompleteFilesOfTheProgramAreCorrectSampledAndDeep) {
    // Its last 8 bytes hold the resume record instead of nonce data: not damage.
    copy_as(hash_file_name(kId, kStart, kNonces));
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "sampled");
        CheckOptions options;
        options.paths = {dir_.str()};
        options.deep = deep;
        options.seed = 1;
        std::ostringstream out;
        EXPECT_EQ(run_check(options, out), 0) << out.str();
        EXPECT_NE(out.str().find("complete; content ok"), std::string::npos) << out.str();
        EXPECT_NE(out.str().find("1 complete, 0 incomplete, 0 damaged, 0 overlapping"), std::string::npos);

        const json report = check_json(options);
        const json& content = report["files"][0]["content"];
        EXPECT_EQ(content["state"], "correct");
        EXPECT_TRUE(content["direct_io"]) << "the temporary directory is on ext4, which allows direct I/O";
        if (deep) {
            EXPECT_EQ(content["checked_nonces"], kNonces);
            EXPECT_EQ(content["checked_scoops"], kNonces * NUM_SCOOPS);
            EXPECT_EQ(content["bytes_read"], kNonces * NONCE_SIZE);
        } else {
            EXPECT_GT(content["checked_scoops"], 0u);
            EXPECT_LT(content["bytes_read"], kNonces * NONCE_SIZE / 8) << "a sample reads little";
        }
    }
}

// One flipped byte: the full check names exactly its nonce and scoop, and so
// does a sample whose seed covers it. Only the record's own 8 bytes are exempt.
TEST_F(Check, AFlippedByteIsFoundWhereItIs) {
    const struct {
        uint64_t nonce, scoop, byte;
    } flips[] = {{0, 0, 0}, {77, 1234, 40}, {kNonces - 1, NUM_SCOOPS - 1, 55}};
    for (const auto& flip : flips) {
        SCOPED_TRACE(::testing::Message()
                     << "nonce " << flip.nonce << " scoop " << flip.scoop << " byte " << flip.byte);
        TempDir dir;
        const fs::path file = dir.path() / hash_file_name(kId, kStart, kNonces);
        fs::copy_file(made_file(), file);
        flip_byte(file, scoop_offset(flip.nonce, flip.scoop, flip.byte));

        CheckOptions options;
        options.paths = {file.string()};
        options.deep = true;
        json report = check_json(options);
        const json& deep = report["files"][0]["content"];
        EXPECT_EQ(deep["state"], "damaged");
        EXPECT_EQ(deep["damaged_nonces"], 1);
        EXPECT_EQ(deep["damaged_scoops"], 1);
        ASSERT_EQ(deep["first_damaged"].size(), 1u);
        EXPECT_EQ(deep["first_damaged"][0]["nonce_index"], flip.nonce);
        EXPECT_EQ(deep["first_damaged"][0]["nonce"], kStart + flip.nonce);
        EXPECT_EQ(deep["first_damaged"][0]["scoop"], flip.scoop);
        EXPECT_EQ(report["exit_status"], 1);

        uint64_t seed = 0;
        auto covers = [&](uint64_t s) {
            for (const auto& window : plan_samples(kNonces, s)) {
                if (flip.nonce < window.first_nonce || flip.nonce >= window.first_nonce + window.nonces) continue;
                for (const uint32_t scoop : window.scoops) {
                    if (scoop == flip.scoop) return true;
                }
            }
            return false;
        };
        while (!covers(seed)) ++seed;
        options.deep = false;
        options.seed = seed;
        report = check_json(options);
        const json& sampled = report["files"][0]["content"];
        EXPECT_EQ(sampled["state"], "damaged") << "seed " << seed;
        EXPECT_EQ(sampled["damaged_scoops"], 1);
        EXPECT_EQ(sampled["first_damaged"][0]["scoop"], flip.scoop);
    }
}

// Every kind of file in one directory, reported with its own verdict.
TEST_F(Check, EachKindOfFileIsReportedForWhatItIs) {
    copy_as("7_1000_128");
    const fs::path incomplete = copy_as("9_1000_128");
    ASSERT_FALSE(write_resume_info(incomplete.string(), 40));
    const fs::path fresh = copy_as("10_1000_128");
    ASSERT_FALSE(write_resume_info(fresh.string(), 0));
    const fs::path wrong_size = copy_as("11_1000_128");
    fs::resize_file(wrong_size, fs::file_size(wrong_size) - NONCE_SIZE);
    const fs::path no_record = copy_as("12_1000_128");
    flip_byte(no_record, fs::file_size(no_record) - 1);
    std::ofstream(dir_.path() / "notes.txt") << "not a hash file";
    fs::create_directory(dir_.path() / "13_0_64");     // a directory of that name is not a hash file
    std::ofstream(dir_.path() / ".kest-hasher.lock");  // the program's own: not counted as another's
    std::ofstream(dir_.path() / ".kest-hasher-series-7.json") << "{}";

    CheckOptions options;
    options.paths = {dir_.str()};
    options.deep = true;
    json report = check_json(options);
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(report["summary"]["ignored"], 2);
    EXPECT_EQ(report["summary"]["files"], 5);

    const json& good = file_named(report, "7_1000_128");
    EXPECT_FALSE(good["damaged"]);
    EXPECT_EQ(good["record"]["state"], "complete");

    // Files of other accounts hold other nonces: their content is wrong, which shows it is checked.
    const json& partial = file_named(report, "9_1000_128");
    EXPECT_EQ(partial["record"]["state"], "incomplete");
    EXPECT_EQ(partial["record"]["nonces_written"], 40);
    EXPECT_DOUBLE_EQ(partial["record"]["percent"].get<double>(), 31.25);
    EXPECT_EQ(partial["content"]["checked_nonces"], 40) << "only nonces below the record are checked";

    const json& empty = file_named(report, "10_1000_128");
    EXPECT_EQ(empty["record"]["state"], "incomplete");
    EXPECT_EQ(empty["content"]["state"], "not_checked");

    const json& short_file = file_named(report, "11_1000_128");
    EXPECT_FALSE(short_file["size_ok"]);
    EXPECT_EQ(short_file["expected_size"], kNonces * NONCE_SIZE);
    EXPECT_EQ(short_file["content"]["state"], "not_checked");
    EXPECT_TRUE(short_file["damaged"]);

    const json& unsealed = file_named(report, "12_1000_128");
    EXPECT_EQ(unsealed["content"]["state"], "damaged") << "account 12's nonces are not account 7's";
    EXPECT_EQ(unsealed["record"]["state"], "unreadable");
    EXPECT_EQ(unsealed["record"]["error"], "End marker not found");
    EXPECT_EQ(unsealed["content"]["checked_nonces"], kNonces) << "a file without a record is checked whole";
    EXPECT_TRUE(unsealed["damaged"]);
}

// Finished but never sealed: the data is all there, the record's place holds anything.
TEST_F(Check, AFileWithoutRecordIsCheckedWhole) {
    const fs::path file = copy_as(hash_file_name(kId, kStart, kNonces));
    flip_byte(file, fs::file_size(file) - 1);
    flip_byte(file, fs::file_size(file) - 8);
    CheckOptions options;
    options.paths = {file.string()};
    options.deep = true;
    const json report = check_json(options);
    EXPECT_EQ(report["files"][0]["record"]["state"], "unreadable");
    EXPECT_EQ(report["files"][0]["content"]["state"], "correct");
    EXPECT_EQ(report["files"][0]["content"]["checked_nonces"], kNonces);
    EXPECT_EQ(report["summary"]["damaged"], 1);
    EXPECT_EQ(report["exit_status"], 1);
}

TEST_F(Check, OnlyDataBelowTheRecordIsChecked) {
    const fs::path file = copy_as(hash_file_name(kId, kStart, kNonces));
    ASSERT_FALSE(write_resume_info(file.string(), 40));
    flip_byte(file, scoop_offset(50, 10));  // not written yet as far as the record says
    CheckOptions options;
    options.paths = {file.string()};
    options.deep = true;
    json report = check_json(options);
    EXPECT_EQ(report["files"][0]["content"]["state"], "correct");
    EXPECT_EQ(report["files"][0]["content"]["checked_nonces"], 40);
    EXPECT_EQ(report["summary"]["incomplete"], 1);
    EXPECT_EQ(report["exit_status"], 1) << "an incomplete file is not all well";

    flip_byte(file, scoop_offset(39, 4000));
    report = check_json(options);
    EXPECT_EQ(report["files"][0]["content"]["first_damaged"][0]["nonce_index"], 39);
}

// Groups smaller than the file: the reader and the hashing hand two buffers back and forth.
TEST_F(Check, DeepCheckAcrossSeveralGroups) {
    const fs::path file = copy_as(hash_file_name(kId, kStart, kNonces));
    flip_byte(file, scoop_offset(100, 2000, 3));
    flip_byte(file, scoop_offset(100, 2001, 3));
    flip_byte(file, scoop_offset(5, 7, 63));
    ReadOnlyFile reader(file.string(), true);
    ASSERT_FALSE(reader.error());
    const HashFileName parts{kId, kStart, kNonces};
    const ContentResult result = deep_check(reader, parts, kNonces, init_simd(), 64 * NONCE_SIZE, nullptr);
    EXPECT_EQ(result.state, ContentState::Damaged);
    EXPECT_EQ(result.damaged_nonces, 2u);
    EXPECT_EQ(result.damaged_scoops, 3u);
    EXPECT_EQ(result.first_damaged, (std::vector<DamagedScoop>{{5, 7}, {100, 2000}, {100, 2001}}));
    EXPECT_EQ(result.checked_nonces, kNonces);
}

TEST_F(Check, OverlapsInTheCommandsReport) {
    copy_as("7_1000_128");
    // The same nonces under other names: their content differs from the name, their ranges are what count here.
    copy_as("7_1100_128");  // shares 28 nonces with 7_1000_128
    copy_as("7_1128_8");    // adjacent to 7_1000_128, inside 7_1100_128
    copy_as("8_1000_128");  // another account
    CheckOptions options;
    options.paths = {dir_.str()};
    const json report = check_json(options);
    ASSERT_EQ(report["overlaps"].size(), 2u) << report.dump(2);
    EXPECT_EQ(report["overlaps"][0]["files"][0], (dir_.path() / "7_1000_128").string());
    EXPECT_EQ(report["overlaps"][0]["files"][1], (dir_.path() / "7_1100_128").string());
    EXPECT_EQ(report["overlaps"][0]["first_nonce"], 1100);
    EXPECT_EQ(report["overlaps"][0]["nonces"], 28);
    EXPECT_EQ(report["overlaps"][0]["bytes"], 28 * NONCE_SIZE);
    EXPECT_EQ(report["overlaps"][1]["nonces"], 8);
    EXPECT_EQ(report["summary"]["overlapping"], 3);
}

// Where the file system refuses O_DIRECT (tmpfs before Linux 6.6) the check reads through the
// page cache instead of failing.
TEST_F(Check, FileSystemsWithoutDirectIoAreReadPlainly) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
    const fs::path dir = fs::path("/dev/shm") / ("kest_check_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / hash_file_name(kId, kStart, kNonces);
    fs::copy_file(made_file(), file);
    const int probe = open(file.c_str(), O_RDONLY | O_DIRECT);
    if (probe >= 0) {
        close(probe);
        fs::remove_all(dir);
        GTEST_SKIP() << "tmpfs allows direct I/O on this kernel; no file system here refuses it";
    }
    CheckOptions options;
    options.paths = {dir.string()};
    options.deep = true;
    const json report = check_json(options);
    fs::remove_all(dir);
    EXPECT_EQ(report["exit_status"], 0);
    EXPECT_EQ(report["files"][0]["content"]["state"], "correct");
    EXPECT_FALSE(report["files"][0]["content"]["direct_io"]);
}

TEST_F(Check, ExitStatuses) {
    copy_as("7_1000_128");
    const std::string good = dir_.str();
    const std::string missing = (dir_.path() / "gone").string();
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"check", good}, 0},
        {{"check", "--deep", "--seed", "5", good}, 0},
        {{"check", good, missing}, 1},  // a path that cannot be examined
        {{"check", (dir_.path() / "7_1000_128").string(), (dir_.path() / "7_1000_128").string()}, 0},  // once
        {{"check", "--rebuild-ledger"}, 2},  // no directory to rebuild it from (without PATH, check takes the ledger's)
        {{"check", "--seed", "x", good}, 2},
        {{"check", "--bogus", good}, 2},
        {{"--id", "5", "check", good}, 2},  // hashing options do not go with check
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "kest-hasher");
        std::ostringstream out, err;
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(run_command_line(args, CommandLineServices{}, out, err), c.status)
            << joined << out.str() << err.str();
    }
    // Without PATH and with an empty ledger, --json still answers with its versioned document.
    std::ostringstream out, err;
    EXPECT_EQ(run_command_line({"kest-hasher", "check", "--json"}, CommandLineServices{}, out, err), 1);
    const json report = json::parse(out.str());
    EXPECT_EQ(report["version"], 1);
    EXPECT_NE(report["problems"][0].get<std::string>().find("knows no directory yet"), std::string::npos) << out.str();
}

// ---- status: names and resume records only ----

// A sparse file of `nonces` nonces whose last 8 bytes are a record of `record`
// (none: no end marker); `bytes` overrides the size its name implies.
void write_status_file(const fs::path& dir, const std::string& name, uint64_t nonces, std::optional<uint32_t> record,
                       std::optional<uint64_t> bytes = std::nullopt) {
    const uint64_t size = bytes.value_or(nonces * NONCE_SIZE);
    std::ofstream(dir / name, std::ios::binary).close();
    fs::resize_file(dir / name, size);
    uint8_t tail[8] = {};
    if (record) encode_resume_record(tail, *record);
    std::fstream f(dir / name, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 8));
    f.write(reinterpret_cast<const char*>(tail), 8);
}

std::map<std::string, std::pair<std::string, uint64_t>> states_by_name(const StatusReport& report) {
    std::map<std::string, std::pair<std::string, uint64_t>> states;
    for (const StatusFile& file : report.files) states[file.name] = {file_state_name(file.state), file.recorded};
    return states;
}

// Every kind of entry a farm's directory holds, answered without touching a
// FIFO (opening one for reading would wait for a writer) and without a change.
TEST(Status, EachEntryIsCountedForWhatItIsAndNothingChanges) {
    TempDir dir;
    write_status_file(dir.path(), "7_0_64", 64, 64);
    write_status_file(dir.path(), "7_64_64", 64, 20000 % 64);
    write_status_file(dir.path(), "7_128_64", 64, std::nullopt);
    write_status_file(dir.path(), "7_192_64", 64, 64, 4096);
    write_status_file(dir.path(), "8_0_64", 64, 65);
    ASSERT_EQ(mkfifo((dir.path() / "7_256_64").c_str(), 0644), 0);
    fs::create_directory(dir.path() / "7_320_64");
    fs::create_symlink(dir.path() / "7_0_64", dir.path() / "7_384_64");  // its size is another file's
    std::ofstream(dir.path() / "notes.txt") << "x";
    std::ofstream(dir.path() / "7_0_64_old") << "x";
    std::ofstream(dir.path() / ".kest-hasher.lock");  // the program's own: not counted as another's
    const auto before = fs::last_write_time(dir.path() / "7_64_64");

    const StatusReport report = directory_status({dir.str(), dir.str(), (dir.path() / "gone").string()});
    using State = std::pair<std::string, uint64_t>;
    EXPECT_EQ(states_by_name(report), (std::map<std::string, State>{{"7_0_64", {"complete", 64}},
                                                                    {"7_64_64", {"incomplete", 32}},
                                                                    {"7_128_64", {"foreign", 0}},
                                                                    {"7_192_64", {"foreign", 0}},
                                                                    {"7_256_64", {"foreign", 0}},
                                                                    {"7_320_64", {"foreign", 0}},
                                                                    {"7_384_64", {"complete", 64}},
                                                                    {"8_0_64", {"foreign", 0}}}));
    EXPECT_EQ(report.files.front().name, "7_0_64");  // by account and start, not by text
    EXPECT_EQ(report.ignored, 2u);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].find("gone: cannot list the directory"), std::string::npos);
    ASSERT_EQ(report.disks.size(), 1u);
    const StatusTotals& all = report.farm;
    EXPECT_EQ(std::make_tuple(all.files, all.complete, all.incomplete, all.foreign, all.nonces, all.recorded),
              std::make_tuple(8u, 2u, 1u, 5u, 192u, 160u));
    EXPECT_EQ(fs::last_write_time(dir.path() / "7_64_64"), before);
}

// With a plan: its files are complete, incomplete or missing, the other hash
// files in its directories foreign, and each part and disk adds up its own.
TEST(Status, APlansFilesAndTheOthersInItsDirectories) {
    TempDir dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
    write_status_file(a, "7_0_64", 64, 64);
    write_status_file(a, "7_64_64", 64, 16);
    write_status_file(a, "7_9000_64", 64, 64);  // another command's file
    const FarmPlan plan{
        7, {{"h", {{a, {0, 64}, "", "", {}}, {a, {64, 64}, "", "", {}}}}, {"far", {{b, {128, 64}, "", "", {}}}}}};
    const StatusReport report = plan_status(plan, plan.parts);
    using State = std::pair<std::string, uint64_t>;
    EXPECT_EQ(states_by_name(report), (std::map<std::string, State>{{"7_0_64", {"complete", 64}},
                                                                    {"7_64_64", {"incomplete", 16}},
                                                                    {"7_128_64", {"missing", 0}},
                                                                    {"7_9000_64", {"foreign", 0}}}));
    ASSERT_EQ(report.parts.size(), 2u);
    EXPECT_EQ(report.parts[0].name, "h");
    EXPECT_EQ(
        std::make_tuple(report.parts[0].totals.files, report.parts[0].totals.nonces, report.parts[0].totals.recorded),
        std::make_tuple(2u, 128u, 80u));
    EXPECT_EQ(std::make_tuple(report.parts[1].totals.missing, report.parts[1].totals.nonces), std::make_tuple(1u, 64u));
    EXPECT_EQ(std::make_tuple(report.farm.files, report.farm.foreign, report.farm.nonces, report.farm.recorded),
              std::make_tuple(4u, 1u, 192u, 80u));
}

// The command: exit status 0 whatever the files are, a versioned JSON
// document, and the usage rules of DIR, --plan and --all-parts.
TEST(Status, TheCommandAnswersWithStatusZeroAndVersionedJson) {
    TempDir dir;
    write_status_file(dir.path(), "7_0_64", 64, 8);
    const FarmPlan plan{7, {{"h", {{dir.str(), {0, 64}, "", "", {}}}}, {"far", {{dir.str(), {64, 64}, "", "", {}}}}}};
    const std::string plan_file = (dir.path() / "farm.json").string();
    std::ofstream(plan_file) << encode_farm_plan(plan);
    const auto run = [](std::vector<std::string> args, std::string* output = nullptr) {
        args.insert(args.begin(), "kest-hasher");
        std::ostringstream out, err;
        const int status = run_command_line(args, CommandLineServices{}, out, err);
        if (output) *output = out.str();
        return status;
    };
    std::string text;
    EXPECT_EQ(run({"status", "--json", dir.str()}, &text), 0);
    const json doc = json::parse(text);
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["files"][0]["state"], "incomplete");
    EXPECT_EQ(doc["files"][0]["percent"], 12.5);
    EXPECT_EQ(doc["farm"]["nonces_recorded"], 8);
    EXPECT_EQ(run({"status", "--plan", plan_file, "--all-parts", "--totals"}, &text), 0);
    EXPECT_NE(text.find("Part \"far\": 1 file(s): 1 missing; 0 of 64 nonces (0.0%)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Farm: 2 file(s): 1 incomplete, 1 missing; 8 of 128 nonces (6.2%)\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("FILE"), std::string::npos) << "--totals: no file lines";
    const TempDir empty;
    EXPECT_EQ(run({"status", "--totals", empty.str()}, &text), 0);
    EXPECT_NE(text.find("All: no hash files\n"), std::string::npos) << text;
    EXPECT_EQ(run({"status", "--plan", plan_file, "--part", "far", dir.str()}), 2);
    EXPECT_EQ(run({"status", "--all-parts", dir.str()}), 2);
    EXPECT_EQ(run({"status", "--plan", plan_file, "--all-parts", "--part", "h"}), 2);
    EXPECT_EQ(run({"--id", "5", "status", dir.str()}), 2);
    EXPECT_TRUE(fs::is_empty(std::getenv("KEST_HASHER_STATE_DIR"))) << "status enters nothing in the ledger";
}

}  // namespace
}  // namespace kest
