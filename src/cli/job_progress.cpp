/*
 * Keeps the progress of a job of several files and renders it as text rows: an overall line, a bar
 * for each file being written, and a line of finished names. A file goes through file_started,
 * written and file_ended, identified by its index in the constructor's first list. The byte total
 * of the run is atomic, while the active files and finished names are guarded by the mutex. rows
 * serves the live display and summary the closing account.
 */
#include "cli/job_progress.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "system/progress_bar.h"

namespace kest {

namespace {

// A bar's label may take what the bar's figures leave of a wide terminal.
constexpr size_t BAR_FIGURES_WIDTH = 60;
constexpr size_t SHORTEST_LABEL = 12;

}  // namespace

std::string render_overall_line(const JobTotals& totals, bool running) {
    // Bytes from before the run count as done but not towards the rate. With 100 planned, 40
    // before and 30 written in 10 seconds, 70 are done at 3 per second, and the 30 left give an
    // ETA of 10 seconds. The cap keeps the unsigned subtraction below from wrapping.
    const uint64_t done = std::min(totals.bytes_planned, totals.bytes_before + totals.bytes_written);
    const uint64_t left = totals.bytes_planned - done;
    const double rate = totals.seconds > 0 ? static_cast<double>(totals.bytes_written) / totals.seconds : 0;
    std::string line =
        fmt::format("Overall: {} of {} {} done, {} of {}, {}, elapsed {}", totals.files_done, totals.files,
                    totals.files == 1 ? "file" : "files", format_bytes(done), format_bytes(totals.bytes_planned),
                    format_rate(rate), format_duration(totals.seconds));
    if (left == 0 || !running) return line;
    return line + ", ETA " + format_eta(left, rate);
}

std::string render_done_line(const std::vector<std::string>& names, size_t width) {
    if (names.empty()) return {};
    const std::string head = fmt::format("{} {} done: ", names.size(), names.size() == 1 ? "file" : "files");
    // The newest names that fit, after "…, " when older ones give way.
    std::string tail;
    size_t shown = 0;
    // Walks from the newest name to the oldest and puts each in front of the tail. With names a,
    // b, c and width 20, the head takes 14 columns; "c" with the ellipsis makes 18 and fits, while
    // "b, c" would make 21, so the line ends "…, c". The oldest name needs no room for an
    // ellipsis.
    for (auto name = names.rbegin(); name != names.rend(); ++name, ++shown) {
        const std::string longer = tail.empty() ? *name : *name + ", " + tail;
        const bool last = shown + 1 == names.size();
        const size_t needed = display_width(head) + display_width(longer) + (last ? 0 : display_width("…, "));
        // The newest name is kept even when it alone is too wide.
        if (needed > width && !tail.empty()) break;
        tail = longer;
    }
    return head + (shown < names.size() ? "…, " : "") + tail;
}

std::string file_bar_label(const std::string& directory, const std::string& name, size_t columns) {
    std::string label = directory + " " + name;
    const size_t width = display_width(label);
    if (width <= columns) return label;
    // Keep the file's name and the end of its directory, where disks differ.
    size_t cut = width - columns + 1;  // columns to drop, "…" takes one back
    while (cut < directory.size() && (static_cast<unsigned char>(directory[cut]) & 0xC0) == 0x80) ++cut;
    if (cut >= directory.size()) return name;
    return "…" + directory.substr(cut) + " " + name;
}

JobProgress::JobProgress(std::vector<JobProgressFile> files, const std::vector<JobProgressFile>& earlier)
    : files_(std::move(files)) {
    // Files of earlier runs add the same bytes to the plan and to what was there before, so they
    // show as fully done. Their names go in first, which keeps done_ ordered from oldest to
    // newest.
    for (const JobProgressFile& file : earlier) {
        bytes_planned_ += file.bytes;
        bytes_before_ += file.bytes;
        ++files_before_;
        done_.push_back(file.name);
    }
    for (const JobProgressFile& file : files_) {
        bytes_planned_ += file.bytes;
        // Capped so that a file larger than planned cannot make up for bytes another one still
        // lacks.
        bytes_before_ += std::min(file.bytes_on_disk, file.bytes);
        if (file.complete) done_.push_back(file.name);
    }
}

void JobProgress::file_started(size_t file, uint64_t bytes_left) {
    std::lock_guard lock(mutex_);
    if (file >= files_.size()) return;
    // A file sized by its run counts once its run knows its size.
    if (files_[file].bytes == 0) bytes_planned_ += bytes_left;
    Active& active = active_[file];
    active.total = bytes_left;
    active.started = Clock::now();
}

void JobProgress::written(size_t file, uint64_t bytes) {
    // The job's total counts every write, even for a file with no active entry. The lock below is
    // for the lookup, as file_started and file_ended change the map.
    bytes_written_.fetch_add(bytes, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    const auto found = active_.find(file);
    if (found != active_.end()) found->second.written.fetch_add(bytes, std::memory_order_relaxed);
}

void JobProgress::file_ended(size_t file, bool completed) {
    std::lock_guard lock(mutex_);
    active_.erase(file);
    // A stopped or failed file loses its row but is not listed as done. The check of the complete
    // flag keeps a name from being added twice.
    if (file >= files_.size() || !completed || files_[file].complete) return;
    files_[file].complete = true;
    done_.push_back(files_[file].name);
}

JobTotals JobProgress::totals() const {
    std::lock_guard lock(mutex_);
    JobTotals totals;
    totals.files = files_before_ + files_.size();
    totals.files_done = done_.size();
    totals.bytes_planned = bytes_planned_;
    totals.bytes_before = bytes_before_;
    totals.bytes_written = bytes_written_.load(std::memory_order_relaxed);
    totals.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    return totals;
}

std::vector<std::string> JobProgress::rows(size_t width) const {
    // totals() takes the lock itself, so it is called before this method does. The overall row may
    // therefore be slightly older than the file rows.
    std::vector<std::string> rows = {render_overall_line(totals())};
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // A width of 100 leaves 40 columns for the label, and 70 would leave 10, which is raised to
    // 12. The comparison keeps narrower widths from wrapping the unsigned subtraction.
    const size_t label_columns = std::max(SHORTEST_LABEL, width > BAR_FIGURES_WIDTH ? width - BAR_FIGURES_WIDTH : 0);
    for (const auto& [file, active] : active_) {
        const std::string label = file_bar_label(files_[file].directory, files_[file].name, label_columns);
        const double seconds = std::chrono::duration<double>(now - active.started).count();
        // Measured against the bytes left when the file started, so a resumed file's bar begins at
        // zero.
        const uint64_t written = std::min(active.total, active.written.load(std::memory_order_relaxed));
        const double rate = seconds > 0 ? static_cast<double>(written) / seconds : 0;
        rows.push_back(render_bar_line({label, written, active.total, rate, "", seconds}, width));
    }
    if (!done_.empty()) rows.push_back(render_done_line(done_, width));
    return rows;
}

std::vector<std::string> JobProgress::summary(size_t width) const {
    // Passing false leaves out the ETA, which has no meaning once the job has ended.
    std::vector<std::string> rows = {render_overall_line(totals(), false)};
    std::lock_guard lock(mutex_);
    if (!done_.empty()) rows.push_back(render_done_line(done_, width));
    return rows;
}

}  // namespace kest
