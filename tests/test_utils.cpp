/*
 * These tests cover the helpers around a run: reading numbers and tool output, finding a disk's
 * sector size, reserving a file's space, and asking the system about memory, processors and free
 * space. Parsers are tested on plain strings first; the sector size tests then run the whole path,
 * partly with scripts standing in for the system's tools. Warnings are collected through a sink
 * and errors are caught as objects, while standard output is captured in several places to show
 * that nothing is printed. Some fixtures change PATH or the umask, which belong to the whole
 * process, and restore them afterwards.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "system/external_program.h"
#include "common/error.h"
#include "small_filesystem.h"
#include "system/disk.h"
#include "hashfile/hash_file.h"
#include "system/machine.h"
#include "system/text.h"

namespace kest {
namespace {

constexpr uint64_t max_u64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t eight_nonces = 8 * 262144;  // 2097152 bytes

// A fresh directory under /tmp (ext4 here), removed with its contents.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/kest-test-utils-XXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs a writable array. When
        // the constructor throws, the destructor does not run, and there is no directory to
        // remove.
        if (mkdtemp(name) == nullptr) throw std::runtime_error(std::strerror(errno));
        path_ = name;
    }
    ~TempDir() {
        // The overload with an error code does not report a failed removal by throwing, which a
        // destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    // Only joins the text; nothing is created.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct stat stat_of(const std::string& path) {
    struct stat st {};
    // A failed stat is recorded, yet the function goes on and returns the zeroed struct, so later
    // checks in the test may fail as well.
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// n & (n - 1) clears the lowest set bit, so it is 0 for 4096 (4096 & 4095) but 4 for 6. Zero has
// no bit set and is excluded on its own.
bool is_power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Runs `action`, which must throw Error; returns it.
template <typename Action>
Error error_of(Action action) {
    try {
        action();
    } catch (const Error& error) {
        return error;
    }
    // ADD_FAILURE does not leave the function, so a placeholder is returned and the caller's own
    // checks still have an object to look at.
    ADD_FAILURE() << "no Error thrown";
    return Error(ErrorKind::Internal, "(none)");
}

// A warning sink that keeps what it is given.
struct Warnings {
    std::vector<std::string> texts;
    WarningSink sink() {
        // The function holds a pointer to this object, which must outlive it. Warnings().sink() as
        // an argument is fine for the length of the call, since the temporary lives until the full
        // expression ends.
        return [this](const std::string& text) { texts.push_back(text); };
    }
};

// ---------------------------------------------------------------- numbers

TEST(ParseUnsigned, AcceptsOnlyPlusAndDigitsWithinSixtyFourBits) {
    // The largest 64-bit value is accepted and the next one gives no value, so an overflow is
    // neither wrapped nor clamped.
    const struct {
        const char* text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"+7", 7},
        {"007", 7},
        {"18446744073709551615", max_u64},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1\n", std::nullopt},
        {"0x10", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << "'" << c.text << "'";
}

// A letter alone or with b is a power of 1000; with an i it is a power of 1024.
TEST(ParseMemoryLimit, EveryUnitInAnyCaseWithOrWithoutSpace) {
    const struct {
        const char* unit;
        uint64_t multiplier;
    } units[] = {
        {"", 1},
        {"b", 1},
        {"k", 1000},
        {"kb", 1000},
        {"m", 1000000},
        {"mb", 1000000},
        {"g", 1000000000},
        {"gb", 1000000000},
        {"t", 1000000000000},
        {"tb", 1000000000000},
        {"p", 1000000000000000},
        {"pb", 1000000000000000},
        {"e", 1000000000000000000},
        {"eb", 1000000000000000000},
        {"ki", 1ull << 10},
        {"kib", 1ull << 10},
        {"mi", 1ull << 20},
        {"mib", 1ull << 20},
        {"gi", 1ull << 30},
        {"gib", 1ull << 30},
        {"ti", 1ull << 40},
        {"tib", 1ull << 40},
        {"pi", 1ull << 50},
        {"pib", 1ull << 50},
        {"ei", 1ull << 60},
        {"eib", 1ull << 60},
    };
    for (const auto& u : units) {
        std::string upper = u.unit;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // 3 keeps the largest product, 3 * 2^60, below 2^64, so no unit in the table overflows.
        EXPECT_EQ(parse_memory_limit(std::string("3") + u.unit), 3 * u.multiplier) << u.unit;
        EXPECT_EQ(parse_memory_limit(" 3 \t" + upper + " "), 3 * u.multiplier) << upper;
    }
}

// 15EiB is 15 * 2^60 and fits, while 16EiB is exactly 2^64. Without a check, 16EiB would wrap to 0
// and 20EiB to a believable 4 EiB, so both must give no value. White space may stand between
// number and unit, but not between sign and digits.
TEST(ParseMemoryLimit, NumbersSignsAndOverflow) {
    const struct {
        const char* text;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"0B", 0},
        {"0", 0},
        {"0 KiB", 0},
        {"10GiB", 10737418240},
        {"10 gb", 10000000000},
        {"+5 kib", 5120},
        {"18446744073709551615", max_u64},
        {"15EiB", 15ull << 60},
        {"1.5GiB", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"GiB", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"+ 5", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"20EiB", std::nullopt},
        {"16EiB", std::nullopt},
        {"10 g b", std::nullopt},
        {"10KiBs", std::nullopt},
        {"10x", std::nullopt},
        {"10\xC3\xA9", std::nullopt},  // a letter outside ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(parse_memory_limit(c.text), c.bytes) << "'" << c.text << "'";
}

// ---------------------------------------------------------------- tool output

TEST(ToolOutput, SectorSizeFromLsblkOrBlockdev) {
    // text is the output without its outer white space, and bytes is the number if the whole text
    // is one. Keeping both lets a caller tell a tool that printed nothing from one whose answer
    // cannot be read, and quote the latter.
    const struct {
        const char* output;
        const char* text;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"512\n", "512", 512},
        {"+4096", "+4096", 4096},
        {"   4096\n", "4096", 4096},                 // lsblk pads its column
        {"4096\n512\n", "4096\n512", std::nullopt},  // one line per partition
        {"", "", std::nullopt},
        {" \n", "", std::nullopt},
        {"unknown", "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        const SectorSizeOutput read = read_sector_size_output(c.output);
        EXPECT_EQ(read.text, c.text) << "'" << c.output << "'";
        EXPECT_EQ(read.bytes, c.bytes) << "'" << c.output << "'";
    }
    // Invalid UTF-8 is an Error and not a missing value, so it cannot pass for a tool that had no
    // answer.
    EXPECT_EQ(error_of([] { read_sector_size_output("4096\xFF"); }).what(), std::string("not utf8"));
}

// The device is the first word of the line after the header, whatever it looks like: tmpfs comes
// back although it is no path. Output with only the header, or none, has no device.
TEST(ToolOutput, DeviceFromDf) {
    const struct {
        const char* output;
        std::optional<std::string> device;
    } cases[] = {
        {"Filesystem     1K-blocks     Used Available Use% Mounted on\n"
         "/dev/vda       264212084 17220076  83117112  18% /\n",
         "/dev/vda"},
        {"Filesystem 1K-blocks Used Available Use% Mounted on\ntmpfs 2048 0 2048 0% /dev/shm\n", "tmpfs"},
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(device_from_df_output(c.output), c.device) << c.output;
    EXPECT_EQ(error_of([] { device_from_df_output("Filesystem\n/dev/\xC0\xAF 1\n"); }).what(), std::string("not utf8"));
}

TEST(ToolOutput, DeviceFromBsdStat) {
    EXPECT_EQ(device_from_stat_output("disk1s1\n"), "disk1s1");
    EXPECT_EQ(device_from_stat_output(" 0\n"), std::nullopt);  // no device behind the directory
    EXPECT_EQ(device_from_stat_output(""), std::nullopt);
    // The literal is split because a hex escape takes in all hex digits that follow: "\xFF0" would
    // be one escape and not a byte followed by '0'.
    EXPECT_EQ(device_from_stat_output("da\xFF"
                                      "0"),
              "da\xEF\xBF\xBD"
              "0");  // replaced, not refused
}

TEST(Utf8, ValidityAndReplacement) {
    // One case for each sequence length from one to four bytes, and the empty string, which counts
    // as valid.
    for (const char* valid : {"", "abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"}) {
        EXPECT_TRUE(is_valid_utf8(valid)) << valid;
    }
    // Stray continuation, overlong, surrogate, above U+10FFFF, cut short.
    for (const char* invalid : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(invalid)) << invalid;
    }
    // A cut-short sequence is one replacement; bytes that can start nothing are one each.
    EXPECT_EQ(replace_invalid_utf8("a\xE2\x82"
                                   "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(replace_invalid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RunProgram, TellsNotStartedFromFailed) {
    // A program that cannot be found is reported through started and not by an exception, so a
    // caller can try another tool.
    const ProgramResult missing = run_program({"kest-no-such-program"});
    EXPECT_FALSE(missing.started);

    // printf receives a backslash and an n and turns them into the newline itself.
    const ProgramResult printed = run_program({"printf", "a\\nb"});
    EXPECT_TRUE(printed.started);
    EXPECT_EQ(printed.exit_status, 0);
    EXPECT_EQ(printed.output, "a\nb");

    // Arguments reach the program as they are: no shell expands the '*'.
    const ProgramResult failed = run_program({"ls", "/kest-no-such-dir/*"});
    EXPECT_TRUE(failed.started);
    EXPECT_NE(failed.exit_status, 0);
    EXPECT_EQ(failed.output, "");  // the complaint went to standard error
}

// ---------------------------------------------------------------- sector size and rounding

TEST(RoundNonces, DownToWholeSectorsOfScoops) {
    // A scoop is 64 bytes, so a 4096-byte sector holds the scoops of 64 nonces: 1000 / 64 is 15
    // whole sectors, or 960 nonces. With 512 bytes the step is 8, which takes 1007 to 1000. The
    // largest count shows that the rounding does not overflow.
    const struct {
        uint64_t nonces;
        uint64_t sector_size;
        uint64_t rounded;
    } cases[] = {
        {1000, 4096, 960}, {63, 4096, 0},     {64, 4096, 64}, {0, 4096, 0}, {max_u64, 4096, max_u64 - 63},
        {1000, 512, 1000}, {1007, 512, 1000}, {7, 512, 0},    {5, 64, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_nonces_to_sector(c.nonces, c.sector_size), c.rounded)
            << c.nonces << " nonces, " << c.sector_size << "-byte sectors";
    }
    // A sector smaller than one scoop would make the number of scoops in a sector 0, which nothing
    // can be rounded to, so it is refused.
    for (uint64_t too_small : {0, 1, 63}) {
        EXPECT_THROW(round_nonces_to_sector(1000, too_small), Error) << too_small;
    }
    // Without direct I/O the directory is not even looked at.
    EXPECT_EQ(calculate_rounded_nonces(1000, false, "/kest-no-such-dir", Warnings().sink()), 1000u);
}

TEST(SectorSize, OfARealDirectoryAndOfAFileToBeCreatedInIt) {
    TempDir dir;
    Warnings warnings;
    ::testing::internal::CaptureStdout();
    const uint64_t of_directory = get_sector_size(dir.path(), warnings.sink());
    // The file does not exist, so the answer has to come from the directory that is to hold it.
    const uint64_t of_new_file = get_sector_size(dir.file("1_0_8"), warnings.sink());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(warnings.texts.empty());
    EXPECT_TRUE(is_power_of_two(of_directory) && of_directory >= 512) << of_directory;
    EXPECT_EQ(of_new_file, of_directory);
}

// A memory file system has no block device: lsblk prints nothing, blockdev
// prints nothing, and the default comes back without a warning.
TEST(SectorSize, MemoryFileSystemGivesTheQuietDefault) {
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
    Warnings warnings;
    ::testing::internal::CaptureStdout();
    const uint64_t sector_size = get_sector_size("/dev/shm", warnings.sink());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(warnings.texts.empty());
    EXPECT_EQ(sector_size, 4096u);
}

// Runs get_sector_size with a PATH that holds the real stat and df and the
// given stand-ins for lsblk and blockdev (a missing one cannot be started).
class SectorSizeWithStandInTools : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the assertion below can end SetUp early; TearDown runs even then and needs
        // the old value.
        saved_path_ = std::getenv("PATH");
        for (const char* tool : {"stat", "df"}) {
            const std::string real = "/usr/bin/" + std::string(tool);
            ASSERT_TRUE(std::filesystem::exists(real)) << real;
            std::filesystem::create_symlink(real, bin_.file(tool));
        }
        // PATH now names this one directory, so a tool that is not put there cannot be started,
        // even if the machine has it.
        setenv("PATH", bin_.path().c_str(), 1);
    }
    void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

    void stand_in(const std::string& tool, const std::string& printed) {
        const std::string script = bin_.file(tool);
        // The script manages with the emptied PATH because /bin/sh is given in full and printf is
        // built into the usual shells. The text is a printf format inside single quotes: it must
        // not contain a quote, and a percent sign is written twice. The stream is a temporary and
        // closes at the end of the statement, before the script can be run.
        std::ofstream(script) << "#!/bin/sh\nprintf '" << printed << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // The tools and the examined directory are kept apart, so the scripts never lie in the
    // directory that is asked about.
    TempDir bin_;
    TempDir output_dir_;
    std::string saved_path_;
};

// The warnings go to the caller's sink, never to standard output: the run
// decides where they are shown.
TEST_F(SectorSizeWithStandInTools, UnusableAnswersWarnThroughTheSinkAndUseTheDefault) {
    // In the first case the final newline is trimmed but the inner one remains, and the text is no
    // number. In the second, lsblk prints nothing and blockdev cannot be started, which gives the
    // other warning. In the third, lsblk is the missing one and blockdev's answer is used without
    // a warning.
    const struct {
        const char* tool;     // the one stand-in; the other tool cannot be started
        const char* printed;  // what it prints, as printf's format
        uint64_t sector_size;
        std::vector<std::string> warnings;
    } cases[] = {
        {"lsblk", "4096\\n512\\n", 4096, {"Warning: Failed to parse sector size '4096\n512', defaulting to 4096\n"}},
        {"lsblk", "", 4096, {"Warning: Could not determine sector size, defaulting to 4096\n"}},
        {"blockdev", "512\\n", 512, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " printing '" + c.printed + "'");
        // Clears what the previous case left behind; removing a file that is not there is no
        // error.
        std::filesystem::remove(bin_.file("lsblk"));
        std::filesystem::remove(bin_.file("blockdev"));
        stand_in(c.tool, c.printed);
        Warnings warnings;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(get_sector_size(output_dir_.path(), warnings.sink()), c.sector_size);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(warnings.texts, c.warnings);
    }
}

// The parser's bare "not utf8" becomes a line naming the tool; the parser's text stays the cause.
TEST_F(SectorSizeWithStandInTools, ToolPrintingInvalidUtf8NamesTheToolAndTheDisk) {
    // The script's printf turns the octal escape \377 into the byte 0xFF, which occurs in no UTF-8
    // text.
    stand_in("lsblk", "4096\\377\\n");
    const Error error = error_of([&] { get_sector_size(output_dir_.path(), Warnings().sink()); });
    EXPECT_EQ(error.kind, ErrorKind::Disk);
    EXPECT_EQ(error.cause, "not utf8");
    const std::string text = error.text();
    EXPECT_TRUE(text.starts_with("Cannot determine the sector size of ")) << text;
    EXPECT_NE(text.find("'lsblk' printed text that is not valid UTF-8"), std::string::npos) << text;
}

TEST_F(SectorSizeWithStandInTools, WithoutDfTheProgramStops) {
    // Removes the link in the test's directory, not the program it points to.
    std::filesystem::remove(bin_.file("df"));
    EXPECT_STREQ(error_of([&] { get_sector_size(output_dir_.path(), Warnings().sink()); }).what(),
                 "failed to execute 'df'");
}

TEST_F(SectorSizeWithStandInTools, DfWithoutADeviceLineStopsTheProgram) {
    // The link has to go first: opening it for writing would follow it to the real df.
    std::filesystem::remove(bin_.file("df"));
    // The doubled percent sign prints as one, giving df's usual header and no line for a device.
    stand_in("df", "Filesystem 1K-blocks Used Available Use%% Mounted on\\n");
    const std::string file = output_dir_.file("1_0_8");
    EXPECT_EQ(error_of([&] { get_sector_size(file, Warnings().sink()); }).what(),
              "Could not determine device for path: " + file + " (parent: " + output_dir_.path() + ")");
}

TEST(SectorSize, MissingDirectoryStopsTheProgram) {
    TempDir dir;
    const std::string missing = dir.file("missing");
    // A file in the missing directory and the directory itself with a trailing slash must lead to
    // the same message, which names the directory without the slash.
    for (const std::string& path : {missing + "/1_0_8", missing + "/"}) {
        const Error error = error_of([&] { get_sector_size(path, Warnings().sink()); });
        EXPECT_EQ(error.what(), "Parent directory does not exist: \"" + missing + "\". Please create it first.")
            << path;
        EXPECT_EQ(error.kind, ErrorKind::Disk);
    }
}

// The output directory may be the mount point of another disk: asking with
// the directory and asking with the file in it must name the same disk.
TEST(SectorSize, MountPointIsExaminedItselfNotItsParent) {
    testing::SmallFilesystem fs(4);
    // Where the small file system cannot be set up, the test is skipped with the helper's reason
    // instead of failing.
    if (!fs.available()) GTEST_SKIP() << fs.skip_reason();
    const uint64_t of_mount_point = get_sector_size(fs.path(), Warnings().sink());
    EXPECT_EQ(get_sector_size(fs.path() + "/1_0_8", Warnings().sink()), of_mount_point);
    EXPECT_TRUE(is_power_of_two(of_mount_point) && of_mount_point >= 512) << of_mount_point;
}

// ---------------------------------------------------------------- pre-allocation

// Creates the files with umask 0, so that their mode shows what was asked for.
class Preallocate : public ::testing::Test {
protected:
    // umask returns the mask it replaces. With a common mask of 022, a file created with mode 0666
    // would show 0644 and hide what was asked for.
    void SetUp() override { saved_umask_ = umask(0); }
    void TearDown() override { umask(saved_umask_); }

    TempDir dir_;
    mode_t saved_umask_ = 0;
};

TEST_F(Preallocate, DirectIoReservesTheLengthRoundedUpToWholeSectors) {
    // The lengths depend on the disk the test runs on, so its sector size is asked first. With
    // 4096-byte sectors, 4097 bytes take two sectors, 8192 bytes, while eight nonces already fill
    // whole sectors and stay as they are.
    const uint64_t sector_size = get_sector_size(dir_.path(), Warnings().sink());
    const struct {
        uint64_t size;
        uint64_t length;
    } cases[] = {{eight_nonces, eight_nonces}, {1000, sector_size}, {sector_size + 1, 2 * sector_size}};
    for (const auto& c : cases) {
        const std::string file = dir_.file("direct_" + std::to_string(c.size));
        preallocate(file, c.size, true, Warnings().sink());
        const struct stat st = stat_of(file);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.length) << c.size;
        // Reserved, not sparse: later free-space checks must see the space as taken.
        EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, c.length) << c.size;
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
}

// Without direct I/O the length is exactly what was asked for.
TEST_F(Preallocate, NormalReservesTheBlocks) {
    const std::string file = dir_.file("normal");
    preallocate(file, eight_nonces, false, Warnings().sink());
    const struct stat st = stat_of(file);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), eight_nonces);
    // st_blocks counts units of 512 bytes whatever the file system's own block size is, so 2097152
    // bytes need at least 4096 of them.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, eight_nonces);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// No ext4 file can be 1 PiB long: the length cannot be set. The error carries
// the whole message (the JSON stream and the window show it) and nothing is
// printed.
TEST_F(Preallocate, DirectIoLengthRefusedIsAnErrorWithItsTextAndPrintsNothing) {
    const std::string file = dir_.file("too_long");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // 1 << 50 bytes is a multiple of any usual sector size, so the rounding leaves it alone and
    // the refusal concerns the length itself.
    const Error error = error_of([&] { preallocate(file, 1ull << 50, true, Warnings().sink()); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error.kind, ErrorKind::Disk);
    EXPECT_EQ(std::string(error.what()),
              std::string("Couldn't allocate space for the direct I/O file: ") + std::strerror(EFBIG) +
                  ". Direct I/O needs sizes in whole sectors and a file system that supports it; "
                  "try again without direct I/O (--ddio)");
}

// Both ways of reserving must report the missing directory as a disk error; the text is checked
// for the file's path only without direct I/O.
TEST_F(Preallocate, MissingDirectoryStopsTheProgram) {
    const std::string file = dir_.file("missing/1_0_8");
    EXPECT_EQ(error_of([&] { preallocate(file, eight_nonces, true, Warnings().sink()); }).kind, ErrorKind::Disk);
    const Error normal = error_of([&] { preallocate(file, eight_nonces, false, Warnings().sink()); });
    EXPECT_EQ(normal.kind, ErrorKind::Disk);
    EXPECT_NE(std::string(normal.what()).find(file), std::string::npos) << normal.what();
}

TEST(PreallocateNormal, MoreThanTheFreeSpaceIsAnErrorWithItsTextAndPrintsNothing) {
    testing::SmallFilesystem fs(4);
    if (!fs.available()) GTEST_SKIP() << fs.skip_reason();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // 32 nonces are 8 MiB, twice the size of the file system, so the reservation has to fail with
    // ENOSPC.
    const Error error = error_of([&] { preallocate_normal(fs.path() + "/1_0_32", 32 * 262144); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error.kind, ErrorKind::Disk);
    EXPECT_EQ(std::string(error.what()), std::string("Couldn't reserve space for the file: ") + std::strerror(ENOSPC) +
                                             ". The disk may be too full, or its file system may not support "
                                             "fallocate (ext4 does)");
}

// ---------------------------------------------------------------- system

int nice_of_this_thread() {
    // -1 is a valid nice value as well as getpriority's failure result, and only errno tells them
    // apart, so it is cleared first.
    errno = 0;
    // On Linux, PRIO_PROCESS with a thread id concerns that one thread and not the whole process.
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// The priority is the calling thread's, and threads it creates afterwards inherit it.
TEST(SetLowPrio, LowersThisThreadAndItsLaterThreads) {
    const int main_nice = nice_of_this_thread();
    int lowered = 0;
    int inherited = 0;
    // The lowering happens in a thread of its own, because a process without privileges usually
    // cannot raise its priority again and the tests after this one would stay slow. The inner
    // thread is created after set_low_prio and so inherits the value. Both are joined before the
    // results are read, which makes plain ints sufficient.
    std::thread([&] {
        set_low_prio();
        lowered = nice_of_this_thread();
        std::thread([&] { inherited = nice_of_this_thread(); }).join();
    }).join();
    // 19 is the weakest priority Linux has.
    EXPECT_EQ(lowered, 19);
    EXPECT_EQ(inherited, 19);
    EXPECT_EQ(nice_of_this_thread(), main_nice);
}

TEST(SystemQueries, DescribeThisMachine) {
    const std::optional<MemoryInfo> memory = read_memory_info();
    // Ends the test when there is no value, as the lines below dereference it.
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(memory->available_kib, 0u);
    EXPECT_GE(memory->total_kib, memory->available_kib);

    const unsigned processors = logical_processor_count();
    EXPECT_GE(processors, 1u);
    const std::vector<int> cores = allowed_cores();
    ASSERT_FALSE(cores.empty());
    EXPECT_GE(cores.front(), 0);
    // Strictly rising numbers mean that the list is sorted and names no core twice.
    for (size_t i = 1; i < cores.size(); ++i) EXPECT_LT(cores[i - 1], cores[i]);
    // The process may be bound to fewer cores than the machine has, so the counts need not be
    // equal.
    EXPECT_LE(cores.size(), processors);

    const std::string name = cpu_name();
    EXPECT_FALSE(name.empty());
    // The processor's brand string comes in a fixed-size field padded with NUL bytes, and none of
    // them may end up in the name.
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_EQ(std::string(trim_white_space(name)), name);
    // The kernel reads the same CPUID leaves for its "model name".
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        // The first such line is enough. Where /proc/cpuinfo has none, the loop ends without
        // comparing anything.
        if (line.rfind("model name", 0) == 0) {
            EXPECT_EQ(name, trim_white_space(line.substr(line.find(':') + 1)));
            break;
        }
    }
}

TEST(FreeDiskSpace, ReportsTheSmallFileSystemAndNothingForAMissingDirectory) {
    TempDir dir;
    // value_or(0) turns a missing answer into 0, which then fails the comparison.
    EXPECT_GT(free_disk_space(dir.path()).value_or(0), 0u);
    EXPECT_EQ(free_disk_space(dir.file("missing")), std::nullopt);

    testing::SmallFilesystem fs(4);
    if (!fs.available()) GTEST_SKIP() << fs.skip_reason();
    const uint64_t free = free_disk_space(fs.path()).value_or(0);
    EXPECT_GT(free, 0u);
    // 4u << 20 is 4194304 bytes, the size of the whole small file system. The bound shows that the
    // figure belongs to the mounted file system and not to the disk below it.
    EXPECT_LE(free, 4u << 20);
}

}  // namespace
}  // namespace kest
