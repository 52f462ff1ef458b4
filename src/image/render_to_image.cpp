#include "image/render_to_image.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <xxhash.h>

#include "codec/png.h"
#include "image/banded_execution.h"
#include "image/execution.h"
#include "image/files/image_file.h"
#include "image/textures/texture_upload.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

ImageRecipeRef image_recipe_root(std::shared_ptr<const ImageWrapped> image) {
    const std::uint8_t orientation = image->image().orientation();
    ImageRecipeRef base = ImageRecipe::create(ImageRootOp{std::move(image)});
    if (orientation < 2 || orientation > 8) return base;
    return ImageRecipe::create(ModifyOrientationOp{{std::move(base)}, static_cast<std::uint8_t>(orientation - 2)});
}

ImageRecipeRef image_recipe_root_from_image(Image image) {
    return image_recipe_root(std::make_shared<const ImageWrapped>(std::move(image)));
}

Task<Result<Image>> render_to_image(ImageRecipeRef recipe, Context context) {
    DL_CO_TRY_ASSIGN(RenderOutput output, co_await recipe->render_to_texture(context));
    if (!output.texture) co_return Error::InternalUnexpected("Expected render output texture");
    DL_CO_TRY_ASSIGN(PngImage png,
                     PngImage::make_with_texture(output.texture, output.color_representation.color_profile));
    co_return Image(std::move(png));
}

namespace {

using Clock = std::chrono::steady_clock;

// The rows of a band: about this many bytes of the file's rows, whole strips of the writer.
// Each band's textures and the two read-back buffers are of about this size: smaller
// bands hold less, at more passes per render and more waits for the encoder's strips
// (at 5000² half the size held 15 MiB less and took a tenth longer).
constexpr std::uint64_t kBandFileBytes = std::uint64_t{8} << 20;

// The rows a band leaves for its inputs' margins below a multiple of 256.
constexpr std::uint64_t kBandMarginRows = 16;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The last conversion of a result written to a file may map each channel alone (RGB
// curves, such as a transfer function's encoding). Its results for every half are found by
// its own pass over a texture of all halves, recorded before the bands: the same shader as
// over the result, so the same values. The result's bands are rendered without that pass,
// and writing takes its results from tables on the way to 16 bits (kept in the Context).
struct CurveTail {
    std::vector<ColorTransformerPass> passes;  // none: the result is written as rendered
    std::uint64_t passes_hash = 0;
    std::shared_ptr<const codec::HalfSampleTables> tables;  // once known
};

// The key of the tables in the Context's cache: "curvesam" above the passes' hash.
constexpr u128 kCurveSamplesKey = u128(0x637572766573616dull) << 64;

// A result with fewer pixels than the table renders its curves itself.
constexpr std::uint64_t kCurveTablePixels = 65536;

// The side of the texture of all halves: texel h (row by row) holds the half h in every channel.
constexpr std::uint32_t kAllHalvesSide = 256;

std::uint64_t passes_hash(const std::vector<ColorTransformerPass>& passes) {
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    ColorTransformerPass::hash_passes(passes, state);
    const std::uint64_t hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return hash;
}

// The passes of `recipe`'s last colour step (under relabelling, which fusion drops) when it
// is a chain of RGB curves alone.
const std::vector<ColorTransformerPass>* channel_curves(const ImageRecipe& recipe) {
    const ImageRecipe* node = &recipe;
    while (true) {
        if (const auto* mark = node->op().get_if<MarkColorRepresentationOp>()) {
            node = mark->source.get();
        } else if (const auto* passthrough = node->op().get_if<PassthroughOp>()) {
            node = passthrough->source.get();
        } else {
            break;
        }
    }
    const auto* op = node->op().get_if<ColorTransformerShaderOp>();
    if (!op || op->passes.empty()) return nullptr;
    for (const ColorTransformerPass& pass : op->passes) {
        if (!pass.get_if<ColorTransformerPass::RGBCurve>()) return nullptr;
    }
    return &op->passes;
}

// Records the tail's pass over the texture of all halves; none when it would not give one
// tile of exactly that texture's size.
Result<std::optional<TiledTexture>> record_all_halves(RenderContext& render_context, const CurveTail& tail,
                                                      const ColorRepresentation& representation) {
    const Context& context = render_context.context();
    constexpr std::uint32_t kRowBytes = kAllHalvesSide * 8;
    std::vector<std::uint8_t> halves(std::size_t{kRowBytes} * kAllHalvesSide);
    for (std::uint32_t h = 0; h < 65536; ++h) {
        for (std::uint32_t c = 0; c < 4; ++c) {
            halves[std::size_t{h} * 8 + 2 * c] = static_cast<std::uint8_t>(h & 0xFF);
            halves[std::size_t{h} * 8 + 2 * c + 1] = static_cast<std::uint8_t>(h >> 8);
        }
    }
    DL_TRY_ASSIGN(TextureHandle texture, generate_texture(context, halves, TextureFormat::RGBA16Float, kAllHalvesSide,
                                                          kAllHalvesSide, kRowBytes));
    const ImageRecipeRef all_halves = ImageRecipe::create(
            TextureRootOp::from_handle(std::make_shared<const TextureHandle>(std::move(texture)), representation));
    const ImageRecipeRef curves = ImageRecipe::create(ColorTransformerShaderOp{{all_halves}, tail.passes});
    DL_TRY_ASSIGN(std::optional<TiledTexture> rendered, curves->execute_to_tiled_texture(render_context));
    if (!rendered || rendered->tiles().size() != 1) return std::optional<TiledTexture>();
    const Tile& tile = rendered->tiles()[0];
    const TextureHandle& target = *rendered->texture();
    if (tile.layer != 0 || tile.origin_x != 0 || tile.origin_y != 0 || tile.width != std::int32_t(kAllHalvesSide) ||
        tile.height != std::int32_t(kAllHalvesSide) || target.format() != WGPUTextureFormat_RGBA16Float ||
        target.layers() != 1 || std::uint64_t(tile.texture_start_x) + kAllHalvesSide > target.width() ||
        std::uint64_t(tile.texture_start_y) + kAllHalvesSide > target.height()) {
        return std::optional<TiledTexture>();
    }
    return rendered;
}

// The tables from the recorded pass over all halves (the GPU has run it), kept in the Context.
Result<std::shared_ptr<const codec::HalfSampleTables>> read_all_halves(const Context& context,
                                                                       const TiledTexture& rendered,
                                                                       std::uint64_t passes_hash) {
    const Tile& tile = rendered.tiles()[0];
    const TextureHandle& target = *rendered.texture();
    DL_TRY_ASSIGN(std::vector<std::byte> texels, context.device().read_texture(target.texture(), 0, 1));
    std::vector<std::uint16_t> maps(std::size_t{4} * 65536);
    for (std::uint32_t h = 0; h < 65536; ++h) {
        const std::size_t x = tile.texture_start_x + h % kAllHalvesSide;
        const std::size_t y = tile.texture_start_y + h / kAllHalvesSide;
        const std::size_t texel = (y * target.width() + x) * 8;
        for (std::uint32_t c = 0; c < 4; ++c) {
            maps[std::size_t{c} * 65536 + h] =
                    static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(texels[texel + 2 * c]) |
                                               std::to_integer<std::uint16_t>(texels[texel + 2 * c + 1]) << 8);
        }
    }
    std::shared_ptr<codec::HalfSampleTables> tables =
            codec::half_sample_tables(std::span<const std::uint16_t, 4 * 65536>(maps.data(), maps.size()));
    DL_TRY(context.cache().insert(kCurveSamplesKey | passes_hash, tables, CacheLifetime::Medium,
                                  sizeof(codec::HalfSampleTables)));
    return std::shared_ptr<const codec::HalfSampleTables>(std::move(tables));
}

// The input of the tail's pass, which the bands render in the pass's place.
struct TailInput {
    ImageRecipeRef recipe;
    // Planned as the whole render plans the tail pass's input: over what that pass asks of
    // it, which may end within a pixel where the source does.
    std::optional<Bounds2f> planned;
};

// One PNG file written in bands: each band's passes recorded and submitted, then its rows
// read back and compressed on the pool while the GPU renders the next.
class BandedPngWrite {
public:
    BandedPngWrite(RenderContext& render_context, CurveTail tail, const ByteSink& sink, double& render_seconds)
        : context_(render_context.context()),
          render_context_(render_context),
          sink_(sink),
          render_seconds_(render_seconds),
          start_(Clock::now()),
          tail_(std::move(tail)) {}

    // The file of `recipe`, in bands of `band_rows` rows (0: about kBandFileBytes of the
    // file's rows), rounded up to whole strips of the writer.
    Result<ByteBlocks> write(const ImageRecipe& recipe, const codec::PngColorInfo& color, std::uint32_t band_rows);

private:
    // With a tail, the input of its pass, when fusion leaves that pass as it is (not merged
    // into colour steps before it); none otherwise.
    Result<std::optional<TailInput>> find_tail_input(const ImageRecipe& recipe) const;
    // With a tail, the bands are those of its pass's input, and the tail's pass over all
    // halves is recorded, to be read when the first band is: its own wait is the band's.
    Result<void> prepare_tail(const ImageRecipe& recipe);
    // The banded execution of the tail pass's input, or else of `recipe`.
    Result<void> start_bands(const ImageRecipe& recipe);
    // The writer of files of `bit_depth` bits a channel.
    Result<void> make_writer(std::uint8_t bit_depth);
    // The rows of a band for the writer: whole strips.
    std::uint32_t band_height() const;
    // The first band, rendered before the writer knows the file's bit depth.
    Result<void> render_first_band();
    // The first band dropped and rendered again, by bands started afresh from
    // `restart_from` when given.
    Result<void> render_first_band_again(const ImageRecipe* restart_from);
    // The tail's tables hold for halves only: a result of another format renders with its
    // last pass, from `recipe`.
    Result<void> keep_tail_for_halves(const ImageRecipe& recipe);
    // The first band tells the result's format, and with it the file's bit depth, whose
    // strips may ask for bands of another height.
    Result<void> fit_bit_depth();
    // Records the passes of rows [first_row, first_row + count) and their copy to
    // `destination` (rows `width` pixels wide), and submits them.
    Result<void> record_band(std::uint32_t width, std::uint32_t first_row, std::uint32_t count,
                             const WGPUTexelCopyBufferInfo& destination);
    // The band of rows [first_row, first_row + count): the first one, rendered already, or
    // one rendered now.
    Result<BandedExecution::Band> next_band(std::uint32_t first_row, std::uint32_t count);
    // Records the copy of a band's rows into the read-back buffer.
    Result<void> copy_band(const BandedExecution::Band& band, std::uint32_t width, std::uint32_t count,
                           const WGPUTexelCopyBufferInfo& destination);
    // A band's rows are in memory: they begin to be compressed.
    Result<void> begin_band(const gpu::CopyLayout& band_layout, std::uint32_t first_row, std::uint32_t count,
                            std::span<const std::byte> padded);
    // The oldest band's rows are compressed.
    Result<void> end_band();

    const Context& context_;
    RenderContext& render_context_;
    const ByteSink& sink_;
    double& render_seconds_;
    const Clock::time_point start_;
    bool first_begun_ = false;
    std::uint32_t band_rows_ = 0;  // as asked for (0: chosen from the file's row size)
    CurveTail tail_;
    std::optional<TailInput> before_tail_;  // none: the bands are the recipe's own
    // The tail's pass over all halves, read when the first band is.
    std::optional<TiledTexture> all_halves_;
    std::optional<BandedExecution> banded_;
    codec::PngWriteInfo info_;
    std::optional<codec::PngWriter> writer_;
    std::uint32_t rows_ = 0;  // of a band
    WGPUTextureFormat format_ = WGPUTextureFormat_Undefined;
    std::optional<BandedExecution::Band> first_band_;  // until the first band is read back
    std::deque<codec::PngRowSource> band_sources_;     // the rows of the bands being compressed, oldest first
};

Result<ByteBlocks> BandedPngWrite::write(const ImageRecipe& recipe, const codec::PngColorInfo& color,
                                         std::uint32_t band_rows) {
    band_rows_ = band_rows;
    DL_TRY(prepare_tail(recipe));
    DL_TRY(start_bands(recipe));
    info_.width = banded_->width();
    info_.height = banded_->height();
    info_.color_type = codec::PngWriteColorType::RGBA;
    info_.color = color;
    DL_TRY(make_writer(16));
    rows_ = band_height();
    DL_TRY(render_first_band());
    DL_TRY(keep_tail_for_halves(recipe));
    if (!before_tail_) tail_.tables.reset();
    DL_TRY(fit_bit_depth());
    DL_TRY_ASSIGN(gpu::CopyLayout layout, gpu::copy_layout(format_, info_.width, info_.height));
    DL_TRY(context_.device().visit_bands(
            layout, rows_,
            [&](std::uint32_t first_row, std::uint32_t count, const WGPUTexelCopyBufferInfo& destination)
                    -> Result<void> { return record_band(layout.width, first_row, count, destination); },
            // A band's strips are compressed on the pool from when it is mapped, while this
            // thread ends the band before it and records and submits the next, then here.
            [&](const gpu::CopyLayout&, std::uint32_t, std::uint32_t, std::span<const std::byte>) -> Result<void> {
                return end_band();
            },
            [&](const gpu::CopyLayout& band_layout, std::uint32_t first_row, std::uint32_t count,
                std::span<const std::byte> padded) -> Result<void> {
                return begin_band(band_layout, first_row, count, padded);
            }));
    return std::move(*writer_).finish();
}

Result<std::optional<TailInput>> BandedPngWrite::find_tail_input(const ImageRecipe& recipe) const {
    if (tail_.passes.empty()) return std::optional<TailInput>();
    DL_TRY_ASSIGN(ImageRecipeRef fused, recipe.run_fuse(render_context_));
    const auto* op = fused->op().get_if<ColorTransformerShaderOp>();
    const Bounds2i top_bounds = integer_top_bounds(recipe.working_space_bounds());
    if (!op || passes_hash(op->passes) != tail_.passes_hash ||
        !(integer_top_bounds(op->source->working_space_bounds()) == top_bounds)) {
        return std::optional<TailInput>();
    }
    TailInput input{op->source, std::nullopt};
    const ImageRecipeExecution execution =
            input_execution(Transform2::identity(), to_float(top_bounds), fused->dependencies().front());
    if (execution.bounds) input.planned = *execution.bounds;
    return std::optional<TailInput>(std::move(input));
}

Result<void> BandedPngWrite::prepare_tail(const ImageRecipe& recipe) {
    DL_TRY_ASSIGN(before_tail_, find_tail_input(recipe));
    if (!before_tail_ || tail_.tables) return {};
    DL_TRY_ASSIGN(ColorRepresentation representation, recipe.color_representation());
    DL_TRY_ASSIGN(all_halves_, record_all_halves(render_context_, tail_, representation));
    if (!all_halves_) before_tail_.reset();
    return {};
}

Result<void> BandedPngWrite::start_bands(const ImageRecipe& recipe) {
    DL_TRY_ASSIGN(banded_,
                  before_tail_ ? BandedExecution::start(*before_tail_->recipe, render_context_, before_tail_->planned)
                               : BandedExecution::start(recipe, render_context_));
    return {};
}

Result<void> BandedPngWrite::make_writer(std::uint8_t bit_depth) {
    info_.bit_depth = bit_depth;
    DL_TRY_ASSIGN(writer_, codec::PngWriter::make(info_, 0, context_.thread_pool(), sink_));
    return {};
}

std::uint32_t BandedPngWrite::band_height() const {
    const std::uint64_t strip = writer_->strip_rows();
    const std::uint64_t row_bytes = std::uint64_t{info_.width} * 4 * (info_.bit_depth / 8);
    std::uint64_t wanted =
            band_rows_ != 0 ? band_rows_ : std::max<std::uint64_t>(1, kBandFileBytes / (row_bytes * strip)) * strip;
    // New textures have their sides rounded up to multiples of 256: a band that leaves
    // room below the next multiple keeps its inputs' margins inside the same size.
    if (band_rows_ == 0) {
        const std::uint64_t texture_rows = (wanted + 255) / 256 * 256;
        const std::uint64_t fitted = (texture_rows - kBandMarginRows) / strip * strip;
        if (wanted + kBandMarginRows > texture_rows && fitted > 0) wanted = fitted;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((wanted + strip - 1) / strip * strip, info_.height));
}

Result<void> BandedPngWrite::render_first_band() {
    DL_TRY_ASSIGN(first_band_, banded_->render_rows(render_context_, 0, rows_));
    return {};
}

Result<void> BandedPngWrite::render_first_band_again(const ImageRecipe* restart_from) {
    first_band_->texture.reset();
    banded_->band_recorded(render_context_);
    if (restart_from) DL_TRY(start_bands(*restart_from));
    return render_first_band();
}

Result<void> BandedPngWrite::keep_tail_for_halves(const ImageRecipe& recipe) {
    if (!before_tail_ || first_band_->texture->format() == WGPUTextureFormat_RGBA16Float) return {};
    before_tail_.reset();
    all_halves_.reset();
    return render_first_band_again(&recipe);
}

Result<void> BandedPngWrite::fit_bit_depth() {
    format_ = first_band_->texture->format();
    if (format_ != WGPUTextureFormat_RGBA8Unorm && format_ != WGPUTextureFormat_RGBA16Float &&
        format_ != WGPUTextureFormat_RGBA32Float)
        return Error::UnsupportedTextureFormat();
    if (format_ != WGPUTextureFormat_RGBA8Unorm) return {};
    DL_TRY(make_writer(8));
    const std::uint32_t rows = band_height();
    if (rows == rows_) return {};
    rows_ = rows;
    return render_first_band_again(nullptr);
}

Result<void> BandedPngWrite::record_band(std::uint32_t width, std::uint32_t first_row, std::uint32_t count,
                                         const WGPUTexelCopyBufferInfo& destination) {
    // Every band before this one has been read back: the GPU has run them.
    render_context_.forget_textures_of_finished_submissions();
    const Clock::time_point recording = Clock::now();
    DL_TRY_ASSIGN(BandedExecution::Band band, next_band(first_row, count));
    DL_TRY(copy_band(band, width, count, destination));
    band.texture.reset();
    banded_->band_recorded(render_context_);
    Result<void> submitted = render_context_.submit_recorded_without_waiting();
    if (first_begun_) render_seconds_ += seconds_since(recording);
    return submitted;
}

Result<BandedExecution::Band> BandedPngWrite::next_band(std::uint32_t first_row, std::uint32_t count) {
    if (!first_band_) return banded_->render_rows(render_context_, first_row, count);
    BandedExecution::Band band = std::move(*first_band_);
    first_band_.reset();
    return band;
}

Result<void> BandedPngWrite::copy_band(const BandedExecution::Band& band, std::uint32_t width, std::uint32_t count,
                                       const WGPUTexelCopyBufferInfo& destination) {
    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, render_context_.command_encoder());
    render_context_.set_encoder_used();
    return context_.device().scoped("band readback", [&] {
        WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
        source.texture = band.texture->texture();
        source.mipLevel = 0;
        source.origin = {band.first_column, band.first_row, 0};
        source.aspect = WGPUTextureAspect_All;
        WGPUExtent3D extent = {width, count, 1};
        wgpuCommandEncoderCopyTextureToBuffer(encoder, &source, &destination, &extent);
    });
}

Result<void> BandedPngWrite::begin_band(const gpu::CopyLayout& band_layout, std::uint32_t first_row,
                                        std::uint32_t count, std::span<const std::byte> padded) {
    if (!first_begun_) render_seconds_ += seconds_since(start_);
    first_begun_ = true;
    if (all_halves_) {
        DL_TRY_ASSIGN(tail_.tables, read_all_halves(context_, *all_halves_, tail_.passes_hash));
        all_halves_.reset();
    }
    band_sources_.push_back(png_band_rows(format_, band_layout, first_row, padded, tail_.tables));
    Result<void> begun = writer_->begin_rows(first_row, count, band_sources_.back());
    if (!begun.ok()) band_sources_.pop_back();
    return begun;
}

Result<void> BandedPngWrite::end_band() {
    Result<void> written = writer_->end_rows();
    band_sources_.pop_front();
    return written;
}

Result<ByteBlocks> write_in_bands(const ImageRecipe& recipe, RenderContext& render_context,
                                  const codec::PngColorInfo& color, std::uint32_t band_rows, CurveTail tail,
                                  const ByteSink& sink, double& render_seconds) {
    BandedPngWrite write(render_context, std::move(tail), sink, render_seconds);
    return write.write(recipe, color, band_rows);
}

}  // namespace

Task<Result<ByteBlocks>> render_to_png(ImageRecipeRef recipe, Context context, std::uint32_t band_rows,
                                       PngRenderTimes* times, ByteSink sink) {
    const Clock::time_point start = Clock::now();
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_rgb(context, PixelEncoding::Encoded));
    DL_CO_TRY_ASSIGN(ColorRepresentation representation, converted->color_representation());
    DL_CO_TRY_ASSIGN(codec::PngColorInfo color, codec::PngColorInfo::for_profile(representation.color_profile));
    const Bounds2i bounds = integer_top_bounds(converted->working_space_bounds());
    const bool empty = !(bounds.min.x < bounds.max.x) || !(bounds.min.y < bounds.max.y);
    if (!codec::png_can_embed(color) || empty) {
        // Rendered whole and written as the image writes itself: a profile the file cannot
        // carry is rendered once more from the image, an empty result is its one pixel.
        DL_CO_TRY_ASSIGN(Image image, co_await render_to_image(std::move(recipe), context));
        const PngImage* png = image.as_png();
        if (png == nullptr || !codec::png_can_embed(png->color_info())) {
            const ImageRecipeRef root = image_recipe_root(std::make_shared<const ImageWrapped>(std::move(image)));
            DL_CO_TRY_ASSIGN(image, co_await render_to_image(root, context));
            png = image.as_png();
        }
        const Clock::time_point written = Clock::now();
        Result<ByteBlocks> file = encode_texture_as_png(context, *png->texture(), png->color_info(), sink);
        if (times) *times = {std::chrono::duration<double>(written - start).count(), seconds_since(written)};
        co_return file;
    }
    CurveTail tail;
    if (const std::vector<ColorTransformerPass>* curves = channel_curves(*converted);
        curves &&
        std::uint64_t(bounds.max.x - bounds.min.x) * std::uint64_t(bounds.max.y - bounds.min.y) >= kCurveTablePixels) {
        tail.passes = *curves;
        tail.passes_hash = passes_hash(*curves);
        DL_CO_TRY_ASSIGN(std::shared_ptr<codec::HalfSampleTables> kept,
                         context.cache().get<codec::HalfSampleTables>(kCurveSamplesKey | tail.passes_hash));
        tail.tables = std::move(kept);
    }
    double render_seconds = 0;
    Result<ByteBlocks> file =
            co_await in_one_render<ByteBlocks>(context, [&](RenderContext& render_context) -> Result<ByteBlocks> {
                render_seconds = seconds_since(start);
                return write_in_bands(*converted, render_context, color, band_rows, std::move(tail), sink,
                                      render_seconds);
            });
    if (!file.ok()) co_return file.error();
    if (times) *times = {render_seconds, seconds_since(start) - render_seconds};
    co_return file;
}

Result<ByteBlocks> render_to_png_blocking(const ImageRecipeRef& recipe, const Context& context, std::uint32_t band_rows,
                                          PngRenderTimes* times, ByteSink sink) {
    return block_on(render_to_png(recipe, context, band_rows, times, std::move(sink)));
}

Result<Image> render_to_image_blocking(const ImageRecipeRef& recipe, const Context& context) {
    return block_on(render_to_image(recipe, context));
}

}  // namespace dl
