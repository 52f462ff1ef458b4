#include "graph/generic_stream.h"

#include <atomic>

#include "graph/type.h"

namespace dl {

namespace {
// Stream identities come from a counter of their own, never from addresses that a
// later stream could reuse.
std::atomic<std::uint64_t> next_stream_id{1};
}  // namespace

struct GenericStream::Block {
    std::uint64_t id;
    TypeStream stream;
};

GenericStream GenericStream::make(TypeStream stream) {
    return GenericStream(
            std::make_shared<Block>(Block{next_stream_id.fetch_add(1, std::memory_order_relaxed), std::move(stream)}));
}

std::uint64_t GenericStream::id() const noexcept { return block_ ? block_->id : 0; }
long GenericStream::holders() const noexcept { return block_.use_count(); }

Result<TypeStream> GenericStream::take() && {
    std::shared_ptr<Block> block = std::move(block_);
    // Only the holder of the last handle can take the stream: nobody else can copy a
    // handle that only we hold, so a count of one cannot grow behind our back.
    if (!block || block.use_count() != 1) return Error::StreamHadMultipleDependencies();
    return std::move(block->stream);
}

}  // namespace dl
