/*
 * Maps private anonymous memory for one owner at a time, which unmaps it when destroyed.
 */
#include "read_buffer.h"

#include <sys/mman.h>

#include <utility>

#include "fatal_error.h"

namespace kest {

ReadBuffer::ReadBuffer(size_t length) : length_(length) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw FatalError("Allocation failed");
    // Only advice: the result is ignored, as the block works with huge pages too.
    madvise(p, length, MADV_NOHUGEPAGE);
    base_ = static_cast<uint8_t*>(p);
}

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
    // Swapping leaves the old block to `other`, whose destructor unmaps it; self-assignment
    // changes nothing.
    std::swap(base_, other.base_);
    std::swap(length_, other.length_);
    return *this;
}

ReadBuffer::~ReadBuffer() {
    if (base_) munmap(base_, length_);
}

}  // namespace kest
