/*
 * Recomputes a few windows of nonces and compares chosen scoop rows of them with the file's bytes.
 * The plan made from the seed fixes windows and rows; a task group then generates the windows
 * while the calling thread reads the stored pieces, each side filling its own buffers. Comparison
 * starts only after both have ended, so it can read them without locks. A read error ends the
 * check as Unreadable, with nothing compared.
 */
#include "check/sampled_check.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <mutex>
#include <string>

#include "system/buffer.h"
#include "core/poc_hashing.h"
#include "check/scoop_comparison.h"

namespace kest {

namespace {

// One contiguous read: a window's nonces in one scoop row. It carries its window and row so that
// the bytes still land in the right place after the reads are sorted by offset.
struct PieceRead {
    uint64_t offset;
    size_t window;
    size_t row;  // index into the window's scoops
};

}  // namespace

ContentResult sampled_check(ReadOnlyFile& file, const HashFileName& parts, uint64_t checkable, uint64_t seed,
                            SimdExtension simd, const SamplingLimits& limits) {
    ContentResult result;
    result.direct_io = file.direct();
    const auto plan = plan_samples(checkable, seed, limits);

    std::vector<PageAlignedByteBuffer> generated(plan.size());
    std::vector<std::vector<uint8_t>> stored(plan.size());
    std::vector<PieceRead> reads;
    for (size_t w = 0; w < plan.size(); ++w) {
        const auto& window = plan[w];
        stored[w].resize(window.scoops.size() * window.nonces * SCOOP_SIZE);
        for (size_t r = 0; r < window.scoops.size(); ++r) {
            // The file holds scoop row after scoop row, each `parts.nonces` scoops long. With 1000
            // nonces, scoop 2 from nonce 32 on starts at (2 * 1000 + 32) * 64 = 130048.
            reads.push_back({(window.scoops[r] * parts.nonces + window.first_nonce) * SCOOP_SIZE, w, r});
        }
    }
    // One sweep across the disk instead of jumping back and forth.
    std::sort(reads.begin(), reads.end(), [](const PieceRead& a, const PieceRead& b) { return a.offset < b.offset; });

    // Each window's release pairs with the acquire after the wait: the
    // hand-over of the generated windows is then one that a race detector
    // sees too (oneTBB's own wait is not built for it).
    std::atomic<size_t> windows_generated{0};
    tbb::task_group hashing;
    hashing.run([&] {
        tbb::parallel_for(size_t{0}, plan.size(), [&](size_t w) {
            const auto& window = plan[w];
            // Each task fills only its own slot of the vector, which was sized beforehand, so no
            // lock is needed.
            generated[w] = PageAlignedByteBuffer::create(window.nonces * NONCE_SIZE);
            generate_nonces(simd, generated[w].base(), window.nonces, 0, parts.numeric_id,
                            parts.start_nonce + window.first_nonce, window.nonces);
            windows_generated.fetch_add(1, std::memory_order_release);
        });
    });
    std::string read_error;
    const uint64_t before = file.bytes_read();
    for (const auto& piece : reads) {
        const auto& window = plan[piece.window];
        const size_t length = window.nonces * SCOOP_SIZE;
        if (const auto error = file.read(piece.offset, length, stored[piece.window].data() + piece.row * length)) {
            read_error = "cannot read scoop " + std::to_string(window.scoops[piece.row]) + " of nonces " +
                         std::to_string(window.first_nonce) + " to " +
                         std::to_string(window.first_nonce + window.nonces - 1) + ": " + error.message();
            break;
        }
    }
    // Waited for even after a read error, as the tasks still use this function's locals.
    hashing.wait();
    if (windows_generated.load(std::memory_order_acquire) != plan.size()) {
        throw std::logic_error("the sampled check's windows were not all generated");
    }
    result.bytes_read = file.bytes_read() - before;
    if (!read_error.empty()) {
        result.state = ContentState::Unreadable;
        result.reason = read_error;
        return result;
    }

    std::mutex mutex;
    for (size_t w = 0; w < plan.size(); ++w) {
        const auto& window = plan[w];
        DamageTally tally;
        const size_t length = window.nonces * SCOOP_SIZE;
        for (size_t r = 0; r < window.scoops.size(); ++r) {
            const uint32_t scoop = window.scoops[r];
            // The generated buffer holds every row and is indexed by scoop number; `stored` holds
            // only the drawn rows and is indexed by their position `r`.
            compare_piece({generated[w].base() + scoop * length, stored[w].data() + r * length, window.first_nonce,
                           window.nonces, scoop},
                          parts.nonces, tally);
        }
        tally.add_checked(window.nonces, window.nonces * window.scoops.size());
        tally.merge_into(result, mutex);
    }
    result.state = result.damaged_scoops == 0 ? ContentState::Correct : ContentState::Damaged;
    return result;
}

}  // namespace kest
