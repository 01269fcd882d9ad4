// The hash file's resume record, and the writer thread that moves full
// buffers into the scoop-major file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "buffer.h"
#include "channel.h"
#include "hasher.h"
#include "progress_bar.h"
#include "role_thread.h"
#include "run_control.h"

namespace kest {

constexpr uint32_t RESUME_END_MARKER = 0xFEAFFEAF;
constexpr uint64_t RESUME_INTERVAL = 10000;  // nonces between resume records
constexpr size_t WRITE_CHUNK_SIZE = 1 << 20;

// "{numeric_id}_{start_nonce}_{nonces}"
std::string hash_file_name(uint64_t numeric_id, uint64_t start_nonce, uint64_t nonces);
std::string hash_file_path(const HasherTask& task);

// The 8-byte record (value, end marker; both little-endian).
void encode_resume_record(uint8_t* out, uint32_t value);

// Overwrites the file's last 8 bytes with the record. Empty on success.
std::error_code write_resume_info(const std::string& path, uint32_t value);

struct ResumeInfo {
    bool ok = false;
    uint32_t value = 0;
    std::string error;  // "End marker not found" or the system's error text
};
ResumeInfo read_resume_info(const std::string& path);

// The record written once `written` nonces are on the disk: the last whole
// multiple of RESUME_INTERVAL, whatever the buffer size, so that an
// interrupted run never loses more than that many nonces.
uint64_t resume_milestone(uint64_t written);

// Nonces [offset, offset + n) of a buffer: how many whole 1 MiB chunks and
// remainder bytes each scoop row of n nonces is written in.
struct RowSplit {
    uint64_t chunks;
    uint64_t remainder_bytes;
};
RowSplit split_row(uint64_t n);

struct WriterContext {
    std::shared_ptr<const HasherTask> task;
    uint64_t offset;  // nonce offset of the next buffer (the file's resume value)
    Receiver<PageAlignedByteBuffer> full_buffers;
    Sender<PageAlignedByteBuffer> pool;
    std::shared_ptr<ProgressBar> bar;
    std::shared_ptr<RunControl> control;
};

RoleThread create_writer_thread(WriterContext context);

}  // namespace kest
