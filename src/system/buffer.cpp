/*
 * Maps page-aligned anonymous memory and wraps it in an owner that can be moved but not copied.
 * try_create does the mapping and pairs the block with a shared BufferView, while create turns a
 * failed mapping into an exception. Moves carry the block, its length and its view together and
 * leave the source empty. Unmapping happens in release(), reached from both the destructor and
 * move assignment.
 */
#include "system/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace kest {

PageAlignedByteBuffer PageAlignedByteBuffer::create(size_t length, Pages pages) {
    PageAlignedByteBuffer buffer = try_create(length, pages);
    // A length of 0 also gives a buffer that tests false, but that is a valid result and not a
    // failure.
    if (length > 0 && !buffer) {
        throw std::runtime_error("Allocation failed: " + std::to_string(length) + " bytes of host memory");
    }
    return buffer;
}

PageAlignedByteBuffer PageAlignedByteBuffer::try_create(size_t length, Pages pages) {
    PageAlignedByteBuffer buffer;
    buffer.alignment_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    buffer.length_ = length;
    if (length > 0) {
        // Anonymous mappings are page-aligned and untouched until written.
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return PageAlignedByteBuffer();
        // Only advice: the result is ignored because the mapping works with either page size.
        madvise(p, length, pages == Pages::Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        buffer.base_ = static_cast<uint8_t*>(p);
    }
    buffer.view_ = std::make_shared<BufferView>();
    buffer.view_->data = buffer.base_;
    buffer.view_->length = length;
    return buffer;
}

PageAlignedByteBuffer::PageAlignedByteBuffer(PageAlignedByteBuffer&& other) noexcept
    : alignment_(std::exchange(other.alignment_, 0)),
      length_(std::exchange(other.length_, 0)),
      view_(std::move(other.view_)),
      base_(std::exchange(other.base_, nullptr)) {}

PageAlignedByteBuffer& PageAlignedByteBuffer::operator=(PageAlignedByteBuffer&& other) noexcept {
    if (this != &other) {
        // The old block goes first, since munmap needs the base_ and length_ overwritten below.
        release();
        alignment_ = std::exchange(other.alignment_, 0);
        length_ = std::exchange(other.length_, 0);
        view_ = std::move(other.view_);
        base_ = std::exchange(other.base_, nullptr);
    }
    return *this;
}

PageAlignedByteBuffer::~PageAlignedByteBuffer() { release(); }

void PageAlignedByteBuffer::release() {
    if (base_ != nullptr) munmap(base_, length_);
    base_ = nullptr;
    length_ = 0;
    // Drops this buffer's reference only. A view still held elsewhere keeps its old data pointer,
    // which must not be used after the unmapping.
    view_.reset();
}

}  // namespace kest
