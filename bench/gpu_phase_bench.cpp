// Where a GPU batch's time goes: the kernel (all launches of one batch, until
// the device has finished), the fetch (mapping the batch buffer, or reading it
// into the pinned staging area) and the unpacking into a scoop-major host
// buffer. The phases run one after another here, so each is timed alone; a
// run overlaps the fetch and unpacking of one batch with the next batch's
// kernel.
//   kest_gpu_phase_bench [PLATFORM:DEVICE:CORES] [BATCHES] [zero-copy]
// OCL_ICD_VENDORS chooses the OpenCL implementation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/poc_hashing.h"
#include "gpu/gpu_launch.h"
#include "gpu/gpu_setup.h"
#include "gpu/gpu_transfer.h"
#include "gpu/ocl_status.h"
#include "system/buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct PhaseTimes {
    double kernel = 0, fetch = 0, unpack = 0;
};

// One batch, phase by phase; the batch buffer computed is 0, fetched as the
// "other" buffer of index 1.
PhaseTimes time_one_batch(kest::GpuContext& context, const kest::GpuTask& task) {
    PhaseTimes t;
    auto start = Clock::now();
    kest::gpu_hash(context, task);
    t.kernel = seconds_since(start);

    start = Clock::now();
    uint8_t* source = nullptr;
    if (context.zero_copy) {
        source = kest::mem_map_gpu_to_host(1, context);
    } else {
        kest::mem_transfer_gpu_to_host(1, context, context.staging_ptr, context.batch_size * kest::NONCE_SIZE);
        kest::check(clFinish(context.transfer_queue), "waiting for the transfer (clFinish)");
        source = context.staging_ptr;
    }
    t.fetch = seconds_since(start);

    start = Clock::now();
    kest::unpack_shuffle_scatter(source, context.batch_size, task);
    t.unpack = seconds_since(start);
    if (context.zero_copy) {
        kest::mem_unmap_gpu_to_host(1, context, source);
        kest::check(clFinish(context.compute_queue), "waiting for the unmap (clFinish)");
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const kest::GpuSelection selection = kest::parse_gpu_selection(argc > 1 ? argv[1] : "0:0:0");
        const int batches = argc > 2 ? std::atoi(argv[2]) : 4;
        const bool zero_copy = argc > 3 && std::string(argv[3]) == "zero-copy";
        auto context = kest::create_gpu_context(selection, zero_copy);
        const uint64_t batch = context->batch_size;
        auto host = kest::PageAlignedByteBuffer::create(batch * kest::NONCE_SIZE);
        std::printf("batch %llu nonces, work group %zu, %s\n", static_cast<unsigned long long>(batch),
                    context->local_work_size[0], context->zero_copy ? "zero-copy (mapped)" : "read into staging");
        std::printf("%6s %10s %10s %10s %14s\n", "batch", "kernel_s", "fetch_s", "unpack_s", "kernel_n/min");
        PhaseTimes sum;
        for (int b = 0; b < batches; ++b) {
            const kest::GpuTask task{host.base(), batch, 0, 7, uint64_t(b) * batch, batch};
            const PhaseTimes t = time_one_batch(*context, task);
            std::printf("%6d %10.3f %10.4f %10.4f %14.0f\n", b, t.kernel, t.fetch, t.unpack,
                        double(batch) * 60 / t.kernel);
            if (b == 0) continue;  // the first batch also times the launch sizing
            sum.kernel += t.kernel;
            sum.fetch += t.fetch;
            sum.unpack += t.unpack;
        }
        if (batches > 1) {
            const double total = sum.kernel + sum.fetch + sum.unpack;
            std::printf(
                "after the first batch: kernel %.1f %%, fetch %.1f %%, unpack %.1f %%; kernel alone %.0f "
                "nonces/min, all three in a row %.0f nonces/min\n",
                100 * sum.kernel / total, 100 * sum.fetch / total, 100 * sum.unpack / total,
                double(batch) * (batches - 1) * 60 / sum.kernel, double(batch) * (batches - 1) * 60 / total);
        }
        return 0;
    } catch (const kest::Error& error) {
        std::fprintf(stderr, "%s\n", error.text().c_str());
        return 1;
    }
}
