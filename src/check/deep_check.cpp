#include "check/deep_check.h"

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "system/buffer.h"
#include "common/channel.h"
#include "system/machine.h"
#include "core/poc_hashing.h"
#include "check/scoop_comparison.h"

namespace kest {

namespace {

constexpr uint64_t GROUP_UNIT = 64;    // nonces: one 4 KiB sector of a row
constexpr uint64_t SLICE_NONCES = 64;  // nonces one hashing task regenerates, as the run's CPU pieces

// A buffer the reader has filled with nonces first .. first + count - 1.
struct ReadGroup {
    PageAlignedByteBuffer buffer;
    uint64_t first = 0;
    uint64_t count = 0;
    std::string error;  // set: reading stopped here
};

// The reader: group after group, each scoop row's piece read in file order.
// Groups start at one hashing piece per core and grow fourfold up to the
// buffer's size: hashing starts at once instead of waiting for a whole buffer,
// and few groups are added, as each group costs one seek per scoop row.
// The reader owns its ends of the channels: they close when it returns.
// NOLINTBEGIN(performance-unnecessary-value-param)
void read_groups(ReadOnlyFile& file, uint64_t file_nonces, uint64_t checkable, uint64_t buffer_nonces,
                 Receiver<PageAlignedByteBuffer> empty, Sender<ReadGroup> full) {
    const auto cores = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    uint64_t size = std::min(SLICE_NONCES * cores, buffer_nonces);
    for (uint64_t first = 0; first < checkable; first += size, size = std::min(4 * size, buffer_nonces)) {
        ReadGroup group;
        if (empty.recv(group.buffer) != ChannelStatus::Ok) return;
        group.first = first;
        group.count = std::min(size, checkable - first);
        for (uint64_t s = 0; s < NUM_SCOOPS && group.error.empty(); ++s) {
            const uint64_t offset = (s * file_nonces + first) * SCOOP_SIZE;
            uint8_t* dest = group.buffer.base() + s * buffer_nonces * SCOOP_SIZE;
            if (const auto error = file.read(offset, group.count * SCOOP_SIZE, dest)) {
                group.error = "cannot read scoop " + std::to_string(s) + " of nonces " + std::to_string(first) +
                              " to " + std::to_string(first + group.count - 1) + ": " + error.message();
            }
        }
        const bool failed = !group.error.empty();
        if (full.send(group) != ChannelStatus::Ok || failed) return;
    }
}
// NOLINTEND(performance-unnecessary-value-param)

// Regenerates one group on every core and compares it row by row.
void compare_group(const ReadGroup& group, const HashFileName& parts, uint64_t buffer_nonces, SimdExtension simd,
                   tbb::enumerable_thread_specific<PageAlignedByteBuffer>& scratch, ContentResult& result,
                   std::mutex& mutex) {
    const uint64_t slices = (group.count + SLICE_NONCES - 1) / SLICE_NONCES;
    tbb::parallel_for(uint64_t{0}, slices, [&](uint64_t slice) {
        auto& generated = scratch.local();
        if (!generated) generated = PageAlignedByteBuffer::create(SLICE_NONCES * NONCE_SIZE);
        const uint64_t offset = slice * SLICE_NONCES;
        const uint64_t count = std::min(SLICE_NONCES, group.count - offset);
        const uint64_t first = group.first + offset;
        generate_nonces(simd, generated.base(), SLICE_NONCES, 0, parts.numeric_id, parts.start_nonce + first, count);
        DamageTally tally;
        for (uint32_t s = 0; s < NUM_SCOOPS; ++s) {
            const uint8_t* stored = group.buffer.base() + (s * buffer_nonces + offset) * SCOOP_SIZE;
            compare_piece({generated.base() + s * SLICE_NONCES * SCOOP_SIZE, stored, first, count, s}, parts.nonces,
                          tally);
        }
        tally.add_checked(count, count * NUM_SCOOPS);
        tally.merge_into(result, mutex);
    });
}

}  // namespace

uint64_t deep_buffer_nonces(uint64_t checkable, uint64_t buffer_bytes) {
    const uint64_t fit = std::max<uint64_t>(buffer_bytes / NONCE_SIZE / GROUP_UNIT, 1) * GROUP_UNIT;
    const uint64_t needed = (checkable + GROUP_UNIT - 1) / GROUP_UNIT * GROUP_UNIT;
    return std::max(GROUP_UNIT, std::min(fit, needed));
}

uint64_t deep_buffer_bytes() {
    constexpr uint64_t low = 16ull << 20, high = 4ull << 30;
    const auto memory = read_memory_info();
    if (!memory) return low;
    return std::clamp(memory->available_kib * 1024 / 8, low, high);
}

ContentResult deep_check(ReadOnlyFile& file, const HashFileName& parts, uint64_t checkable, SimdExtension simd,
                         uint64_t buffer_bytes, ProgressBar* bar) {
    ContentResult result;
    result.deep = true;
    result.direct_io = file.direct();
    const uint64_t before = file.bytes_read();
    const uint64_t buffer_nonces = deep_buffer_nonces(checkable, buffer_bytes);

    auto [empty_tx, empty_rx] = make_bounded_channel<PageAlignedByteBuffer>(2);
    auto [full_tx, full_rx] = make_bounded_channel<ReadGroup>(2);
    for (int i = 0; i < 2; ++i) {
        auto buffer = PageAlignedByteBuffer::create(buffer_nonces * NONCE_SIZE, Pages::Small);
        empty_tx.send(buffer);
    }
    std::thread reader(read_groups, std::ref(file), parts.nonces, checkable, buffer_nonces, std::move(empty_rx),
                       std::move(full_tx));

    tbb::enumerable_thread_specific<PageAlignedByteBuffer> scratch;
    std::mutex mutex;
    ReadGroup group;
    while (full_rx.recv(group) == ChannelStatus::Ok) {
        if (!group.error.empty()) {
            result.state = ContentState::Unreadable;
            result.reason = group.error;
            break;
        }
        compare_group(group, parts, buffer_nonces, simd, scratch, result, mutex);
        if (bar) bar->inc(group.count * NONCE_SIZE);
        empty_tx.send(group.buffer);
    }
    empty_tx.reset();  // a reader waiting for a buffer after an error ends
    full_rx.reset();
    reader.join();

    result.bytes_read = file.bytes_read() - before;
    if (result.state != ContentState::Unreadable) {
        result.state = result.damaged_scoops == 0 ? ContentState::Correct : ContentState::Damaged;
    }
    return result;
}

}  // namespace kest
