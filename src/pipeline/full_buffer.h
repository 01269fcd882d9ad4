// A hashed buffer on its way from the scheduler to the writer.
#pragma once

#include <cstdint>

#include "system/buffer.h"

namespace kest {

struct FullBuffer {
    PageAlignedByteBuffer buffer;
    // Nonces hashed from its first slot on: the buffer's share of the file, or
    // after a stop the finished prefix in whole sectors; 0: nothing to write
    // (the writer only hands the buffer back).
    uint64_t nonces = 0;
};

}  // namespace kest
