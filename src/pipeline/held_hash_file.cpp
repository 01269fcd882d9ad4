#include "pipeline/held_hash_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "system/disk.h"
#include "system/error_text.h"

namespace kest {

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void fail(const std::string& text, std::string cause = {}) {
    throw Error(ErrorKind::HashFile, text, std::move(cause));
}

// "Error: cannot <doing> '<path>': <the system's reason>", with that reason as the cause.
[[noreturn]] void fail_system(const char* doing, const std::string& path, int error = errno) {
    fail(fmt::format("Error: cannot {} {}: {}", doing, quoted(path), system_error_text(error)),
         system_error_text(error));
}

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode) || S_ISCHR(mode)) return "a device";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

std::string not_a_file(const std::string& path, mode_t mode) {
    return fmt::format(
        "Error: {} is {}, not a hash file: it is left untouched. Remove it or choose another "
        "directory.",
        quoted(path), kind_of(mode));
}

std::string in_use(const std::string& path) {
    return fmt::format(
        "Error: {} is in use by another run of this program (it holds the file's lock); wait for "
        "that run to end or stop it first.",
        quoted(path));
}

// A file with other names is another file's data too: writing it would
// change that file, wherever its other name is.
void refuse_other_names(const std::string& path, const struct stat& st) {
    if (st.st_nlink == 1) return;
    fail(
        fmt::format("Error: {} has {} names (hard links), so writing it would change the file under its other "
                    "name{} too: it is left untouched. Remove this name or choose another directory.",
                    quoted(path), st.st_nlink, st.st_nlink > 2 ? "s" : ""));
}

// Why the exclusive lock on `path` was refused.
[[noreturn]] void fail_lock_refused(const std::string& path) {
    if (errno == EWOULDBLOCK) fail(in_use(path));
    fail_system("lock", path);
}

// Opens `path` once more with O_DIRECT and makes sure it is the same file.
// -1 when the file system refuses O_DIRECT; throws on any other failure.
int open_direct(const std::string& path, const struct stat& held) {
    const int fd = open(path.c_str(), O_RDWR | O_DIRECT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != EINVAL) fail_system("open", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != held.st_dev || st.st_ino != held.st_ino) {
        close(fd);
        fail(fmt::format("Error: {} was replaced while this run opened it", quoted(path)));
    }
    return fd;
}

void sync_directory_of(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    FileDescriptor d(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) fsync(d.fd);
}

// Puts `from` under the name `to` unless `to` exists. 0 or an errno value.
int rename_without_replacing(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a hard link fails just the same on an existing name.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

// ".{a}_{b}_{c}.preparing" with three decimal numbers.
bool is_preparing_name(const std::string& name) {
    constexpr std::string_view suffix = ".preparing";
    if (name.size() <= 1 + suffix.size() || name[0] != '.' || !name.ends_with(suffix)) return false;
    const std::string_view middle = std::string_view(name).substr(1, name.size() - 1 - suffix.size());
    int numbers = 0;
    bool in_number = false;
    for (const char ch : middle) {
        if (ch >= '0' && ch <= '9') {
            if (!in_number) ++numbers;
            in_number = true;
        } else if (ch == '_' && in_number) {
            in_number = false;
        } else {
            return false;
        }
    }
    return numbers == 3 && in_number;
}

// Temporary files that crashed runs left in the directory: removed, unless a
// running preparation holds one (it keeps its lock until it renames it).
void remove_abandoned_preparations(const std::string& directory, const std::string& keep) {
    std::error_code error;
    std::filesystem::directory_iterator entry(directory.empty() ? "." : directory, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string path = entry->path().string();
        if (path == keep || !is_preparing_name(entry->path().filename().string())) continue;
        FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st, named;
        if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
        if (lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
            unlink(path.c_str());
        }
    }
}

}  // namespace

std::string preparing_name(const std::string& path) {
    const std::filesystem::path p(path);
    std::string name = ".";
    name += p.filename().string();
    name += ".preparing";
    return (p.parent_path() / name).string();
}

bool name_taken(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

FileCheck HeldHashFile::check() const {
    const auto unreadable = [&] {
        return FileCheck{FileChange::Unreadable,
                         fmt::format("cannot check the hash file {}: {}", quoted(path), system_error_text(errno))};
    };
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return unreadable();
        return {FileChange::Deleted, fmt::format("the hash file {} was deleted during the run", quoted(path))};
    }
    if (st.st_dev != device || st.st_ino != inode) {
        return {FileChange::Replaced,
                fmt::format("the hash file {} was replaced by another file during the run", quoted(path))};
    }
    if (fstat(fd.fd, &st) != 0) return unreadable();
    if (static_cast<uint64_t>(st.st_size) != size) {
        return {FileChange::Resized,
                fmt::format("the hash file {} changed size during the run ({} bytes instead of {})", quoted(path),
                            st.st_size, size)};
    }
    return check_blocks(st);
}

FileCheck HeldHashFile::check_blocks(const struct stat& st) const {
    const uint64_t blocks = static_cast<uint64_t>(st.st_blocks);
    const uint64_t seen = blocks_seen.load();
    // A little slack for file systems that move a few blocks of their own
    // (mapping blocks, speculative allocation); losing the data shows far more.
    constexpr uint64_t SLACK_BLOCKS = (1 << 20) / 512;
    if (blocks + std::max(SLACK_BLOCKS, seen / 8) < seen) {
        return {FileChange::LostBlocks,
                fmt::format("the hash file {} lost its data during the run: it holds {} bytes on the disk where it "
                            "held {} (it was emptied and extended again to its length)",
                            quoted(path), blocks * 512, seen * 512)};
    }
    if (blocks > seen) blocks_seen.store(blocks);
    return {};
}

std::error_code HeldHashFile::write_record(uint32_t value) const {
    if (size < 8) return std::make_error_code(std::errc::invalid_argument);
    uint8_t record[8];
    encode_resume_record(record, value);
    return pwrite_all(fd.fd, record, sizeof record, size - 8);
}

std::error_code HeldHashFile::flush() const {
    if (direct_fd.fd >= 0 && fdatasync(direct_fd.fd) != 0) return last_error();
    if (fdatasync(fd.fd) != 0) return last_error();
    return {};
}

std::shared_ptr<HeldHashFile> create_hash_file(const std::string& path, uint64_t size, bool direct_io,
                                               uint64_t sector_size, const WarningSink& warn) {
    const std::string temporary = preparing_name(path);
    remove_abandoned_preparations(std::filesystem::path(path).parent_path().string(), temporary);
    auto file = std::make_shared<HeldHashFile>();
    file->path = path;

    file->fd.fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat st;
    if (file->fd.fd < 0) {
        if (errno == ELOOP && lstat(temporary.c_str(), &st) == 0) fail(not_a_file(temporary, st.st_mode));
        fail_system("create", temporary);
    }
    if (fstat(file->fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(not_a_file(temporary, st.st_mode));
    refuse_other_names(temporary, st);
    if (flock(file->fd.fd, LOCK_EX | LOCK_NB) != 0) fail_lock_refused(temporary);
    // Locked: no other run is preparing it. Make sure the name still leads here
    // (another run may have finished with it between our open and our lock).
    struct stat named;
    if (lstat(temporary.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
        fail(in_use(path));
    }
    // From here on a failure removes the temporary file: nothing is left to pile up.
    struct Cleanup {
        const std::string& name;
        bool armed = true;
        ~Cleanup() {
            if (armed) unlink(name.c_str());
        }
    } cleanup{temporary};

    // A leftover of an interrupted preparation is reused from scratch.
    if (ftruncate(file->fd.fd, 0) != 0) fail_system("prepare", temporary);
    bool direct = false;
    if (direct_io) {
        file->direct_fd.fd = open_direct(temporary, st);
        direct = file->direct_fd.fd >= 0;
        if (!direct) warn(DIRECT_IO_UNAVAILABLE_WARNING);
    }
    if (reserve_file_space(file->fd.fd, size, direct, sector_size) == SpaceReservation::LengthOnly) {
        warn(SPACE_NOT_RESERVED_WARNING);
    }
    if (fstat(file->fd.fd, &st) != 0) fail_system("prepare", temporary);
    file->device = st.st_dev;
    file->inode = st.st_ino;
    file->size = static_cast<uint64_t>(st.st_size);
    file->blocks_seen = static_cast<uint64_t>(st.st_blocks);
    // The file gets its name only once it holds a record and both are on the disk.
    if (auto ec = file->write_record(0); ec || (ec = file->flush())) {
        fail(fmt::format("Error: couldn't write resume info to {}: {}", quoted(temporary), ec.message()), ec.message());
    }
    if (const int error = rename_without_replacing(temporary, path); error != 0) {
        if (error != EEXIST) {
            fail(fmt::format("Error: cannot rename {} to {}: {}", quoted(temporary), quoted(path),
                             system_error_text(error)),
                 system_error_text(error));
        }
        fail(fmt::format("Error: a file appeared under the name {} while this run prepared it: it is left untouched",
                         quoted(path)));
    }
    cleanup.armed = false;
    sync_directory_of(path);
    return file;
}

OpenedHashFile open_hash_file(const std::string& path, bool direct_io, bool for_writing) {
    auto file = std::make_shared<HeldHashFile>();
    file->path = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fail(not_a_file(path, st.st_mode));
    // O_NOFOLLOW and O_NONBLOCK: a link or FIFO put there since is refused, not followed or waited on.
    file->fd.fd = open(path.c_str(), (for_writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file->fd.fd < 0) fail_system("open", path);
    if (fstat(file->fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(not_a_file(path, st.st_mode));
    if (for_writing) refuse_other_names(path, st);
    if (for_writing && flock(file->fd.fd, LOCK_EX | LOCK_NB) != 0) fail_lock_refused(path);
    file->device = st.st_dev;
    file->inode = st.st_ino;
    file->size = static_cast<uint64_t>(st.st_size);
    file->blocks_seen = static_cast<uint64_t>(st.st_blocks);
    const ResumeInfo record = read_resume_record(file->fd.fd);
    if (for_writing && direct_io) file->direct_fd.fd = open_direct(path, st);
    return {std::move(file), record};
}

}  // namespace kest
