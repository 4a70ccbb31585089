#include "nimbrel/ctxhttp/internal/fork.h"

#include <pthread.h>

#include <atomic>

namespace nimbrel::ctxhttp::internal {

namespace {

std::atomic<std::uint64_t> generation{0};

// Runs in the child, on its one thread, before fork() returns there.
void InChild() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t ForkGeneration() {
  [[maybe_unused]] static const int watching = pthread_atfork(nullptr, nullptr, &InChild);
  return generation.load(std::memory_order_relaxed);
}

}  // namespace nimbrel::ctxhttp::internal
