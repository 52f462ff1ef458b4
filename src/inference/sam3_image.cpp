/*
 * Splits a reply into detections and mask bytes. from_bytes checks the length field against the
 * buffer before slicing, then read_detections parses the text and passes each item down to
 * read_detection and read_bbox. These readers return an empty Failure on success and a message
 * otherwise; the first message ends the reading and becomes a UserInputError.
 */
#include "inference/sam3_image.h"

#include <string_view>

#include "kit/strict_json.h"

namespace dl {

namespace {

using strict_json::Failure;
using strict_json::Value;

Failure read_bbox(const Value& v, std::array<double, 4>& out) {
    if (v.kind != Value::Kind::Array) return strict_json::invalid_type(v, "an array of length 4");
    if (v.items.size() != 4) return strict_json::invalid_length(v.items.size(), "an array of length 4");
    for (std::size_t i = 0; i < 4; ++i) {
        if (auto f = strict_json::read_f64(v.items[i], out[i])) return f;
    }
    return std::nullopt;
}

Failure read_detection(const Value& v, SAM3ImageDetection& out) {
    return strict_json::read_record(v, "SAM3ImageDetection", {{"bbox", true}, {"score", true}, {"label", true}},
                                    [&](std::size_t i, const Value& field) -> Failure {
                                        // The cases follow the order of the field list above, so a
                                        // change to one needs the same change in the other.
                                        switch (i) {
                                            case 0: return read_bbox(field, out.bbox);
                                            case 1: return strict_json::read_f64(field, out.score);
                                            default: return strict_json::read_string(field, out.label);
                                        }
                                    });
}

Failure read_detections(std::string_view text, std::vector<SAM3ImageDetection>& out) {
    auto parsed = strict_json::parse(text);
    if (auto* failure = std::get_if<std::string>(&parsed)) return std::move(*failure);
    const Value& root = std::get<Value>(parsed);
    if (root.kind != Value::Kind::Array) return strict_json::invalid_type(root, "a sequence");
    out.reserve(root.items.size());
    for (const Value& item : root.items) {
        SAM3ImageDetection detection;
        // Items read earlier stay in `out` on failure; from_bytes then drops the whole result.
        if (auto f = read_detection(item, detection)) return f;
        out.push_back(std::move(detection));
    }
    return std::nullopt;
}

}  // namespace

Result<SAM3ImageResult> SAM3ImageResult::from_bytes(std::span<const std::uint8_t> bytes) {
    // Keeps the four reads below in bounds and the subtraction of 4 from wrapping.
    if (bytes.size() < 4) return Error::UserInputError("payload too short");
    // Built byte by byte, so the host's byte order does not matter: 2C 01 00 00 gives 300. The
    // casts keep the shift by 24 out of a signed int's sign bit.
    const std::uint32_t n = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                            (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    const std::size_t available = bytes.size() - 4;
    // Compared against what follows the length field, so nothing can overflow.
    if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(available)) {
        return Error::UserInputError("payload truncated: need " + std::to_string(n) + " bytes for JSON, have " +
                                     std::to_string(available));
    }
    // A view into the caller's buffer, used only during this call.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 4, n);
    SAM3ImageResult result;
    if (auto failure = read_detections(text, result.detections)) {
        return Error::UserInputError("failed to parse detections JSON: " + *failure);
    }
    // With 100 bytes and n = 60 the mask is the 36 bytes from offset 64. When the JSON fills the
    // rest, the mask is empty, which is no error.
    result.mask.assign(bytes.begin() + 4 + static_cast<std::ptrdiff_t>(n), bytes.end());
    return result;
}

}  // namespace dl
