/*
 * Opens or creates a directory's lock file, then tries a non-blocking exclusive flock on it until
 * the lock is had or the caller asks to stop. Polling, rather than one blocking flock, lets the
 * loop consult stop_requested and report a long wait between tries. The lock belongs to the open
 * descriptor, so it lasts as long as the DirectoryLock that is returned.
 */
#include "system/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/error.h"
#include "system/error_text.h"

namespace kest {

namespace {

// Takes the errno value as an argument, so that building the message cannot change what is
// reported.
[[noreturn]] void fail(const std::string& lock_path, const char* doing, int error) {
    throw Error(ErrorKind::Disk,
                "Error: cannot " + std::string(doing) + " the directory's lock file '" + lock_path +
                    "': " + system_error_text(error),
                system_error_text(error));
}

FileDescriptor open_lock_file(const std::string& lock_path) {
    // O_NOFOLLOW and O_NONBLOCK: a link or FIFO under the name is refused, not followed or waited on.
    FileDescriptor fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.fd < 0) fail(lock_path, "open", errno);
    struct stat st;
    if (fstat(fd.fd, &st) != 0) fail(lock_path, "open", errno);
    if (!S_ISREG(st.st_mode)) fail(lock_path, "use", EINVAL);
    return fd;
}

}  // namespace

std::optional<DirectoryLock> lock_directory(const std::string& directory, const DirectoryLockWait& wait) {
    // An empty directory name stands for the current one.
    const std::string lock_path =
        (std::filesystem::path(directory.empty() ? "." : directory) / DIRECTORY_LOCK_NAME).string();
    DirectoryLock lock{open_lock_file(lock_path)};
    const auto started = std::chrono::steady_clock::now();
    bool said_waiting = false;
    while (flock(lock.fd.fd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means that another descriptor holds the lock and EINTR that a signal came in
        // between; both lead to another try.
        if (errno != EWOULDBLOCK && errno != EINTR) fail(lock_path, "lock", errno);
        // Leaving here destroys `lock`, which closes the descriptor.
        if (wait.stop_requested && wait.stop_requested()) return std::nullopt;
        if (!said_waiting && std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) {
            said_waiting = true;
            if (wait.waiting) wait.waiting();
        }
        // Another run holds it only while it makes its file: a short wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lock;
}

}  // namespace kest
