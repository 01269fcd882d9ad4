// Page-aligned host memory for generated nonces (and the deep check's reads), moved between the run's
// threads and never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kest {

// A lockable, reference-counted view of a buffer's block. It only borrows
// the block: dropping the last reference never frees it.
struct BufferView {
    std::mutex mutex;
    uint8_t* data;
    size_t length;
};

// Huge pages would spare the generators the TLB misses of scattering nonces
// over 4096 scoop rows, but that scatter is under 1 % of the hashing, while
// the kernel's zeroing and compaction of fresh 2 MiB pages on first touch
// cost a run on this class of machine four times the system time of small
// pages, and the deep check a quarter of its time (see docs/benchmarks.md).
// Both ask for small pages; Huge stays for measuring that again.
enum class Pages { Huge, Small };

class PageAlignedByteBuffer {
public:
    PageAlignedByteBuffer() = default;  // empty: owns nothing
    // Allocates `length` bytes aligned to a page; an empty buffer when the
    // memory cannot be had.
    static PageAlignedByteBuffer try_create(size_t length, Pages pages = Pages::Small);
    // The same, but throws std::runtime_error naming the size on failure.
    static PageAlignedByteBuffer create(size_t length, Pages pages = Pages::Small);

    PageAlignedByteBuffer(PageAlignedByteBuffer&& other) noexcept;
    PageAlignedByteBuffer& operator=(PageAlignedByteBuffer&& other) noexcept;
    PageAlignedByteBuffer(const PageAlignedByteBuffer&) = delete;
    PageAlignedByteBuffer& operator=(const PageAlignedByteBuffer&) = delete;
    ~PageAlignedByteBuffer();

    explicit operator bool() const { return base_ != nullptr; }
    uint8_t* base() const { return base_; }
    size_t length() const { return length_; }
    size_t alignment() const { return alignment_; }
    // A new reference to the shared view.
    std::shared_ptr<BufferView> view() const { return view_; }

private:
    void release();

    size_t alignment_ = 0;
    size_t length_ = 0;
    std::shared_ptr<BufferView> view_;
    uint8_t* base_ = nullptr;
};

}  // namespace kest
