// Shared by the GPU tests: PoCL's work-group size, host buffers with guard
// bytes, and direct access to a context's batch buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/gpu_context.h"
#include "gpu/gpu_selection.h"
#include "gpu/gpu_setup.h"
#include "gpu/gpu_task.h"
#include "gpu/ocl_status.h"
#include "core/poc_hashing.h"

namespace kest::testing {

// PoCL reads it once, at its first use in the process: call it from a static
// initialiser. A value set by CTest wins. Small work groups keep batches small
// (2 compute units here: 32 nonces at 16).
inline bool use_pocl_work_group_size(const char* size) {
    setenv("POCL_MAX_WORK_GROUP_SIZE", size, 0);
    return true;
}

// The work group the tests' contexts use on any device: small batches (two
// compute units: 32 nonces), as PoCL's setting above gives.
constexpr size_t TEST_WORK_GROUP = 16;

inline std::shared_ptr<GpuContext> small_batch_context(const GpuSelection& selection, bool zero_copy,
                                                       std::optional<DeviceKind> kind = std::nullopt) {
    return create_gpu_context(selection, zero_copy, kind, TEST_WORK_GROUP);
}

// True when the GPU tests run on Intel's CPU runtime (tests/with_intel_opencl.sh).
inline bool on_intel_opencl() {
    const char* under_test = std::getenv("KEST_OPENCL_UNDER_TEST");
    return under_test && std::string(under_test) == "intel";
}

// The OpenCL implementation under test: the system's (PoCL here), or Intel's
// CPU runtime when tests/with_intel_opencl.sh started the program. Without
// that runtime in the build tree every case skips, with the reason.
class OpenClUnderTest : public ::testing::Environment {
public:
    void SetUp() override {
        if (!on_intel_opencl()) return;
        const std::string dir = std::getenv("KEST_INTEL_OPENCL_DIR") ? std::getenv("KEST_INTEL_OPENCL_DIR") : "";
        if (std::ifstream(dir + "/vendors/intel-cpu.icd")) return;
        std::string why;
        std::getline(std::ifstream(dir + "/unavailable"), why);
        GTEST_SKIP() << "Intel's OpenCL CPU runtime is not in " << dir << " (" << (why.empty() ? "not fetched" : why)
                     << "); scripts/intel-opencl-runtime.sh " << dir << " fetches it";
    }
};
inline const bool opencl_under_test_registered = (::testing::AddGlobalTestEnvironment(new OpenClUnderTest), true);

constexpr uint8_t GUARD = 0xA5;

// A scoop-major host buffer of `nonces` slots, every byte GUARD.
inline std::vector<uint8_t> guarded_buffer(size_t nonces) { return std::vector<uint8_t>(nonces * NONCE_SIZE, GUARD); }

// The same buffer with slots first_slot.. filled by the reference generator.
inline std::vector<uint8_t> scalar_filled(size_t buffer_nonces, size_t first_slot, uint64_t id, uint64_t start,
                                          uint64_t count) {
    auto buffer = guarded_buffer(buffer_nonces);
    noncegen_scalar(buffer.data(), buffer.size(), first_slot, id, start, count);
    return buffer;
}

inline GpuTask task_into(std::vector<uint8_t>& buffer, uint64_t first_slot, uint64_t id, uint64_t start,
                         uint64_t count) {
    return GpuTask{buffer.data(), buffer.size() / NONCE_SIZE, first_slot, id, start, count};
}

inline size_t batch_bytes(const GpuContext& context) { return context.batch_size * NONCE_SIZE; }

inline std::vector<uint8_t> read_batch_buffer(GpuContext& context, size_t index) {
    std::vector<uint8_t> bytes(batch_bytes(context));
    check(clEnqueueReadBuffer(context.compute_queue, context.batch_buffers[index], CL_TRUE, 0, bytes.size(),
                              bytes.data(), 0, nullptr, nullptr),
          "test read");
    return bytes;
}

inline void fill_batch_buffer(GpuContext& context, size_t index, uint8_t value) {
    check(clEnqueueFillBuffer(context.compute_queue, context.batch_buffers[index], &value, 1, 0, batch_bytes(context),
                              0, nullptr, nullptr),
          "test fill");
    check(clFinish(context.compute_queue), "test fill wait");
}

// Index of the first differing byte, or -1: a readable failure for 8 MiB arrays.
inline long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 0;
    // memcmp first: the sanitizers check it as one range, not byte by byte.
    if (std::memcmp(a.data(), b.data(), a.size()) == 0) return -1;
    return long(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
}

}  // namespace kest::testing
