// Which OpenCL devices a run leaves out, and on how many cores a device that is
// the host processor computes: the one rule that the run applies and that the
// window shows before START.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kest {

// An OpenCL device that is the host processor itself (CL_DEVICE_TYPE_CPU, e.g.
// PoCL) computes on the same cores as the CPU threads, with code slower than
// their SIMD units: when the CPU threads use every allowed core it would only
// take cores from them, so it is left out of the run.
inline bool device_left_out(bool host_processor, unsigned cpu_threads, unsigned allowed_cores) {
    return host_processor && cpu_threads > 0 && cpu_threads >= allowed_cores;
}

// The compute units such a device is held to beside CPU threads: the cores
// they leave free, or fewer when fewer were asked for (0 asks for all).
inline uint64_t host_device_cores(uint64_t requested, unsigned cpu_threads, unsigned allowed_cores) {
    if (cpu_threads == 0 || cpu_threads >= allowed_cores) return requested;
    const uint64_t free_cores = allowed_cores - cpu_threads;
    return requested == 0 ? free_cores : std::min(requested, free_cores);
}

}  // namespace kest
