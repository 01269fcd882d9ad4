// Compatibility only: goes once the run (pipeline/hasher.cpp), the command
// line's cli.cpp and the window catch kest::Error themselves.
#pragma once

#include "common/error.h"

namespace kest {

using GpuError = Error;

}  // namespace kest
