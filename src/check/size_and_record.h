// What a hash file says about itself: its resume record, and which of its
// nonces can be checked.
#pragma once

#include <cstdint>

#include "check/check_types.h"
#include "check/read_only_file.h"

namespace kest {

// Reads the last 8 bytes: the resume value and the end marker. A value above
// the name's count is as unreadable as a missing marker.
RecordInfo read_record(ReadOnlyFile& file, uint64_t nonces);

// Nonces whose content can be checked: those below the resume value, or all
// of them when there is no readable record (a file finished but never
// sealed still holds its data).
uint64_t checkable_nonces(const RecordInfo& record, uint64_t nonces);

}  // namespace kest
