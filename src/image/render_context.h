// The state of one render: a clone of the Context, the one command encoder every pass
// records into, the Context's texture cache and painter buffer store, and the textures
// that must outlive the recorded commands.
//
// A render context is made after the render has taken a permit of the Context's render
// semaphore, filled by execution, then either submitted (`submit`) or dropped. Dropping
// it submits whatever was recorded (so that work recorded before a failure completes)
// and ticks the painter buffer store; every render ticks it exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "color/color_representation.h"
#include "image/textures/render_recording.h"
#include "image/textures/texture_cache.h"
#include "image/textures/texture_format.h"
#include "image/textures/tiled_texture.h"
#include "image/textures/tracked_buffer.h"
#include "image/painter_buffer_store.h"
#include "image/recipe_types.h"
#include "kit/async.h"
#include "gpu/context.h"
#include "gpu/gpu.h"
#include "kit/result.h"
#include "gpu/texture_pool.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"

namespace dl {

// The result of executing a recipe.
struct RenderOutput {
    ColorRepresentation color_representation;
    // The untiled result; none when the top recipe rendered nothing.
    SharedTexture texture;
    bool painter_flag = false;
};

// The keys of the Context's cache under which the two per-Context stores live (never
// evicted). Computation hashes are 64-bit, so 128-bit keys with high bits set cannot
// collide with them.
inline constexpr u128 kTextureCacheKey = (u128(0x7465787475726563ull) << 64) | 0x61636865ull;  // "texturec" "ache"
inline constexpr u128 kPainterBufferStoreKey =
        (u128(0x7061696e74657262ull) << 64) | 0x75666665ull;  // "painterb" "uffe"

class RenderContext final : public RenderRecording {
public:
    // Gets or creates the Context's texture cache and painter buffer store (both under
    // one lock, so two first renders share them), clones the Context and creates the
    // encoder "Quorvel Render Context Encoder".
    static Result<std::unique_ptr<RenderContext>> create(const Context& context, bool painter_hint);

    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;
    // The drop operation: ticks the painter buffer store, submits a used encoder and
    // waits for it (discarding an unused one), then releases the kept textures.
    ~RenderContext();

    const Context& context() const override { return context_; }
    // Copies of the cache share it.
    const TextureCache& texture_cache() const noexcept { return texture_cache_; }
    PainterBufferStore& painter_buffer_store() const noexcept { return *painter_buffer_store_; }
    const std::shared_ptr<PainterBufferStore>& shared_painter_buffer_store() const noexcept {
        return painter_buffer_store_;
    }

    // The encoder passes record into; InternalUnexpected "render command encoder has not
    // been submitted" once it is gone.
    Result<WGPUCommandEncoder> command_encoder() override;
    bool has_encoder() const noexcept { return static_cast<bool>(encoder_); }
    void set_encoder_used() noexcept { encoder_used_ = true; }
    bool encoder_used() const noexcept { return encoder_used_; }

    bool painter_flag() const noexcept { return painter_flag_; }
    void set_painter_flag() noexcept { painter_flag_ = true; }
    bool painter_hint() const noexcept { return painter_hint_; }

    // Tiled textures made for this render; a clone is kept until the render is submitted.
    Result<TiledTexture> new_tiled_texture_for_raster_image(SharedTexture texture,
                                                            const Transform2& screen_to_texture_transform);
    // `size_independent` as for texture_for_new_content.
    Result<TiledTexture> new_tiled_texture_to_render_in_screen_bounds(const Bounds2f& bounds, TextureFormat format,
                                                                      TextureKind kind, bool size_independent = false);
    // The same for the painter's draws (`texture_at_pooled_size`).
    // `on_quads` for a shader that takes derivatives (TiledTexture::new_to_draw_in_screen_bounds).
    Result<TiledTexture> new_tiled_texture_to_draw_in_screen_bounds(const Bounds2f& bounds, TextureFormat format,
                                                                    TextureKind kind, bool on_quads = false);
    // One transparent texture for every execution of this render that draws nothing,
    // shared (with one tiles buffer) however many ask; never taken for new content.
    Result<TiledTexture> transparent_texture();
    // Keeps a texture (and so its place in the pool) until the GPU finished this render's
    // commands: textures other renders could otherwise be handed and overwrite.
    void keep_until_submitted(const TiledTexture& texture) override;
    void keep_until_submitted(SharedTexture texture);
    // A texture taken back from the texture cache: kept, never reused for other content.
    void keep_cached_until_submitted(const TiledTexture& texture) override;
    // A texture for new content: the smallest fitting one the render has taken back
    // (`release_texture`), under a fresh id, or else one from the pool. For size
    // independent content of one layer of exactly the result's size (`set_result_size`),
    // a texture from the pool is taken at exactly that size.
    Result<TextureHandle> texture_for_new_content(std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                                                  WGPUTextureFormat format, TextureKind kind,
                                                  bool size_independent = false) override;
    // One the render has taken back of exactly the pooled size, or else one from the pool.
    Result<TextureHandle> texture_at_pooled_size(std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                                                 WGPUTextureFormat format, TextureKind kind) override;
    // The caller's last share of a texture whose last reader has recorded its pass. When
    // the render then holds the only other share (and did not take it from the cache),
    // the texture waits for new content of this render instead of for the submission;
    // the pool gets it back when the render ends. Recorded commands run in order, so
    // what was read before is read before it is overwritten.
    void release_texture(TiledTexture texture);
    // A multisampled attachment of exactly this size for one pass: one that an earlier
    // pass of this render gave back (`give_back_attachment`), or else one from the pool.
    Result<TextureHandle> multisample_attachment(std::uint32_t width, std::uint32_t height, WGPUTextureFormat format,
                                                 std::uint32_t sample_count);
    // The same for an attachment of one layer of any kind (a texture a pass resolves
    // into, say, to be copied out before the next pass that uses it).
    Result<TextureHandle> attachment(std::uint32_t width, std::uint32_t height, WGPUTextureFormat format,
                                     TextureKind kind);
    // An attachment whose pass has been recorded, and which nothing else reads: later
    // passes of this render may draw into it (recorded commands run in order, and each
    // pass clears its attachment). The pool gets it back at the next `submit_recorded`,
    // or when the render ends.
    void give_back_attachment(TextureHandle attachment);
    // The width and height of the image the render returns: a result rendered over the
    // whole of a texture of that size needs no copy when it is untiled.
    void set_result_size(std::uint32_t width, std::uint32_t height) noexcept { result_size_ = {width, height}; }
    // Keeps any object alive until the GPU finished this render's commands (the painter
    // buffer manager tells from it when buffers its draws read may be rewritten).
    void keep_object_until_submitted(std::shared_ptr<const void> object);
    // The textures the render holds for later passes or until its submission, the
    // attachments given back included.
    std::size_t kept_texture_count() const noexcept;
    // Submits what was recorded so far and waits for it, then records on into a new
    // encoder (nothing when nothing was recorded). What the GPU holds for recorded
    // commands is freed, and textures only the render still held go back to the pool:
    // a long render keeps a bounded amount in flight. Textures handed out stay the
    // caller's; the texture cache's entries are not touched here.
    Result<void> submit_recorded();
    // Submits what was recorded so far without waiting for it, then records on into a new
    // encoder (nothing when nothing was recorded). Kept textures stay kept: the GPU may
    // still be reading them.
    Result<void> submit_recorded_without_waiting();
    // Kept textures that only the render held at the last `submit_recorded_without_waiting`
    // go back to the pool: to be called once the GPU has finished every submission so far.
    void forget_textures_of_finished_submissions();
    // Submits what was recorded and waits for it when the render holds textures waiting
    // for new content, and gives those back to the pool: called when nothing more is
    // rendered, so that their memory can go before the result's copy is made.
    Result<void> give_back_spare_textures();
    // Execution notes the pooled texture of every result it records in the texture
    // cache: if the submission fails, those entries are dropped with the reclaimed ones.
    void note_cached_result(UniqueId texture_id);

    // Submits the encoder, waits for the GPU, takes the pool's reclaimed texture ids and
    // cleans the texture cache with them; `permit` is released after all of that (also
    // on the error paths), then the render context is dropped.
    static Result<void> submit(std::unique_ptr<RenderContext> self, AsyncSemaphore::Permit permit);

    // The results of the fusion step in progress, by recipe hash; absent outside a step.
    std::unordered_map<std::uint64_t, ImageRecipeRef>* fusion_memo() noexcept { return fusion_memo_; }
    void set_fusion_memo(std::unordered_map<std::uint64_t, ImageRecipeRef>* memo) noexcept { fusion_memo_ = memo; }

    // The guard buffer of user code's loops (image/shaders/user_code.h): the flags they
    // set when they run out of iterations and the count of the render's budget they took,
    // zeroed, one per render (shared by all its passes and draws), made on first use.
    // `submit` reads it after the GPU finished and fails when a flag is set.
    Result<TrackedBuffer> user_code_guard();

    // Tests: called in `submit` just before the encoder is submitted.
    static void set_before_submit_hook_for_testing(std::function<void()> hook);
    // Tests: called once per execution whose passes were recorded, with the hash of its
    // recipe and the texels of its result (the area of its tiles; 0 for none).
    static void set_execution_hook_for_testing(std::function<void(std::uint64_t, std::uint64_t)> hook);
    // Execution reports each execution it recorded (to the hook above, when one is set).
    static void note_execution(const ImageRecipe& recipe, const std::optional<TiledTexture>& result);

private:
    // The commands recorded so far, a fresh encoder taking their place; none when nothing
    // was recorded.
    Result<std::optional<gpu::CommandEncoder>> take_recorded();
    RenderContext(Context context, TextureCache cache, std::shared_ptr<PainterBufferStore> store,
                  gpu::CommandEncoder encoder, bool painter_hint);

    // Submits the encoder and waits for that submission.
    Result<void> submit_and_wait(gpu::CommandEncoder encoder) const;

    // A texture kept until the submission has completed (once, however often it is kept).
    struct KeptTexture {
        SharedTexture texture;
        bool from_cache = false;
    };

    Context context_;
    std::unordered_map<const TextureHandle*, KeptTexture> kept_textures_;
    std::optional<TiledTexture> transparent_;
    // Textures whose last reader has recorded, waiting for new content of this render.
    std::vector<TextureHandle> spare_textures_;
    // Multisampled attachments whose passes have been recorded, for later passes.
    std::vector<TextureHandle> spare_attachments_;
    // Kept textures nothing recorded after their submission reads, until it has run.
    std::vector<SharedTexture> retiring_textures_;
    bool submitted_without_waiting_ = false;
    // The ids spare textures had before they took new content: cache entries under them
    // are stale once the render has run.
    std::unordered_set<UniqueId> renewed_ids_;
    std::vector<std::shared_ptr<const void>> kept_objects_;
    std::unordered_set<UniqueId> cached_results_;
    TextureCache texture_cache_;
    std::shared_ptr<PainterBufferStore> painter_buffer_store_;
    gpu::CommandEncoder encoder_;
    bool encoder_used_ = false;
    bool painter_flag_ = false;
    bool painter_hint_ = false;
    std::unordered_map<std::uint64_t, ImageRecipeRef>* fusion_memo_ = nullptr;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> result_size_;
    TrackedBuffer user_code_guard_;
};

// Runs `record` as one render of `context`: takes a permit of the Context's render
// semaphore, counts as a step of the memory budget (decodes waiting there are admitted
// past its capacity only when nothing renders or decodes), makes the render context and
// submits it. The permit is held from before the render context exists until the GPU
// finished its commands and the texture cache was cleaned (inside `submit`); when
// `record` fails, the render context is dropped first (submitting what was recorded),
// then the permit goes.
template <class Recorded>
Task<Result<Recorded>> in_one_render(Context context, std::function<Result<Recorded>(RenderContext&)> record) {
    AsyncSemaphore::Permit permit = co_await context.render_semaphore().acquire();
    const MemoryBudget::Reservation step = context.memory_budget().step(0);
    DL_CO_TRY_ASSIGN(std::unique_ptr<RenderContext> render_context, RenderContext::create(context, false));
    Result<Recorded> recorded = record(*render_context);
    if (!recorded.ok()) {
        render_context.reset();
        co_return recorded.error();
    }
    DL_CO_TRY(RenderContext::submit(std::move(render_context), std::move(permit)));
    co_return recorded;
}

}  // namespace dl
