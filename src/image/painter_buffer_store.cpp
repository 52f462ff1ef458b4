/*
 * Advances the store's clock and passes each new tick to the extension, if one exists.
 */
#include "image/painter_buffer_store.h"

namespace dl {

Result<void> PainterBufferStore::tick() {
    std::lock_guard lock(mutex_);
    ++ticks_;
    // The mutex is still held here and is not recursive, so the extension must not call back into
    // the store.
    if (extension_) return extension_->tick(ticks_);
    return {};
}

std::uint64_t PainterBufferStore::ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
}

}  // namespace dl
