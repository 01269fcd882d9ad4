// The desktop window, as the program entry opens it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_info.h"

namespace kest {

// Opens the window and returns when it is closed; the error text when it
// cannot be opened. `gpu_list` is asked once, on a thread of its own, for the
// devices the window offers.
std::optional<std::string> launch(std::function<std::vector<GpuInfo>()> gpu_list);

}  // namespace kest
