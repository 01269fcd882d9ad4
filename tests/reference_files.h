// The nonces of the accounts the whole-run tests write, made once per suite
// run: the ReferenceFiles.Make test (a CTest fixture that the tests reading
// them require) writes each range below as a scoop-major file into the build
// tree, and expected_hash_file cuts any file inside a range out of it. Outside
// a range, or before the fixture ran (a test program started by hand), the
// nonces are computed in the test itself by the scalar generator.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/poc_hashing.h"

namespace kest::testing {

// Who makes a range: the plain scalar generator (the definition the runs are
// held to), or the processor's best SIMD unit, as the program itself would.
enum class ReferenceMaker { Scalar, ProgramsUnit };

struct ReferenceRange {
    uint64_t id;
    uint64_t start;
    uint64_t nonces;
    ReferenceMaker maker = ReferenceMaker::Scalar;
};

// Every (id, first nonce) of a test's expected file, covering all its counts;
// the first range holding a file gives its nonces.
inline const std::vector<ReferenceRange>& reference_ranges() {
    static const std::vector<ReferenceRange> ranges = {
        {7, 0, 64},                            // the program's files
        {0x5EED, 1000, 100},                   // the GPU runs
        {77, 1000, 192},                       // the held file and the writer
        {0xC0FFEE, ~uint64_t{0} - 99, 192},    // whole runs across the nonce wrap
        {0x0123456789ABCDEF, 1000, 64},        // each SIMD unit's every mix of batches
        {~uint64_t{0}, ~uint64_t{0} - 2, 33},  // and across the nonce wrap
        // The stopped and resumed program runs and the rings of buffers, held to
        // an uninterrupted run's file (the generators are held to the scalar one elsewhere).
        {7, 0, 1024, ReferenceMaker::ProgramsUnit},
    };
    return ranges;
}

// KEST_REFERENCE_FILES, else the build tree's directory.
inline std::filesystem::path reference_files_directory() {
    const char* dir = std::getenv("KEST_REFERENCE_FILES");
    if (dir && *dir) return dir;
#ifdef KEST_REFERENCE_DIR
    return KEST_REFERENCE_DIR;
#else
    return std::filesystem::temp_directory_path() / "kest_reference_files";
#endif
}

inline std::filesystem::path reference_file_path(const ReferenceRange& range) {
    return reference_files_directory() /
           (std::string(range.maker == ReferenceMaker::Scalar ? "scalar_" : "simd_") + std::to_string(range.id) + "_" +
            std::to_string(range.start) + "_" + std::to_string(range.nonces));
}

// The range holding nonces start .. start + n - 1 of account id (the count
// wraps past 2^64 like the nonces do).
inline std::optional<ReferenceRange> range_holding(uint64_t id, uint64_t start, uint64_t n) {
    for (const ReferenceRange& range : reference_ranges()) {
        const uint64_t offset = start - range.start;
        if (range.id == id && offset < range.nonces && n <= range.nonces - offset) return range;
    }
    return std::nullopt;
}

// Fills `file` (n nonces, scoop-major) from the fixture's file of the range
// holding them; false when there is none or it is not there whole.
inline bool read_reference_nonces(std::vector<uint8_t>& file, uint64_t id, uint64_t start, uint64_t n) {
    const auto range = range_holding(id, start, n);
    if (!range) return false;
    const int fd = ::open(reference_file_path(*range).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const uint64_t offset = start - range->start;
    bool whole = true;
    for (uint64_t scoop = 0; scoop < NUM_SCOOPS && whole; ++scoop) {
        const size_t row = n * SCOOP_SIZE;
        const off_t at = static_cast<off_t>((scoop * range->nonces + offset) * SCOOP_SIZE);
        whole = ::pread(fd, file.data() + scoop * row, row, at) == static_cast<ssize_t>(row);
    }
    ::close(fd);
    return whole;
}

}  // namespace kest::testing
