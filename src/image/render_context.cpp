#include "image/render_context.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "image/image_recipe.h"
#include "image/shaders/user_code.h"
#include "kit/error.h"

namespace dl {

namespace {

// Taken only while a render context looks up or creates the two per-Context stores, so
// that two first renders of a Context never make two of either.
std::mutex& stores_mutex() {
    static std::mutex m;
    return m;
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& before_submit_hook() {
    static std::function<void()> hook;
    return hook;
}
std::function<void(std::uint64_t, std::uint64_t)>& execution_hook() {
    static std::function<void(std::uint64_t, std::uint64_t)> hook;
    return hook;
}
// Set while an execution hook is: renders without one take no lock per execution.
std::atomic<bool> has_execution_hook{false};

template <class T>
Result<std::shared_ptr<T>> get_or_create(const Cache& cache, u128 key) {
    DL_TRY_ASSIGN(std::shared_ptr<T> found, cache.get<T>(key));
    if (found) return found;
    auto made = std::make_shared<T>();
    DL_TRY(cache.insert(key, made, CacheLifetime::Permanent));
    return made;
}

constexpr const char* kEncoderLabel = "Quorvel Render Context Encoder";
constexpr const char* kEncoderGone = "render command encoder has not been submitted";

}  // namespace

RenderContext::RenderContext(Context context, TextureCache cache, std::shared_ptr<PainterBufferStore> store,
                             gpu::CommandEncoder encoder, bool painter_hint)
    : context_(std::move(context)),
      texture_cache_(std::move(cache)),
      painter_buffer_store_(std::move(store)),
      encoder_(std::move(encoder)),
      painter_hint_(painter_hint) {}

Result<std::unique_ptr<RenderContext>> RenderContext::create(const Context& context, bool painter_hint) {
    std::shared_ptr<TextureCache> cache;
    std::shared_ptr<PainterBufferStore> store;
    {
        std::lock_guard lock(stores_mutex());
        DL_TRY_ASSIGN(cache, get_or_create<TextureCache>(context.cache(), kTextureCacheKey));
        DL_TRY_ASSIGN(store, get_or_create<PainterBufferStore>(context.cache(), kPainterBufferStoreKey));
    }
    gpu::CommandEncoder encoder = context.device().create_command_encoder(kEncoderLabel);
    if (!encoder) return Error::InternalUnexpected("the render command encoder could not be created");
    return std::unique_ptr<RenderContext>(
            new RenderContext(context, *cache, std::move(store), std::move(encoder), painter_hint));
}

RenderContext::~RenderContext() {
    (void)painter_buffer_store_->tick();
    gpu::CommandEncoder encoder = std::move(encoder_);
    const bool used = std::exchange(encoder_used_, false);
    // Work recorded before a failure still runs, so that nothing kept below is released
    // while commands that read it are pending. An unused encoder is discarded.
    if (encoder && used && !submit_and_wait(std::move(encoder)).ok() && !cached_results_.empty()) {
        // The commands never ran: what this render recorded in the texture cache has no pixels.
        renewed_ids_.insert(cached_results_.begin(), cached_results_.end());
    }
    if (!renewed_ids_.empty()) (void)texture_cache_.cleanup(renewed_ids_);
    // Submissions nobody waited for may still read what is kept.
    if (!retiring_textures_.empty() || submitted_without_waiting_) (void)context_.device().poll(true);
}

Result<WGPUCommandEncoder> RenderContext::command_encoder() {
    if (!encoder_) return Error::InternalUnexpected(kEncoderGone);
    return encoder_.get();
}

Result<TiledTexture> RenderContext::new_tiled_texture_for_raster_image(SharedTexture texture,
                                                                       const Transform2& screen_to_texture_transform) {
    DL_TRY_ASSIGN(TiledTexture tiled,
                  TiledTexture::new_for_raster_image(context_, std::move(texture), screen_to_texture_transform));
    keep_until_submitted(tiled);
    return tiled;
}

Result<TiledTexture> RenderContext::new_tiled_texture_to_render_in_screen_bounds(const Bounds2f& bounds,
                                                                                 TextureFormat format, TextureKind kind,
                                                                                 bool size_independent) {
    DL_TRY_ASSIGN(TiledTexture tiled,
                  TiledTexture::new_to_render_in_screen_bounds(*this, bounds, format, kind, size_independent));
    keep_until_submitted(tiled);
    return tiled;
}

Result<TiledTexture> RenderContext::new_tiled_texture_to_draw_in_screen_bounds(const Bounds2f& bounds,
                                                                               TextureFormat format, TextureKind kind,
                                                                               bool on_quads) {
    DL_TRY_ASSIGN(TiledTexture tiled,
                  TiledTexture::new_to_draw_in_screen_bounds(*this, bounds, format, kind, on_quads));
    keep_until_submitted(tiled);
    return tiled;
}

Result<TiledTexture> RenderContext::transparent_texture() {
    if (!transparent_) {
        DL_TRY_ASSIGN(TiledTexture made, TiledTexture::transparent(context_));
        keep_until_submitted(made);
        transparent_ = std::move(made);
    }
    return *transparent_;
}

void RenderContext::keep_until_submitted(const TiledTexture& texture) { keep_until_submitted(texture.texture()); }

void RenderContext::keep_until_submitted(SharedTexture texture) {
    if (!texture) return;
    const TextureHandle* key = texture.get();
    kept_textures_.try_emplace(key, KeptTexture{std::move(texture), false});
}

void RenderContext::keep_cached_until_submitted(const TiledTexture& texture) {
    if (!texture.texture()) return;
    kept_textures_.insert_or_assign(texture.texture().get(), KeptTexture{texture.texture(), true});
}

Result<TextureHandle> RenderContext::texture_for_new_content(std::uint32_t width, std::uint32_t height,
                                                             std::uint32_t layers, WGPUTextureFormat format,
                                                             TextureKind kind, bool size_independent) {
    const bool result_sized = size_independent && layers == 1 && result_size_ && width == result_size_->first &&
                              height == result_size_->second;
    // The pool's rule for a bigger texture, applied to the render's spare ones: the
    // smallest that fits, an exact fit first for the result's size. A spare is taken even
    // when it is bigger than the result (which is then copied out at its size): a new
    // texture beside the spares the render still holds would raise its peak.
    auto best = spare_textures_.end();
    std::uint64_t best_area = 0;
    for (auto it = spare_textures_.begin(); it != spare_textures_.end(); ++it) {
        const TextureKey& k = it->key();
        if (!(k.kind == kind) || k.format != format || k.layers != layers) continue;
        if (k.width < width || std::uint64_t(k.width) > std::uint64_t(width) + 256 || k.height < height ||
            std::uint64_t(k.height) > std::uint64_t(height) + 256) {
            continue;
        }
        const std::uint64_t area = std::uint64_t(k.width) * k.height;
        if (best == spare_textures_.end() || area < best_area) {
            best = it;
            best_area = area;
        }
    }
    if (best == spare_textures_.end()) {
        if (result_sized) return context_.get_texture_exact(width, height, layers, format, kind);
        return context_.get_texture_bigger_than(width, height, layers, format, kind);
    }
    renewed_ids_.insert(best->id());
    TextureHandle renewed = std::move(*best).renewed();
    if (best != std::prev(spare_textures_.end())) *best = std::move(spare_textures_.back());
    spare_textures_.pop_back();
    return renewed;
}

Result<TextureHandle> RenderContext::texture_at_pooled_size(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t layers, WGPUTextureFormat format,
                                                            TextureKind kind) {
    const std::uint32_t limit = context_.device().max_texture_dimension_2d();
    width = pooled_texture_side(width, limit);
    height = pooled_texture_side(height, limit);
    for (auto it = spare_textures_.begin(); it != spare_textures_.end(); ++it) {
        const TextureKey& k = it->key();
        if (!(k.kind == kind) || k.format != format || k.layers != layers || k.width != width || k.height != height) {
            continue;
        }
        renewed_ids_.insert(it->id());
        TextureHandle renewed = std::move(*it).renewed();
        if (it != std::prev(spare_textures_.end())) *it = std::move(spare_textures_.back());
        spare_textures_.pop_back();
        return renewed;
    }
    return context_.get_texture_exact(width, height, layers, format, kind);
}

void RenderContext::release_texture(TiledTexture texture) {
    SharedTexture shared = texture.texture();
    { TiledTexture dropped = std::move(texture); }
    if (!shared) return;
    auto kept = kept_textures_.find(shared.get());
    // The render's share and this one: nobody else can read the texture any more.
    if (kept == kept_textures_.end() || kept->second.from_cache || shared.use_count() != 2) return;
    kept_textures_.erase(kept);
    // The last share: nothing else reads or holds the handle.
    auto* handle = const_cast<TextureHandle*>(shared.get());
    spare_textures_.push_back(std::move(*handle));
}

Result<TextureHandle> RenderContext::multisample_attachment(std::uint32_t width, std::uint32_t height,
                                                            WGPUTextureFormat format, std::uint32_t sample_count) {
    return attachment(width, height, format, TextureKind::MultisampleRenderAttachment(sample_count));
}

Result<TextureHandle> RenderContext::attachment(std::uint32_t width, std::uint32_t height, WGPUTextureFormat format,
                                                TextureKind kind) {
    for (auto it = spare_attachments_.begin(); it != spare_attachments_.end(); ++it) {
        const TextureKey& k = it->key();
        if (k.kind == kind && k.format == format && k.width == width && k.height == height && k.layers == 1) {
            TextureHandle found = std::move(*it);
            spare_attachments_.erase(it);
            return found;
        }
    }
    return context_.get_texture_exact(width, height, 1, format, kind);
}

void RenderContext::give_back_attachment(TextureHandle attachment) {
    spare_attachments_.push_back(std::move(attachment));
}

void RenderContext::keep_object_until_submitted(std::shared_ptr<const void> object) {
    kept_objects_.push_back(std::move(object));
}

std::size_t RenderContext::kept_texture_count() const noexcept {
    return kept_textures_.size() + spare_textures_.size() + spare_attachments_.size();
}

void RenderContext::note_cached_result(UniqueId texture_id) { cached_results_.insert(texture_id); }

Result<std::optional<gpu::CommandEncoder>> RenderContext::take_recorded() {
    if (!encoder_) return Error::InternalUnexpected(kEncoderGone);
    if (!encoder_used_) return std::optional<gpu::CommandEncoder>();
    gpu::CommandEncoder next = context_.device().create_command_encoder(kEncoderLabel);
    if (!next) return Error::InternalUnexpected("the render command encoder could not be created");
    encoder_used_ = false;
    return std::optional<gpu::CommandEncoder>(std::exchange(encoder_, std::move(next)));
}

Result<void> RenderContext::submit_recorded() {
    DL_TRY_ASSIGN(std::optional<gpu::CommandEncoder> recorded, take_recorded());
    if (!recorded) return {};
    DL_TRY(submit_and_wait(std::move(*recorded)));
    // Nothing recorded reads these any more, and nobody else can record a read of them.
    std::erase_if(kept_textures_, [](const auto& entry) { return entry.second.texture.use_count() == 1; });
    // Attachments go back to the pool, which hands out one of a size again.
    spare_attachments_.clear();
    return {};
}

void RenderContext::forget_textures_of_finished_submissions() { retiring_textures_.clear(); }

Result<void> RenderContext::submit_recorded_without_waiting() {
    DL_TRY_ASSIGN(std::optional<gpu::CommandEncoder> recorded, take_recorded());
    if (!recorded) return {};
    submitted_without_waiting_ = true;
    DL_TRY(context_.submit_profiled_render(std::move(*recorded)));
    // Nothing recorded later reads these: they go once this submission has run.
    for (auto it = kept_textures_.begin(); it != kept_textures_.end();) {
        if (it->second.texture.use_count() == 1 && !it->second.from_cache) {
            retiring_textures_.push_back(std::move(it->second.texture));
            it = kept_textures_.erase(it);
        } else {
            ++it;
        }
    }
    return {};
}

Result<void> RenderContext::give_back_spare_textures() {
    if (spare_textures_.empty() && spare_attachments_.empty()) return {};
    DL_TRY(submit_recorded());
    spare_textures_.clear();
    return {};
}

Result<void> RenderContext::submit_and_wait(gpu::CommandEncoder encoder) const {
    DL_TRY_ASSIGN(gpu::SubmissionIndex index, context_.submit_profiled_render(std::move(encoder)));
    DL_TRY(context_.device().poll(true, index));
    return {};
}

Result<TrackedBuffer> RenderContext::user_code_guard() {
    if (!user_code_guard_) {
        DL_TRY_ASSIGN(gpu::Buffer buffer,
                      context_.device().create_buffer("User code guard", kUserCodeGuardBytes,
                                                      WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc));
        user_code_guard_ = TrackedBuffer(std::move(buffer), "User code guard", __FILE__, __LINE__);
    }
    return user_code_guard_;
}

namespace {

// A copy of the guard buffer, recorded after every command of the render.
Result<gpu::Buffer> record_guard_readback(const gpu::Device& device, WGPUCommandEncoder encoder,
                                          const TrackedBuffer& guard) {
    DL_TRY_ASSIGN(gpu::Buffer readback, device.create_buffer("User code guard readback", kUserCodeGuardBytes,
                                                             WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst));
    DL_TRY(device.scoped("User code guard copy", [&] {
        wgpuCommandEncoderCopyBufferToBuffer(encoder, guard.get(), 0, readback.get(), 0, kUserCodeGuardBytes);
    }));
    return readback;
}

Result<void> check_guard_readback(const gpu::Device& device, const gpu::Buffer& readback) {
    DL_TRY_ASSIGN(std::vector<std::byte> words, device.read_buffer(readback, 0, kUserCodeGuardBytes));
    return check_user_code_guard(words);
}

}  // namespace

Result<void> RenderContext::submit(std::unique_ptr<RenderContext> self, AsyncSemaphore::Permit permit) {
    if (!self->encoder_) return Error::InternalUnexpected(kEncoderGone);
    gpu::CommandEncoder encoder = std::move(self->encoder_);
    self->encoder_used_ = false;
    Result<gpu::Buffer> guard_readback = gpu::Buffer();
    if (self->user_code_guard_) {
        guard_readback = record_guard_readback(self->context_.device(), encoder.get(), self->user_code_guard_);
    }
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(hook_mutex());
            hook = before_submit_hook();
        }
        if (hook) hook();
    }
    Result<void> submitted = self->submit_and_wait(std::move(encoder));
    // User code that ran out of iterations drew wrong pixels: its results are dropped
    // from the texture cache as those of commands that never ran.
    if (submitted.ok() && !guard_readback.ok()) submitted = guard_readback.error();
    if (submitted.ok() && *guard_readback) submitted = check_guard_readback(self->context_.device(), *guard_readback);

    Result<void> outcome = submitted;
    auto reclaimed = self->context_.consume_texture_pool_reclaimed_textures();
    if (!reclaimed.ok()) {
        if (outcome.ok()) outcome = reclaimed.error();
    } else {
        std::unordered_set<UniqueId> stale = std::move(reclaimed).value();
        stale.insert(self->renewed_ids_.begin(), self->renewed_ids_.end());
        self->renewed_ids_.clear();
        // Commands that never ran left the textures this render recorded in the cache
        // without their pixels: those entries go too.
        if (!submitted.ok()) stale.insert(self->cached_results_.begin(), self->cached_results_.end());
        Result<void> cleaned = self->texture_cache_.cleanup(stale);
        if (outcome.ok() && !cleaned.ok()) outcome = cleaned;
    }
    permit.release();
    const Context context = self->context_;
    const TextureCache texture_cache = self->texture_cache_;
    self.reset();  // gives back what the render kept
    // Large free textures the texture cache does not record are let go: kept, each would
    // keep the GPU memory block it lies in until a texture of its size is asked for again.
    // Their ids are reclaimed, for the next cleanup.
    if (auto recorded = texture_cache.texture_ids(); recorded.ok()) {
        (void)context.texture_pool().release_large_free_textures(TexturePool::kDefaultLargeFreeTexture, *recorded);
    }
    return outcome;
}

void RenderContext::set_before_submit_hook_for_testing(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex());
    before_submit_hook() = std::move(hook);
}

void RenderContext::set_execution_hook_for_testing(std::function<void(std::uint64_t, std::uint64_t)> hook) {
    std::lock_guard lock(hook_mutex());
    has_execution_hook = static_cast<bool>(hook);
    execution_hook() = std::move(hook);
}

void RenderContext::note_execution(const ImageRecipe& recipe, const std::optional<TiledTexture>& result) {
    if (!has_execution_hook) return;
    std::uint64_t texels = 0;
    if (result) {
        for (const Tile& t : result->tiles()) {
            texels += std::uint64_t(std::max(t.width, 0)) * std::uint64_t(std::max(t.height, 0));
        }
    }
    std::function<void(std::uint64_t, std::uint64_t)> hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = execution_hook();
    }
    if (hook) hook(recipe.hash(), texels);
}

}  // namespace dl
