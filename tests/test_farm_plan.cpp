// A farm's plan: the ranges it computes for disks of given sizes, and the
// documents it refuses to read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "core/poc_hashing.h"
#include "hashfile/farm_plan.h"

namespace kest {
namespace {

constexpr uint64_t MIB = 1048576;
constexpr uint64_t LAST = 18446744073709551615ull;

PlanTarget target(const std::string& part, const std::string& dir, uint64_t bytes, uint64_t alignment = 64) {
    // A file system of part "a" with a UUID, of "b" without one, of others none known: the document keeps each.
    return {part + ":" + dir, part, dir, bytes, alignment, part <= "b" ? "/mnt" : "", part == "a" ? "u-1" : ""};
}

// "a /d1 0+64" per file, in plan order.
std::vector<std::string> shown(const FarmPlan& plan) {
    std::vector<std::string> lines;
    for (const PlanPart& part : plan.parts) {
        for (const PlanFile& file : part.files) {
            lines.push_back(part.name + " " + file.directory + " " + std::to_string(file.range.start) + "+" +
                            std::to_string(file.range.count));
        }
    }
    return lines;
}

struct RangeCase {
    std::string label;
    uint64_t start;
    std::vector<PlanTarget> targets;
    uint64_t max_file_nonces;
    std::vector<std::string> files;  // shown()
    std::string refusal;             // the error's exact text; empty: planned
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }

class FarmPlanRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FarmPlanRanges, AreDisjointWholeSectorsFillingEachTarget) {
    const RangeCase& c = GetParam();
    try {
        const FarmPlan plan = compute_farm_plan(7, c.start, c.targets, c.max_file_nonces);
        EXPECT_EQ(c.refusal, "") << "not refused";
        EXPECT_EQ(shown(plan), c.files);
        EXPECT_EQ(decode_farm_plan(encode_farm_plan(plan), "p"), plan);  // the document holds it all
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), c.refusal);
        EXPECT_EQ(error.kind, ErrorKind::Input);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FarmPlanRanges,
    ::testing::Values(
        // 40 MiB: 160 nonces, rounded down to 128 (whole 64-nonce sectors).
        RangeCase{"OneFilePerTargetInOrder",
                  1000,
                  {target("a", "/d1", 40 * MIB), target("b", "/d2", 16 * MIB), target("a", "/d3", 17 * MIB)},
                  0,
                  {"a /d1 1000+128", "a /d3 1192+64", "b /d2 1128+64"},
                  ""},
        RangeCase{"SplitIntoFilesOfAtMostN",
                  0,
                  {target("a", "/d1", 80 * MIB)},
                  130,
                  {"a /d1 0+128", "a /d1 128+128", "a /d1 256+64"},
                  ""},
        // A disk of 16384-byte sectors: its counts are whole sectors of its own.
        RangeCase{"ALargerSectorAlignsItsTarget", 0, {target("a", "/d1", 80 * MIB, 256)}, 0, {"a /d1 0+256"}, ""},
        RangeCase{"RoomForNoFile",
                  0,
                  {target("a", "/d1", 16 * MIB), target("b", "/d2", 16 * MIB - 1)},
                  0,
                  {},
                  "Error: b:/d2 has room for no file: 16777215 bytes, less than 64 nonces (16777216 bytes)"},
        RangeCase{"NBelowOneSector",
                  0,
                  {target("a", "/d1", 16 * MIB)},
                  63,
                  {},
                  "Error: --n 63 is below one file of 64 nonces for a:/d1"},
        RangeCase{"EndsOnTheLastNonce",
                  LAST - 127,
                  {target("a", "/d1", 32 * MIB)},
                  0,
                  {"a /d1 18446744073709551488+128"},
                  ""},
        RangeCase{"BeyondTheLastNonce",
                  LAST - 127,
                  {target("a", "/d1", 32 * MIB), target("a", "/d2", 16 * MIB)},
                  0,
                  {},
                  "Error: the plan goes beyond the largest nonce number at a:/d2"},
        // 2048 TiB in one file: 2^33 nonces, beyond the 32-bit resume record; --n splits it.
        RangeCase{"BeyondOneFile",
                  0,
                  {target("a", "/d1", 2048 * (MIB << 20))},
                  0,
                  {},
                  "Error: a:/d1: a file of 8589934592 nonces is beyond what one hash file holds (4294967295); give "
                  "--n to split it"},
        RangeCase{"SplitBelowOneFile",
                  0,
                  {target("a", "/d1", 2048 * (MIB << 20))},
                  4294967295,
                  {"a /d1 0+4294967232", "a /d1 4294967232+4294967232", "a /d1 8589934464+128"},
                  ""},
        RangeCase{"BeyondTheLastNonceInsideATarget",
                  LAST - 63,
                  {target("a", "/d1", 32 * MIB)},
                  64,
                  {},
                  "Error: the plan goes beyond the largest nonce number at a:/d1"}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.label; });

struct BrokenPlan {
    std::string label;
    std::string text;
    std::string named;  // part of the error's text: where the fault is
};

void PrintTo(const BrokenPlan& c, std::ostream* os) { *os << c.label; }

class BrokenPlans : public ::testing::TestWithParam<BrokenPlan> {};

TEST_P(BrokenPlans, AreRefusedNamingTheEntry) {
    try {
        decode_farm_plan(GetParam().text, "/p.json");
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("/p.json"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(GetParam().named), std::string::npos) << error.what();
        EXPECT_EQ(error.kind, ErrorKind::Input);
    }
}

#define PLAN(parts) R"({"version": 1, "account": 7, "parts": [)" parts "]}"
#define FILE_AT(dir, start, count) R"({"dir": ")" dir R"(", "start": )" #start R"(, "count": )" #count "}"

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenPlans,
    ::testing::Values(BrokenPlan{"NotJson", "{", "not valid JSON"},
                      BrokenPlan{"AnotherVersion", R"({"version": 2, "account": 7, "parts": []})", "\"version\""},
                      BrokenPlan{"NoAccount", R"({"version": 1, "parts": []})", "\"account\""},
                      BrokenPlan{"ANegativeStart", PLAN(R"({"name": "a", "files": [)" FILE_AT("/d", -1, 64) "]}"),
                                 "part 1 (\"a\") file 1: \"start\""},
                      BrokenPlan{"ACountOfZero",
                                 PLAN(R"({"name": "a", "files": [)" FILE_AT("/d", 0, 64) "," FILE_AT("/d", 64, 0) "]}"),
                                 "part 1 (\"a\") file 2: \"count\" is 0"},
                      // What `plan` never writes: a run would round 100 into 7_0_96, a file no check passes.
                      BrokenPlan{"NotWholeSectors", PLAN(R"({"name": "a", "files": [)" FILE_AT("/d", 0, 100) "]}"),
                                 "file 1: \"count\" 100 is not whole 4096-byte sectors"},
                      BrokenPlan{"BeyondOneFile", PLAN(R"({"name": "a", "files": [)" FILE_AT("/d", 0, 4294967296) "]}"),
                                 "file 1: \"count\" 4294967296 is beyond what one hash file holds"},
                      BrokenPlan{"PastTheLargestNonce",
                                 PLAN(R"({"name": "a", "files": [)" FILE_AT("/d", 18446744073709551600, 64) "]}"),
                                 "file 1: the file goes beyond the largest nonce number"},
                      BrokenPlan{"NoName", PLAN(R"({"files": []})"), "part 1: \"name\""},
                      BrokenPlan{"NoDirectory", PLAN(R"({"name": "a", "files": [{"start": 0, "count": 64}]})"),
                                 "file 1: \"dir\""},
                      BrokenPlan{"TwoPartsOfOneName", PLAN(R"({"name": "a", "files": []}, {"name": "a", "files": []})"),
                                 "part 2: a second part named \"a\""},
                      BrokenPlan{"OverlapAcrossParts",
                                 PLAN(R"({"name": "a", "files": [)" FILE_AT(
                                     "/d1", 0, 128) R"(]}, {"name": "b", "files": [)" FILE_AT("/d2", 64, 64) "]}"),
                                 "the files a:/d1 7_0_128 and b:/d2 7_64_64 overlap in nonces 64 to 127"}),
    [](const ::testing::TestParamInfo<BrokenPlan>& info) { return info.param.label; });

TEST(FarmPlanParts, ArePickedByNameAndAMissingOneListsThem) {
    const FarmPlan plan{7, {{"a", {}}, {"b", {}}}};
    EXPECT_EQ(&part_named(plan, "b", "p"), &plan.parts[1]);
    try {
        part_named(plan, "c", "/p.json");
        ADD_FAILURE() << "found";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Error: /p.json has no part named \"c\" (its parts: a, b)");
    }
}

}  // namespace
}  // namespace kest
