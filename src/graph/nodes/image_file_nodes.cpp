// Runs of the node kinds that bring image files into the graph and take images out of
// it: decoding bytes, loading a path or URL, wrapping a decoded image as a composition,
// rendering a composition into an image, and writing an image as PNG bytes.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "codec/png.h"
#include "graph/generated/graph/nodes/composition.h"
#include "graph/generated/graph/nodes/image.h"
#include "graph/location.h"
#include "graph/nodes/node_support.h"
#include "image/files/image_file.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"
#include "kit/async/one_shot.h"
#include "kit/async/thread_pool.h"

namespace dl {

namespace {

using DecodedImage = Result<std::shared_ptr<const ImageWrapped>>;

DecodedImage decode_image(const Context& context, const Bytes& bytes) {
    DL_TRY_ASSIGN(Image image, Image::new_from_bytes(context, bytes.span()));
    return std::make_shared<const ImageWrapped>(std::move(image));
}

// A PNG file of at least this many bytes is decoded on a thread of its own, and at most
// this many such threads run at once.
constexpr std::size_t kOwnThreadDecodeBytes = std::size_t{1} << 20;
constexpr int kOwnThreadDecodes = 2;
std::atomic<int> g_own_thread_decodes{0};

// What a decode on a thread of its own hands back: its result, or what it threw.
struct OwnThreadDecode {
    std::optional<DecodedImage> decoded;
    std::exception_ptr thrown;
};

// Starts decoding `bytes` on a thread of its own, unless kOwnThreadDecodes already run;
// the channel its result comes back on.
std::optional<OneShot<OwnThreadDecode>::Receiver> decode_on_own_thread(const Context& context, const Bytes& bytes) {
    if (g_own_thread_decodes.fetch_add(1) >= kOwnThreadDecodes) {
        g_own_thread_decodes.fetch_sub(1);
        return std::nullopt;
    }
    auto [sender, receiver] = OneShot<OwnThreadDecode>::make();
    auto send = std::make_shared<OneShot<OwnThreadDecode>::Sender>(std::move(sender));
    try {
        start_background_thread([context, bytes, send] {
            OwnThreadDecode out;
            try {
                out.decoded = decode_image(context, bytes);
            } catch (...) {
                out.thrown = std::current_exception();
            }
            g_own_thread_decodes.fetch_sub(1);
            send->send(std::move(out));
        }).detach();
    } catch (const std::system_error&) {
        g_own_thread_decodes.fetch_sub(1);
        return std::nullopt;
    }
    return std::move(receiver);
}

// Decodes `bytes`, once the memory budget admits it. A large PNG is decoded on a thread of
// its own while the node waits without holding its worker: off the pool, the decoder has
// the rows inflated ahead on the pool's workers while it unfilters and uploads the ones
// before, where a worker would do all of it alone (a worker never waits for another task).
Task<DecodedImage> decode_image_async(const Context& context, Bytes bytes) {
    // The decode waits its turn in the memory budget, so that a batch decodes no faster
    // than its renders take the pictures.
    const MemoryBudget::Reservation step = co_await context.memory_budget().admit(decode_memory_bytes(bytes.span()));
    const bool own_thread = bytes.size() >= kOwnThreadDecodeBytes && in_any_worker() &&
                            context.used_in_creating_process() && codec::has_png_signature(bytes.span());
    if (auto receiver = own_thread ? decode_on_own_thread(context, bytes) : std::nullopt) {
        std::optional<OwnThreadDecode> out = co_await *receiver;
        if (out && out->thrown) std::rethrow_exception(out->thrown);
        if (!out || !out->decoded)
            co_return Error::InternalUnexpected("the image decoding thread ended without a result");
        co_return std::move(*out->decoded);
    }
    co_return decode_image(context, bytes);
}

}  // namespace

DL_NODE_RUN(ImageFromBytes) {
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageWrapped> image, co_await decode_image_async(context, in.bytes));
    co_return Type::make_image(std::move(image));
}

DL_NODE_RUN(ImageToBytes) {
    // Writing reads the texture back and compresses it: a step of the memory budget that
    // never waits (it frees what it writes), holding about the texture's bytes.
    const SharedTextureHandle texture = in.image->image().texture();
    const MemoryBudget::Reservation step =
            context.memory_budget().step(texture ? detail::texture_bytes(texture->key()) : 0);
    DL_CO_TRY_ASSIGN(std::vector<std::uint8_t> png, co_await in.image->image().write_to_bytes(context));
    co_return Type::make_bytes(Bytes(std::move(png)));
}

DL_NODE_RUN(CompositionFromImage) { co_return image_recipe_root(std::move(in.image)); }

DL_NODE_RUN(CompositionFromPath) {
    DL_CO_TRY_ASSIGN(Bytes bytes, co_await read_location(context, std::move(in.path)));
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageWrapped> image, co_await decode_image_async(context, std::move(bytes)));
    co_return image_recipe_root(std::move(image));
}

DL_NODE_RUN(CompositionRenderToImage) {
    DL_CO_TRY_ASSIGN(Image image, co_await render_to_image(std::move(in.composition), context));
    co_return Type::make_image(std::make_shared<const ImageWrapped>(std::move(image)));
}

}  // namespace dl
