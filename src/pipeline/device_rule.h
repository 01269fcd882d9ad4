// Which OpenCL devices a run leaves out: the one rule that the run applies
// and that the window shows before START.
#pragma once

namespace kest {

// An OpenCL device that is the host processor itself (CL_DEVICE_TYPE_CPU, e.g.
// PoCL) computes on the cores of the CPU threads with code far slower than
// their SIMD units: beside them it only slows the run down, so it is left out
// of a run with CPU threads and hashes only in a run without them.
inline bool device_left_out(bool host_processor, unsigned cpu_threads) { return host_processor && cpu_threads > 0; }

}  // namespace kest
