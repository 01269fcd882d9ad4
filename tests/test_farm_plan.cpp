// A farm's plan: the ranges it computes for disks of given sizes, and the
// documents it refuses to read.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "core/poc_hashing.h"
#include "hashfile/farm_plan.h"

namespace kest {
namespace {

// Checks a farm plan from computation to rewriting: how disk sizes become nonce ranges, how the
// document is written and read back, and how it is extended or has a directory replaced. Two
// parameterized suites run tables of inputs, one through compute_farm_plan and one through
// decode_farm_plan; a refused row is recognised by the text of the Error it throws. The later
// tests compute a small plan, encode it, edit the text or a copy, and decode the result to compare
// it. Most comparisons go through shown(), which flattens a plan into one line per file. One nonce
// takes 256 KiB, so 16 MiB is one 64-nonce sector.
constexpr uint64_t MIB = 1048576;
// The largest uint64_t. A range that starts at LAST - 127 has exactly 128 nonces left, and its
// start + count wraps to 0, so the end of such a file cannot be tested by a plain sum.
constexpr uint64_t LAST = 18446744073709551615ull;

// The default alignment is 64 nonces, or 16 MiB. The comparison of part is alphabetical: "a" gets
// a mount point and a UUID, "b" a mount point only, and "c" neither, so the round trip through the
// document meets all three combinations.
PlanTarget target(const std::string& part, const std::string& dir, uint64_t bytes, uint64_t alignment = 64) {
    // A file system of part "a" with a UUID, of "b" without one, of others none known: the document keeps each.
    return {part + ":" + dir, part, dir, bytes, alignment, part <= "b" ? "/mnt" : "", part == "a" ? "u-1" : ""};
}

// "a /d1 0+64" per file, in plan order.
std::vector<std::string> shown(const FarmPlan& plan) {
    // Lines come out part by part, not by rising nonce. Where part "a" owns the first and third
    // target, its two files are listed together and the start jumps from 1000 to 1192 before "b"
    // shows 1128.
    std::vector<std::string> lines;
    for (const PlanPart& part : plan.parts) {
        for (const PlanFile& file : part.files) {
            lines.push_back(part.name + " " + file.directory + " " + std::to_string(file.range.start) + "+" +
                            std::to_string(file.range.count));
        }
    }
    return lines;
}

// One row of the range table. A row fills either files or refusal; in a refused row files stays
// empty and is not compared, because the computation throws first.
struct RangeCase {
    std::string label;
    uint64_t start;
    std::vector<PlanTarget> targets;
    // With 0 each target becomes a single file. Any other value is rounded down to whole sectors
    // of the target: 130 gives files of 128 nonces, and 63 leaves nothing and is refused.
    uint64_t max_file_nonces;
    std::vector<std::string> files;  // shown()
    std::string refusal;             // the error's exact text; empty: planned
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RangeCase. Without it a failing row would be printed as raw bytes instead of its label.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }

class FarmPlanRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FarmPlanRanges, AreDisjointWholeSectorsFillingEachTarget) {
    const RangeCase& c = GetParam();
    // Both outcomes share this body. If a row that should be refused is planned, the check of
    // refusal against "" fails; if a row that should be planned throws, the error's text is
    // compared with "" and fails, which also prints the unexpected message.
    try {
        const FarmPlan plan = compute_farm_plan(7, c.start, c.targets, c.max_file_nonces);
        EXPECT_EQ(c.refusal, "") << "not refused";
        EXPECT_EQ(shown(plan), c.files);
        // Compares whole plans rather than shown() lines, so fields that shown() leaves out, such
        // as the mount point and UUID, have to survive encoding and decoding too.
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
    // Looked for anywhere in the message, so a row pins the entry and the fault but not the whole
    // wording, unlike the exact refusal texts of RangeCase.
    std::string named;  // part of the error's text: where the fault is
};

void PrintTo(const BrokenPlan& c, std::ostream* os) { *os << c.label; }

class BrokenPlans : public ::testing::TestWithParam<BrokenPlan> {};

TEST_P(BrokenPlans, AreRefusedNamingTheEntry) {
    try {
        // The second argument is only the name under which errors mention the document; the text
        // itself is the first one. Reaching the next line means that nothing was thrown.
        decode_farm_plan(GetParam().text, "/p.json");
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("/p.json"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(GetParam().named), std::string::npos) << error.what();
        EXPECT_EQ(error.kind, ErrorKind::Input);
    }
}

// Adjacent string literals are joined by the compiler, so parts has to be a literal, or several in
// a row, and not a std::string.
#define PLAN(parts) R"({"version": 1, "account": 7, "parts": [)" parts "]}"
// start and count are turned into text with #, never evaluated as C++ numbers. That lets a row put
// -1 or 4294967296 into the JSON exactly as typed, whatever type the decoder later reads it into.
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
                      // A staging directory by the rule of --stage.
                      BrokenPlan{"AStageOfSizeZero", PLAN(R"({"name": "a", "stage": "/ssd:0", "files": []})"),
                                 "part 1 (\"a\"): \"stage\": '/ssd:0' is not a staging directory"},
                      BrokenPlan{"AStageNotAText", PLAN(R"({"name": "a", "stage": 64, "files": []})"),
                                 "part 1 (\"a\"): \"stage\" is not a text"},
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
    // Compares addresses: part_named has to return a reference into the plan it was given, not a
    // copy, so the result is usable only as long as that plan lives.
    EXPECT_EQ(&part_named(plan, "b", "p"), &plan.parts[1]);
    try {
        part_named(plan, "c", "/p.json");
        ADD_FAILURE() << "found";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Error: /p.json has no part named \"c\" (its parts: a, b)");
    }
}

// The identity follows the nonces each machine would hash, not the
// document's layout nor where on the machine they go.
TEST(FarmPlanIdentity, ChangesWithTheRangesOnly) {
    // The limit of 64 splits /d1, so part "a" holds 0+64 and 64+64 and part "b" holds 128+64. The
    // changes below need that second file in "a".
    const FarmPlan plan = compute_farm_plan(7, 0, {target("a", "/d1", 32 * MIB), target("b", "/d2", 16 * MIB)}, 64);
    const std::string identity = plan_identity(plan);
    EXPECT_EQ(identity.size(), 16u);
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Each change is applied to a fresh copy, so the changes do not add up and every comparison is
    // against the same untouched plan.
    const auto changed = [&](auto change) {
        FarmPlan copy = plan;
        change(copy);
        return plan_identity(copy);
    };
    // Reformatted, another directory or file system, a disk replaced: the same plan.
    EXPECT_EQ(plan_identity(decode_farm_plan(encode_farm_plan(plan) + "\n\n", "p")), identity);
    EXPECT_EQ(changed([](FarmPlan& p) { p.parts[0].files[0].directory = "/other"; }), identity);
    EXPECT_EQ(changed([](FarmPlan& p) { p.parts[0].files[0].uuid = "u-2"; }), identity);
    EXPECT_EQ(changed([](FarmPlan& p) { p.parts[0].files[0].replaces = {"/dead"}; }), identity);
    // Staging changes how the files are written, not what.
    EXPECT_EQ(changed([](FarmPlan& p) { p.parts[1].stage = "/ssd:64GiB"; }), identity);
    // Another account, range, machine or order of parts (--part-index N): another plan.
    EXPECT_NE(changed([](FarmPlan& p) { p.numeric_id = 8; }), identity);
    // The longer file now covers 64 to 191 and overlaps part "b". That does not matter here, as
    // the identity is taken from the plan in memory and the document is not decoded again.
    EXPECT_NE(changed([](FarmPlan& p) { p.parts[0].files[1].range.count = 128; }), identity);
    EXPECT_NE(changed([](FarmPlan& p) { p.parts[1].name = "c"; }), identity);
    EXPECT_NE(changed([](FarmPlan& p) { std::swap(p.parts[0], p.parts[1]); }), identity);
    // A part's files moved into the next part: the same list of ranges, not the same plan.
    EXPECT_NE(changed([](FarmPlan& p) {
                  // The last file of "a" goes to the front of "b", so the ranges read in order are
                  // still 0, 64, 128 and only the border between the parts has moved. The insert
                  // has to come before pop_back, which destroys the file being copied.
                  p.parts[1].files.insert(p.parts[1].files.begin(), p.parts[0].files.back());
                  p.parts[0].files.pop_back();
              }),
              identity);
}

// "the old text's lines, in order, among the new text's": nothing was changed, only added.
bool kept_within(const std::string& old_text, const std::string& new_text) {
    // Tests that the old lines are a subsequence of the new ones. Each old line consumes new lines
    // until one is equal, so one new line cannot stand for two old ones. Lines are compared whole:
    // an old "}" is not matched by "},".
    std::istringstream old_lines(old_text), new_lines(new_text);
    std::string wanted, line;
    while (std::getline(old_lines, wanted)) {
        do {
            if (!std::getline(new_lines, line)) return false;
        } while (line != wanted);
    }
    return true;
}

TEST(FarmPlanExtend, AddsAfterTheLastNonceAndKeepsEveryEntryAsWritten) {
    const FarmPlan plan = compute_farm_plan(7, 1000, {target("a", "/d1", 32 * MIB), target("b", "/d2", 16 * MIB)}, 0);
    // Ranges 1000+128 and 1128+64 end at 1191, so the next free nonce is 1192. It is an ASSERT
    // because the extension below starts at that number.
    ASSERT_EQ(nonce_after_plan(plan), 1192u);
    // A field this program does not know is kept where it is.
    std::string old_text = encode_farm_plan(plan);
    // 13 is the length of the text being replaced, from the first quote to the comma. The search
    // depends on the encoder's spacing; if the text were not found, replace would throw
    // std::out_of_range.
    old_text.replace(old_text.find("\"account\": 7,"), 13, "\"account\": 7,\n  \"note\": \"rack 4\",");
    // Nonces follow the order of the targets, so "c" gets 1192+64 and "a" gets 1256+64. In the
    // extended plan the file of "a" joins the existing part, ahead of "b", and "c" becomes a new
    // part at the end.
    FarmPlan added = compute_farm_plan(7, 1192, {target("c", "/d9", 16 * MIB), target("a", "/d3", 16 * MIB)}, 0);
    // A staging directory goes with the files to a new part and to a part there.
    for (PlanPart& part : added.parts) part.stage = "/ssd:64GiB";
    const std::string new_text = extend_plan_document(old_text, added, "p");
    EXPECT_TRUE(kept_within(old_text, new_text)) << new_text;
    EXPECT_NE(new_text.find("\"note\": \"rack 4\""), std::string::npos);
    const FarmPlan extended = decode_farm_plan(new_text, "p");
    EXPECT_EQ(shown(extended),
              (std::vector<std::string>{"a /d1 1000+128", "a /d3 1256+64", "b /d2 1128+64", "c /d9 1192+64"}));
    EXPECT_EQ(part_named(extended, "a", "p").stage, "/ssd:64GiB");
    EXPECT_EQ(part_named(extended, "b", "p").stage, "");
    EXPECT_EQ(part_named(extended, "c", "p").stage, "/ssd:64GiB");
    EXPECT_EQ(decode_farm_plan(encode_farm_plan(extended), "p"), extended) << "the stage is written as it was read";
    EXPECT_EQ(nonce_after_plan(extended), 1320u);

    // In the first row the new file covers 1100 to 1163 and meets both old files; the error names
    // the first pair, whose common nonces end at 1127. In the second row the range is free, so the
    // account alone causes the refusal.
    for (const auto& [start, account, refusal] : std::vector<std::tuple<uint64_t, uint64_t, std::string>>{
             {1100, 7, "Error: p: the files a:/d1 7_1000_128 and c:/d9 7_1100_64 overlap in nonces 1100 to 1127"},
             {1192, 8, "Error: p: \"account\": the plan is of another account than 8"}}) {
        try {
            extend_plan_document(old_text, compute_farm_plan(account, start, {target("c", "/d9", 16 * MIB)}, 0), "p");
            ADD_FAILURE() << "not refused: " << refusal;
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), refusal);
        }
    }
    // A plan that ends at the largest nonce has nothing after it.
    EXPECT_EQ(nonce_after_plan(compute_farm_plan(7, LAST - 63, {target("a", "/d1", 16 * MIB)}, 0)), std::nullopt);
}

TEST(FarmPlanReplace, MovesOneDisksFilesAndRemembersTheOldDirectory) {
    const FarmPlan plan = compute_farm_plan(
        7, 0, {target("a", "/d1", 32 * MIB), target("a", "/d2", 16 * MIB), target("b", "/d1", 16 * MIB)}, 64);
    const std::string old_text = encode_farm_plan(plan);
    // The braces give the part, the old directory, the new one, and the new one's mount point and
    // UUID. With files of at most 64 nonces /d1 of "a" holds two files, and one call has to move
    // both.
    const std::string new_text = replace_plan_directory(old_text, {"a", "/d1", "/d7", "/mnt7", "u-7"}, "p");
    const FarmPlan replaced = decode_farm_plan(new_text, "p");
    // shown() looks at names, directories and ranges only, so the empty mount points and UUIDs in
    // the expected plan are not compared; the loop below checks them for the moved files.
    EXPECT_EQ(shown(replaced),
              shown(FarmPlan{
                  7,
                  {{"a", {{"/d7", {0, 64}, "", "", {}}, {"/d7", {64, 64}, "", "", {}}, {"/d2", {128, 64}, "", "", {}}}},
                   {"b", {{"/d1", {192, 64}, "", "", {}}}}}}));
    for (size_t k = 0; k < 2; ++k) {
        const PlanFile& moved = replaced.parts[0].files[k];
        EXPECT_EQ(moved.mount_point, "/mnt7");
        EXPECT_EQ(moved.uuid, "u-7");
        EXPECT_EQ(moved.replaces, std::vector<std::string>{"/d1"});
    }
    EXPECT_EQ(replaced.parts[0].files[2], plan.parts[0].files[2]);
    EXPECT_EQ(replaced.parts[1], plan.parts[1]);  // another machine's /d1 is another disk
    EXPECT_EQ(plan_identity(replaced), plan_identity(plan));
    // Replaced again, on a disk `plan` cannot look at: no file system recorded, both old directories kept.
    const FarmPlan again = decode_farm_plan(replace_plan_directory(new_text, {"a", "/d7", "/d8", "", ""}, "p"), "p");
    // An empty mount point overwrites the "/mnt7" recorded by the first replacement. Keeping the
    // old value would describe a disk that no longer holds the file.
    EXPECT_EQ(again.parts[0].files[0].mount_point, "");
    // The oldest directory comes first, and each replacement appends the one it just left.
    EXPECT_EQ(again.parts[0].files[0].replaces, (std::vector<std::string>{"/d1", "/d7"}));

    // Both rows start from old_text, before any replacement. The first refusal lists /d1 once
    // although two files lie there.
    for (const auto& [part, old_directory, refusal] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"a", "/d9", "Error: p: part \"a\" has no file in /d9 (its directories: /d1, /d2)"},
             {"c", "/d1", "Error: p has no part named \"c\" (its parts: a, b)"}}) {
        try {
            replace_plan_directory(old_text, {part, old_directory, "/d8", "", ""}, "p");
            ADD_FAILURE() << "not refused: " << refusal;
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), refusal);
        }
    }
}

}  // namespace
}  // namespace kest
