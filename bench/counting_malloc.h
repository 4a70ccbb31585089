// Every allocation of the program counted by its usable size: malloc itself is wrapped, so
// libcurl's, zlib's and OpenSSL's count too. heapNow is what is held, heapPeak the most held
// since it was last set. Not under a sanitizer, which wraps malloc itself
// (NIMBREL_COUNT_MALLOC is 0 there). Include it in one file of a program only: it defines
// malloc and its kin.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NIMBREL_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NIMBREL_COUNT_MALLOC 0
#endif
#endif
#ifndef NIMBREL_COUNT_MALLOC
#define NIMBREL_COUNT_MALLOC 1
#endif

namespace {
// Whether the heap is counted; where a sanitizer owns it, says so for the benchmark's output.
bool HeapCounted() {
  if (NIMBREL_COUNT_MALLOC) return true;
  std::printf("the heap is not counted under a sanitizer\n");
  return false;
}

std::atomic<std::ptrdiff_t> heapNow{0};
std::atomic<std::ptrdiff_t> heapPeak{0};

void* counted(void* p) {
  if (p == nullptr) return p;
  const auto now = heapNow.fetch_add(static_cast<std::ptrdiff_t>(malloc_usable_size(p)),
                                     std::memory_order_relaxed) +
                   static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  std::ptrdiff_t peak = heapPeak.load(std::memory_order_relaxed);
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
void uncount(void* p) {
  if (p != nullptr) {
    heapNow.fetch_sub(static_cast<std::ptrdiff_t>(malloc_usable_size(p)),
                      std::memory_order_relaxed);
  }
}
}  // namespace

#if NIMBREL_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t);  // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }
void* calloc(std::size_t n, std::size_t size) { return counted(__libc_calloc(n, size)); }
void* realloc(void* p, std::size_t size) {
  uncount(p);
  void* q = __libc_realloc(p, size);
  if (q == nullptr && size != 0 && p != nullptr) {
    (void)counted(p);  // a failed realloc leaves the block as it was
    return nullptr;
  }
  return counted(q);
}
void free(void* p) {
  uncount(p);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t size) {
  return counted(__libc_memalign(align, size));
}
void* aligned_alloc(std::size_t align, std::size_t size) {
  return counted(__libc_memalign(align, size));
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
  void* p = __libc_memalign(align, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = counted(p);
  return 0;
}
}
#endif
