#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "system/buffer.h"
#include "common/channel.h"
#include "pipeline/hasher.h"
#include "core/poc_hashing.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

const size_t PAGE = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Whether every page of [base, base + length) is mapped: tells a freed block
// from a live one without touching it.
bool is_mapped(const uint8_t* base, size_t length) {
    std::vector<unsigned char> pages((length + PAGE - 1) / PAGE);
    return mincore(const_cast<uint8_t*>(base), length, pages.data()) == 0;
}

TEST(Buffer, EightNoncesArePageAlignedAndWritable) {
    auto buffer = PageAlignedByteBuffer::create(8 * NONCE_SIZE);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.length(), 2097152u);
    EXPECT_EQ(buffer.length() / NONCE_SIZE, 8u);
    EXPECT_EQ(buffer.alignment(), PAGE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.base()) % PAGE, 0u);

    auto view = buffer.view();
    ASSERT_TRUE(view);
    std::lock_guard lock(view->mutex);
    EXPECT_EQ(view->data, buffer.base());
    EXPECT_EQ(view->length, buffer.length());
    std::memset(view->data, 0xA5, view->length);
    EXPECT_EQ(buffer.base()[0], 0xA5);
    EXPECT_EQ(buffer.base()[buffer.length() - 1], 0xA5);
}

// Moving hands the block over: the source is empty and frees nothing, the
// block lives until its last owner is destroyed, and then it is gone.
TEST(Buffer, MovingTransfersOwnershipOfTheBlock) {
    const size_t length = 2 * NONCE_SIZE;
    uint8_t* block = nullptr;
    {
        auto first = PageAlignedByteBuffer::create(length);
        block = first.base();
        block[0] = 1;

        PageAlignedByteBuffer second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(first.base(), nullptr);
        EXPECT_EQ(first.length(), 0u);
        EXPECT_EQ(first.view(), nullptr);
        EXPECT_EQ(second.base(), block);
        EXPECT_EQ(second.length(), length);
        EXPECT_EQ(second.view()->data, block);

        PageAlignedByteBuffer third;
        third = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_EQ(third.base(), block);

        { PageAlignedByteBuffer gone(std::move(first)); }  // an empty buffer frees nothing
        first = PageAlignedByteBuffer();
        second = PageAlignedByteBuffer();
        EXPECT_TRUE(is_mapped(block, length)) << "an emptied buffer freed the block";
        EXPECT_EQ(block[0], 1);
    }
    EXPECT_FALSE(is_mapped(block, length)) << "the last owner did not free the block";
}

// Assigning over a buffer frees the block it held.
TEST(Buffer, AssigningOverABufferFreesItsOldBlock) {
    auto kept = PageAlignedByteBuffer::create(NONCE_SIZE);
    auto replaced = PageAlignedByteBuffer::create(NONCE_SIZE);
    uint8_t* old_block = replaced.base();
    uint8_t* new_block = kept.base();
    replaced = std::move(kept);
    EXPECT_FALSE(is_mapped(old_block, NONCE_SIZE));
    EXPECT_EQ(replaced.base(), new_block);
    EXPECT_TRUE(is_mapped(new_block, NONCE_SIZE));
}

// The view only borrows the block: dropping every outside reference to it
// leaves the buffer whole and writable.
TEST(Buffer, DroppingViewReferencesDoesNotFreeTheBlock) {
    auto buffer = PageAlignedByteBuffer::create(4 * NONCE_SIZE);
    {
        auto view = buffer.view();
        auto another = view;
        std::lock_guard lock(another->mutex);
        std::memset(another->data, 0x11, another->length);
    }
    ASSERT_TRUE(is_mapped(buffer.base(), buffer.length()));
    std::memset(buffer.base(), 0x22, buffer.length());
    EXPECT_EQ(buffer.base()[buffer.length() - 1], 0x22);
    EXPECT_EQ(buffer.view().use_count(), 2) << "only the buffer and this call hold the view";
}

// Two threads taking the view's lock never overlap: each fills the block with
// its own byte and finds it intact before unlocking.
TEST(Buffer, ViewLockSerialisesTwoThreads) {
    auto buffer = PageAlignedByteBuffer::create(NONCE_SIZE);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0}, torn{0};
    auto work = [&, view = buffer.view()](uint8_t mark) {
        for (int round = 0; round < 200; ++round) {
            std::lock_guard lock(view->mutex);
            if (++inside != 1) ++overlaps;
            std::memset(view->data, mark, 4096);
            std::this_thread::yield();
            for (size_t i = 0; i < 4096; i += 64) {
                if (view->data[i] != mark) ++torn;
            }
            --inside;
        }
    };
    std::thread a(work, uint8_t{0xAA});
    std::thread b(work, uint8_t{0xBB});
    a.join();
    b.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(torn, 0);
}

// The window's observer drops progress with try_send: on a full channel it
// must come back with Full at once and leave the queue as it was.
TEST(Buffer, ProgressOnAFullChannelIsDroppedAtOnce) {
    constexpr size_t CAPACITY = 5000;
    auto [tx, rx] = make_bounded_channel<std::string>(CAPACITY);
    for (size_t i = 0; i < CAPACITY; ++i) ASSERT_EQ(tx.try_send(std::to_string(i)), ChannelStatus::Ok);
    auto attempt = std::async(std::launch::async, [tx = tx]() mutable { return tx.try_send(std::string("progress")); });
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready) << "try_send blocked on a full channel";
    EXPECT_EQ(attempt.get(), ChannelStatus::Full);

    std::string update;
    ASSERT_EQ(rx.try_recv(update), ChannelStatus::Ok);
    EXPECT_EQ(update, "0");
    size_t left = 0;
    while (rx.try_recv(update) == ChannelStatus::Ok) {
        EXPECT_NE(update, "progress") << "the dropped message was queued";
        ++left;
    }
    EXPECT_EQ(left, CAPACITY - 1);
}

}  // namespace
}  // namespace kest
