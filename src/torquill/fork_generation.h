// Which process an object was made in: a number that every forked child
// raises once, before any of its code runs. An object that remembers the
// number at its making tells a child's use of it (a copy the child inherited)
// with one atomic load, whatever locks the parent's threads held at the fork.
#pragma once

#include <cstdint>

namespace torquill {

// The current process's number; 0 in a process that was never forked from
// one that used the library (and always on Windows).
std::uint32_t fork_generation() noexcept;

}  // namespace torquill
