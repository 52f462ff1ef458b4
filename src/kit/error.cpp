#include "kit/error.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <ostream>

#include "kit/result.h"

namespace dl {

namespace {

// Replaces each "{}" of a template by the next argument.
std::string fill(std::string_view tpl, std::initializer_list<std::string> args) {
    std::string out;
    out.reserve(tpl.size() + 16);
    auto arg = args.begin();
    std::size_t pos = 0;
    while (true) {
        std::size_t hole = tpl.find("{}", pos);
        if (hole == std::string_view::npos || arg == args.end()) {
            out.append(tpl.substr(pos));
            break;
        }
        out.append(tpl.substr(pos, hole - pos));
        out.append(*arg++);
        pos = hole + 2;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8_encode(char32_t c) {
    // Not a Unicode scalar value: show the replacement character.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    std::string out;
    append_utf8(out, c);
    return out;
}

void append_hex_escape(std::string& out, std::uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
}

// Escapes one code point for a debug form. `quote` is the delimiter that must be escaped.
void append_debug_escaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\t': out += "\\t"; return;
        case U'\0': out += "\\0"; return;
        case U'\\': out += "\\\\"; return;
        default: break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        append_hex_escape(out, c);
        return;
    }
    append_utf8(out, c);
}

// A text between double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            append_debug_escaped(out, b, '"');
            ++i;
        } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 control character (U+0080..U+009F).
            append_hex_escape(out, static_cast<unsigned char>(s[i + 1]));
            i += 2;
        } else {
            out += s[i];
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string debug_char(char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        std::string out = "'";
        append_hex_escape(out, c);
        return out + "'";
    }
    std::string out = "'";
    append_debug_escaped(out, c, '\'');
    out += '\'';
    return out;
}

// Shortest round-trip digits of a finite, non-negative float: "d[ddd]" and the
// decimal exponent of the first digit.
template <class F>
void shortest_digits(F v, std::string& digits, int& exponent) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    exponent = 0;
    std::string_view ex = s.substr(e + 1);
    bool neg = false;
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
        neg = ex[0] == '-';
        ex.remove_prefix(1);
    }
    for (char c : ex) exponent = exponent * 10 + (c - '0');
    if (neg) exponent = -exponent;
}

// Positional form of digits d1d2...dn x 10^(exponent - n + 1).
std::string positional(const std::string& digits, int exponent, bool always_fraction) {
    std::string out;
    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out = "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out = digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        if (always_fraction) out += ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

template <class F>
std::string float_display_impl(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string digits;
    int exponent = 0;
    shortest_digits(std::fabs(v), digits, exponent);
    std::string out = std::signbit(v) ? "-" : "";
    return out + positional(digits, exponent, false);
}

template <class F>
std::string float_debug_impl(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string digits;
    int exponent = 0;
    F a = std::fabs(v);
    shortest_digits(a, digits, exponent);
    std::string out = std::signbit(v) ? "-" : "";
    if (a == 0 || (exponent >= -4 && exponent < 16)) return out + positional(digits, exponent, true);
    // Exponent form: "1e20", "1.5e-7".
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
}

}  // namespace

std::string float_display(double v) { return float_display_impl(v); }
std::string float_display(float v) { return float_display_impl(v); }
std::string float_debug(double v) { return float_debug_impl(v); }
std::string float_debug(float v) { return float_debug_impl(v); }

std::string_view icc_reason_name(ICCProfileNotSupportedReason reason) noexcept {
    switch (reason) {
        case ICCProfileNotSupportedReason::Only3x3ClutSupported: return "Only3x3ClutSupported";
        case ICCProfileNotSupportedReason::Only3Input3OutputAToBSupported: return "Only3Input3OutputAToBSupported";
        case ICCProfileNotSupportedReason::LutAToBTransformOffsetNotHandled: return "LutAToBTransformOffsetNotHandled";
        case ICCProfileNotSupportedReason::ExpectedXYZPCS: return "ExpectedXYZPCS";
    }
    return "Unknown";
}

std::ostream& operator<<(std::ostream& os, ICCProfileNotSupportedReason reason) {
    return os << icc_reason_name(reason);
}

std::string_view error_code_name(ErrorCode code) noexcept {
    switch (code) {
        case ErrorCode::NodeNotFound: return "NodeNotFound";
        case ErrorCode::UnexpectedNodeType: return "UnexpectedNodeType";
        case ErrorCode::CannotParseFloat: return "CannotParseFloat";
        case ErrorCode::InternalUnexpected: return "InternalUnexpected";
        case ErrorCode::GraphIncomplete: return "GraphIncomplete";
        case ErrorCode::LockFailed: return "LockFailed";
        case ErrorCode::UnknownNodeType: return "UnknownNodeType";
        case ErrorCode::InvalidSlotIdx: return "InvalidSlotIdx";
        case ErrorCode::FileNotFound: return "FileNotFound";
        case ErrorCode::IndexOutOfBounds: return "IndexOutOfBounds";
        case ErrorCode::UnknownLanguageCode: return "UnknownLanguageCode";
        case ErrorCode::UnknownCountryCode: return "UnknownCountryCode";
        case ErrorCode::UnsupportedColorFormat: return "UnsupportedColorFormat";
        case ErrorCode::IoFailed: return "IoFailed";
        case ErrorCode::UnsupportedPlatform: return "UnsupportedPlatform";
        case ErrorCode::StringIsNotURL: return "StringIsNotURL";
        case ErrorCode::NetworkRequestFailed: return "NetworkRequestFailed";
        case ErrorCode::ImageNodeMissingInput: return "ImageNodeMissingInput";
        case ErrorCode::UnexpectedPixelType: return "UnexpectedPixelType";
        case ErrorCode::RenderPlanCouldNotFindStepToExecute: return "RenderPlanCouldNotFindStepToExecute";
        case ErrorCode::UnexpectedStepResultType: return "UnexpectedStepResultType";
        case ErrorCode::StreamHadMultipleDependencies: return "StreamHadMultipleDependencies";
        case ErrorCode::WasmCouldNotUnwrapShared: return "WasmCouldNotUnwrapShared";
        case ErrorCode::ImageNodeExpectedExclusiveTextureAccess: return "ImageNodeExpectedExclusiveTextureAccess";
        case ErrorCode::MatrixNotInvertible: return "MatrixNotInvertible";
        case ErrorCode::ImageRecipeStepMissingInput: return "ImageRecipeStepMissingInput";
        case ErrorCode::ImageRecipeStepCantWriteToOutputType: return "ImageRecipeStepCantWriteToOutputType";
        case ErrorCode::ImageRecipeTextureAlreadyWritable: return "ImageRecipeTextureAlreadyWritable";
        case ErrorCode::ImageRecipeTextureDoesNotHaveExclusiveOwnership: return "ImageRecipeTextureDoesNotHaveExclusiveOwnership";
        case ErrorCode::PngCantCreateWithColorProfile: return "PngCantCreateWithColorProfile";
        case ErrorCode::FileOpenFailed: return "FileOpenFailed";
        case ErrorCode::UnsupportedImageFileType: return "UnsupportedImageFileType";
        case ErrorCode::UnsupportedColorType: return "UnsupportedColorType";
        case ErrorCode::UnexpectedBitDepth: return "UnexpectedBitDepth";
        case ErrorCode::ICCProfileCorrupted: return "ICCProfileCorrupted";
        case ErrorCode::ICCProfileFailedToParseAscii: return "ICCProfileFailedToParseAscii";
        case ErrorCode::ICCProfileUnexpectedDataType: return "ICCProfileUnexpectedDataType";
        case ErrorCode::ICCProfileFailedToParseUnicode: return "ICCProfileFailedToParseUnicode";
        case ErrorCode::ICCProfileUnexpectedType: return "ICCProfileUnexpectedType";
        case ErrorCode::ICCProfileNoTRC: return "ICCProfileNoTRC";
        case ErrorCode::UnknownColorSpace: return "UnknownColorSpace";
        case ErrorCode::UnknownProfileConnectionColorSpace: return "UnknownProfileConnectionColorSpace";
        case ErrorCode::ICCUnexpectedParametricCurveType: return "ICCUnexpectedParametricCurveType";
        case ErrorCode::PngCannotLoadData: return "PngCannotLoadData";
        case ErrorCode::GpuNoAdapterFound: return "GpuNoAdapterFound";
        case ErrorCode::GpuFailedToMakeSurface: return "GpuFailedToMakeSurface";
        case ErrorCode::GpuNoDeviceFound: return "GpuNoDeviceFound";
        case ErrorCode::ImageRecipeMorphologicalDimensionInvalid: return "ImageRecipeMorphologicalDimensionInvalid";
        case ErrorCode::FfmpegCommandFailed: return "FfmpegCommandFailed";
        case ErrorCode::ImageMagickCommandFailed: return "ImageMagickCommandFailed";
        case ErrorCode::PythonCommandFailed: return "PythonCommandFailed";
        case ErrorCode::MovieRecipeTimeOutOfRange: return "MovieRecipeTimeOutOfRange";
        case ErrorCode::JsValueUnexpectedType: return "JsValueUnexpectedType";
        case ErrorCode::JsDomElementNotFoundOrWrongType: return "JsDomElementNotFoundOrWrongType";
        case ErrorCode::GpuSurfaceCreationFailed: return "GpuSurfaceCreationFailed";
        case ErrorCode::GpuSurfaceDoesNotHaveTexture: return "GpuSurfaceDoesNotHaveTexture";
        case ErrorCode::NullPointer: return "NullPointer";
        case ErrorCode::UserInputError: return "UserInputError";
        case ErrorCode::JsonParsingFailed: return "JsonParsingFailed";
        case ErrorCode::JavascriptError: return "JavascriptError";
        case ErrorCode::StreamMapExclusiveAccessFailed: return "StreamMapExclusiveAccessFailed";
        case ErrorCode::StreamEmpty: return "StreamEmpty";
        case ErrorCode::UnsupportedExtension: return "UnsupportedExtension";
        case ErrorCode::InvalidRegex: return "InvalidRegex";
        case ErrorCode::UnzipFailure: return "UnzipFailure";
        case ErrorCode::InvalidURL: return "InvalidURL";
        case ErrorCode::DivideByZero: return "DivideByZero";
        case ErrorCode::GpuRenderingRequired: return "GpuRenderingRequired";
        case ErrorCode::UnsupportedTextureFormat: return "UnsupportedTextureFormat";
        case ErrorCode::TemplateRenderFailed: return "TemplateRenderFailed";
        case ErrorCode::RequiresManagedColorSpace: return "RequiresManagedColorSpace";
        case ErrorCode::CategoryOutOfBounds: return "CategoryOutOfBounds";
        case ErrorCode::InvalidInput: return "InvalidInput";
        case ErrorCode::CubeFileCorrupted: return "CubeFileCorrupted";
        case ErrorCode::ICCProfileNotSupported: return "ICCProfileNotSupported";
        case ErrorCode::ICCProfileCannotBeMadeLinear: return "ICCProfileCannotBeMadeLinear";
        case ErrorCode::JPEGDecodeFailed: return "JPEGDecodeFailed";
        case ErrorCode::OptimizationFailed: return "OptimizationFailed";
        case ErrorCode::Cancelled: return "Cancelled";
        case ErrorCode::UnknownTypeDefinition: return "UnknownTypeDefinition";
        case ErrorCode::CannotMakeRGBtoXYZMatrix: return "CannotMakeRGBtoXYZMatrix";
        case ErrorCode::OkLabCannotBeUsed: return "OkLabCannotBeUsed";
        case ErrorCode::XYZCannotBeUsed: return "XYZCannotBeUsed";
        case ErrorCode::LMSCannotBeUsed: return "LMSCannotBeUsed";
        case ErrorCode::FfiError: return "FfiError";
        case ErrorCode::WgslParseError: return "WgslParseError";
        case ErrorCode::WgslValidationError: return "WgslValidationError";
        case ErrorCode::HandwritingFontMissingCharacter: return "HandwritingFontMissingCharacter";
        case ErrorCode::FontParsingFailed: return "FontParsingFailed";
        case ErrorCode::FontCharacterNotFound: return "FontCharacterNotFound";
        case ErrorCode::FontGlyphNotFound: return "FontGlyphNotFound";
        case ErrorCode::FontAxisNotFound: return "FontAxisNotFound";
        case ErrorCode::FontAxisValueOutOfRange: return "FontAxisValueOutOfRange";
        case ErrorCode::TextureTooLarge: return "TextureTooLarge";
        case ErrorCode::BufferTooLarge: return "BufferTooLarge";
        case ErrorCode::PngWriteFailure: return "PngWriteFailure";
        case ErrorCode::DictionaryUnexpectedType: return "DictionaryUnexpectedType";
        case ErrorCode::DictionaryKeyNotFound: return "DictionaryKeyNotFound";
        case ErrorCode::ExpectingGeneratorStepTransform: return "ExpectingGeneratorStepTransform";
        case ErrorCode::GeneratorHasNoSize: return "GeneratorHasNoSize";
        case ErrorCode::GeneratorEncounteredTransformVariantStep: return "GeneratorEncounteredTransformVariantStep";
        case ErrorCode::BlendCouldNotComputeSize: return "BlendCouldNotComputeSize";
        case ErrorCode::CurveNotInvertible: return "CurveNotInvertible";
        case ErrorCode::CurveNotRasterizable: return "CurveNotRasterizable";
        case ErrorCode::CurveNotMonotonic: return "CurveNotMonotonic";
        case ErrorCode::GraphNotFound: return "GraphNotFound";
        case ErrorCode::NullInputFound: return "NullInputFound";
        case ErrorCode::CannotExportCMYK: return "CannotExportCMYK";
        case ErrorCode::UnsupportedICCColorProfileType: return "UnsupportedICCColorProfileType";
        case ErrorCode::Timeout: return "Timeout";
        case ErrorCode::RemoteExecutionRequired: return "RemoteExecutionRequired";
        case ErrorCode::RemoteExecutionFailure: return "RemoteExecutionFailure";
        case ErrorCode::ImageRecipeCustomShaderForbiddenFunction: return "ImageRecipeCustomShaderForbiddenFunction";
        case ErrorCode::OpDoesNotSupportCPUEvaluation: return "OpDoesNotSupportCPUEvaluation";
        case ErrorCode::DrawingAttemptOnNonPainter: return "DrawingAttemptOnNonPainter";
        case ErrorCode::BrushRenderStyleNotSet: return "BrushRenderStyleNotSet";
        case ErrorCode::OpfsNotAvailable: return "OpfsNotAvailable";
    }
    return "Unknown";
}

Error::Error(const Error& other)
    : code_(other.code_),
      payload_(other.payload_ ? std::make_unique<detail::ErrorPayload>(*other.payload_) : nullptr) {}

Error& Error::operator=(const Error& other) {
    if (this != &other) {
        code_ = other.code_;
        payload_ = other.payload_ ? std::make_unique<detail::ErrorPayload>(*other.payload_) : nullptr;
    }
    return *this;
}

Error::~Error() = default;

const detail::ErrorPayload& Error::payload() const noexcept {
    static const detail::ErrorPayload empty{};
    return payload_ ? *payload_ : empty;
}

bool operator==(const Error& a, const Error& b) noexcept {
    return a.code_ == b.code_ && a.payload() == b.payload();
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

Error Error::from_io_error(const std::error_code& ec) { return IoFailed(ec.message()); }

Error Error::from_system_error(const std::system_error& e) { return IoFailed(std::string(e.what())); }

Error Error::from_errno(int errno_value) {
    return from_io_error(std::error_code(errno_value, std::system_category()));
}

std::string Error::to_string() const {
    const detail::ErrorPayload& p = payload();
    switch (code_) {
        case ErrorCode::NodeNotFound: return "Node not found at location";
        case ErrorCode::UnexpectedNodeType: return fill("Unexpected node type {}", {p.s[0]});
        case ErrorCode::CannotParseFloat: return "Can't parse a float node";
        case ErrorCode::InternalUnexpected: return fill("Internal error: {}", {p.s[0]});
        case ErrorCode::GraphIncomplete: return "Graph is incomplete";
        case ErrorCode::LockFailed: return "Lock failed";
        case ErrorCode::UnknownNodeType: return fill("Unknown node type {}", {std::to_string(static_cast<std::uint64_t>(p.u[0]))});
        case ErrorCode::InvalidSlotIdx: return fill("Invalid slot index {}", {std::to_string(static_cast<std::uint64_t>(p.u[0]))});
        case ErrorCode::FileNotFound: return fill("File not found: {}", {p.s[0]});
        case ErrorCode::IndexOutOfBounds: return "Index out of bounds";
        case ErrorCode::UnknownLanguageCode: return fill("Unknown language code: {}", {p.s[0]});
        case ErrorCode::UnknownCountryCode: return fill("Unknown country code: {}", {p.s[0]});
        case ErrorCode::UnsupportedColorFormat: return fill("Unsupported color format: {}", {p.s[0]});
        case ErrorCode::IoFailed: return fill("IO error: {}", {p.s[0]});
        case ErrorCode::UnsupportedPlatform: return "Unsupported platform";
        case ErrorCode::StringIsNotURL: return "String is not a URL";
        case ErrorCode::NetworkRequestFailed: return fill("Network request failed: {} at {}", {std::to_string(static_cast<std::uint64_t>(p.u[0])), p.s[0]});
        case ErrorCode::ImageNodeMissingInput: return fill("Image node missing input: {}", {p.s[0]});
        case ErrorCode::UnexpectedPixelType: return "Unexpected pixel type";
        case ErrorCode::RenderPlanCouldNotFindStepToExecute: return "Render plan couldn't find step to execute";
        case ErrorCode::UnexpectedStepResultType: return "Unexpected step result type";
        case ErrorCode::StreamHadMultipleDependencies: return "Stream had multiple dependencies";
        case ErrorCode::WasmCouldNotUnwrapShared: return "WebAssembly code could not take sole ownership of a shared value";
        case ErrorCode::ImageNodeExpectedExclusiveTextureAccess: return "Image node expected exclusive texture access";
        case ErrorCode::MatrixNotInvertible: return "Matrix is not invertible";
        case ErrorCode::ImageRecipeStepMissingInput: return fill("Recipe step missing input: {}", {p.s[0]});
        case ErrorCode::ImageRecipeStepCantWriteToOutputType: return "Recipe step can't write to output type";
        case ErrorCode::ImageRecipeTextureAlreadyWritable: return "Image recipe texture already writable";
        case ErrorCode::ImageRecipeTextureDoesNotHaveExclusiveOwnership: return "Image recipe texture does not have exclusive ownership";
        case ErrorCode::PngCantCreateWithColorProfile: return "PNG can't create with a color profile";
        case ErrorCode::FileOpenFailed: return "Failed to open the file";
        case ErrorCode::UnsupportedImageFileType: return "Unsupported image file type";
        case ErrorCode::UnsupportedColorType: return fill("Unsupported PNG color type: {}", {std::to_string(static_cast<std::uint64_t>(p.u[0]))});
        case ErrorCode::UnexpectedBitDepth: return fill("Unsupported PNG bit depth: {}", {std::to_string(static_cast<std::uint64_t>(p.u[0]))});
        case ErrorCode::ICCProfileCorrupted: return "ICC Profile corrupted";
        case ErrorCode::ICCProfileFailedToParseAscii: return "ICC profile failed to parse ascii";
        case ErrorCode::ICCProfileUnexpectedDataType: return fill("ICC profile unexpected data type: {}", {p.s[0]});
        case ErrorCode::ICCProfileFailedToParseUnicode: return "ICC profile failed to parse unicode";
        case ErrorCode::ICCProfileUnexpectedType: return "ICC Profile Unexpected Type";
        case ErrorCode::ICCProfileNoTRC: return "Was expected to have a trc, but we don't";
        case ErrorCode::UnknownColorSpace: return fill("Unknown color space: {}", {p.s[0]});
        case ErrorCode::UnknownProfileConnectionColorSpace: return fill("Unknown profile connection color space: {}", {p.s[0]});
        case ErrorCode::ICCUnexpectedParametricCurveType: return fill("ICC Parametric Curve Type: {}", {std::to_string(static_cast<std::uint64_t>(p.u[0]))});
        case ErrorCode::PngCannotLoadData: return "PNG cannot load data";
        case ErrorCode::GpuNoAdapterFound: return "WebGPU: no adapter found";
        case ErrorCode::GpuFailedToMakeSurface: return fill("WebGPU failed to make a surface: {}", {p.s[0]});
        case ErrorCode::GpuNoDeviceFound: return "WebGPU: no device found";
        case ErrorCode::ImageRecipeMorphologicalDimensionInvalid: return "Image recipe morphological dimension invalid";
        case ErrorCode::FfmpegCommandFailed: return "Ffmpeg command failed";
        case ErrorCode::ImageMagickCommandFailed: return "ImageMagick command failed";
        case ErrorCode::PythonCommandFailed: return "Python command failed";
        case ErrorCode::MovieRecipeTimeOutOfRange: return fill("MovieRecipe time out of range: {}", {float_display(static_cast<float>(p.f[0]))});
        case ErrorCode::JsValueUnexpectedType: return "JS Value unexpected type";
        case ErrorCode::JsDomElementNotFoundOrWrongType: return "JS Dom element not found or wrong type";
        case ErrorCode::GpuSurfaceCreationFailed: return "WebGPU surface creation failed";
        case ErrorCode::GpuSurfaceDoesNotHaveTexture: return "WebGPU surface does not have a texture";
        case ErrorCode::NullPointer: return "Null pointer";
        case ErrorCode::UserInputError: return fill("User input error: {}", {p.s[0]});
        case ErrorCode::JsonParsingFailed: return fill("JSON parsing failed: {}", {p.s[0]});
        case ErrorCode::JavascriptError: return fill("Javascript error: {}", {p.s[0]});
        case ErrorCode::StreamMapExclusiveAccessFailed: return "Stream map exclusive access failed";
        case ErrorCode::StreamEmpty: return "Stream Empty";
        case ErrorCode::UnsupportedExtension: return fill("Unsupported extension: {}", {p.s[0]});
        case ErrorCode::InvalidRegex: return "Invalid regex";
        case ErrorCode::UnzipFailure: return "Unzip failure";
        case ErrorCode::InvalidURL: return "Invalid URL";
        case ErrorCode::DivideByZero: return "Divide by zero";
        case ErrorCode::GpuRenderingRequired: return "Rendering through WebGPU is required";
        case ErrorCode::UnsupportedTextureFormat: return "Unsupported texture format";
        case ErrorCode::TemplateRenderFailed: return "Shader template engine failed to render";
        case ErrorCode::RequiresManagedColorSpace: return "Requires managed color space";
        case ErrorCode::CategoryOutOfBounds: return "Category out of bounds";
        case ErrorCode::InvalidInput: return fill("Invalid input: {}", {p.s[0]});
        case ErrorCode::CubeFileCorrupted: return "Cube file corrupted";
        case ErrorCode::ICCProfileNotSupported: return fill("ICC Profile not supported: {}", {std::string(icc_reason_name(p.reason))});
        case ErrorCode::ICCProfileCannotBeMadeLinear: return "ICC Profile cannot be made linear";
        case ErrorCode::JPEGDecodeFailed: return fill("JPEG decode failed during {}: {}", {p.s[0], p.s[1]});
        case ErrorCode::OptimizationFailed: return "Optimization failed";
        case ErrorCode::Cancelled: return "Cancelled";
        case ErrorCode::UnknownTypeDefinition: return fill("Unknown type definition: {}", {p.s[0]});
        case ErrorCode::CannotMakeRGBtoXYZMatrix: return "Cannot make RGB to XYZ matrix";
        case ErrorCode::OkLabCannotBeUsed: return "OkLab cannot be used";
        case ErrorCode::XYZCannotBeUsed: return "XYZ cannot be used";
        case ErrorCode::LMSCannotBeUsed: return "LMS cannot be used";
        case ErrorCode::FfiError: return "FFI error";
        case ErrorCode::WgslParseError: return fill("WGSL parse error:\n {}\nshader:\n{}", {p.s[1], p.s[0]});
        case ErrorCode::WgslValidationError: return fill("WGSL validation error:\n {}\nshader:\n{}", {p.s[1], p.s[0]});
        case ErrorCode::HandwritingFontMissingCharacter: return fill("Handwriting font missing character: {}", {p.s[0]});
        case ErrorCode::FontParsingFailed: return "Font parsing failed";
        case ErrorCode::FontCharacterNotFound: return fill("Font character not found: {}", {utf8_encode(p.ch)});
        case ErrorCode::FontGlyphNotFound: return fill("Font glyph not found: {}", {std::to_string(static_cast<std::uint64_t>(p.u[0]))});
        case ErrorCode::FontAxisNotFound: return fill("Font axis not found: {}", {p.s[0]});
        case ErrorCode::FontAxisValueOutOfRange: return fill("Font axis {} value {} is outside the range {}..={}", {p.s[0], float_display(p.f[0]), float_display(p.f[1]), float_display(p.f[2])});
        case ErrorCode::TextureTooLarge: return fill("Texture too large: max_dimension: {}, requested_width: {}, requested_height: {}", {std::to_string(static_cast<std::uint64_t>(p.u[0])), std::to_string(static_cast<std::uint64_t>(p.u[1])), std::to_string(static_cast<std::uint64_t>(p.u[2]))});
        case ErrorCode::BufferTooLarge: return fill("Buffer too large: requested_size: {}, max_size: {}", {std::to_string(static_cast<std::uint64_t>(p.u[1])), std::to_string(static_cast<std::uint64_t>(p.u[0]))});
        case ErrorCode::PngWriteFailure: return "Png write failed";
        case ErrorCode::DictionaryUnexpectedType: return fill("Dictionary unexpected type: {}", {p.s[0]});
        case ErrorCode::DictionaryKeyNotFound: return "Dictionary key not found";
        case ErrorCode::ExpectingGeneratorStepTransform: return "Expecting generator step transform";
        case ErrorCode::GeneratorHasNoSize: return "Generator has no size";
        case ErrorCode::GeneratorEncounteredTransformVariantStep: return "Generator encountered transform variant";
        case ErrorCode::BlendCouldNotComputeSize: return "Blend could not compute size";
        case ErrorCode::CurveNotInvertible: return "Curve is not invertible";
        case ErrorCode::CurveNotRasterizable: return "Curve is not rasterizable";
        case ErrorCode::CurveNotMonotonic: return "Curve is not monotonic";
        case ErrorCode::GraphNotFound: return fill("Graph not found: {}", {u128_to_string(p.u[0])});
        case ErrorCode::NullInputFound: return fill("Null input found at index {} for node type {} in graph {}", {std::to_string(static_cast<std::uint64_t>(p.u[2])), std::to_string(static_cast<std::uint64_t>(p.u[1])), u128_to_string(p.u[0])});
        case ErrorCode::CannotExportCMYK: return "Cannot export CMYK";
        case ErrorCode::UnsupportedICCColorProfileType: return fill("Unsupported ICC color profile type for color space: {}", {p.s[0]});
        case ErrorCode::Timeout: return fill("Operation timed out after {} seconds", {float_display(p.f[0])});
        case ErrorCode::RemoteExecutionRequired: return "Remote execution required";
        case ErrorCode::RemoteExecutionFailure: return fill("Remote execution failed: {}", {p.s[0]});
        case ErrorCode::ImageRecipeCustomShaderForbiddenFunction: return fill("Custom shader uses forbidden function: {}", {p.s[0]});
        case ErrorCode::OpDoesNotSupportCPUEvaluation: return "Operation does not support CPU evaluation";
        case ErrorCode::DrawingAttemptOnNonPainter: return "Attempted to draw on a target that is not a painter";
        case ErrorCode::BrushRenderStyleNotSet: return "No brush render style is set for the canvas; one must be configured before drawing";
        case ErrorCode::OpfsNotAvailable: return "Origin private file system (OPFS) is not available";
    }
    return std::string(name());
}

std::string Error::debug_string() const {
    const detail::ErrorPayload& p = payload();
    switch (code_) {
        case ErrorCode::UnexpectedNodeType: return std::string("UnexpectedNodeType { expected_type: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::InternalUnexpected: return std::string("InternalUnexpected { description: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::UnknownNodeType: return std::string("UnknownNodeType { node_type_id: ") + std::to_string(static_cast<std::uint64_t>(p.u[0])) + " }";
        case ErrorCode::InvalidSlotIdx: return std::string("InvalidSlotIdx { idx: ") + std::to_string(static_cast<std::uint64_t>(p.u[0])) + " }";
        case ErrorCode::FileNotFound: return std::string("FileNotFound { file_path: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::UnknownLanguageCode: return std::string("UnknownLanguageCode(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::UnknownCountryCode: return std::string("UnknownCountryCode(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::UnsupportedColorFormat: return std::string("UnsupportedColorFormat(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::IoFailed: return std::string("IoFailed(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::NetworkRequestFailed: return std::string("NetworkRequestFailed { url: ") + debug_quote(p.s[0]) + ", status_code: " + std::to_string(static_cast<std::uint64_t>(p.u[0])) + " }";
        case ErrorCode::ImageNodeMissingInput: return std::string("ImageNodeMissingInput { name: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::ImageRecipeStepMissingInput: return std::string("ImageRecipeStepMissingInput(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::UnsupportedColorType: return std::string("UnsupportedColorType(") + std::to_string(static_cast<std::uint64_t>(p.u[0])) + ")";
        case ErrorCode::UnexpectedBitDepth: return std::string("UnexpectedBitDepth(") + std::to_string(static_cast<std::uint64_t>(p.u[0])) + ")";
        case ErrorCode::ICCProfileUnexpectedDataType: return std::string("ICCProfileUnexpectedDataType(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::UnknownColorSpace: return std::string("UnknownColorSpace(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::UnknownProfileConnectionColorSpace: return std::string("UnknownProfileConnectionColorSpace(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::ICCUnexpectedParametricCurveType: return std::string("ICCUnexpectedParametricCurveType(") + std::to_string(static_cast<std::uint64_t>(p.u[0])) + ")";
        case ErrorCode::GpuFailedToMakeSurface: return std::string("GpuFailedToMakeSurface { description: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::MovieRecipeTimeOutOfRange: return std::string("MovieRecipeTimeOutOfRange(") + float_debug(static_cast<float>(p.f[0])) + ")";
        case ErrorCode::UserInputError: return std::string("UserInputError(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::JsonParsingFailed: return std::string("JsonParsingFailed { description: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::JavascriptError: return std::string("JavascriptError { description: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::UnsupportedExtension: return std::string("UnsupportedExtension(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::InvalidInput: return std::string("InvalidInput { description: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::ICCProfileNotSupported: return std::string("ICCProfileNotSupported(") + std::string(icc_reason_name(p.reason)) + ")";
        case ErrorCode::JPEGDecodeFailed: return std::string("JPEGDecodeFailed { stage: ") + debug_quote(p.s[0]) + ", description: " + debug_quote(p.s[1]) + " }";
        case ErrorCode::UnknownTypeDefinition: return std::string("UnknownTypeDefinition(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::WgslParseError: return std::string("WgslParseError { shader: ") + debug_quote(p.s[0]) + ", error_message: " + debug_quote(p.s[1]) + " }";
        case ErrorCode::WgslValidationError: return std::string("WgslValidationError { shader: ") + debug_quote(p.s[0]) + ", error_message: " + debug_quote(p.s[1]) + " }";
        case ErrorCode::HandwritingFontMissingCharacter: return std::string("HandwritingFontMissingCharacter { character: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::FontCharacterNotFound: return std::string("FontCharacterNotFound { character: ") + debug_char(p.ch) + " }";
        case ErrorCode::FontGlyphNotFound: return std::string("FontGlyphNotFound { glyph_id: ") + std::to_string(static_cast<std::uint64_t>(p.u[0])) + " }";
        case ErrorCode::FontAxisNotFound: return std::string("FontAxisNotFound { tag: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::FontAxisValueOutOfRange: return std::string("FontAxisValueOutOfRange { tag: ") + debug_quote(p.s[0]) + ", value: " + float_debug(p.f[0]) + ", min: " + float_debug(p.f[1]) + ", max: " + float_debug(p.f[2]) + " }";
        case ErrorCode::TextureTooLarge: return std::string("TextureTooLarge { max_dimension: ") + std::to_string(static_cast<std::uint64_t>(p.u[0])) + ", requested_width: " + std::to_string(static_cast<std::uint64_t>(p.u[1])) + ", requested_height: " + std::to_string(static_cast<std::uint64_t>(p.u[2])) + " }";
        case ErrorCode::BufferTooLarge: return std::string("BufferTooLarge { max_size: ") + std::to_string(static_cast<std::uint64_t>(p.u[0])) + ", requested_size: " + std::to_string(static_cast<std::uint64_t>(p.u[1])) + " }";
        case ErrorCode::DictionaryUnexpectedType: return std::string("DictionaryUnexpectedType(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::GraphNotFound: return std::string("GraphNotFound(") + u128_to_string(p.u[0]) + ")";
        case ErrorCode::NullInputFound: return std::string("NullInputFound { graph_id: ") + u128_to_string(p.u[0]) + ", node_type_id: " + std::to_string(static_cast<std::uint64_t>(p.u[1])) + ", input_idx: " + std::to_string(static_cast<std::uint64_t>(p.u[2])) + " }";
        case ErrorCode::UnsupportedICCColorProfileType: return std::string("UnsupportedICCColorProfileType { color_space: ") + debug_quote(p.s[0]) + " }";
        case ErrorCode::Timeout: return std::string("Timeout { timeout_secs: ") + float_debug(p.f[0]) + " }";
        case ErrorCode::RemoteExecutionFailure: return std::string("RemoteExecutionFailure(") + debug_quote(p.s[0]) + ")";
        case ErrorCode::ImageRecipeCustomShaderForbiddenFunction: return std::string("ImageRecipeCustomShaderForbiddenFunction(") + debug_quote(p.s[0]) + ")";
        default: break;
    }
    return std::string(name());
}

Error Error::NodeNotFound() { return Error(ErrorCode::NodeNotFound); }

Error Error::UnexpectedNodeType(std::string expected_type) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(expected_type);
    return Error(ErrorCode::UnexpectedNodeType, std::move(p));
}

Error Error::CannotParseFloat() { return Error(ErrorCode::CannotParseFloat); }

Error Error::InternalUnexpected(std::string description) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(description);
    return Error(ErrorCode::InternalUnexpected, std::move(p));
}

Error Error::GraphIncomplete() { return Error(ErrorCode::GraphIncomplete); }

Error Error::LockFailed() { return Error(ErrorCode::LockFailed); }

Error Error::UnknownNodeType(std::uint64_t node_type_id) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->u[0] = node_type_id;
    return Error(ErrorCode::UnknownNodeType, std::move(p));
}

Error Error::InvalidSlotIdx(std::size_t idx) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->u[0] = idx;
    return Error(ErrorCode::InvalidSlotIdx, std::move(p));
}

Error Error::FileNotFound(std::string file_path) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(file_path);
    return Error(ErrorCode::FileNotFound, std::move(p));
}

Error Error::IndexOutOfBounds() { return Error(ErrorCode::IndexOutOfBounds); }

Error Error::UnknownLanguageCode(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::UnknownLanguageCode, std::move(p));
}

Error Error::UnknownCountryCode(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::UnknownCountryCode, std::move(p));
}

Error Error::UnsupportedColorFormat(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::UnsupportedColorFormat, std::move(p));
}

Error Error::IoFailed(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::IoFailed, std::move(p));
}

Error Error::UnsupportedPlatform() { return Error(ErrorCode::UnsupportedPlatform); }

Error Error::StringIsNotURL() { return Error(ErrorCode::StringIsNotURL); }

Error Error::NetworkRequestFailed(std::string url, std::uint16_t status_code) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(url);
    p->u[0] = status_code;
    return Error(ErrorCode::NetworkRequestFailed, std::move(p));
}

Error Error::ImageNodeMissingInput(std::string name) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(name);
    return Error(ErrorCode::ImageNodeMissingInput, std::move(p));
}

Error Error::UnexpectedPixelType() { return Error(ErrorCode::UnexpectedPixelType); }

Error Error::RenderPlanCouldNotFindStepToExecute() { return Error(ErrorCode::RenderPlanCouldNotFindStepToExecute); }

Error Error::UnexpectedStepResultType() { return Error(ErrorCode::UnexpectedStepResultType); }

Error Error::StreamHadMultipleDependencies() { return Error(ErrorCode::StreamHadMultipleDependencies); }

Error Error::WasmCouldNotUnwrapShared() { return Error(ErrorCode::WasmCouldNotUnwrapShared); }

Error Error::ImageNodeExpectedExclusiveTextureAccess() { return Error(ErrorCode::ImageNodeExpectedExclusiveTextureAccess); }

Error Error::MatrixNotInvertible() { return Error(ErrorCode::MatrixNotInvertible); }

Error Error::ImageRecipeStepMissingInput(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::ImageRecipeStepMissingInput, std::move(p));
}

Error Error::ImageRecipeStepCantWriteToOutputType() { return Error(ErrorCode::ImageRecipeStepCantWriteToOutputType); }

Error Error::ImageRecipeTextureAlreadyWritable() { return Error(ErrorCode::ImageRecipeTextureAlreadyWritable); }

Error Error::ImageRecipeTextureDoesNotHaveExclusiveOwnership() { return Error(ErrorCode::ImageRecipeTextureDoesNotHaveExclusiveOwnership); }

Error Error::PngCantCreateWithColorProfile() { return Error(ErrorCode::PngCantCreateWithColorProfile); }

Error Error::FileOpenFailed() { return Error(ErrorCode::FileOpenFailed); }

Error Error::UnsupportedImageFileType() { return Error(ErrorCode::UnsupportedImageFileType); }

Error Error::UnsupportedColorType(std::uint8_t value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->u[0] = value;
    return Error(ErrorCode::UnsupportedColorType, std::move(p));
}

Error Error::UnexpectedBitDepth(std::uint8_t value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->u[0] = value;
    return Error(ErrorCode::UnexpectedBitDepth, std::move(p));
}

Error Error::ICCProfileCorrupted() { return Error(ErrorCode::ICCProfileCorrupted); }

Error Error::ICCProfileFailedToParseAscii() { return Error(ErrorCode::ICCProfileFailedToParseAscii); }

Error Error::ICCProfileUnexpectedDataType(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::ICCProfileUnexpectedDataType, std::move(p));
}

Error Error::ICCProfileFailedToParseUnicode() { return Error(ErrorCode::ICCProfileFailedToParseUnicode); }

Error Error::ICCProfileUnexpectedType() { return Error(ErrorCode::ICCProfileUnexpectedType); }

Error Error::ICCProfileNoTRC() { return Error(ErrorCode::ICCProfileNoTRC); }

Error Error::UnknownColorSpace(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::UnknownColorSpace, std::move(p));
}

Error Error::UnknownProfileConnectionColorSpace(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::UnknownProfileConnectionColorSpace, std::move(p));
}

Error Error::ICCUnexpectedParametricCurveType(std::uint16_t value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->u[0] = value;
    return Error(ErrorCode::ICCUnexpectedParametricCurveType, std::move(p));
}

Error Error::PngCannotLoadData() { return Error(ErrorCode::PngCannotLoadData); }

Error Error::GpuNoAdapterFound() { return Error(ErrorCode::GpuNoAdapterFound); }

Error Error::GpuFailedToMakeSurface(std::string description) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(description);
    return Error(ErrorCode::GpuFailedToMakeSurface, std::move(p));
}

Error Error::GpuNoDeviceFound() { return Error(ErrorCode::GpuNoDeviceFound); }

Error Error::ImageRecipeMorphologicalDimensionInvalid() { return Error(ErrorCode::ImageRecipeMorphologicalDimensionInvalid); }

Error Error::FfmpegCommandFailed() { return Error(ErrorCode::FfmpegCommandFailed); }

Error Error::ImageMagickCommandFailed() { return Error(ErrorCode::ImageMagickCommandFailed); }

Error Error::PythonCommandFailed() { return Error(ErrorCode::PythonCommandFailed); }

Error Error::MovieRecipeTimeOutOfRange(float value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->f[0] = value;
    return Error(ErrorCode::MovieRecipeTimeOutOfRange, std::move(p));
}

Error Error::JsValueUnexpectedType() { return Error(ErrorCode::JsValueUnexpectedType); }

Error Error::JsDomElementNotFoundOrWrongType() { return Error(ErrorCode::JsDomElementNotFoundOrWrongType); }

Error Error::GpuSurfaceCreationFailed() { return Error(ErrorCode::GpuSurfaceCreationFailed); }

Error Error::GpuSurfaceDoesNotHaveTexture() { return Error(ErrorCode::GpuSurfaceDoesNotHaveTexture); }

Error Error::NullPointer() { return Error(ErrorCode::NullPointer); }

Error Error::UserInputError(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::UserInputError, std::move(p));
}

Error Error::JsonParsingFailed(std::string description) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(description);
    return Error(ErrorCode::JsonParsingFailed, std::move(p));
}

Error Error::JavascriptError(std::string description) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(description);
    return Error(ErrorCode::JavascriptError, std::move(p));
}

Error Error::StreamMapExclusiveAccessFailed() { return Error(ErrorCode::StreamMapExclusiveAccessFailed); }

Error Error::StreamEmpty() { return Error(ErrorCode::StreamEmpty); }

Error Error::UnsupportedExtension(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::UnsupportedExtension, std::move(p));
}

Error Error::InvalidRegex() { return Error(ErrorCode::InvalidRegex); }

Error Error::UnzipFailure() { return Error(ErrorCode::UnzipFailure); }

Error Error::InvalidURL() { return Error(ErrorCode::InvalidURL); }

Error Error::DivideByZero() { return Error(ErrorCode::DivideByZero); }

Error Error::GpuRenderingRequired() { return Error(ErrorCode::GpuRenderingRequired); }

Error Error::UnsupportedTextureFormat() { return Error(ErrorCode::UnsupportedTextureFormat); }

Error Error::TemplateRenderFailed() { return Error(ErrorCode::TemplateRenderFailed); }

Error Error::RequiresManagedColorSpace() { return Error(ErrorCode::RequiresManagedColorSpace); }

Error Error::CategoryOutOfBounds() { return Error(ErrorCode::CategoryOutOfBounds); }

Error Error::InvalidInput(std::string description) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(description);
    return Error(ErrorCode::InvalidInput, std::move(p));
}

Error Error::CubeFileCorrupted() { return Error(ErrorCode::CubeFileCorrupted); }

Error Error::ICCProfileNotSupported(ICCProfileNotSupportedReason value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->reason = value;
    return Error(ErrorCode::ICCProfileNotSupported, std::move(p));
}

Error Error::ICCProfileCannotBeMadeLinear() { return Error(ErrorCode::ICCProfileCannotBeMadeLinear); }

Error Error::JPEGDecodeFailed(std::string stage, std::string description) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(stage);
    p->s[1] = std::move(description);
    return Error(ErrorCode::JPEGDecodeFailed, std::move(p));
}

Error Error::OptimizationFailed() { return Error(ErrorCode::OptimizationFailed); }

Error Error::Cancelled() { return Error(ErrorCode::Cancelled); }

Error Error::UnknownTypeDefinition(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::UnknownTypeDefinition, std::move(p));
}

Error Error::CannotMakeRGBtoXYZMatrix() { return Error(ErrorCode::CannotMakeRGBtoXYZMatrix); }

Error Error::OkLabCannotBeUsed() { return Error(ErrorCode::OkLabCannotBeUsed); }

Error Error::XYZCannotBeUsed() { return Error(ErrorCode::XYZCannotBeUsed); }

Error Error::LMSCannotBeUsed() { return Error(ErrorCode::LMSCannotBeUsed); }

Error Error::FfiError() { return Error(ErrorCode::FfiError); }

Error Error::WgslParseError(std::string shader, std::string error_message) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(shader);
    p->s[1] = std::move(error_message);
    return Error(ErrorCode::WgslParseError, std::move(p));
}

Error Error::WgslValidationError(std::string shader, std::string error_message) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(shader);
    p->s[1] = std::move(error_message);
    return Error(ErrorCode::WgslValidationError, std::move(p));
}

Error Error::HandwritingFontMissingCharacter(std::string character) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(character);
    return Error(ErrorCode::HandwritingFontMissingCharacter, std::move(p));
}

Error Error::FontParsingFailed() { return Error(ErrorCode::FontParsingFailed); }

Error Error::FontCharacterNotFound(char32_t character) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->ch = character;
    return Error(ErrorCode::FontCharacterNotFound, std::move(p));
}

Error Error::FontGlyphNotFound(std::uint32_t glyph_id) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->u[0] = glyph_id;
    return Error(ErrorCode::FontGlyphNotFound, std::move(p));
}

Error Error::FontAxisNotFound(std::string tag) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(tag);
    return Error(ErrorCode::FontAxisNotFound, std::move(p));
}

Error Error::FontAxisValueOutOfRange(std::string tag, double value, double min, double max) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(tag);
    p->f[0] = value;
    p->f[1] = min;
    p->f[2] = max;
    return Error(ErrorCode::FontAxisValueOutOfRange, std::move(p));
}

Error Error::TextureTooLarge(std::uint32_t max_dimension, std::uint32_t requested_width, std::uint32_t requested_height) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->u[0] = max_dimension;
    p->u[1] = requested_width;
    p->u[2] = requested_height;
    return Error(ErrorCode::TextureTooLarge, std::move(p));
}

Error Error::BufferTooLarge(std::uint64_t max_size, std::uint64_t requested_size) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->u[0] = max_size;
    p->u[1] = requested_size;
    return Error(ErrorCode::BufferTooLarge, std::move(p));
}

Error Error::PngWriteFailure() { return Error(ErrorCode::PngWriteFailure); }

Error Error::DictionaryUnexpectedType(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::DictionaryUnexpectedType, std::move(p));
}

Error Error::DictionaryKeyNotFound() { return Error(ErrorCode::DictionaryKeyNotFound); }

Error Error::ExpectingGeneratorStepTransform() { return Error(ErrorCode::ExpectingGeneratorStepTransform); }

Error Error::GeneratorHasNoSize() { return Error(ErrorCode::GeneratorHasNoSize); }

Error Error::GeneratorEncounteredTransformVariantStep() { return Error(ErrorCode::GeneratorEncounteredTransformVariantStep); }

Error Error::BlendCouldNotComputeSize() { return Error(ErrorCode::BlendCouldNotComputeSize); }

Error Error::CurveNotInvertible() { return Error(ErrorCode::CurveNotInvertible); }

Error Error::CurveNotRasterizable() { return Error(ErrorCode::CurveNotRasterizable); }

Error Error::CurveNotMonotonic() { return Error(ErrorCode::CurveNotMonotonic); }

Error Error::GraphNotFound(u128 value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->u[0] = value;
    return Error(ErrorCode::GraphNotFound, std::move(p));
}

Error Error::NullInputFound(u128 graph_id, std::uint64_t node_type_id, std::size_t input_idx) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->u[0] = graph_id;
    p->u[1] = node_type_id;
    p->u[2] = input_idx;
    return Error(ErrorCode::NullInputFound, std::move(p));
}

Error Error::CannotExportCMYK() { return Error(ErrorCode::CannotExportCMYK); }

Error Error::UnsupportedICCColorProfileType(std::string color_space) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(color_space);
    return Error(ErrorCode::UnsupportedICCColorProfileType, std::move(p));
}

Error Error::Timeout(double timeout_secs) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->f[0] = timeout_secs;
    return Error(ErrorCode::Timeout, std::move(p));
}

Error Error::RemoteExecutionRequired() { return Error(ErrorCode::RemoteExecutionRequired); }

Error Error::RemoteExecutionFailure(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::RemoteExecutionFailure, std::move(p));
}

Error Error::ImageRecipeCustomShaderForbiddenFunction(std::string value) {
    auto p = std::make_unique<detail::ErrorPayload>();
    p->s[0] = std::move(value);
    return Error(ErrorCode::ImageRecipeCustomShaderForbiddenFunction, std::move(p));
}

Error Error::OpDoesNotSupportCPUEvaluation() { return Error(ErrorCode::OpDoesNotSupportCPUEvaluation); }

Error Error::DrawingAttemptOnNonPainter() { return Error(ErrorCode::DrawingAttemptOnNonPainter); }

Error Error::BrushRenderStyleNotSet() { return Error(ErrorCode::BrushRenderStyleNotSet); }

Error Error::OpfsNotAvailable() { return Error(ErrorCode::OpfsNotAvailable); }

namespace detail {

void result_value_on_error(const Error& e) noexcept {
    std::fprintf(stderr, "fatal: value taken from a Result holding an error: %s\n", e.debug_string().c_str());
    std::fflush(stderr);
    std::abort();
}

void result_error_on_value() noexcept {
    std::fprintf(stderr, "fatal: error taken from a Result holding a value\n");
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

}  // namespace dl
