// The system's text for an errno value, as errors quote it.
#pragma once

#include <string>
#include <system_error>

namespace kest {

// "No space left on device". Unlike strerror it is safe on any thread: the
// run's threads report their failures at once.
inline std::string system_error_text(int error) { return std::generic_category().message(error); }

}  // namespace kest
