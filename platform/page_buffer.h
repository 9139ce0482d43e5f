#pragma once

#include <cstddef>

namespace orvane {

// A writable block of memory that is not zero-filled before use. Large
// blocks (2 MiB and more) come straight from the system's page mapping, asked
// for huge pages where the system allows, so that a worksheet of many
// megabytes costs a handful of page faults instead of thousands; small ones
// come from the heap. Move-only.
class PageBuffer {
public:
    PageBuffer() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit PageBuffer(size_t size);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    char* data() const { return data_; }
    size_t size() const { return size_; }
    // Whether the block is a page mapping (for tests and measurements).
    bool mapped() const { return mapped_; }

private:
    void reset();
    char* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace orvane
