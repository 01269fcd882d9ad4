/*
 * Tells the state of many hash files from their directory entry, size and resume record, without
 * reading their nonces. list_directory examines and sorts one directory's files; directory_status
 * reports these listings as they are, while plan_status matches them against the planned files and
 * marks the rest foreign. Both fill report.files completely before add_up derives the totals per
 * disk, per part and for the farm from it.
 */
#include "check/hash_file_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "check/hash_file_discovery.h"
#include "system/error_text.h"

namespace kest {

namespace {

// Sorts the listings and also steers the binary search in plan_status; both must use this same
// order or planned files would not be found.
bool in_order(const HashFileName& a, const HashFileName& b) {
    return std::tie(a.numeric_id, a.start_nonce, a.nonces) < std::tie(b.numeric_id, b.start_nonce, b.nonces);
}

// One directory's hash files as they are now.
struct Listing {
    std::string error;  // set: the directory could not be listed
    // "device N" when the directory can be examined, otherwise the directory's own path, which
    // then forms a group by itself.
    std::string disk;
    std::vector<StatusFile> files;
    uint64_t ignored = 0;
};

// What the descriptor of a regular file says: its size against its name, then its record.
void judge_open_file(int fd, const struct stat& info, StatusFile& file) {
    const uint64_t expected = hash_file_bytes(file.parts.nonces);
    if (static_cast<uint64_t>(info.st_size) != expected) {
        file.state = FileState::Foreign;
        file.reason = std::to_string(info.st_size) + " bytes, where its name says " + std::to_string(expected);
        return;
    }
    // The size is known: one read, no second look at the file (100,000 files add up).
    uint8_t bytes[8];
    // The record is the last 8 bytes. The size test comes first because the offset is unsigned and
    // would wrap for a smaller file.
    if (expected < sizeof bytes || pread(fd, bytes, sizeof bytes, off_t(expected - sizeof bytes)) != sizeof bytes) {
        file.state = FileState::Unreadable;
        file.reason = std::string("cannot read its resume record: ") + system_error_text(errno);
        return;
    }
    const auto value = decode_resume_record(bytes);
    // For a file named 7_0_64, a record of 64 means complete, 10 incomplete, and 65 foreign, as no
    // run of 64 nonces can have written 65.
    if (!value || *value > file.parts.nonces) {
        file.state = FileState::Foreign;
        file.reason = value ? "its record says " + std::to_string(*value) + " nonces" : "no resume record";
        return;
    }
    file.recorded = *value;
    file.state = *value == file.parts.nonces ? FileState::Complete : FileState::Incomplete;
}

// Only regular files are opened: a FIFO or a device of that name is never touched.
void examine(int dir_fd, unsigned char type, StatusFile& file) {
    struct stat info {};
    // Some file systems leave the type unknown, and a link says nothing about its target, so both
    // need the fstatat below. A plain DT_REG skips that call.
    const bool maybe_regular = type == DT_REG || type == DT_LNK || type == DT_UNKNOWN;
    if (maybe_regular && type != DT_REG && fstatat(dir_fd, file.name.c_str(), &info, 0) != 0) {
        file.state = FileState::Unreadable;
        file.reason = std::string("cannot look at it: ") + system_error_text(errno);
        return;
    }
    if (!maybe_regular || (type != DT_REG && !S_ISREG(info.st_mode))) {
        file.state = FileState::Foreign;
        file.reason = "not a regular file";
        return;
    }
    // The entry may have been replaced since it was listed: O_NONBLOCK keeps the open from hanging
    // on a FIFO, and the fstat on the descriptor then settles what was really opened.
    const int fd = openat(dir_fd, file.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &info) != 0) {
        file.state = FileState::Unreadable;
        // The text is taken before close, which may change errno.
        file.reason = std::string("cannot open it: ") + system_error_text(errno);
        if (fd >= 0) close(fd);
        return;
    }
    if (S_ISREG(info.st_mode)) {
        judge_open_file(fd, info, file);
    } else {
        file.state = FileState::Foreign;
        file.reason = "not a regular file";
    }
    close(fd);
}

Listing list_directory(const std::string& directory) {
    Listing listing;
    listing.disk = directory;
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
    // here.
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        listing.error = directory + ": cannot list the directory: " + system_error_text(errno);
        if (fd >= 0) close(fd);
        return listing;
    }
    struct stat info {};
    // Directories on the same file system share this name, so their files add up in one disk
    // group.
    if (fstat(fd, &info) == 0) listing.disk = "device " + std::to_string(info.st_dev);
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || is_own_entry(name)) continue;
        const auto parts = parse_hash_file_name(name);
        if (!parts) {
            ++listing.ignored;
            continue;
        }
        StatusFile file;
        file.directory = directory;
        file.name = name;
        file.parts = *parts;
        file.disk = listing.disk;
        // Opens the file relative to fd, so it must run before closedir.
        examine(fd, entry->d_type, file);
        listing.files.push_back(std::move(file));
    }
    closedir(dir);
    // readdir promises no order, and the lower_bound in plan_status needs a sorted list.
    std::sort(listing.files.begin(), listing.files.end(),
              [](const StatusFile& a, const StatusFile& b) { return in_order(a.parts, b.parts); });
    return listing;
}

void add(StatusTotals& totals, const StatusFile& file) {
    ++totals.files;
    switch (file.state) {
        case FileState::Complete: ++totals.complete; break;
        case FileState::Incomplete: ++totals.incomplete; break;
        case FileState::Missing: ++totals.missing; break;
        // Foreign and unreadable files are counted but return before the nonce sums. A missing
        // file does add its nonces, so the sum covers what is still to be written.
        case FileState::Foreign: ++totals.foreign; return;
        case FileState::Unreadable: ++totals.unreadable; return;
    }
    totals.nonces += file.parts.nonces;
    totals.recorded += file.recorded;
}

StatusGroup& group_named(std::vector<StatusGroup>& groups, const std::string& name) {
    for (StatusGroup& group : groups) {
        if (group.name == name) return group;
    }
    // The returned reference points into the vector and may dangle once another group is added, so
    // callers use it at once. New groups go to the end, which keeps the order of first mention.
    return groups.emplace_back(StatusGroup{name, {}, {}});
}

void note_directory(StatusReport& report, const std::string& disk, const std::string& directory) {
    std::vector<std::string>& directories = group_named(report.disks, disk).directories;
    if (std::find(directories.begin(), directories.end(), directory) == directories.end())
        directories.push_back(directory);
}

// The totals of every disk, part and the farm, from the files.
void add_up(StatusReport& report) {
    // Adds to whatever totals are there, so it runs once per report, after the last file is in.
    for (const StatusFile& file : report.files) {
        note_directory(report, file.disk, file.directory);
        add(group_named(report.disks, file.disk).totals, file);
        if (!file.part.empty()) add(group_named(report.parts, file.part).totals, file);
        add(report.farm, file);
    }
}

}  // namespace

const char* file_state_name(FileState state) {
    switch (state) {
        case FileState::Complete: return "complete";
        case FileState::Incomplete: return "incomplete";
        case FileState::Missing: return "missing";
        case FileState::Foreign: return "foreign";
        case FileState::Unreadable: return "unreadable";
    }
    // Reached only by a value outside the enumeration.
    return "unreadable";
}

StatusReport directory_status(const std::vector<std::string>& directories) {
    StatusReport report;
    std::set<std::string> seen;
    for (const std::string& directory : directories) {
        if (!seen.insert(directory).second) continue;
        Listing listing = list_directory(directory);
        if (!listing.error.empty()) {
            report.problems.push_back(listing.error);
            continue;
        }
        report.ignored += listing.ignored;
        // Noted even without hash files, so that an empty directory still shows up under its disk.
        note_directory(report, listing.disk, directory);
        for (StatusFile& file : listing.files) report.files.push_back(std::move(file));
    }
    add_up(report);
    return report;
}

StatusReport plan_status(const FarmPlan& plan, const std::vector<PlanPart>& parts) {
    StatusReport report;
    report.plan_identity = plan_identity(plan);
    std::map<std::string, Listing> listings;  // by directory
    std::vector<std::string> order;
    for (const PlanPart& part : parts) {
        for (const PlanFile& planned : part.files) {
            // Each directory is listed once, however many planned files it holds; order keeps the
            // plan's sequence, which the map would lose by sorting.
            if (listings.count(planned.directory) > 0) continue;
            listings.emplace(planned.directory, list_directory(planned.directory));
            order.push_back(planned.directory);
        }
    }
    for (const PlanPart& part : parts) {
        // Creates the group up front, so a part without files appears too and the parts keep the
        // plan's order.
        group_named(report.parts, part.name);
        for (const PlanFile& planned : part.files) {
            Listing& listing = listings.at(planned.directory);
            const HashFileName parts_of{plan.numeric_id, planned.range.start, planned.range.count};
            StatusFile file;
            file.directory = planned.directory;
            file.name = hash_file_name(plan.numeric_id, planned.range.start, planned.range.count);
            file.parts = parts_of;
            file.part = part.name;
            file.disk = listing.disk;
            // The listing is sorted by these numbers, and a name of the exact form is unique.
            const auto found = std::lower_bound(
                listing.files.begin(), listing.files.end(), parts_of,
                [](const StatusFile& present, const HashFileName& wanted) { return in_order(present.parts, wanted); });
            // lower_bound only gives the first entry not below the wanted one: for a planned
            // 7_0_64 it may land on 7_0_128, which the equality test rejects. The empty part means
            // no planned file has claimed the entry yet.
            if (found != listing.files.end() && found->parts == parts_of && found->part.empty()) {
                // Marks the listing's own entry as well as the copy, so the pass over the
                // leftovers skips it.
                found->part = part.name;
                file = *found;
            } else if (!listing.error.empty()) {
                // Absence cannot be told from a listing that failed, so the file is unreadable
                // here; after a good listing it keeps its initial state.
                file.state = FileState::Unreadable;
                file.reason = listing.error;
            }
            report.files.push_back(std::move(file));
        }
    }
    for (const std::string& directory : order) {
        Listing& listing = listings.at(directory);
        if (!listing.error.empty()) report.problems.push_back(listing.error);
        report.ignored += listing.ignored;
        for (StatusFile& file : listing.files) {
            if (!file.part.empty()) continue;  // planned, reported above
            // Replaces what examine found: outside the plan even a complete file is foreign and
            // reports no recorded nonces.
            file.state = FileState::Foreign;
            file.reason = "not in the plan";
            file.recorded = 0;
            report.files.push_back(std::move(file));
        }
    }
    add_up(report);
    return report;
}

}  // namespace kest
