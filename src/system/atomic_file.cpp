/*
 * Replaces a small text file as a whole and reads one back up to a size limit. The new text goes
 * to a temporary file beside the target, is flushed, and only then takes the target's name, so a
 * failure before the rename leaves the old content in place. Failed writing steps throw Disk
 * errors; unreadable or unsuitable paths throw Input errors.
 */
#include "system/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/error.h"
#include "system/error_text.h"
#include "system/file_io.h"

namespace kest {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    // Read errno first, before building the message can change it.
    const std::string reason = system_error_text(errno);
    throw Error(ErrorKind::Disk, "Error: cannot " + what + " " + path + ": " + reason, reason);
}

std::string directory_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, which open would reject; "." names the same place.
    return parent.empty() ? "." : parent.string();
}

void write_all(int fd, const std::string& text, const std::string& path) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text: if 4 of 10 bytes go out, the next call starts at
        // byte 4 with 6 left.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write", path);
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void write_file_atomically(const std::string& path, const std::string& text) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link is refused here instead of being replaced
    // by the rename. A path that doesn't exist yet passes.
    if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        throw Error(ErrorKind::Input, "Error: " + path + " is not a regular file; it is left as it is");
    }
    // In the target's own directory, because rename cannot cross file systems.
    const std::string temporary = path + ".tmp-" + std::to_string(getpid());
    {
        // O_EXCL: a name that appeared meanwhile is never written through.
        FileDescriptor file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (file.fd < 0) fail("create", temporary);
        try {
            write_all(file.fd, text, temporary);
            // Must precede the rename, or a crash could leave the final name on incomplete data.
            if (fsync(file.fd) != 0) fail("flush", temporary);
        } catch (...) {
            unlink(temporary.c_str());
            throw;
        }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        // unlink may overwrite errno, and fail reports the rename's reason from it.
        const int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        fail("rename " + temporary + " to", path);
    }
    // The rename itself lasts through a crash only once the directory is flushed. An error here
    // comes after the target already has its new text.
    const std::string directory = directory_of(path);
    FileDescriptor dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || fsync(dir.fd) != 0) fail("flush the directory", directory);
}

std::string read_text_file(const std::string& path, size_t limit) {
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.fd < 0 || fstat(file.fd, &info) != 0)
        throw Error(ErrorKind::Input, "Error: cannot read " + path + ": " + system_error_text(errno));
    // Opening a directory for reading succeeds, so it has to be recognised separately.
    if (S_ISDIR(info.st_mode)) throw Error(ErrorKind::Input, "Error: " + path + " is a directory, not a file");
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(file.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(ErrorKind::Input, "Error: cannot read " + path + ": " + system_error_text(errno));
        if (n == 0) return text;
        // Counted on the bytes actually read and before they are appended; a file of exactly limit
        // bytes is accepted.
        if (text.size() + size_t(n) > limit) {
            throw Error(ErrorKind::Input, "Error: " + path + " holds more than " + std::to_string(limit >> 20) +
                                              " MiB, more than such a file ever does");
        }
        text.append(chunk, size_t(n));
    }
}

}  // namespace kest
