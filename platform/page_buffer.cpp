/*
 * Takes a block by one of two routes, page mapping or heap, and records the route in mapped_.
 * reset() reads that flag to free the block the same way, and both the destructor and move
 * assignment release through it. A move empties its source, so a block has one owner at a time.
 */
#include "platform/page_buffer.h"

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace orvane {

namespace {

constexpr size_t MAPPED_FROM = size_t(2) << 20;

}  // namespace

PageBuffer::PageBuffer(size_t size) : size_(size) {
    if (size == 0) return;
    if (size >= MAPPED_FROM) {
#ifdef _WIN32
        // Large pages need a privilege operators do not have; committed
        // pages still skip the heap's copying and zeroing.
        void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (p) {
            data_ = static_cast<char*>(p);
            mapped_ = true;
            return;
        }
#else
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            ::madvise(p, size, MADV_HUGEPAGE);
            data_ = static_cast<char*>(p);
            mapped_ = true;
            return;
        }
#endif
    }
    // Reached for blocks under 2 MiB and also when the mapping was refused. new[] of char leaves
    // the bytes uninitialised.
    data_ = new char[size];
}

PageBuffer::~PageBuffer() { reset(); }

void PageBuffer::reset() {
    if (!data_) return;
    if (mapped_)
#ifdef _WIN32
        ::VirtualFree(data_, 0, MEM_RELEASE);
#else
        ::munmap(data_, size_);
#endif
    else
        delete[] data_;
    // Cleared only after the release, because munmap needs the size. A second reset() then returns
    // at once.
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

}  // namespace orvane
