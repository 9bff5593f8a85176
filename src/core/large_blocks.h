// Memory for large arrays that are filled once and then read: a block of at least 2 MiB is mapped
// on its own, its start on a 2 MiB boundary, and the kernel is told it may back it with huge
// pages, so that filling it costs one page fault per 2 MiB instead of one per 4 KiB page (a fault
// costs tens of microseconds on a virtual machine). Only whole 2 MiB stretches can be huge; the
// tail of a block is ordinary pages, so no more memory is held than the block covers. Where the
// kernel has no huge pages the block is ordinary mapped memory. Smaller blocks come from the heap.
#pragma once
#include <cstddef>
#include <memory>
#include <new>

namespace canvass::core {

inline constexpr std::size_t kLargeBlockBytes = std::size_t{2} << 20;

// A mapped block of `bytes` (at least kLargeBlockBytes); std::bad_alloc when none can be mapped.
void* map_large_block(std::size_t bytes);
// Unmaps a block map_large_block gave for the same `bytes`.
void unmap_large_block(void* block, std::size_t bytes) noexcept;

// An allocator for std::vector and the like that takes large blocks from map_large_block.
template <class T>
struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <class U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kLargeBlockBytes) return std::allocator<T>().allocate(n);
        return static_cast<T*>(map_large_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kLargeBlockBytes) return std::allocator<T>().deallocate(p, n);
        unmap_large_block(p, n * sizeof(T));
    }
    template <class U>
    bool operator==(const LargeBlockAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace canvass::core
