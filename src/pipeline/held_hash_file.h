// The hash file a run holds from the moment it creates or resumes it until
// the run ends: open, locked against a second run, and written only through
// its own descriptors, so that nothing is ever created, followed or written
// under its name by accident.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "common/error.h"
#include "system/file_io.h"
#include "hashfile/hash_file.h"

namespace kest {

// What happened to a held file under the run: the caller decides by `change`,
// and `text` says it to the user (empty when nothing changed).
enum class FileChange { None, Deleted, Replaced, Resized, LostBlocks, Unreadable };
struct FileCheck {
    FileChange change = FileChange::None;
    std::string text;
};

struct HeldHashFile {
    std::string path;
    FileDescriptor fd;         // read/write, buffered; holds the run's lock; the record goes through it
    FileDescriptor direct_fd;  // the same file with O_DIRECT, or -1 (no direct I/O, or refused by the file system)
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;  // the length it was created or found with
    // The most blocks (of 512 bytes) the file was seen to hold: a file that is
    // only ever overwritten in place never holds fewer, so far fewer means it
    // was truncated and re-extended under the run (same inode, same length).
    mutable std::atomic<uint64_t> blocks_seen{0};

    // Where nonce data is written.
    int data_fd() const { return direct_fd.fd >= 0 ? direct_fd.fd : fd.fd; }
    // None while the name still leads to this very file at its length with
    // its blocks; otherwise what happened to it (deleted, replaced, resized,
    // emptied and re-extended, or it cannot be looked at).
    FileCheck check() const;
    FileCheck check_blocks(const struct stat& st) const;
    // The record at its fixed place, the file's last 8 bytes.
    std::error_code write_record(uint32_t value) const;
    // Everything written so far on stable storage.
    std::error_code flush() const;
};

// An existing file and the resume record found in it; a missing record is an
// ordinary answer (the caller decides), not a failure.
struct OpenedHashFile {
    std::shared_ptr<HeldHashFile> file;
    ResumeInfo record;
};

// The name leads to something (a file, a directory, a link, even a dangling one).
bool name_taken(const std::string& path);

// A new file: prepared under a temporary name in the same directory (reused
// when an earlier run left it behind), its space reserved, its empty record
// written and flushed, then renamed into place, never over anything that
// appeared under the name meanwhile. Throws Error (HashFile) with a whole
// "Error: ..." line when the file cannot be made; reservation failures print
// their block and throw Error (Disk), as the disk helpers do. `warn` gets the
// warnings (no direct I/O, space not reserved).
std::shared_ptr<HeldHashFile> create_hash_file(const std::string& path, uint64_t size, bool direct_io,
                                               uint64_t sector_size, const WarningSink& warn);

// An existing file: refused unless it is a plain file (no link, FIFO, socket,
// device or directory) that no other run holds. With `for_writing` false
// (a benchmark) it is only read, and not locked. Throws Error (HashFile) with
// a whole "Error: ..." line when it is refused or cannot be opened.
OpenedHashFile open_hash_file(const std::string& path, bool direct_io, bool for_writing);

// The temporary name a new file is prepared under: hidden, so that no scan
// of hash file names takes it for one.
std::string preparing_name(const std::string& path);

}  // namespace kest
