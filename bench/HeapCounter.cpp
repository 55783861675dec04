// Takes over malloc, free and their kin, and operator new and delete, for the whole benchmark
// program: each block is counted, then handed to glibc's own allocator.
#include "HeapCounter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

extern "C" {
// No header declares these glibc entry points, so they are declared here. The replacements below
// must call them: calling malloc from malloc would recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

// Constant-initialized, so allocations made before static constructors run are counted too.
// Relaxed order keeps each total exact but ties none to another: a reading taken while other
// threads allocate may mix moments.
std::atomic<uint64_t> g_allocations(0);
std::atomic<uint64_t> g_news(0);
std::atomic<uint64_t> g_bytes(0);
std::atomic<int64_t> g_live_bytes(0);

// Counts the usable size, not the requested one, because free receives only a pointer and must
// subtract the same figure. Null, a failed allocation, counts nothing.
void* Taken(void* block) {
  if (block != nullptr) {
    const size_t size = malloc_usable_size(block);
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    g_live_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  }
  return block;
}

// Must run before the block is released, since its size is read from the block itself.
void Given(void* block) {
  if (block != nullptr)
    g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

// std::malloc is the replacement below, so a successful new raises both news and allocations. Size
// 0 becomes 1 because operator new may not return null for it.
void* New(size_t size) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* NewAligned(size_t size, std::align_val_t alignment) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  void* block = nullptr;
  // posix_memalign refuses alignments below a pointer's size: with 8-byte pointers, a request for
  // 4 becomes 8.
  const size_t a = static_cast<size_t>(alignment) < sizeof(void*) ? sizeof(void*) : static_cast<size_t>(alignment);
  if (posix_memalign(&block, a, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return block;
}

}  // namespace

HeapStats HeapNow() {
  HeapStats s;
  s.allocations = g_allocations.load(std::memory_order_relaxed);
  s.news = g_news.load(std::memory_order_relaxed);
  s.bytes = g_bytes.load(std::memory_order_relaxed);
  s.live_bytes = g_live_bytes.load(std::memory_order_relaxed);
  return s;
}

extern "C" {

void* malloc(size_t size) noexcept { return Taken(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) noexcept { return Taken(__libc_calloc(count, size)); }

void* realloc(void* block, size_t size) noexcept {
  if (block == nullptr) return malloc(size);
  // Read first: after a successful call the old block may be gone.
  const size_t old_size = malloc_usable_size(block);
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr) {
    // Size 0 frees the block; a failure leaves it as it was.
    if (size == 0) g_live_bytes.fetch_sub(static_cast<int64_t>(old_size), std::memory_order_relaxed);
    return nullptr;
  }
  const size_t new_size = malloc_usable_size(moved);
  // Live bytes change by the difference, in place or moved. Growing from 24 to 40 usable bytes
  // adds 16 here; only a move also counts one allocation and 40 bytes.
  g_live_bytes.fetch_add(static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size), std::memory_order_relaxed);
  if (moved != block) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(new_size, std::memory_order_relaxed);
  }
  return moved;
}

void free(void* block) noexcept {
  Given(block);
  __libc_free(block);
}

void* memalign(size_t alignment, size_t size) noexcept { return Taken(__libc_memalign(alignment, size)); }

void* aligned_alloc(size_t alignment, size_t size) noexcept { return Taken(__libc_memalign(alignment, size)); }

int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16 and
  // is refused.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = Taken(__libc_memalign(alignment, size));
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}

}  // extern "C"

void* operator new(size_t size) { return New(size); }
void* operator new[](size_t size) { return New(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return New(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(size_t size, std::align_val_t alignment) { return NewAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return NewAligned(size, alignment); }

// Each form ends in the replaced free, which finds the block's size itself, so the size and
// alignment arguments go unused. Aligned blocks may go there too, as glibc's free accepts them.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { std::free(block); }
