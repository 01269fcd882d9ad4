// Compatibility only: goes once the run (pipeline/hasher.cpp), the command
// line's cli.cpp and the window throw kest::Error themselves.
#pragma once

#include <string>

#include "common/error.h"

namespace kest {

struct FatalError : Error {
    explicit FatalError(const std::string& text, int /*status*/ = 1) : Error(ErrorKind::Input, text) {}
};

}  // namespace kest
