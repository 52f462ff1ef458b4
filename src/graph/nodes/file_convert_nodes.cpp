// Runs of the file conversion node kinds: image bytes through convert, video bytes
// through ffmpeg. Each run blocks its worker while the program runs.
#include <cstdint>
#include <utility>
#include <vector>

#include "graph/generated/graph/nodes/bytes.h"
#include "graph/nodes/node_support.h"
#include "media/convert.h"

namespace dl {

namespace {

using media::ByteVector;

Result<Type> wrap(Result<ByteVector> converted) {
    if (!converted.ok()) return std::move(converted).error();
    return Type::make_bytes(Bytes(std::move(converted).value()));
}

}  // namespace

// The program reads the bytes as they are held; the option passes as given.
#define DL_CONVERT(Kind, function, ...) \
    DL_NODE_RUN(Kind) { co_return wrap(media::function(context, __VA_ARGS__)); }

DL_CONVERT(FileConvertImageToBmp, convert_image_bytes_to_bmp, in.image_bytes.span())
DL_CONVERT(FileConvertImageToPng, convert_image_bytes_to_png, in.image_bytes.span())
DL_CONVERT(FileConvertImageToTiff, convert_image_bytes_to_tiff, in.image_bytes.span())
DL_CONVERT(FileConvertImageToHeic, convert_image_bytes_to_heic, in.image_bytes.span(), in.quality)
DL_CONVERT(FileConvertImageToJpeg, convert_image_bytes_to_jpeg, in.image_bytes.span(), in.quality)
DL_CONVERT(FileConvertImageToWebP, convert_image_bytes_to_webp, in.image_bytes.span(), in.quality)
DL_CONVERT(FileConvertVideoToGif, convert_video_bytes_to_gif, in.video_bytes.span(), in.frame_rate)
DL_CONVERT(FileConvertVideoToMP4, convert_video_bytes_to_mp4, in.video_bytes.span())
DL_CONVERT(FileConvertVideoToWebM, convert_video_bytes_to_webm, in.video_bytes.span())

#undef DL_CONVERT

}  // namespace dl
