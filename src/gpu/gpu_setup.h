// Setting up one GpuContext; gpu_init does it for each GPU selection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/gpu_context.h"

namespace kest {

// The buffer layout a device gets: Intel devices always work zero-copy, an
// NVIDIA device's first batch buffer is its staging buffer.
enum class DeviceKind { Other, Nvidia, Intel };

// From CL_DEVICE_VENDOR: "nvidia" or "intel" anywhere in the lower-cased text.
DeviceKind device_kind(std::string_view vendor);

// One context for `selection`. `kind` replaces the kind read from the vendor
// text, and `work_group_size` (at most the kernel's own) the kernel's largest
// work group, so that every buffer layout and small batches can be exercised
// on whatever device is installed. Throws Error (Gpu).
std::shared_ptr<GpuContext> create_gpu_context(const GpuSelection& selection, bool zero_copy,
                                               std::optional<DeviceKind> kind = std::nullopt,
                                               std::optional<size_t> work_group_size = std::nullopt);

}  // namespace kest
