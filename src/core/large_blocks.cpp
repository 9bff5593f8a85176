#include "core/large_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace canvass::core {
namespace {

std::size_t whole_pages(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

void* map_large_block(std::size_t bytes) {
    const std::size_t length = whole_pages(bytes);
    if (length > std::size_t(-1) - kLargeBlockBytes) throw std::bad_alloc();
    // Map a 2 MiB stretch more than needed, then give back what lies before the first boundary
    // and after the block.
    const std::size_t mapped = length + kLargeBlockBytes;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (at + kLargeBlockBytes - 1) & ~(std::uintptr_t{kLargeBlockBytes} - 1);
    if (start > at) ::munmap(p, start - at);
    if (const std::uintptr_t end = start + length; end < at + mapped) ::munmap(reinterpret_cast<void*>(end), at + mapped - end);
#ifdef MADV_HUGEPAGE
    // Only advice: a kernel without huge pages refuses it, and the block works the same.
    ::madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(start);
}

void unmap_large_block(void* block, std::size_t bytes) noexcept {
    if (block) ::munmap(block, whole_pages(bytes));
}

}  // namespace canvass::core
