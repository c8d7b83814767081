#include "fork_generation.h"

#include <atomic>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace torquill {

namespace {

std::atomic<std::uint32_t> generation{0};

#ifndef _WIN32
void in_child() { generation.fetch_add(1); }

// Registered when the library is loaded, before any object can exist.
[[maybe_unused]] const bool registered = [] { return pthread_atfork(nullptr, nullptr, &in_child) == 0; }();
#endif

}  // namespace

std::uint32_t fork_generation() noexcept { return generation.load(std::memory_order_relaxed); }

}  // namespace torquill
