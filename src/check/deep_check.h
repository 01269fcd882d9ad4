// The full content check: every nonce and every scoop, the writing pipeline
// run in reverse. One reader thread reads groups of nonces (one large piece
// per scoop row, in file order) into two buffers in turn, while every core
// regenerates the other group and compares it.
#pragma once

#include <cstdint>

#include "check/check_types.h"
#include "system/progress_bar.h"
#include "check/read_only_file.h"
#include "core/simd.h"

namespace kest {

// Nonces one read buffer holds, for at most `buffer_bytes`: a multiple of 64
// (whole sectors per row piece), at least 64, and no more than the checked
// nonces need. Groups start at 64 nonces per core and grow fourfold up to it.
uint64_t deep_buffer_nonces(uint64_t checkable, uint64_t buffer_bytes);

// Checks nonces 0 .. checkable - 1. `bar` (may be null) advances by the
// bytes of each group compared.
ContentResult deep_check(ReadOnlyFile& file, const HashFileName& parts, uint64_t checkable, SimdExtension simd,
                         uint64_t buffer_bytes, ProgressBar* bar);

// Buffer size for the deep check: an eighth of the available memory (two
// buffers: a quarter), from 16 MiB up to 4 GiB. Larger groups mean fewer
// passes of 4096 seeks over a spinning disk.
uint64_t deep_buffer_bytes();

}  // namespace kest
