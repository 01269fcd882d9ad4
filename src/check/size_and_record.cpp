/*
 * Reads the resume record in a file's last 8 bytes and derives from it how many nonces a check
 * covers.
 */
#include "check/size_and_record.h"

#include <string>

#include "hashfile/hash_file.h"

namespace kest {

RecordInfo read_record(ReadOnlyFile& file, uint64_t nonces) {
    RecordInfo record;
    // For a smaller size, `file.size() - 8` below would wrap to a huge offset.
    if (file.size() < 8) {
        record.error = "the file is shorter than its 8-byte resume record";
        return record;
    }
    uint8_t bytes[8];
    if (const auto error = file.read(file.size() - 8, 8, bytes)) {
        record.error = "cannot read the resume record: " + error.message();
        return record;
    }
    const auto value = decode_resume_record(bytes);
    if (!value) {
        record.error = "End marker not found";
        return record;
    }
    record.value = *value;
    if (record.value > nonces) {
        record.error = "resume value " + std::to_string(record.value) + " is beyond the file's " +
                       std::to_string(nonces) + " nonces";
        return record;
    }
    // The state is set only here; the error returns leave its default. With 1000 nonces, a value
    // of 400 gives Incomplete.
    record.state = record.value == nonces ? RecordState::Complete : RecordState::Incomplete;
    return record;
}

uint64_t checkable_nonces(const RecordInfo& record, uint64_t nonces) {
    // Without a usable record nothing tells where the data ends, so the whole file counts.
    return record.state == RecordState::Unreadable ? nonces : record.value;
}

}  // namespace kest
