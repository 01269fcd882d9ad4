// A small batch of the kernel for the Oclgrind simulator, which checks every
// memory access of every work item: run under
//   oclgrind --data-races --uninitialized --check-api --max-wgsize 16 oclgrind_kernel
// A whole nonce is 8193 chain steps, far too many to simulate in a test, so
// this runs the first steps (the short messages) and the last ones (the full
// 4096-byte messages, the final hash over the whole nonce and the mask) on a
// batch buffer written from the host beforehand. The simulator reports what it finds on
// standard error; this program reports OpenCL failures and its own summary.
#include <cstdio>
#include <exception>
#include <vector>

#include "gpu/gpu_launch.h"
#include "gpu/gpu_selection.h"
#include "gpu/gpu_setup.h"
#include "core/poc_hashing.h"
#include "gpu/ocl_status.h"

int main() {
    using namespace kest;
    try {
        const auto context = create_gpu_context(parse_gpu_selection("0:0:0"), false);
        // Written from the host rather than filled: the simulator takes only
        // written bytes for initialised.
        const std::vector<uint8_t> fill(context->batch_size * NONCE_SIZE, 0x3C);
        check(clEnqueueWriteBuffer(context->compute_queue, context->batch_buffers[0], CL_TRUE, 0, fill.size(),
                                   fill.data(), 0, nullptr, nullptr),
              "filling the batch buffer (clEnqueueWriteBuffer)");
        // Nonces across the wrap past 2^64 - 1, as the program's own runs meet it.
        const GpuTask task{nullptr, 0, 0, 7, 18446744073709551610ull, context->batch_size};
        set_batch_arguments(*context, 0, task);
        enqueue_steps(*context, 0, 3);
        enqueue_steps(*context, 8191, 8192);
        check(clFinish(context->compute_queue), "waiting for the kernel (clFinish)");
        std::printf("kernel ran: %zu nonces, steps 0-3 and 8191-8192\n", context->batch_size);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
