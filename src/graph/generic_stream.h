#pragma once
// GenericStream: the one shared asynchronous stream that a stream value carries.
// Every copy of a stream value holds the same handle; the stream can be taken out
// (and then read once) only by the holder of the last handle.

#include <cstdint>
#include <memory>

#include "kit/async.h"
#include "kit/result.h"

namespace dl {

class Type;

// A lazy stream of results, polled on the worker pool.
using TypeStream = AsyncGenerator<Result<Type>>;

class GenericStream {
public:
    // Boxes `stream` in a new shared block with one holder.
    static GenericStream make(TypeStream stream);

    // The stream's identity: unique among all streams of the process, shared by copies.
    std::uint64_t id() const noexcept;
    // Number of handles to this stream's block.
    long holders() const noexcept;

    // Takes the boxed stream out when this is the last handle; otherwise fails with
    // StreamHadMultipleDependencies. The handle is consumed either way.
    Result<TypeStream> take() &&;

private:
    struct Block;
    explicit GenericStream(std::shared_ptr<Block> block) : block_(std::move(block)) {}
    std::shared_ptr<Block> block_;
};

}  // namespace dl
