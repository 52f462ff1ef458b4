// Room in the process's address space for new Contexts. The software driver does not
// survive running out of address space (a thread, a memory block or its shaders' code it
// cannot map ends the process), so under a limit a Context that would not fit is refused
// before the driver is touched. One Context is made at a time in the process, from its
// room check until it is ready; what a Context made under a limit has not mapped yet of
// what it was expected to take (the arenas its threads make when they first allocate) and
// room for its first renders stay promised to it until the process has mapped as much
// more: Contexts made at once, or one right after another, are each made or refused, and
// are not let past the limit together when they first render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/result.h"

namespace dl {

class ContextRoom {
public:
    // Waits until no other Context is being made in the process; then, under an
    // address-space limit, checks that a Context with `workers` workers fits in what is
    // left beside what the Contexts made before it are still expected to map: the
    // OutOfMemory error naming both otherwise. Held until `keep` or until it goes (a
    // failed creation), so that the next creation checks after this one has mapped.
    static Result<ContextRoom> claim(std::size_t workers);

    ContextRoom(ContextRoom&&) noexcept = default;
    ContextRoom& operator=(ContextRoom&&) noexcept = default;
    ~ContextRoom() = default;

    // Once the Context is made: ends the claim, and promises the Context the part of its
    // expected size that it has not mapped yet and room for its first renders, until the
    // returned holder goes (the Context keeps it to its end). Promises shrink as the
    // process maps more than it has been seen to.
    std::shared_ptr<const void> keep();

private:
    ContextRoom() = default;

    std::unique_lock<std::mutex> creating_;
    // Under a limit: what the new Context is expected to take, and what the process had
    // mapped when it was checked.
    std::uint64_t expected_ = 0;
    std::optional<std::uint64_t> mapped_at_check_;
};

}  // namespace dl
