// The process's address space: the room left under its limit, and what new threads take
// of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace dl::address_space {

// The bytes the process may still map under its address-space limit (RLIMIT_AS against
// what it has mapped now, VmSize); none when it has no limit or its size cannot be read.
std::optional<std::uint64_t> left();

// What the process has mapped now (VmSize); none when it cannot be read.
std::optional<std::uint64_t> mapped();

// The bytes of the process's mappings of files (its programs' and libraries' code and
// data, mapped files); none when /proc/self/maps cannot be read.
std::optional<std::uint64_t> mapped_from_files();

struct NewThreads {
    std::size_t count = 0;
    std::size_t stack_bytes = 0;
};

// The address space new threads are expected to take: each one's stack and guard page,
// and, while the C library still makes a new allocator arena for each new thread that
// allocates (glibc reserves 64 MiB for each, up to eight per processor in all), an arena
// each, less the arenas that no thread uses (those that ended threads left), which new
// threads take first.
std::uint64_t for_new_threads(std::initializer_list<NewThreads> threads);

// The stack size of threads started without one of their own (the C library's default).
std::size_t default_thread_stack_bytes();

}  // namespace dl::address_space
