// Runs of the file conversion node kinds: image bytes through convert, video bytes
// through ffmpeg. Each run blocks its worker while the program runs.
#include <cstdint>
#include <utility>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"
#include "media/convert.h"

namespace dl {

namespace {

using nodes::read_port;
using media::ByteVector;

using Plain = Result<ByteVector> (*)(const Context&, const ByteVector&);
using WithOption = Result<ByteVector> (*)(const Context&, const ByteVector&, std::int32_t);

Result<Type> wrap(Result<ByteVector> converted) {
    if (!converted.ok()) return std::move(converted).error();
    return Type::make_bytes(Bytes(std::move(converted).value()));
}

Result<Type> convert_plain(const std::vector<Type>& inputs, const Context& context, Plain convert) {
    DL_TRY_ASSIGN(const Bytes bytes, read_port(inputs, 0, &Type::as_bytes));
    const ByteVector copy = bytes.vector();
    return wrap(convert(context, copy));
}

// The bytes are checked before the option.
Result<Type> convert_with_option(const std::vector<Type>& inputs, const Context& context, WithOption convert) {
    DL_TRY_ASSIGN(const Bytes bytes, read_port(inputs, 0, &Type::as_bytes));
    DL_TRY_ASSIGN(const std::int32_t option, read_port(inputs, 1, &Type::as_int));
    const ByteVector copy = bytes.vector();
    return wrap(convert(context, copy, option));
}

}  // namespace

#define DL_CONVERT_PLAIN(Kind, function)                                                                       \
    Task<Result<Type>> run_node(const node::Kind&, u128, std::vector<Type> inputs, const Context& context,     \
                                const Handle&) {                                                               \
        co_return convert_plain(inputs, context, &media::function);                                            \
    }
#define DL_CONVERT_WITH_OPTION(Kind, function)                                                                 \
    Task<Result<Type>> run_node(const node::Kind&, u128, std::vector<Type> inputs, const Context& context,     \
                                const Handle&) {                                                               \
        co_return convert_with_option(inputs, context, &media::function);                                      \
    }

DL_CONVERT_PLAIN(FileConvertImageToBmp, convert_image_bytes_to_bmp)
DL_CONVERT_PLAIN(FileConvertImageToPng, convert_image_bytes_to_png)
DL_CONVERT_PLAIN(FileConvertImageToTiff, convert_image_bytes_to_tiff)
DL_CONVERT_WITH_OPTION(FileConvertImageToHeic, convert_image_bytes_to_heic)
DL_CONVERT_WITH_OPTION(FileConvertImageToJpeg, convert_image_bytes_to_jpeg)
DL_CONVERT_WITH_OPTION(FileConvertImageToWebP, convert_image_bytes_to_webp)
DL_CONVERT_WITH_OPTION(FileConvertVideoToGif, convert_video_bytes_to_gif)
DL_CONVERT_PLAIN(FileConvertVideoToMP4, convert_video_bytes_to_mp4)
DL_CONVERT_PLAIN(FileConvertVideoToWebM, convert_video_bytes_to_webm)

#undef DL_CONVERT_PLAIN
#undef DL_CONVERT_WITH_OPTION

}  // namespace dl
