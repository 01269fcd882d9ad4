/*
 * Reports on the installed OpenCL devices: a printed listing, a list to choose from, and the
 * memory a run would take. The listing and the memory check build the kernel on each device they
 * visit, because the work-group size is asked of a built kernel. The plain list skips the build
 * and needs only device queries. Failures are mostly passed on to the caller; only the plain list
 * swallows some, those of finding platforms and listing their devices.
 */
#include "gpu/ocl_devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "gpu/gpu_context.h"
#include "common/error.h"
#include "gpu/gpu_sizes.h"
#include "gpu/gpu_selection.h"
#include "gpu/ocl_build.h"
#include "gpu/ocl_platforms.h"

namespace kest {

bool gpu_is_host_processor(const GpuSelection& gpu) { return device_is_host_processor(select_device(gpu).device); }

void platform_info() {
    const auto platforms = get_platforms();
    for (size_t p = 0; p < platforms.size(); ++p) {
        fmt::print("OCL: platform {}, {} - {}\n", p, platform_text(platforms[p], CL_PLATFORM_NAME),
                   platform_text(platforms[p], CL_PLATFORM_VERSION));
        const auto devices = get_devices(platforms[p]);
        for (size_t d = 0; d < devices.size(); ++d) {
            fmt::print("OCL:   device {}, {} - {}\n", d, device_text(devices[d], CL_DEVICE_VENDOR),
                       device_text(devices[d], CL_DEVICE_NAME));
            std::fflush(stdout);  // the build below may take seconds
            // Lives for one pass of the loop, so a device's context, program and kernel are
            // released before the next device is built. A failed build throws and ends the listing
            // after the lines already printed.
            const auto built = build_kernel(platforms[p], devices[d]);
            fmt::print("OCL:     cores={},kernel_workgroupsize={}\n", device_compute_units(devices[d]),
                       get_kernel_work_group_size(built.kernel.get(), devices[d]));
        }
        fmt::print("OCL:\n");
    }
    std::fflush(stdout);
}

std::vector<GpuInfo> get_gpu_list() {
    std::vector<GpuInfo> list;
    std::vector<cl_platform_id> platforms;
    try {
        platforms = get_platforms();
    } catch (const Error&) {  // no platform: an empty list
        return list;
    }
    for (size_t p = 0; p < platforms.size(); ++p) {
        std::vector<cl_device_id> devices;
        try {
            devices = get_devices(platforms[p]);
        } catch (const Error&) {
            // `p` still advances past a skipped platform, so later ids keep their true index: if
            // platform 0 cannot be listed, the first device of platform 1 is still "1:0:...".
            continue;
        }
        for (size_t d = 0; d < devices.size(); ++d) {
            const auto units = static_cast<uint32_t>(device_compute_units(devices[d]));
            // The id joins platform, device and compute units: device 1 of platform 0 with 32
            // units is "0:1:32".
            list.push_back(GpuInfo{fmt::format("{}:{}:{}", p, d, units), device_text(devices[d], CL_DEVICE_NAME),
                                   device_text(devices[d], CL_DEVICE_VENDOR), device_is_host_processor(devices[d]), p,
                                   d, units});
        }
    }
    return list;
}

GpuMemoryEstimate gpu_get_info(const std::vector<GpuSelection>& gpus) {
    GpuMemoryEstimate estimate;
    for (const GpuSelection& selection : gpus) {
        const SelectedDevice selected = select_device(selection);
        const cl_device_id device = selected.device;
        const uint64_t compute_units = device_compute_units(device);
        const uint64_t global_memory =
            device_ulong(device, CL_DEVICE_GLOBAL_MEM_SIZE, "global memory size (CL_DEVICE_GLOBAL_MEM_SIZE)");
        const auto built = build_kernel(selected.platform, device);
        const size_t work_group_size = run_work_group_size(built.kernel.get(), device);
        const uint64_t max_alloc =
            device_ulong(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, "largest allocation (CL_DEVICE_MAX_MEM_ALLOC_SIZE)");

        // From here on `budget.cores` is used rather than the requested `selection.cores`, so the
        // text and the batch size describe what the budget settled on.
        const GpuBudget budget =
            check_gpu_budget(selection.cores, compute_units, work_group_size, max_alloc, global_memory);

        estimate.lines.push_back(fmt::format("GPU: {} - {} [using {} of {} cores]",
                                             device_text(device, CL_DEVICE_VENDOR), device_text(device, CL_DEVICE_NAME),
                                             budget.cores, compute_units));
        estimate.lines.push_back(fmt::format("     GPU-RAM: Total={} MiB, Usage={} MiB", global_memory / 1048576,
                                             budget.memory_used / 1048576));
        // Memory adds up over the GPUs while the batch takes the maximum: two GPUs using 1 GiB and
        // 2 GiB give 3 GiB, but only the larger of their batches counts.
        estimate.bytes += budget.memory_used;
        estimate.largest_batch =
            std::max<uint64_t>(estimate.largest_batch, gpu_batch_size(budget.cores, work_group_size));
    }
    return estimate;
}

}  // namespace kest
