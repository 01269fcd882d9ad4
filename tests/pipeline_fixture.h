// Shared pieces of the whole-run tests: a temporary output directory on the
// real disk, the expected bytes of a hash file, and file comparison.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/poc_hashing.h"
#include "hashfile/hash_file.h"
#include "pipeline/hasher.h"
#include "pipeline/writer.h"
#include "reference_files.h"

namespace kest::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory (ext4 here), removed afterwards.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() / ("kest_" + std::string(info ? info->name() : "dir") + "_" +
                                             std::to_string(getpid()) + "_" + std::to_string(counter()++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path path_;
};

// The complete file for (id, start, n): the scalar generator's scoop-major
// buffer of n nonces is the file layout; its last 8 bytes carry the final record.
// The nonces come from the suite's reference files when a range holds them.
inline const std::vector<uint8_t>& expected_hash_file(uint64_t id, uint64_t start, uint64_t n) {
    static std::mutex mutex;
    static std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::vector<uint8_t>> cache;
    std::lock_guard lock(mutex);
    auto& file = cache[{id, start, n}];
    if (file.empty()) {
        file.resize(n * NONCE_SIZE);
        if (!read_reference_nonces(file, id, start, n)) noncegen_scalar(file.data(), file.size(), 0, id, start, n);
        encode_resume_record(file.data() + file.size() - 8, static_cast<uint32_t>(n));
    }
    return file;
}

// The names a user sees in `directory` (hidden ones such as the directory's
// lock left out), sorted.
inline std::vector<std::string> visible_names(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name[0] != '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// The first byte at which two ranges differ, or `size`. memcmp first: the
// sanitizers check it as one range, where a loop of byte reads takes minutes
// on a file of a thousand nonces.
template <class Byte>
size_t first_difference(const Byte* a, const Byte* b, size_t size) {
    if (std::memcmp(a, b, size) == 0) return size;
    return static_cast<size_t>(std::mismatch(a, a + size, b).first - a);
}

// Compares two files in pieces (they may be gigabytes); reports the first difference.
inline ::testing::AssertionResult files_equal(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return ::testing::AssertionFailure() << "cannot open " << a << " or " << b;
    if (fs::file_size(a) != fs::file_size(b)) {
        return ::testing::AssertionFailure() << "sizes differ: " << fs::file_size(a) << " vs " << fs::file_size(b);
    }
    std::vector<char> ba(1 << 22), bb(1 << 22);
    uint64_t pos = 0;
    while (fa && fb) {
        fa.read(ba.data(), ba.size());
        fb.read(bb.data(), bb.size());
        const auto got = static_cast<size_t>(fa.gcount());
        const size_t i = first_difference(ba.data(), bb.data(), got);
        if (i < got) return ::testing::AssertionFailure() << "first difference at byte " << pos + i;
        pos += static_cast<uint64_t>(got);
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult file_matches(const fs::path& path, const std::vector<uint8_t>& expected) {
    const auto actual = read_file(path);
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << path << " has " << actual.size() << " bytes, expected " << expected.size();
    }
    const size_t i = first_difference(actual.data(), expected.data(), actual.size());
    if (i < actual.size()) {
        return ::testing::AssertionFailure() << path << ": first difference at byte " << i << " (scoop row "
                                             << i / (expected.size() / NUM_SCOOPS) << ")";
    }
    return ::testing::AssertionSuccess();
}

// The file's resume record claims only what is on the disk: in every scoop
// row, the nonces it counts are those of the complete file (`expected`).
inline ::testing::AssertionResult record_claims_only_what_is_on_disk(const fs::path& path,
                                                                     const std::vector<uint8_t>& expected) {
    const ResumeInfo record = read_resume_info(path.string());
    if (!record.ok) return ::testing::AssertionFailure() << path << " has no resume record";
    const auto actual = read_file(path);
    const size_t nonces = expected.size() / NONCE_SIZE;
    if (actual.size() != expected.size() || record.value > nonces) {
        return ::testing::AssertionFailure() << path << ": " << actual.size() << " bytes, record " << record.value;
    }
    const size_t row = nonces * SCOOP_SIZE;
    for (size_t s = 0; s < NUM_SCOOPS; ++s) {
        const auto first = static_cast<std::ptrdiff_t>(s * row);
        const auto claimed = static_cast<std::ptrdiff_t>(record.value * SCOOP_SIZE);
        if (!std::equal(actual.begin() + first, actual.begin() + first + claimed, expected.begin() + first)) {
            return ::testing::AssertionFailure()
                   << path << ": scoop row " << s << " differs within the " << record.value << " recorded nonces";
        }
    }
    return ::testing::AssertionSuccess() << "record " << record.value;
}

// Collects a run's events (from any of its threads).
class RecordingObserver : public RunObserver {
public:
    // Called with each event as it arrives, on the run's thread.
    std::function<void(const RunEvent&)> on_event;

    void on(const RunEvent& event) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        if (on_event) on_event(event);
    }
    std::vector<RunEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The run's account as a reader sees it: its lines, "Error: " + a
    // failure's text, and the closing summary.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const RunEvent& event : events()) {
            if (const auto* line = std::get_if<run_event::Line>(&event)) out.push_back(line->text);
            if (const auto* failed = std::get_if<run_event::Failed>(&event))
                out.push_back("Error: " + failed->error.text());
            if (const auto* done = std::get_if<run_event::Completed>(&event)) {
                out.push_back(done->already_complete ? "The file is already complete: nothing to hash."
                                                     : completion_summary(done->nonces, done->milliseconds));
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RunEvent> events_;
};

// A run whose events nobody reads.
inline RunOutcome run_quietly(const HasherTask& task, const RunHooks& hooks = {}) {
    NoObserver observer;
    return run_hashing(task, observer, hooks);
}

}  // namespace kest::testing
