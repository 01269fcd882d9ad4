// The planner of an account's files: which files a command hashes, which it
// resumes and which it refuses, decided from a listing alone.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "core/poc_hashing.h"
#include "hashfile/account_plan.h"
#include "hashfile/hash_file.h"

namespace kest {
namespace {

constexpr uint64_t LAST = 18446744073709551615ull;  // the largest nonce number

// A file left unfinished, given by its name and the nonces already in it. The name holds the full
// count, so {"7_0_96", 32} is a file of 96 nonces from nonce 0 with 32 of them made.
struct Incomplete {
    std::string name;
    uint64_t recorded;
};

// A directory's listing: every name, the incomplete ones (in start order) among them.
AccountListing listing_of(const std::vector<std::string>& names, const std::vector<Incomplete>& incomplete) {
    // Start and count are read out of each name, so a case states a file's nonces once: "7_128_32"
    // becomes start 128, count 32. A name that does not parse fails the test and is printed, which
    // catches a typing error in a table. Names with a suffix, such as "7_128_32_old", have to
    // parse too.
    AccountListing listing;
    auto file_of = [](const std::string& name) {
        const auto parts = hash_file_name_parts(name);
        EXPECT_TRUE(parts) << name;
        return AccountFile{name, {parts->start_nonce, parts->nonces}};
    };
    for (const std::string& name : names) listing.files.push_back(file_of(name));
    // An incomplete file goes into both lists: it occupies its nonces like any other file there,
    // and it can also be resumed. Cases therefore give it under `incomplete` alone; naming it
    // under `files` as well would list it twice.
    for (const Incomplete& file : incomplete) {
        listing.files.push_back(file_of(file.name));
        listing.incomplete.push_back({file_of(file.name), file.recorded});
    }
    return listing;
}

// "64+64" for a new file, "64+64 resumed 8" for one continued with 8 nonces in it.
std::string shown(const PlannedFile& file) {
    // The count is printed as planned, so "96+0" stands for a file whose size the plan leaves open
    // (--n 0 with nothing to continue).
    std::string text = std::to_string(file.range.start) + "+" + std::to_string(file.range.count);
    // The flag decides, not the number: a file resumed with nothing in it yet reads "128+32
    // resumed 0", which keeps it apart from a new file "128+32".
    if (file.resumed) text += " resumed " + std::to_string(file.recorded);
    return text;
}

// One row of the tables below: a request and a listing go in, and either a plan or a refusal comes
// out. A row with a refusal leaves `planned` and `notes` empty, since they are compared only when
// the planner returns.
struct PlanCase {
    std::string label;
    PlanRequest request;
    std::vector<std::string> files;
    std::vector<Incomplete> incomplete;
    std::vector<std::string> planned;  // shown(), in hashing order
    std::vector<std::string> notes;
    std::string refusal;  // the error's exact text; empty: the plan goes ahead
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlanCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.label; }

// The label as a test name: letters and digits, the rest as underscores.
std::string case_name(const ::testing::TestParamInfo<PlanCase>& info) {
    // GoogleTest wants names that are unique within an instantiation. Two labels that differ only
    // in punctuation would turn into the same name, so labels have to differ in a letter, a digit
    // or their length.
    std::string name = info.param.label;
    for (char& c : name) {
        // std::isalnum is undefined for negative values, which a plain char can hold, hence the
        // cast.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// Keeps the plan's order, so comparing the result also checks which file is hashed first.
std::vector<std::string> shown_files(const FilePlan& plan) {
    std::vector<std::string> planned;
    for (const PlannedFile& file : plan.files) planned.push_back(shown(file));
    return planned;
}

// Holds no state of its own. The SingleFile and Series tables both instantiate it, so the one test
// body below serves requests of either form.
class AccountPlan : public ::testing::TestWithParam<PlanCase> {};

// Both outcomes run through the same body. A returned plan is checked for files and notes, a
// thrown Error for its exact text and its kind.
TEST_P(AccountPlan, PlansResumesAndRefusesAsTheCommandDoes) {
    const PlanCase& c = GetParam();
    const AccountListing listing = listing_of(c.files, c.incomplete);
    try {
        const FilePlan plan = plan_account_files(c.request, listing);
        // Reached only when the planner did not throw, so a row that expects a refusal fails here
        // with its expected text shown.
        EXPECT_EQ(c.refusal, "") << "not refused";
        EXPECT_EQ(shown_files(plan), c.planned);
        EXPECT_EQ(plan.notes, c.notes);
    } catch (const Error& error) {
        // Also catches the opposite mistake: in a row that expects a plan the refusal is empty, so
        // an error's text differs from it and the test fails.
        EXPECT_EQ(error.what(), c.refusal);
        EXPECT_EQ(error.kind, ErrorKind::Input);
    }
}

// A request for one file at a given start nonce. The account is 7 to match the "7_..." names in
// the listings, and `files` stays at its default, which is what separates this from a series.
PlanRequest single(uint64_t start_nonce, uint64_t nonces) {
    PlanRequest request;
    request.numeric_id = 7;
    request.start_nonce = start_nonce;
    request.nonces = nonces;
    return request;
}

// A request for a number of files one after another. No start nonce is set, because the planner
// works it out from the listing. Setting `files` makes it a series even when the number is 0: the
// "no files" case expects that to be refused, not taken as a single file.
PlanRequest series(uint64_t files, uint64_t nonces) {
    PlanRequest request;
    request.numeric_id = 7;
    request.files = files;
    request.nonces = nonces;
    return request;
}

// Returns a changed copy of a request. Since it takes and returns the request by value, calls
// nest, as in with(with(single(0, 0), usable_nonces(100)), direct_io), where the inner change is
// made first.
template <class Change>
PlanRequest with(PlanRequest request, Change change) {
    change(request);
    return request;
}

// One nonce takes 64 bytes in each scoop's row, so a 4096-byte sector holds 64 nonces. That is why
// these cases expect multiples of 64: 1000 becomes 15 * 64 = 960, and 10 is too few for a single
// sector.
const auto direct_io = [](PlanRequest& r) { r.sector_size = 4096; };
const auto allowing_overlap = [](PlanRequest& r) { r.allow_overlap = true; };
const auto benchmark = [](PlanRequest& r) { r.benchmark = true; };
// Room for the given nonces plus half of another one, so a planner that rounded up would be
// caught: usable_nonces(100) has to give 100, not 101. usable_nonces(0) leaves some bytes free,
// but too few for one nonce.
auto usable_nonces(uint64_t nonces) {
    return [nonces](PlanRequest& r) { r.usable_bytes = nonces * NONCE_SIZE + NONCE_SIZE / 2; };
}

// The part that the notes of single files and of series have in common. A single file's note goes
// on with the file's new name, since rounding changes the count in it.
const std::string ROUNDING_REASON =
    ": direct I/O needs whole 4096-byte sectors, so --n is rounded down to a multiple of 64";

// For --n 0 the listing decides. An incomplete file at the start nonce is continued, a complete
// one there is taken with its own count, and otherwise the count stays 0 and only the disk's
// estimate is checked for overlaps. With room for 100 nonces from 0 the estimate ends at 99 and
// runs into 7_64_64; in whole sectors it is 64 nonces, ends at 63 and just fits. Ranges wrap: 5
// nonces from 18446744073709551615 are that one and then 0 to 3, so a file starting at 0 overlaps
// them.
INSTANTIATE_TEST_SUITE_P(
    SingleFile, AccountPlan,
    ::testing::Values(
        PlanCase{"new file", single(0, 64), {"7_64_64"}, {}, {"0+64"}, {}, ""},
        PlanCase{"rounded to whole sectors",
                 with(single(100, 1000), direct_io),
                 {},
                 {},
                 {"100+960"},
                 {"Using rounded nonces: 960 (original: 1000)" + ROUNDING_REASON + " and the file is 7_100_960"},
                 ""},
        PlanCase{"below one sector",
                 with(single(0, 10), direct_io),
                 {},
                 {},
                 {},
                 {},
                 "Error: --n 10 is below the smallest nonce count for direct I/O on this disk (64 nonces); use "
                 "--n 64 or more, or --ddio"},
        PlanCase{"--n 0 resumes the incomplete file at the start nonce",
                 single(0, 0),
                 {},
                 {{"7_0_96", 32}, {"7_5000_96", 0}},
                 {"0+96 resumed 32"},
                 {"Resuming the incomplete file 7_0_96 (32 of 96 nonces in it): --n 0 continues it."},
                 ""},
        PlanCase{"--n 0 without an incomplete file there fills the disk",
                 with(single(96, 0), usable_nonces(100)),
                 {"7_0_96"},
                 {{"7_5000_96", 0}},
                 {"96+0"},
                 {},
                 ""},
        PlanCase{"--n 0 is refused when the disk's worth of nonces overlaps",
                 with(single(0, 0), usable_nonces(100)),
                 {"7_64_64"},
                 {},
                 {},
                 {},
                 "Error: the new file 7_0_100 (nonces 0 to 99) overlaps 7_64_64 (nonces 64 to 127) in nonces 64 to "
                 "99, which would be hashed twice but count once. Choose another --sn (--sna starts after the last "
                 "file), or give --allow-overlap to make it anyway."},
        // The disk is full after the first run: the file made then is found, not a new one sized from nothing.
        PlanCase{"--n 0 finds the complete file at the start nonce",
                 with(single(0, 0), usable_nonces(0)),
                 {"7_0_64", "7_0_96", "7_0_128_old", "7_96_64"},
                 {},
                 {"0+96"},
                 {"The file 7_0_96 starts at the start nonce: --n 0 finishes it."},
                 ""},
        // The estimate is in whole sectors: 64 nonces end where the other file starts.
        PlanCase{"--n 0 estimates in whole sectors",
                 with(with(single(0, 0), usable_nonces(100)), direct_io),
                 {"7_64_64"},
                 {},
                 {"0+0"},
                 {},
                 ""},
        PlanCase{"a new file overlapping another is refused",
                 single(32, 64),
                 {"7_0_64"},
                 {},
                 {},
                 {},
                 "Error: the new file 7_32_64 (nonces 32 to 95) overlaps 7_0_64 (nonces 0 to 63) in nonces 32 to "
                 "63, which would be hashed twice but count once. Choose another --sn (--sna starts after the last "
                 "file), or give --allow-overlap to make it anyway."},
        PlanCase{"an overlap allowed", with(single(32, 64), allowing_overlap), {"7_0_64"}, {}, {"32+64"}, {}, ""},
        PlanCase{"the same name is the same file", single(0, 64), {"7_0_64", "7_64_64"}, {}, {"0+64"}, {}, ""},
        PlanCase{"the same name as an incomplete file continues it",
                 single(0, 64),
                 {},
                 {{"7_0_64", 8}},
                 {"0+64 resumed 8"},
                 {},
                 ""},
        PlanCase{"a file of the count asked for keeps it, whole sectors or not",
                 with(single(5, 100), direct_io),
                 {},
                 {{"7_5_100", 36}},
                 {"5+100 resumed 36"},
                 {},
                 ""},
        PlanCase{"and is found complete under it", with(single(5, 100), direct_io), {"7_5_100"}, {}, {"5+100"}, {}, ""},
        PlanCase{"an overlap past the largest nonce",
                 single(0, 64),
                 {"7_18446744073709551615_5"},
                 {},
                 {},
                 {},
                 "Error: the new file 7_0_64 (nonces 0 to 63) overlaps 7_18446744073709551615_5 (nonces "
                 "18446744073709551615 to 3) in nonces 0 to 3, which would be hashed twice but count once. Choose "
                 "another --sn (--sna starts after the last file), or give --allow-overlap to make it anyway."},
        PlanCase{"a benchmark neither refuses", with(single(32, 64), benchmark), {"7_0_64"}, {}, {"32+64"}, {}, ""},
        PlanCase{"nor resumes",
                 with(with(single(0, 0), benchmark), usable_nonces(100)),
                 {"7_50_10"},
                 {{"7_0_96", 32}},
                 {"0+0"},
                 {},
                 ""}),
    case_name);

// New files start where the last one ends, counted across the wrap: 10 nonces from
// 18446744073709551610 end at 3, so the next start is 4, although 7_200_10 has larger numbers than
// that. Resumed files count towards the number asked for: 4 files with 2 incomplete ones leave 2
// new. Each file has to start at or below the largest nonce. From 18446744073709551100 only 516
// nonces are left, so a third file of 512, starting 1024 further on, is refused, while a last file
// starting at 18446744073709551614 may wrap.
INSTANTIATE_TEST_SUITE_P(
    Series, AccountPlan,
    ::testing::Values(
        PlanCase{"after the last file, rounded",
                 with(series(3, 1000), direct_io),
                 {"7_0_960", "7_960_960"},
                 {},
                 {"1920+960", "2880+960", "3840+960"},
                 {"--sna enabled: hashing 3 sequential file(s)", "Starting from nonce 1920",
                  "Using rounded nonces per file: 960 (original: 1000)" + ROUNDING_REASON},
                 ""},
        PlanCase{
            "incomplete files first, each one of the files",
            series(4, 64),
            {"7_0_64", "7_128_32_old"},
            {{"7_64_64", 8}, {"7_128_32", 0}},
            {"64+64 resumed 8", "128+32 resumed 0", "160+64", "224+64"},
            {"--sna enabled: hashing 4 sequential file(s)",
             "Resuming the incomplete file 7_64_64 (8 of 64 nonces in it) as file 1 of 4",
             "Resuming the incomplete file 7_128_32 (0 of 32 nonces in it) as file 2 of 4", "Starting from nonce 160"},
            ""},
        PlanCase{"no more files than asked for",
                 series(1, 64),
                 {"7_0_64"},
                 {{"7_64_64", 8}, {"7_128_32", 0}},
                 {"64+64 resumed 8"},
                 {"--sna enabled: hashing 1 sequential file(s)",
                  "Resuming the incomplete file 7_64_64 (8 of 64 nonces in it) as file 1 of 1"},
                 ""},
        PlanCase{"after a file that wraps past the largest nonce",
                 series(2, 64),
                 {"7_18446744073709551610_10", "7_200_10"},
                 {},
                 {"4+64", "68+64"},
                 {"--sna enabled: hashing 2 sequential file(s)", "Starting from nonce 4"},
                 ""},
        PlanCase{"a file in the middle overlapping is refused",
                 series(3, 64),
                 {"7_18446744073709551610_10", "7_150_10"},
                 {},
                 {},
                 {},
                 "Error: the new file 7_132_64 (nonces 132 to 195) overlaps 7_150_10 (nonces 150 to 159) in nonces "
                 "150 to 159, which would be hashed twice but count once. Choose another --sn (--sna starts after "
                 "the last file), or give --allow-overlap to make it anyway."},
        PlanCase{"an overlap in the middle allowed",
                 with(series(3, 64), allowing_overlap),
                 {"7_18446744073709551610_10", "7_150_10"},
                 {},
                 {"4+64", "68+64", "132+64"},
                 {"--sna enabled: hashing 3 sequential file(s)", "Starting from nonce 4"},
                 ""},
        PlanCase{"a benchmark resumes and refuses nothing",
                 with(series(2, 64), benchmark),
                 {"7_18446744073709551610_10"},
                 {{"7_100_64", 0}},
                 {"4+64", "68+64"},
                 {"--sna enabled: hashing 2 sequential file(s)", "Starting from nonce 4"},
                 ""},
        PlanCase{"no files", series(0, 64), {}, {}, {}, {}, "Error: --sna count must be >= 1"},
        PlanCase{"below one sector even when every file is resumed",
                 with(series(1, 10), direct_io),
                 {},
                 {{"7_0_64", 8}},
                 {},
                 {},
                 "Error: --n 10 is below the smallest nonce count for direct I/O on this disk (64 nonces); use "
                 "--n 64 or more, or --ddio"},
        PlanCase{"beyond the largest nonce number",
                 series(3, 512),
                 {"7_18446744073709551000_100"},
                 {},
                 {},
                 {},
                 "Error: 3 files of 512 nonces from nonce 18446744073709551100 go beyond the largest nonce number"},
        // The last file may itself run past the largest nonce into 0.
        PlanCase{"the last file wraps",
                 series(2, 64),
                 {"7_18446744073709551500_50"},
                 {},
                 {"18446744073709551550+64", "18446744073709551614+64"},
                 {"--sna enabled: hashing 2 sequential file(s)", "Starting from nonce 18446744073709551550"},
                 ""}),
    case_name);

// A plan's files on one disk against the files there: the same name is the
// planned file resumed, another that shares nonces (across the wrap too) is found.
TEST(AccountPlanOverlap, AmongManyWantedFilesTheOneThatOverlapsIsFound) {
    // The second file covers six nonces up to the largest one and then 0 to 3.
    const AccountListing there = listing_of({"7_100_64", "7_18446744073709551610_10"}, {});
    // The ranges touch the files there without sharing a nonce: 164 follows the end of 7_100_64, 4
    // to 99 lies between the wrapped end and nonce 100, and the last range stops at
    // 18446744073709551609, one before the wrapping file. An error of one at any of these borders
    // would report an overlap.
    const std::vector<NonceRange> wanted = {{100, 64}, {164, 64}, {4, 96}, {18446744073709551500ull, 110}};
    EXPECT_FALSE(overlap_among(7, wanted, there.files)) << "7_100_64 is the first planned file itself";
    const auto found = overlap_among(7, {{164, 64}, {0, 4}}, there.files);
    ASSERT_TRUE(found);
    // `wanted` is an index into the ranges passed in, here the second, {0, 4}; the first only
    // touches 7_100_64.
    EXPECT_EQ(found->wanted, 1u);
    EXPECT_EQ(found->overlap.file.name, "7_18446744073709551610_10");
    // Just the shared nonces are reported, not the whole file: 0 to 3, the part after the wrap.
    EXPECT_EQ(found->overlap.nonces, (NonceRange{0, 4}));
}

// A front end words the advice with its own controls; the facts stay the planner's.
TEST(AccountPlanWording, EveryTextNamesTheFrontEndsControls) {
    // The values go by position and take the place of --sn, --sna, --n, "give --allow-overlap" and
    // --ddio in the texts. The last two are whole phrases with their verb, because a window's box
    // is ticked, not given.
    const PlanWording window{"Start Nonce", "Auto-hashing", "Nonces per file", "tick Allow overlap",
                             "tick Disable Direct I/O"};
    const auto worded = [&](PlanRequest request) {
        request.wording = window;
        return request;
    };
    // Returns the refusal's text so that each case below is a single comparison. A plan that goes
    // ahead gives "not refused", which matches no expected text.
    const auto refusal = [](const PlanRequest& request, const AccountListing& listing) {
        try {
            plan_account_files(request, listing);
        } catch (const Error& error) {
            EXPECT_EQ(error.kind, ErrorKind::Input);
            return error.text();
        }
        // Spelled as a std::string because every return of a lambda without a declared type has to
        // have the same type.
        return std::string("not refused");
    };
    EXPECT_EQ(refusal(worded(single(32, 64)), listing_of({"7_0_64"}, {})),
              "Error: the new file 7_32_64 (nonces 32 to 95) overlaps 7_0_64 (nonces 0 to 63) in nonces 32 to 63, "
              "which would be hashed twice but count once. Choose another Start Nonce (Auto-hashing starts after "
              "the last file), or tick Allow overlap to make it anyway.");
    EXPECT_EQ(refusal(worded(with(single(0, 10), direct_io)), {}),
              "Error: Nonces per file 10 is below the smallest nonce count for direct I/O on this disk (64 nonces); "
              "use Nonces per file 64 or more, or tick Disable Direct I/O");
    EXPECT_EQ(refusal(worded(series(0, 64)), {}), "Error: Auto-hashing count must be >= 1");

    // Covers all the notes of a series at once, in order. The resumed file keeps its 96 nonces
    // although that is no multiple of 64; only the new file is rounded to 960, and it starts at 0
    // + 96.
    EXPECT_EQ(
        plan_account_files(worded(with(series(2, 1000), direct_io)), listing_of({}, {{"7_0_96", 32}})).notes,
        (std::vector<std::string>{
            "Auto-hashing enabled: hashing 2 sequential file(s)",
            "Resuming the incomplete file 7_0_96 (32 of 96 nonces in it) as file 1 of 2", "Starting from nonce 96",
            "Using rounded nonces per file: 960 (original: 1000): direct I/O needs whole 4096-byte sectors, "
            "so Nonces per file is rounded down to a multiple of 64"}));
    EXPECT_EQ(plan_account_files(worded(single(0, 0)), listing_of({}, {{"7_0_96", 32}})).notes,
              std::vector<std::string>{
                  "Resuming the incomplete file 7_0_96 (32 of 96 nonces in it): Nonces per file 0 continues it."});
}

// ---- A series with a record: it finishes exactly the recorded files ----

struct RecordedCase {
    // Used as the test's name unchanged, without case_name, so it may hold only letters, digits
    // and underscores and has to be unique in the table.
    std::string label;
    PlanRequest request;
    std::vector<std::string> files;
    std::vector<Incomplete> incomplete;
    std::vector<std::string> planned;  // shown(), in hashing order
    // Recorded files found whole. They are missing from `planned`, so in the rows that go ahead
    // the two add up to the three files of the record.
    uint64_t already_complete = 0;
    std::string refusal;  // the start of the error's text; empty: the plan goes ahead
};

void PrintTo(const RecordedCase& c, std::ostream* os) { *os << c.label; }

// Three files of 64 from nonce 0, recorded.
const SeriesRecord RECORD{7, 64, {{0, 64}, {64, 64}, {128, 64}}};

// The plain TEST cases further down use the same suite name but not this class. They run as
// RecordedSeries.*, the table as Table/RecordedSeries.*, so a filter for one does not select the
// other.
class RecordedSeries : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(RecordedSeries, FinishesTheRecordedFilesOrRefusesAnotherSeries) {
    const RecordedCase& c = GetParam();
    AccountListing listing = listing_of(c.files, c.incomplete);
    // The record is what changes the planner's course: with it the files come from the record, not
    // from the end of the account's last file.
    listing.series = RECORD;
    try {
        const FilePlan plan = plan_account_files(c.request, listing);
        EXPECT_EQ(c.refusal, "") << "not refused";
        EXPECT_EQ(shown_files(plan), c.planned);
        EXPECT_EQ(plan.already_complete, c.already_complete);
        EXPECT_EQ(plan.series, RECORD);  // kept as it is until the series is complete
    } catch (const Error& error) {
        // Has to stop the test here: the next check compares only as many characters as the
        // refusal has, so an empty refusal would match any error.
        ASSERT_NE(c.refusal, "") << error.what();
        EXPECT_EQ(std::string(error.what()).substr(0, c.refusal.size()), c.refusal);
        EXPECT_EQ(error.kind, ErrorKind::Input);
    }
}

// The facts of RECORD as the message words them. Each row appends what its own command asked for,
// so changing RECORD means changing this text as well.
const std::string MISMATCH =
    "Error: this directory holds an unfinished series (3 file(s) of 64 nonces for ID 7, recorded in "
    ".kest-hasher-series-7.json) but the command asks for ";

// Each recorded file is looked up by itself: complete ones are counted, incomplete ones resumed
// and missing ones made. With 7_0_64 whole and 8 nonces in 7_64_64, the plan is "64+64 resumed 8"
// and "128+64", with 1 complete. A request with another file count, nonce count or account is
// refused rather than mixed into the series. A missing file is still checked against the others
// there: 64 to 127 and 7_100_64 share nonces 100 to 127.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordedSeries,
    ::testing::Values(
        RecordedCase{"NothingMadeYet", series(3, 64), {}, {}, {"0+64", "64+64", "128+64"}, 0, ""},
        RecordedCase{"StoppedInTheSecondFile",
                     series(3, 64),
                     {"7_0_64"},
                     {{"7_64_64", 8}},
                     {"64+64 resumed 8", "128+64"},
                     1,
                     ""},
        // The files the series made are not "the account's last files" to start after.
        RecordedCase{"StoppedInTheLastFile",
                     series(3, 64),
                     {"7_0_64", "7_64_64"},
                     {{"7_128_64", 0}},
                     {"128+64 resumed 0"},
                     2,
                     ""},
        RecordedCase{
            "AllCompleteBeforeTheRecordWasRemoved", series(3, 64), {"7_0_64", "7_64_64", "7_128_64"}, {}, {}, 3, ""},
        // Another incomplete file of the account is not one of the series'.
        RecordedCase{"AnotherIncompleteFileIsLeftAlone",
                     series(3, 64),
                     {"7_0_64"},
                     {{"7_5000_64", 3}},
                     {"64+64", "128+64"},
                     1,
                     ""},
        RecordedCase{"AnotherFileCount", series(5, 64), {}, {}, {}, 0, MISMATCH + "5 file(s) of 64 nonces for ID 7"},
        RecordedCase{"AnotherNonceCount", series(3, 128), {}, {}, {}, 0, MISMATCH + "3 file(s) of 128 nonces for ID 7"},
        RecordedCase{"AnotherId",
                     with(series(3, 64), [](PlanRequest& r) { r.numeric_id = 8; }),
                     {},
                     {},
                     {},
                     0,
                     "Error: this directory holds an unfinished series (3 file(s) of 64 nonces for ID 7"},
        RecordedCase{"AMissingFileNowOverlapped",
                     series(3, 64),
                     {"7_0_64", "7_100_64"},
                     {},
                     {},
                     0,
                     "Error: the new file 7_64_64 (nonces 64 to 127) overlaps 7_100_64"}),
    [](const ::testing::TestParamInfo<RecordedCase>& info) { return info.param.label; });

// No record is in the listing here, so the planner makes one. The complete 7_0_64 stays out of it
// as it belongs to no unfinished work, while the resumed 7_64_64 is the first of the three and the
// new files follow at 128 and 192.
TEST(RecordedSeries, ANewSeriesIsRecordedWithItsFilesAndAResumedFileAmongThem) {
    AccountListing listing = listing_of({"7_0_64"}, {{"7_64_64", 8}});
    const FilePlan plan = plan_account_files(series(3, 64), listing);
    // Stops before the record is dereferenced when there is none.
    ASSERT_TRUE(plan.series);
    EXPECT_EQ(*plan.series, (SeriesRecord{7, 64, {{64, 64}, {128, 64}, {192, 64}}}));
    // A benchmark writes nothing, and a file the run sizes has no name before it is made.
    EXPECT_FALSE(plan_account_files(with(series(3, 64), benchmark), listing).series);
    EXPECT_FALSE(plan_account_files(series(3, 0), {}).series);
}

// Encoding and decoding have to give back an equal record, since a later run knows the series only
// from this text.
TEST(RecordedSeries, TheRecordSurvivesItsTextAndABrokenOneIsNamed) {
    EXPECT_EQ(decode_series_record(encode_series_record(RECORD), "r"), RECORD);
    // From no text at all and text cut short, through a list in place of an object, to well-formed
    // objects with another version, a negative account or a file without its count.
    for (const std::string broken : {"", "{", "[]", R"({"version":2,"account":7,"nonces":64,"files":[]})",
                                     R"({"version":1,"account":-7,"nonces":64,"files":[]})",
                                     R"({"version":1,"account":7,"nonces":64,"files":[{"start":0}]})"}) {
        try {
            decode_series_record(broken, "/d/.kest-hasher-series-7.json");
            // Does not end the test, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted: " << broken;
        } catch (const Error& error) {
            // The second argument of decode_series_record has to turn up in the message, so that
            // the user learns which file is broken.
            EXPECT_NE(std::string(error.what()).find("/d/.kest-hasher-series-7.json"), std::string::npos);
            EXPECT_EQ(error.kind, ErrorKind::Input);
        }
    }
}

}  // namespace
}  // namespace kest
