// A page-aligned block that the deep check reads a group of nonces into.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {

// Unlike the hashing buffers it asks for small pages: the block is filled
// once per group by reads and compared in small pieces, so huge pages save
// little, while zeroing each one on first touch cost a quarter of the check's
// time on a virtual machine (see docs/benchmarks.md). Ends the program with
// "Allocation failed" when the memory cannot be had.
class ReadBuffer {
public:
    ReadBuffer() = default;
    explicit ReadBuffer(size_t length);
    ReadBuffer(ReadBuffer&& other) noexcept;
    ReadBuffer& operator=(ReadBuffer&& other) noexcept;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer();

    uint8_t* base() const { return base_; }
    size_t length() const { return length_; }

private:
    uint8_t* base_ = nullptr;
    size_t length_ = 0;
};

}  // namespace kest
