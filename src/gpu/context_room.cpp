#include "gpu/context_room.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <string>

#include "kit/address_space.h"
#include "kit/async/thread_pool.h"
#include "gpu/gpu.h"

namespace dl {

namespace {

// The creations of one process: in a forked child a fresh one, since the parent's locks
// may be held by threads that do not exist there and its Contexts cannot be used there.
struct RoomLedger {
    explicit RoomLedger(std::uint64_t generation) : process_generation(generation) {}

    const std::uint64_t process_generation;
    std::mutex creating;  // held from a room check until its Context is made or failed

    std::mutex mutex;  // guards the members below
    // What each live Context made under a limit is still expected to map, oldest first:
    // the part of its expected size it had not mapped when it was made (the arenas its
    // threads make when they first allocate) and room for its first renders.
    std::list<std::uint64_t> promised;
    // The most the process has been seen to map since the last Context was made: only
    // growth past it is taken off the promises, so that memory mapped, given back and
    // mapped again counts once.
    std::optional<std::uint64_t> mapped_high;
};

RoomLedger& room_ledger() {
    static std::atomic<RoomLedger*> current{nullptr};
    const std::uint64_t generation = process_generation();
    RoomLedger* ledger = current.load(std::memory_order_acquire);
    while (ledger == nullptr || ledger->process_generation != generation) {
        // The ledger of the parent process, if any, is left as it is.
        auto* fresh = new RoomLedger(generation);
        if (current.compare_exchange_weak(ledger, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
    }
    return *ledger;
}

// What the process maps past the most it has been seen to map is taken off the promises,
// oldest first: the Contexts that were expected to map it have. Lock held.
void take_growth_off_promises(RoomLedger& ledger, std::uint64_t mapped) {
    if (ledger.mapped_high && mapped > *ledger.mapped_high) {
        std::uint64_t grown = mapped - *ledger.mapped_high;
        for (std::uint64_t& promise : ledger.promised) {
            const std::uint64_t taken = std::min(promise, grown);
            promise -= taken;
            grown -= taken;
        }
    }
    if (!ledger.mapped_high || mapped > *ledger.mapped_high) ledger.mapped_high = mapped;
}

std::uint64_t promised_in_all(const RoomLedger& ledger) {
    std::uint64_t bytes = 0;
    for (std::uint64_t promise : ledger.promised) bytes += promise;
    return bytes;
}

// The room a Context made under a limit is promised for its first renders: the
// pipelines' compiled code and the driver's memory for the textures and buffers of the
// renders it runs at once (a blur of a 3-megapixel photo maps about 110 to 150 MiB). The
// driver does not survive a render it has no room for, and textures smaller than 64 MiB
// are not checked against the limit one by one.
constexpr std::uint64_t kRenderRoomBytes = std::uint64_t{128} << 20;

// What a new Context is expected to map: its workers, the thread that opens the GPU and
// the device (gpu::device_footprint).
std::uint64_t expected_for_context(std::size_t workers) {
    const gpu::DeviceFootprint device = gpu::device_footprint();
    return device.bytes +
           address_space::for_new_threads({{workers, ThreadPool::kStackBytes},
                                           {device.threads + 1, address_space::default_thread_stack_bytes()}});
}

// Whole MiB: what is needed rounded up, what is left rounded down.
std::string mebibytes_up(std::uint64_t bytes) { return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20); }
std::string mebibytes_down(std::uint64_t bytes) { return std::to_string(bytes >> 20); }

}  // namespace

Result<ContextRoom> ContextRoom::claim(std::size_t workers) {
    RoomLedger& ledger = room_ledger();
    ContextRoom room;
    room.creating_ = std::unique_lock(ledger.creating);
    const std::optional<std::uint64_t> left = address_space::left();
    const std::optional<std::uint64_t> mapped = address_space::mapped();
    if (!left || !mapped) return room;
    std::uint64_t promised = 0;
    {
        std::lock_guard lock(ledger.mutex);
        take_growth_off_promises(ledger, *mapped);
        promised = promised_in_all(ledger);
    }
    const std::uint64_t room_left = *left > promised ? *left - promised : 0;
    room.expected_ = expected_for_context(workers);
    room.mapped_at_check_ = mapped;
    if (room.expected_ + kRenderRoomBytes <= room_left) return room;
    return Error::OutOfMemory("a new Context needs about " + mebibytes_up(room.expected_ + kRenderRoomBytes) +
                              " MiB of address space for its workers and GPU device, and " + mebibytes_down(room_left) +
                              " MiB are left under the process's limit");
}

std::shared_ptr<const void> ContextRoom::keep() {
    std::shared_ptr<const void> holder;
    const std::optional<std::uint64_t> mapped = address_space::mapped();
    if (mapped_at_check_ && mapped) {
        const std::uint64_t grown = *mapped > *mapped_at_check_ ? *mapped - *mapped_at_check_ : 0;
        const std::uint64_t still_expected = expected_ > grown ? expected_ - grown : 0;
        RoomLedger& ledger = room_ledger();
        std::lock_guard lock(ledger.mutex);
        // The Context's own growth is not taken off the promises: the count starts again
        // from what the process maps now.
        ledger.mapped_high = mapped;
        const auto promise = ledger.promised.insert(ledger.promised.end(), still_expected + kRenderRoomBytes);
        // The Context's end gives back what is left of its promise, once what the process
        // has mapped past the most seen (its parts are still there) is taken off the
        // promises; not in a forked child, whose ledger is another.
        holder = std::shared_ptr<const void>(&ledger, [&ledger, promise](const void*) {
            if (ledger.process_generation != process_generation()) return;
            const std::optional<std::uint64_t> mapped_at_end = address_space::mapped();
            std::lock_guard released(ledger.mutex);
            if (mapped_at_end) take_growth_off_promises(ledger, *mapped_at_end);
            ledger.promised.erase(promise);
        });
    }
    if (creating_.owns_lock()) creating_.unlock();
    return holder;
}

}  // namespace dl
