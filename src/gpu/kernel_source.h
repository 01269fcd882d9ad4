// The OpenCL C source of calculate_nonces, embedded when the program is built.
#pragma once

#include <string_view>

namespace kest {

std::string_view kernel_source();

}  // namespace kest
