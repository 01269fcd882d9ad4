// A real, small ext4 file system for tests that must fill a disk or see
// writes fail: an image file loop-mounted in a fresh directory under /tmp.
// It supports O_DIRECT like any ext4 disk. Mounting needs root and a free
// loop device; when either is missing, available() is false and skip_reason()
// says why, so the test can GTEST_SKIP() << fs.skip_reason().
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "system/external_program.h"

namespace kest::testing {

class SmallFilesystem {
public:
    explicit SmallFilesystem(size_t mib) {
        char root_template[] = "/tmp/kest-small-fs-XXXXXX";
        if (mkdtemp(root_template) == nullptr) {
            skip_reason_ = std::string("cannot create a temporary directory: ") + std::strerror(errno);
            return;
        }
        root_ = root_template;
        const std::string image = root_ + "/image.ext4";
        mount_point_ = root_ + "/mnt";
        if (geteuid() != 0) {
            skip_reason_ = "mounting a small file system needs root";
            return;
        }
        std::error_code ignored;
        std::filesystem::create_directory(mount_point_, ignored);
        if (!create_image(image, mib)) return;
        if (!run({"mkfs.ext4", "-q", image}, "mkfs.ext4 (package e2fsprogs)")) return;
        if (!run({"mount", "-o", "loop", image, mount_point_}, "mount -o loop (package mount)")) return;
        mounted_ = true;
    }

    // Unmounting also frees the loop device: "mount -o loop" attaches it with autoclear.
    ~SmallFilesystem() {
        if (mounted_) {
            const ProgramResult umount = kest::run_program({"umount", mount_point_});
            // Still busy (a file left open): detach it anyway so the directory can go.
            if (!umount.started || umount.exit_status != 0) kest::run_program({"umount", "-l", mount_point_});
        }
        if (!root_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }

    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool available() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    // The mount point: the root directory of the small file system.
    const std::string& path() const { return mount_point_; }

private:
    bool create_image(const std::string& image, size_t mib) {
        const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(mib) << 20) == 0;
        if (!sized) skip_reason_ = "cannot create the image file " + image + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return sized;
    }

    bool run(const std::vector<std::string>& argv, const std::string& what) {
        const ProgramResult result = kest::run_program(argv);
        if (!result.started) {
            skip_reason_ = what + " cannot be started";
        } else if (result.exit_status != 0) {
            skip_reason_ = what + " failed with exit status " + std::to_string(result.exit_status);
        }
        return result.started && result.exit_status == 0;
    }

    std::string root_;
    std::string mount_point_;
    std::string skip_reason_;
    bool mounted_ = false;
};

}  // namespace kest::testing
