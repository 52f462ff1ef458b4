// The per-Context store of the painter's GPU buffers, as the image engine sees it.
//
// Every render creates (on the first render of a Context) and ticks the one store of its
// Context. The drawing library keeps its vertex, instance and shape buffers in the
// store's extension, which it creates on first use through `extension`, and evicts them
// when the store ticks. The engine itself never looks inside.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "kit/error.h"
#include "kit/result.h"

namespace dl {

// What the drawing library keeps in the store.
class PainterBufferStoreExtension {
public:
    virtual ~PainterBufferStoreExtension() = default;
    // Called with the store's new tick, under the store's mutex: evict what has not
    // been used for too long.
    virtual Result<void> tick(std::uint64_t now) = 0;
};

class PainterBufferStore {
public:
    PainterBufferStore() = default;
    PainterBufferStore(const PainterBufferStore&) = delete;
    PainterBufferStore& operator=(const PainterBufferStore&) = delete;

    // Advances the clock by one and lets the extension evict.
    Result<void> tick();
    // The number of ticks so far (0 for a new store).
    std::uint64_t ticks() const;

    // The extension of type T, made by `make` on first use. The store keeps it for its
    // whole life. A store whose extension is of another type gives InternalUnexpected.
    template <class T>
    Result<std::shared_ptr<T>> extension(const std::function<std::shared_ptr<T>()>& make) {
        std::lock_guard lock(mutex_);
        if (!extension_) {
            auto made = make();
            extension_ = made;
            return made;
        }
        auto typed = std::dynamic_pointer_cast<T>(extension_);
        if (!typed) return Error::InternalUnexpected("the painter buffer store holds another extension");
        return typed;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t ticks_ = 0;
    std::shared_ptr<PainterBufferStoreExtension> extension_;
};

}  // namespace dl
