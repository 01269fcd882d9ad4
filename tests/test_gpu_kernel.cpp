// calculate_nonces on the installed OpenCL device (PoCL here), checked
// against the reference generator after unpacking.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "gpu/gpu_launch.h"
#include "gpu/gpu_selection.h"
#include "gpu/gpu_setup.h"
#include "gpu_test_support.h"
#include "gpu/gpu_transfer.h"
#include "core/shabal256.h"
#include "watchdog.h"

namespace kest {
namespace {

using namespace kest::testing;

const bool work_group_size_set = use_pocl_work_group_size("16");

constexpr uint8_t DEVICE_FILL = 0x3C;

class GpuKernel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        within_watchdog("context set-up", [] { context_ = small_batch_context(parse_gpu_selection("0:0:0"), true); });
        ASSERT_TRUE(context_);
        ASSERT_GE(context_->batch_size, 32u) << "the tests fill at least two 16-nonce groups";
    }
    static void TearDownTestSuite() { context_.reset(); }

    // Runs `task` on batch buffer 0 (filled first) with the given launch split
    // and returns the device bytes.
    static std::vector<uint8_t> run(const GpuTask& task, const std::vector<std::pair<int, int>>& launches) {
        std::vector<uint8_t> bytes;
        within_watchdog("kernel launches", [&] {
            fill_batch_buffer(*context_, 0, DEVICE_FILL);
            set_batch_arguments(*context_, 0, task);
            for (const auto& [start, end] : launches) enqueue_steps(*context_, start, end);
            check(clFinish(context_->compute_queue), "test wait");
            bytes = read_batch_buffer(*context_, 0);
        });
        return bytes;
    }

    static std::vector<std::pair<int, int>> host_split() {
        std::vector<std::pair<int, int>> launches;
        for (int s = 0; s < 8192; s += 32) launches.emplace_back(s, s == 8160 ? 8192 : s + 31);
        return launches;
    }

    static std::shared_ptr<GpuContext> context_;
};

std::shared_ptr<GpuContext> GpuKernel::context_;

// 20 nonces of a 32-nonce batch: the second group is partly filled. Nonce
// numbers cross 2^64 - 1. Every launch split gives the same device bytes, and
// unpacked they equal the reference generator, slots around the range untouched.
TEST_F(GpuKernel, LaunchSplitsAgreeAndUnpackToTheReferenceNonces) {
    constexpr uint64_t id = 0x0123456789ABCDEFull, start = ~0ull - 9, count = 20;
    constexpr size_t buffer_nonces = 24, first_slot = 2;
    auto host = guarded_buffer(buffer_nonces);
    const GpuTask task = task_into(host, first_slot, id, start, count);

    const auto split = run(task, host_split());
    EXPECT_EQ(first_difference(split, run(task, {{0, 8192}})), -1) << "single launch";
    EXPECT_EQ(first_difference(split, run(task, {{0, 8063}, {8064, 8192}})), -1) << "odd split";

    // Lanes 20..31 of the second group were never written.
    for (size_t row = 0; row < NUM_HASHES; ++row) {
        const size_t offset = NONCES_VECTOR * NONCE_SIZE + row * 512;
        for (size_t w = 0; w < 8; ++w)
            for (size_t lane = count - 16; lane < 16; ++lane)
                ASSERT_EQ(split[offset + 64 * w + 4 * lane], DEVICE_FILL) << "row " << row << " lane " << lane;
    }

    unpack_shuffle_scatter(split.data(), context_->batch_size, task);
    EXPECT_EQ(first_difference(host, scalar_filled(buffer_nonces, first_slot, id, start, count)), -1);
}

// One valid nonce with a larger global size: only lane 0 of group 0 changes,
// and it holds that nonce.
TEST_F(GpuKernel, OneNonceWritesOnlyLaneZero) {
    auto host = guarded_buffer(1);
    const GpuTask task = task_into(host, 0, 7, 1000, 1);
    const auto bytes = run(task, host_split());
    ASSERT_GT(context_->global_work_size[0], 1u);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const bool lane_zero_of_group_zero = i < NONCES_VECTOR * NONCE_SIZE && (i / 4) % NONCES_VECTOR == 0;
        if (!lane_zero_of_group_zero) {
            ASSERT_EQ(bytes[i], DEVICE_FILL) << "byte " << i;
        }
    }
    unpack_shuffle_scatter(bytes.data(), context_->batch_size, task);
    EXPECT_EQ(first_difference(host, scalar_filled(1, 0, 7, 1000, 1)), -1);
}

// run_batch asks the stop before every launch: a stop at the third question
// ends the batch after two launches; without a stop the launches, sized by
// their own times, reach the last step and give the bytes of one launch.
TEST_F(GpuKernel, RunBatchStopsBetweenLaunchesOrCompletes) {
    auto host = guarded_buffer(20);
    const GpuTask task = task_into(host, 0, 11, 3000, 20);
    const auto one_launch = run(task, {{0, 8192}});
    std::vector<uint8_t> whole;
    int asked = 0;
    within_watchdog("batch launches", [&] {
        EXPECT_FALSE(run_batch(*context_, 0, task, [&] { return ++asked == 3; }));
        EXPECT_EQ(asked, 3) << "no launch after the stop";
        asked = 0;
        fill_batch_buffer(*context_, 0, DEVICE_FILL);
        EXPECT_TRUE(run_batch(*context_, 0, task, [&] {
            ++asked;
            return false;
        }));
        whole = read_batch_buffer(*context_, 0);
    });
    EXPECT_GE(asked, 8193 / 32) << "at most 32 chain steps per launch";
    EXPECT_EQ(first_difference(whole, one_launch), -1);
}

// A sequence that stops before the last step leaves the rows unmasked: the
// mask is what the final launch adds.
TEST_F(GpuKernel, RowsAreMaskedOnlyByTheLastStep) {
    auto host = guarded_buffer(1);
    const GpuTask task = task_into(host, 0, 5, 0, 1);
    const auto unmasked = run(task, {{0, 8191}});
    const auto masked = run(task, {{0, 8191}, {8192, 8192}});
    // Row 8191 of lane 0 is H8191 = Shabal256(seed) before the mask.
    uint8_t seed[16];
    put_be64(seed, 5);
    put_be64(seed + 8, 0);
    const auto h8191 = shabal256(std::span<const uint8_t>(seed, 16));
    for (size_t w = 0; w < 8; ++w) {
        uint32_t word;
        std::memcpy(&word, unmasked.data() + 8191 * 512 + 64 * w, 4);
        uint32_t expected;
        std::memcpy(&expected, h8191.data() + 4 * w, 4);
        EXPECT_EQ(word, expected) << "word " << w;
    }
    unpack_shuffle_scatter(masked.data(), context_->batch_size, task);
    EXPECT_EQ(first_difference(host, scalar_filled(1, 0, 5, 0, 1)), -1);
}

}  // namespace
}  // namespace kest
