#include "size_and_record.h"

#include <limits>
#include <string>

#include "hash_file.h"
#include "poc_hashing.h"

namespace kest {

uint64_t expected_file_size(uint64_t nonces) {
    if (nonces > std::numeric_limits<uint64_t>::max() / NONCE_SIZE) return 0;
    return nonces * NONCE_SIZE;
}

RecordInfo read_record(ReadOnlyFile& file, uint64_t nonces) {
    RecordInfo record;
    if (file.size() < 8) {
        record.error = "the file is shorter than its 8-byte resume record";
        return record;
    }
    uint8_t bytes[8];
    if (const auto error = file.read(file.size() - 8, 8, bytes)) {
        record.error = "cannot read the resume record: " + error.message();
        return record;
    }
    auto le32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    if (le32(bytes + 4) != RESUME_END_MARKER) {
        record.error = "End marker not found";
        return record;
    }
    record.value = le32(bytes);
    if (record.value > nonces) {
        record.error = "resume value " + std::to_string(record.value) + " is beyond the file's " +
                       std::to_string(nonces) + " nonces";
        return record;
    }
    record.state = record.value == nonces ? RecordState::Complete : RecordState::Incomplete;
    return record;
}

uint64_t checkable_nonces(const RecordInfo& record, uint64_t nonces) {
    return record.state == RecordState::Unreadable ? nonces : record.value;
}

}  // namespace kest
