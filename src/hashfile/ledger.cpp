/*
 * Records which nonce ranges were given to files, one JSON object a line, and refuses a new file
 * whose range overlaps one still taken. Readers hold a shared lock while they read; enter_new_file
 * and rebuild_ledger hold an exclusive one until their text is written, so two runs cannot both
 * find a range free and enter it. An ordinary run only appends: whether an old entry still counts
 * is decided on reading, from the file, the directory's lock and the mounted file system.
 * Directories are compared as text, so they go through absolute() first.
 */
#include "hashfile/ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/error.h"
#include "system/error_text.h"
#include "hashfile/hash_file.h"
#include "system/directory_lock.h"
#include "system/file_io.h"
#include "system/file_system.h"
#include "system/machine.h"

namespace kest {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads errno, so call it straight after the failed system call, before anything else can change
// it.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
    const std::string reason = system_error_text(errno);
    throw Error(ErrorKind::Disk, "Error: cannot " + what + " the ledger " + path + ": " + reason, reason);
}

std::string absolute(const std::string& directory) {
    std::error_code error;
    // Links and dots are resolved so that one directory typed in two ways gives the same text. The
    // weak form also accepts a path whose last parts do not exist, such as a removed directory.
    const fs::path path = fs::weakly_canonical(fs::absolute(directory), error);
    return error ? directory : path.string();
}

// The ledger open and locked (shared to read, exclusive to enter); the lock
// goes with the descriptor, however the process ends.
FileDescriptor open_locked(const std::string& path, bool exclusive) {
    std::error_code ignored;
    // A failure here needs no report of its own: the open below then fails and gives the reason.
    if (exclusive) fs::create_directories(fs::path(path).parent_path(), ignored);
    // O_APPEND puts each write at the file's end, wherever reading or truncating left the offset.
    FileDescriptor file(::open(
        path.c_str(),
        exclusive ? O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW : O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.fd < 0) {
        // No ledger yet reads as an empty one: the caller gets a negative descriptor and must test
        // for it.
        if (!exclusive && errno == ENOENT) return file;
        fail("open", path);
    }
    while (::flock(file.fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) fail("lock", path);
    }
    return file;
}

std::string read_all(int fd, const std::string& path) {
    std::string text;
    char chunk[65536];
    if (::lseek(fd, 0, SEEK_SET) < 0) fail("read", path);
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read", path);
        if (n == 0) return text;
        text.append(chunk, size_t(n));
    }
}

[[noreturn]] void damaged(const std::string& path, size_t line, const std::string& what) {
    throw Error(ErrorKind::Input, "Error: the ledger " + path + " is damaged at line " + std::to_string(line) + " (" +
                                      what + "). Rebuild it from the disks: kest-hasher check --rebuild-ledger DIR...");
}

LedgerEntry decode_line(const std::string& text, const std::string& path, size_t line) {
    // Parsing without exceptions gives a discarded value for bad text. It is tested before either
    // lambda below runs, so broken JSON is reported as such and not as a missing field.
    const json item = json::parse(text, nullptr, false);
    const auto number = [&](const char* key) {
        // Negative numbers and fractions are refused here, since get<uint64_t> would convert them
        // without complaint.
        if (!item.is_object() || !item.contains(key) || !item.at(key).is_number_unsigned())
            damaged(path, line, std::string("\"") + key + "\" is missing or not an unsigned number");
        return item.at(key).get<uint64_t>();
    };
    const auto text_of = [&](const char* key) {
        if (!item.is_object() || !item.contains(key) || !item.at(key).is_string())
            damaged(path, line, std::string("\"") + key + "\" is missing or not a text");
        return item.at(key).get<std::string>();
    };
    if (item.is_discarded()) damaged(path, line, "not valid JSON");
    LedgerEntry entry{number("account"), {number("start"), number("count")},
                      text_of("dir"),    text_of("mount"),
                      text_of("uuid"),   text_of("host")};
    if (entry.range.count == 0 || entry.directory.empty()) damaged(path, line, "an empty range or directory");
    return entry;
}

std::vector<LedgerEntry> decode_ledger(const std::string& text, const std::string& path) {
    std::vector<LedgerEntry> entries;
    std::istringstream lines(text);
    std::string line;
    size_t number = 0;
    while (std::getline(lines, line)) {
        // Empty lines are skipped but counted, so the number in an error is the line an editor
        // shows.
        ++number;
        if (!line.empty()) entries.push_back(decode_line(line, path, number));
    }
    // Refused even when the last line parses: without its newline the next append would join it
    // and spoil both entries.
    if (!text.empty() && text.back() != '\n') damaged(path, number, "its last line is cut short");
    return entries;
}

std::string encode_line(const LedgerEntry& entry) {
    const nlohmann::ordered_json item{{"account", entry.numeric_id}, {"start", entry.range.start},
                                      {"count", entry.range.count},  {"dir", entry.directory},
                                      {"mount", entry.mount_point},  {"uuid", entry.uuid},
                                      {"host", entry.host}};
    // dump escapes a newline inside a text, so an entry stays on one line whatever its directory
    // is called.
    return item.dump() + "\n";
}

void append(int fd, const std::string& text, const std::string& path) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write", path);
        // A write may take only part of the text; the next one goes on from there.
        done += size_t(n);
    }
    // The entry is flushed before enter_new_file returns, so it comes before whatever the caller
    // then does with the file.
    if (::fsync(fd) != 0) fail("flush", path);
}

std::string path_of(const LedgerEntry& entry) {
    return hash_file_path(entry.directory, entry.numeric_id, entry.range.start, entry.range.count);
}

// A run holds the directory's lock from entering its file until the file is
// made: an entry without its file is then one being made, not one removed.
bool being_made(const std::string& directory) {
    const FileDescriptor lock(::open((fs::path(directory) / DIRECTORY_LOCK_NAME).c_str(), O_RDONLY | O_CLOEXEC));
    // A shared lock is refused only while another descriptor holds an exclusive one. If it is
    // granted, it goes again when the descriptor closes on return.
    return lock.fd >= 0 && ::flock(lock.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Gone: its file is not there although its file system is mounted as it
// was, so the file (or its directory) was removed. Otherwise the range stays
// taken: an unmounted or swapped disk keeps its nonces. `locked_here`: the
// caller holds the directory's lock itself.
bool still_taken(const LedgerEntry& entry, bool locked_here = false) {
    std::error_code error;
    // The link itself is looked at, so a dangling link under the file's name still keeps the
    // range.
    if (fs::exists(fs::symlink_status(path_of(entry), error))) return true;
    // flock conflicts between two descriptors of one process as well, so a caller's own lock would
    // look like another run's.
    if (!locked_here && being_made(entry.directory)) return true;
    // Climbs to the nearest directory that exists. With /mnt/d1/hash removed but its disk mounted
    // this is /mnt/d1, and the mount point matches the entry. With the disk unmounted, the path
    // left belongs to the parent file system, so the comparison below keeps the range taken.
    fs::path where = entry.directory;
    while (!fs::exists(where, error) && where.has_relative_path()) where = where.parent_path();
    const auto now = file_system_of(where.string());
    return !now || now->mount_point != entry.mount_point || now->uuid != entry.uuid;
}

}  // namespace

std::string ledger_directory() {
    // Runs see each other's entries only when they arrive at the same directory: without this
    // variable, root and an ordinary user keep separate ledgers. A variable set to nothing counts
    // as unset.
    if (const char* dir = std::getenv("KEST_HASHER_STATE_DIR"); dir && *dir) return dir;
    if (::geteuid() == 0) return "/var/lib/kest-hasher";
    // A relative path is passed over, as it would give a different ledger for each working
    // directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::string(state) + "/kest-hasher";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/state/kest-hasher";
}

std::string ledger_path() { return ledger_directory() + "/ledger.jsonl"; }

std::vector<LedgerEntry> read_ledger(const std::string& path) {
    const FileDescriptor file = open_locked(path, false);
    if (file.fd < 0) return {};
    return decode_ledger(read_all(file.fd, path), path);
}

std::vector<AccountFile> known_account_files(uint64_t numeric_id, const std::string& directory) {
    // An empty `directory` matches no entry, because decode_line refuses empty ones, so every
    // directory is then listed.
    const std::string own = directory.empty() ? "" : absolute(directory);
    std::vector<AccountFile> known;
    std::vector<std::string> listed;
    for (const LedgerEntry& entry : read_ledger(ledger_path())) {
        if (entry.directory == own) continue;  // the caller lists it itself
        // The ledger has a line per file, but a directory needs listing only once. The listing
        // also finds files that were never entered.
        if (std::find(listed.begin(), listed.end(), entry.directory) == listed.end()) {
            listed.push_back(entry.directory);
            for (AccountFile& file : account_files(entry.directory, numeric_id)) {
                file.name = (fs::path(entry.directory) / file.name).string();
                known.push_back(std::move(file));
            }
        }
        // Added from the entry because an unmounted disk cannot be listed. A file that is present
        // can therefore appear twice, so the result suits overlap tests, not counting.
        if (entry.numeric_id == numeric_id && still_taken(entry)) known.push_back({path_of(entry), entry.range});
    }
    return known;
}

std::vector<std::string> known_directories() {
    std::vector<std::string> directories;
    for (const LedgerEntry& entry : read_ledger(ledger_path())) {
        if (std::find(directories.begin(), directories.end(), entry.directory) == directories.end())
            directories.push_back(entry.directory);
    }
    return directories;
}

std::string known_file_path(const std::string& directory, uint64_t numeric_id, NonceRange range) {
    return hash_file_path(absolute(directory), numeric_id, range.start, range.count);
}

void enter_new_file(uint64_t numeric_id, NonceRange range, const std::string& directory, bool allow_overlap,
                    const std::vector<std::string>& replaces) {
    const std::string path = ledger_path();
    const FileDescriptor file = open_locked(path, true);
    const std::string own = absolute(directory);
    std::vector<std::string> given_up;
    given_up.reserve(replaces.size());
    for (const std::string& old : replaces) given_up.push_back(absolute(old));
    const auto replaced = [&](const LedgerEntry& entry) {
        // Only the very same range is given up. Any other file entered in the old directory still
        // blocks an overlap.
        return entry.range == range && std::find(given_up.begin(), given_up.end(), entry.directory) != given_up.end();
    };
    const std::string name = hash_file_name(numeric_id, range.start, range.count);
    bool entered = false;  // a plan's part enters its files when it first runs
    for (const LedgerEntry& entry : decode_ledger(read_all(file.fd, path), path)) {
        if (entry.numeric_id != numeric_id) continue;
        if (entry.directory == own && entry.range == range) {
            // No return yet: a file already entered must still be checked against the remaining
            // entries.
            entered = true;
            continue;
        }
        // Only the overlap test is skipped; the new range is still entered below and counts for
        // later runs.
        if (allow_overlap || replaced(entry)) continue;
        const auto shared = overlap_of(range, entry.range);
        // Start 64, count 128 against start 0, count 128 shares nonces 64 to 127. The disk is
        // looked at only after an overlap is found. For an entry in `directory` the lock test is
        // left out, which relies on the caller holding that directory's lock.
        if (shared && still_taken(entry, entry.directory == own)) {
            throw Error(ErrorKind::Input, "Error: the new file " + (fs::path(own) / name).string() + " (" +
                                              describe_nonces(range) + ") overlaps " + path_of(entry) + " (" +
                                              describe_nonces(entry.range) + ", entered in the ledger " + path +
                                              ") in " + describe_nonces(*shared) +
                                              ". Choose another --sn, or give --allow-overlap to make it anyway.");
        }
    }
    if (entered) return;
    const FileSystemId where = file_system_of(own).value_or(FileSystemId{});
    append(file.fd, encode_line({numeric_id, range, own, where.mount_point, where.uuid, host_name()}), path);
}

size_t rebuild_ledger(const std::vector<std::string>& directories) {
    const std::string path = ledger_path();
    // The old text is never decoded, so this works on a damaged ledger. The new one holds just the
    // given directories: entries for others are dropped.
    const FileDescriptor file = open_locked(path, true);
    std::string text;
    size_t entered = 0;
    for (const std::string& directory : directories) {
        const std::string own = absolute(directory);
        const FileSystemId where = file_system_of(own).value_or(FileSystemId{});
        std::error_code error;
        fs::directory_iterator item(own, error);
        // Thrown before the ledger is touched, since the lines are gathered in `text` and written
        // only after the last directory.
        if (error) throw Error(ErrorKind::Input, "Error: cannot list " + own + ": " + error.message());
        for (; !error && item != fs::directory_iterator(); item.increment(error)) {
            const std::string name = item->path().filename().string();
            const auto parts = hash_file_name_parts(name);
            // Writing the numbers back and comparing leaves out names such as "7_0_64_old", which
            // parse but are not a run's own.
            if (!parts || parts->nonces == 0 ||
                name != hash_file_name(parts->numeric_id, parts->start_nonce, parts->nonces))
                continue;
            text += encode_line({parts->numeric_id,
                                 {parts->start_nonce, parts->nonces},
                                 own,
                                 where.mount_point,
                                 where.uuid,
                                 host_name()});
            ++entered;
        }
    }
    std::error_code ignored;
    fs::copy_file(path, path + ".damaged", fs::copy_options::overwrite_existing, ignored);
    // Emptied in place because the lock belongs to this open file: after a rename, processes
    // waiting for the lock would get it on the old one.
    if (::ftruncate(file.fd, 0) != 0) fail("empty", path);
    append(file.fd, text, path);
    return entered;
}

}  // namespace kest
