#include "pipeline/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "core/poc_hashing.h"
#include "hashfile/hash_file.h"
#include "pipeline/event_queue.h"
#include "pipeline/held_hash_file.h"
#include "system/buffer.h"
#include "system/disk.h"
#include "system/file_io.h"
#include "system/output_directory.h"
#include "system/progress_bar.h"
#include "system/text.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t ROW_WORTH_STAGING = 4u << 20;  // a hard disk's seek is small beside a row of 4 MiB

void say(RunObserver& observer, std::string text, LineLevel level = LineLevel::Info) {
    observer.on(run_event::Line{level, std::move(text)});
}

Error disk_error(const std::string& what, const std::error_code& ec) {
    return Error(ErrorKind::Disk, "Error: " + what + ": " + ec.message(), ec.message());
}

// A slab: `nonces` nonces from nonce offset `start` of the file.
struct SlabRange {
    uint64_t start = 0;
    uint64_t nonces = 0;
    uint64_t end() const { return start + nonces; }
};

// What the moves asked of the file's disk.
struct MoveCounts {
    uint64_t requests = 0;
    uint64_t bytes = 0;
};

// The staged run's state, shared by the hashing loop and the thread that moves a slab.
struct StagedFile {
    const HasherTask& task;
    const PreparedHashFile file;
    RunObserver& observer;
    const RunHooks& hooks;
    std::string slabs;                 // the directory of this file's slabs
    uint64_t stage_sector_nonces = 1;  // a slab of whole sectors of the staging disk is written with direct I/O
    unsigned files_at_once = 1;        // files staged at once share the staging disk's free space
    // The move thread's alone while it runs; read by the loop between moves.
    uint64_t record = 0;
    MoveCounts counts;
};

std::string slab_path(const StagedFile& f, SlabRange slab) {
    return hash_file_path(f.slabs, f.task.numeric_id, f.task.start_nonce + slab.start, slab.nonces);
}

// The slab files in the directory, as ranges of the file (names of another form left alone).
std::vector<std::pair<fs::path, SlabRange>> slabs_in(const StagedFile& f) {
    std::vector<std::pair<fs::path, SlabRange>> found;
    for (const auto& entry : fs::directory_iterator(f.slabs)) {
        const std::string name = entry.path().filename().string();
        const auto parts = hash_file_name_parts(name);
        if (!parts || parts->numeric_id != f.task.numeric_id ||
            hash_file_name(parts->numeric_id, parts->start_nonce, parts->nonces) != name) {
            continue;
        }
        found.push_back({entry.path(), {parts->start_nonce - f.task.start_nonce, parts->nonces}});
    }
    return found;
}

// The slabs a run left that continue the file from `resume`, one after
// another on their boundaries, are kept to be moved or resumed; any other
// (moved already, or left by a run of other slabs) is removed: its nonces are
// in the file or will be hashed again.
void remove_unusable_slabs(const StagedFile& f, uint64_t resume) {
    auto found = slabs_in(f);
    std::vector<bool> kept(found.size(), false);
    for (uint64_t next = resume;;) {
        const auto it = std::find_if(found.begin(), found.end(), [&](const auto& slab) {
            const SlabRange& range = slab.second;
            return range.start == next && range.nonces > 0 && range.nonces <= f.file.nonces - range.start &&
                   (range.end() % f.file.sector_nonces == 0 || range.end() == f.file.nonces);
        });
        if (it == found.end() || kept[size_t(it - found.begin())]) break;
        kept[size_t(it - found.begin())] = true;
        next = it->second.end();
    }
    for (size_t k = 0; k < found.size(); ++k) {
        std::error_code ignored;
        if (!kept[k]) fs::remove(found[k].first, ignored);
    }
}

uint64_t slab_bytes_in(const StagedFile& f) {
    uint64_t bytes = 0;
    for (const auto& [path, slab] : slabs_in(f)) {
        std::error_code ec;
        const uint64_t size = fs::file_size(path, ec);
        if (!ec) bytes += size;
    }
    return bytes;
}

// The slab at `start`: the one a run left there keeps its count.
SlabRange slab_at(const StagedFile& f, uint64_t start, uint64_t planned) {
    for (const auto& [path, slab] : slabs_in(f)) {
        if (slab.start == start) return slab;
    }
    return {start, std::min(planned, f.file.nonces - start)};
}

// A slab run's events as the staged run's: its hashing counts, its own
// account is detail, its writes (to the staging disk) are not the file's,
// and its end is kept for the staged run to act on.
class SlabObserver : public RunObserver {
public:
    SlabObserver(RunObserver& target, uint64_t nonces) : target_(target), nonces_(nonces) {}

    void on(const RunEvent& event) override {
        if (const auto* line = std::get_if<run_event::Line>(&event)) {
            const LineLevel level = line->level == LineLevel::Warning ? LineLevel::Warning : LineLevel::Detail;
            target_.on(run_event::Line{level, line->text});
        } else if (std::holds_alternative<run_event::Hashed>(event) ||
                   std::holds_alternative<run_event::HashingSpeed>(event)) {
            target_.on(event);
        } else if (const auto* started = std::get_if<run_event::Started>(&event)) {
            // A slab resumed from an earlier run: its hashed part counts as hashed.
            if (started->resume > 0) target_.on(run_event::Hashed{started->resume});
        } else if (const auto* completed = std::get_if<run_event::Completed>(&event)) {
            if (!completed->already_complete) return;
            target_.on(run_event::Line{LineLevel::Detail, "Staging: the slab " + completed->path +
                                                              " is whole: it is moved, not hashed again."});
            target_.on(run_event::Hashed{nonces_});
        } else if (const auto* failed = std::get_if<run_event::Failed>(&event)) {
            std::lock_guard lock(mutex_);
            error_ = failed->error;
        }
    }
    Error error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    RunObserver& target_;
    uint64_t nonces_;
    mutable std::mutex mutex_;
    Error error_{ErrorKind::Internal, "Error: a slab's run failed"};
};

// A slab's failure says that it was the slab's, and what to do about it.
Error slab_failure(Error error, const std::string& path) {
    std::string text = error.text();
    if (text.starts_with("Error: ")) text.erase(0, 7);
    error = Error(error.kind, fmt::format("Error: staging slab {}: {}", path, text), error.cause);
    return error;
}

// Hashes the slab into its scratch file on the staging disk: resumed when a
// run left it partial, kept as it is when whole.
RunOutcome hash_slab(const StagedFile& f, SlabRange slab, SharedHashing* pool, Error& error) {
    HasherTask task = f.task;
    task.path = f.slabs;
    task.start_nonce = f.task.start_nonce + slab.start;
    task.nonces = slab.nonces;
    task.stage = {};
    task.scratch_file = true;
    // Not whole sectors of the staging disk: written without direct I/O rather than rounded.
    task.direct_io = f.task.direct_io && slab.nonces % f.stage_sector_nonces == 0;
    task.sector_size = 0;
    // f.observer queues already: a second queue would only add a thread per slab.
    SlabObserver events(f.observer, slab.nonces);
    const RunOutcome outcome = run_hashing_unqueued(task, events, f.hooks, pool);
    if (outcome == RunOutcome::Failed) error = slab_failure(events.error(), slab_path(f, slab));
    return outcome;
}

std::error_code pread_all(int fd, uint8_t* data, size_t length, uint64_t pos) {
    while (length > 0) {
        const ssize_t n = pread(fd, data, length, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return std::make_error_code(std::errc::io_error);  // shorter than its name says
        data += n;
        length -= static_cast<size_t>(n);
        pos += static_cast<uint64_t>(n);
    }
    return {};
}

// The whole slab, for reading: direct I/O where the rows allow it (a page
// cache full of slabs would only push out what the machine needs).
FileDescriptor open_whole_slab(const std::string& path, SlabRange slab) {
    const ResumeInfo record = read_resume_info(path);
    if (!record.ok || record.value != slab.nonces) {
        throw Error(ErrorKind::HashFile, "Error: the staged slab " + path + " is not whole: " +
                                             (record.ok ? std::to_string(record.value) + " nonces" : record.error));
    }
    if (slab.nonces * SCOOP_SIZE % 4096 == 0) {
        FileDescriptor direct(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
        if (direct.fd >= 0) return direct;
    }
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) throw disk_error("cannot open the staged slab " + path, last_error());
    return fd;
}

// The last 8 bytes of a slab's last row are its own resume record. In the
// file they are the last nonce's data, computed here alone, or the file's
// record when the slab ends the file.
void fill_last_row_tail(const StagedFile& f, SlabRange slab, uint8_t* tail) {
    if (slab.end() == f.file.nonces) {
        encode_resume_record(tail, static_cast<uint32_t>(f.record));
        return;
    }
    std::vector<uint8_t> nonce(NONCE_SIZE);
    noncegen_scalar(nonce.data(), nonce.size(), 0, f.task.numeric_id, f.task.start_nonce + slab.end() - 1, 1);
    std::memcpy(tail, nonce.data() + NONCE_SIZE - 8, 8);
}

// Moves every scoop row of the slab into the file, one request each; false
// when a stop came first (the slab stays whole for the next run).
bool move_rows(StagedFile& f, SlabRange slab, int slab_fd, uint8_t* row) {
    const uint64_t row_bytes = slab.nonces * SCOOP_SIZE;
    uint8_t tail[8];
    fill_last_row_tail(f, slab, tail);
    const int fd = f.file.held->data_fd();
    for (uint64_t s = 0; s < NUM_SCOOPS; ++s) {
        if (s % 16 == 0 && f.hooks.stage_row) f.hooks.stage_row(slab.start, s);
        if (stop_requested(f.task.stop_flag)) return false;
        if (auto ec = pread_all(slab_fd, row, row_bytes, s * row_bytes)) {
            throw disk_error(fmt::format("reading the staged slab {} failed in scoop {}", slab_path(f, slab), s), ec);
        }
        if (s == NUM_SCOOPS - 1) std::memcpy(row + row_bytes - 8, tail, 8);
        if (auto ec = pwrite_all(fd, row, row_bytes, (s * f.file.nonces + slab.start) * SCOOP_SIZE)) {
            throw disk_error(fmt::format("writing {} failed in scoop {}", f.file.path, s), ec);
        }
        f.counts.requests += 1;
        f.counts.bytes += row_bytes;
        if ((s + 1) % 64 == 0) f.observer.on(run_event::Written{64 * row_bytes});
    }
    if (f.hooks.stage_row) f.hooks.stage_row(slab.start, NUM_SCOOPS);
    return true;
}

void check_intact(const HeldHashFile& file) {
    const FileCheck check = file.check();
    if (check.change != FileChange::None) throw Error(ErrorKind::HashFile, "Error: " + check.text);
}

// The moved rows on the disk, then the record that claims them, then that record.
void advance_record(StagedFile& f, SlabRange slab) {
    const HeldHashFile& file = *f.file.held;
    check_intact(file);
    std::error_code ec = file.flush();
    if (!ec && slab.end() > f.record) ec = file.write_record(static_cast<uint32_t>(slab.end()));
    if (!ec) ec = file.flush();
    if (ec) throw disk_error("couldn't write the resume record of " + f.file.path, ec);
    f.record = std::max(f.record, slab.end());
    check_intact(file);
}

// Moves a whole slab into the file and removes it; false when a stop came first.
bool move_slab(StagedFile& f, SlabRange slab) {
    const std::string path = slab_path(f, slab);
    const FileDescriptor slab_fd = open_whole_slab(path, slab);
    const uint64_t row_bytes = slab.nonces * SCOOP_SIZE;
    auto row = PageAlignedByteBuffer::try_create((row_bytes + 4095) / 4096 * 4096);
    if (!row) throw Error(ErrorKind::Memory, "Error: not enough memory for a slab's row of " + format_bytes(row_bytes));
    const auto started = std::chrono::steady_clock::now();
    if (!move_rows(f, slab, slab_fd.fd, row.base())) {
        say(f.observer, fmt::format("Staging: stopped inside the move of nonces {} to {}; the slab stays whole in {}: "
                                    "the next run moves it without hashing it again.",
                                    slab.start, slab.end(), f.slabs));
        return false;
    }
    advance_record(f, slab);
    std::error_code ignored;
    fs::remove(path, ignored);  // left behind, the next run removes it as moved
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double mib_per_second = double(slab.nonces * NONCE_SIZE) / std::max(seconds, 1e-6) / 1048576.0;
    f.observer.on(run_event::WritingSpeed{mib_per_second});
    say(f.observer,
        fmt::format("Staging: moved nonces {} to {} into the file in {:.2f} s ({:.2f} MiB/s): {} requests of {}.",
                    slab.start, slab.end(), seconds, mib_per_second, NUM_SCOOPS, format_bytes(row_bytes)),
        LineLevel::Detail);
    return true;
}

// How the loop of slabs ended.
struct StagedEnd {
    bool stopped = false;
    std::optional<Error> error;
};

// Hashes slab after slab; each whole slab moves into the file while the next
// is hashed. A failed or stopped move ends the loop once the slab being
// hashed is done (it shares the stop flag of the hashing pool, not its own).
StagedEnd hash_and_move(StagedFile& f, uint64_t slab_size, SharedHashing* pool) {
    StagedEnd end;
    std::future<bool> moving;
    auto collect_move = [&]() {
        if (!moving.valid()) return;
        try {
            if (!moving.get()) end.stopped = true;
        } catch (const Error& error) {
            if (!end.error) end.error = error;
        } catch (const std::exception& error) {
            if (!end.error) end.error = Error(ErrorKind::Internal, std::string("Error: ") + error.what());
        }
    };
    for (uint64_t start = f.file.resume; start < f.file.nonces && !end.stopped && !end.error;) {
        if (stop_requested(f.task.stop_flag)) break;
        const SlabRange slab = slab_at(f, start, slab_size);
        Error error(ErrorKind::Internal, "");
        const RunOutcome hashed = hash_slab(f, slab, pool, error);
        collect_move();
        if (hashed == RunOutcome::Failed && !end.error) end.error = error;
        if (hashed != RunOutcome::Completed) break;
        if (end.stopped || end.error) break;
        moving = std::async(std::launch::async, [&f, slab] { return move_slab(f, slab); });
        start = slab.end();
    }
    collect_move();
    if (stop_requested(f.task.stop_flag)) end.stopped = true;
    return end;
}

// The staging directory must take new files, as an output directory does.
void check_stage_directory(const std::string& directory) {
    if (!fs::exists(directory)) throw Error(ErrorKind::Disk, "Error: staging: " + missing_directory_text(directory));
    if (auto problem = output_directory_problem(directory)) throw Error(ErrorKind::Disk, "Error: staging: " + *problem);
}

// Nonces per slab from the staging space (the free space counts the slabs a run left as free).
uint64_t plan_slabs(StagedFile& f) {
    const std::string& directory = f.task.stage.directory;
    if (f.task.direct_io) {
        f.stage_sector_nonces = std::max<uint64_t>(1, get_sector_size(directory, [&](const std::string& warning) {
                                                          say(f.observer, warning, LineLevel::Warning);
                                                      }) / SCOOP_SIZE);
    }
    const uint64_t alignment = std::lcm(f.file.sector_nonces, f.stage_sector_nonces);
    // The files hashed at once (a part's disks) share the directory: each gets
    // its share of the size, or of the free space, for its two slabs.
    const uint64_t room = f.task.stage.size > 0 ? f.task.stage.size : usable_disk_space(directory) + slab_bytes_in(f);
    const uint64_t space = room / std::max(1u, f.files_at_once);
    const uint64_t nonces = slab_nonces(space, alignment);
    if (nonces == 0) {
        throw Error(
            ErrorKind::Disk,
            fmt::format(
                "Error: staging: {} of {}{} holds less than two slabs of {} nonces ({} each); give "
                "a larger size with --stage DIR:SIZE or a staging disk with more free space",
                format_bytes(space), directory,
                f.files_at_once > 1 ? fmt::format(" (its share for each of {} disks at once)", f.files_at_once) : "",
                alignment, format_bytes(alignment * NONCE_SIZE)));
    }
    return nonces;
}

void describe_staging(const StagedFile& f, uint64_t slab_size) {
    const uint64_t slab = std::min(slab_size, f.file.nonces);
    const uint64_t row = slab * SCOOP_SIZE;
    say(f.observer, fmt::format("Staging: slabs of {} nonces ({}) in {}; each scoop row of a slab goes into the file "
                                "in one request of {}.",
                                slab, format_bytes(slab * NONCE_SIZE), f.slabs, format_bytes(row)));
    if (row < ROW_WORTH_STAGING && slab < f.file.nonces) {
        say(f.observer,
            fmt::format(
                "Note: a slab's row of {} is below {}: on a hard disk staging pays from there on (slabs of {}).",
                format_bytes(row), format_bytes(ROW_WORTH_STAGING),
                format_bytes(ROW_WORTH_STAGING / SCOOP_SIZE * NONCE_SIZE)),
            LineLevel::Warning);
    }
}

void finish(StagedFile& f, const StagedEnd& end, std::chrono::steady_clock::time_point started) {
    if (end.error) throw *end.error;
    if (end.stopped) {
        const ResumeInfo record = read_resume_record(f.file.held->fd.fd);
        f.observer.on(run_event::Stopped{f.file.path, true, record.ok ? record.value : f.record, f.file.nonces});
        return;
    }
    std::error_code ignored;
    fs::remove_all(f.slabs, ignored);
    f.observer.on(run_event::HashingDone{});
    f.observer.on(run_event::WritingDone{});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    f.observer.on(run_event::Completed{f.file.path, f.file.nonces - f.file.resume, uint64_t(ms), false,
                                       f.counts.requests, f.counts.bytes});
}

RunOutcome staged_run(const HasherTask& task, RunObserver& observer, const RunHooks& hooks, SharedHashing* shared) {
    if (task.benchmark) throw Error(ErrorKind::Usage, "Error: a benchmark writes no file: it takes no staging disk");
    check_stage_directory(task.stage.directory);
    std::shared_ptr<SharedHashing> own = shared ? nullptr : open_shared_hashing(task, 1, observer, hooks);
    SharedHashing* pool = shared ? shared : own.get();
    StagedFile f{task, prepare_hash_file(task, observer),    observer, hooks, "",
                 1,    shared ? files_at_once(*shared) : 1u, 0,        {}};
    if (!f.file.held) {
        observer.on(run_event::Stopped{f.file.path, false, 0, f.file.nonces});
        return RunOutcome::Stopped;
    }
    if (f.file.existed && f.file.record == f.file.nonces) {
        observer.on(run_event::Completed{f.file.path, 0, 0, true});
        return RunOutcome::Completed;
    }
    f.record = f.file.record;
    f.slabs = slab_directory(task.stage.directory, f.file.path);
    fs::create_directories(f.slabs);
    remove_unusable_slabs(f, f.file.resume);
    const uint64_t slab_size = plan_slabs(f);
    describe_staging(f, slab_size);
    say(observer, f.file.resume > 0 ? fmt::format("Resuming hashing from nonce offset {}...", f.file.resume)
                                    : "Starting hashing...");
    say(observer, "");
    observer.on(run_event::Started{f.file.path, f.file.nonces, f.file.resume, false});
    const auto started = std::chrono::steady_clock::now();
    const StagedEnd end = hash_and_move(f, slab_size, pool);
    own.reset();  // its threads' last lines come before the run's end
    finish(f, end, started);
    return end.stopped ? RunOutcome::Stopped : RunOutcome::Completed;
}

}  // namespace

std::optional<std::string> stage_problem(std::string_view text, bool benchmark) {
    if (!parse_stage_request(text)) return stage_request_problem(text) + ", e.g. /mnt/ssd:128GiB";
    if (benchmark) return std::string("a benchmark writes no file to stage");
    return std::nullopt;
}

uint64_t slab_nonces(uint64_t space, uint64_t alignment) {
    if (alignment == 0) return 0;
    return space / 2 / NONCE_SIZE / alignment * alignment;
}

std::string slab_directory(const std::string& stage_directory, const std::string& file_path) {
    std::error_code ec;
    fs::path full = fs::weakly_canonical(fs::absolute(file_path), ec);
    if (ec) full = fs::absolute(file_path);
    uint64_t digest = 14695981039346656037ull;  // FNV-1a: short, and the same in every build
    for (const unsigned char c : full.string()) digest = (digest ^ c) * 1099511628211ull;
    return (fs::path(stage_directory) / fmt::format(".{}.{:016x}.slabs", full.filename().string(), digest)).string();
}

RunOutcome run_staged_hashing(const HasherTask& task, RunObserver& observer, const RunHooks& hooks,
                              SharedHashing* shared) {
    // Delivered off the run's threads, as run_hashing's; all of them before this returns.
    QueuedObserver events(observer);
    return run_reporting_failure(events, [&] { return staged_run(task, events, hooks, shared); });
}

RunOutcome run_hashing_maybe_staged(const HasherTask& task, RunObserver& observer, const RunHooks& hooks,
                                    SharedHashing* shared) {
    if (task.stage.directory.empty()) return run_hashing(task, observer, hooks, shared);
    return run_staged_hashing(task, observer, hooks, shared);
}

}  // namespace kest
