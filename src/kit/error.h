#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "kit/ints.h"

namespace dl {

// Why an ICC profile (or a transform read from it) cannot be used.
enum class ICCProfileNotSupportedReason : std::uint8_t {
    Only3x3ClutSupported = 0,
    Only3Input3OutputAToBSupported = 1,
    LutAToBTransformOffsetNotHandled = 2,
    ExpectedXYZPCS = 3,
};

// The reason's variant name (also its display and debug form).
std::string_view icc_reason_name(ICCProfileNotSupportedReason reason) noexcept;
std::ostream& operator<<(std::ostream& os, ICCProfileNotSupportedReason reason);

// The kind of an Error. The numbers are stable identities.
enum class ErrorCode : std::uint8_t {
    NodeNotFound = 0,
    UnexpectedNodeType = 1,
    CannotParseFloat = 2,
    InternalUnexpected = 3,
    GraphIncomplete = 4,
    LockFailed = 5,
    UnknownNodeType = 6,
    InvalidSlotIdx = 7,
    FileNotFound = 8,
    IndexOutOfBounds = 9,
    UnknownLanguageCode = 10,
    UnknownCountryCode = 11,
    UnsupportedColorFormat = 12,
    IoFailed = 13,
    UnsupportedPlatform = 14,
    StringIsNotURL = 15,
    NetworkRequestFailed = 16,
    ImageNodeMissingInput = 17,
    UnexpectedPixelType = 18,
    RenderPlanCouldNotFindStepToExecute = 19,
    UnexpectedStepResultType = 20,
    StreamHadMultipleDependencies = 21,
    WasmCouldNotUnwrapShared = 22,
    ImageNodeExpectedExclusiveTextureAccess = 23,
    MatrixNotInvertible = 24,
    ImageRecipeStepMissingInput = 25,
    ImageRecipeStepCantWriteToOutputType = 26,
    ImageRecipeTextureAlreadyWritable = 27,
    ImageRecipeTextureDoesNotHaveExclusiveOwnership = 28,
    PngCantCreateWithColorProfile = 29,
    FileOpenFailed = 30,
    UnsupportedImageFileType = 31,
    UnsupportedColorType = 32,
    UnexpectedBitDepth = 33,
    ICCProfileCorrupted = 34,
    ICCProfileFailedToParseAscii = 35,
    ICCProfileUnexpectedDataType = 36,
    ICCProfileFailedToParseUnicode = 37,
    ICCProfileUnexpectedType = 38,
    ICCProfileNoTRC = 39,
    UnknownColorSpace = 40,
    UnknownProfileConnectionColorSpace = 41,
    ICCUnexpectedParametricCurveType = 42,
    PngCannotLoadData = 43,
    GpuNoAdapterFound = 44,
    GpuFailedToMakeSurface = 45,
    GpuNoDeviceFound = 46,
    ImageRecipeMorphologicalDimensionInvalid = 47,
    FfmpegCommandFailed = 48,
    ImageMagickCommandFailed = 49,
    PythonCommandFailed = 50,
    MovieRecipeTimeOutOfRange = 51,
    JsValueUnexpectedType = 52,
    JsDomElementNotFoundOrWrongType = 53,
    GpuSurfaceCreationFailed = 54,
    GpuSurfaceDoesNotHaveTexture = 55,
    NullPointer = 56,
    UserInputError = 57,
    JsonParsingFailed = 58,
    JavascriptError = 59,
    StreamMapExclusiveAccessFailed = 60,
    StreamEmpty = 61,
    UnsupportedExtension = 62,
    InvalidRegex = 63,
    UnzipFailure = 64,
    InvalidURL = 65,
    DivideByZero = 66,
    GpuRenderingRequired = 67,
    UnsupportedTextureFormat = 68,
    TemplateRenderFailed = 69,
    RequiresManagedColorSpace = 70,
    CategoryOutOfBounds = 71,
    InvalidInput = 72,
    CubeFileCorrupted = 73,
    ICCProfileNotSupported = 74,
    ICCProfileCannotBeMadeLinear = 75,
    JPEGDecodeFailed = 76,
    OptimizationFailed = 77,
    Cancelled = 78,
    UnknownTypeDefinition = 79,
    CannotMakeRGBtoXYZMatrix = 80,
    OkLabCannotBeUsed = 81,
    XYZCannotBeUsed = 82,
    LMSCannotBeUsed = 83,
    FfiError = 84,
    WgslParseError = 85,
    WgslValidationError = 86,
    HandwritingFontMissingCharacter = 87,
    FontParsingFailed = 88,
    FontCharacterNotFound = 89,
    FontGlyphNotFound = 90,
    FontAxisNotFound = 91,
    FontAxisValueOutOfRange = 92,
    TextureTooLarge = 93,
    BufferTooLarge = 94,
    PngWriteFailure = 95,
    DictionaryUnexpectedType = 96,
    DictionaryKeyNotFound = 97,
    ExpectingGeneratorStepTransform = 98,
    GeneratorHasNoSize = 99,
    GeneratorEncounteredTransformVariantStep = 100,
    BlendCouldNotComputeSize = 101,
    CurveNotInvertible = 102,
    CurveNotRasterizable = 103,
    CurveNotMonotonic = 104,
    GraphNotFound = 105,
    NullInputFound = 106,
    CannotExportCMYK = 107,
    UnsupportedICCColorProfileType = 108,
    Timeout = 109,
    RemoteExecutionRequired = 110,
    RemoteExecutionFailure = 111,
    ImageRecipeCustomShaderForbiddenFunction = 112,
    OpDoesNotSupportCPUEvaluation = 113,
    DrawingAttemptOnNonPainter = 114,
    BrushRenderStyleNotSet = 115,
    OpfsNotAvailable = 116,
};

inline constexpr std::size_t kErrorCodeCount = 117;

// The variant name of an error kind ("InvalidInput").
std::string_view error_code_name(ErrorCode code) noexcept;

namespace detail {
// Payload slots shared by all error kinds; each kind uses the slots of its
// fields in declaration order (texts in s, unsigned integers in u, floats in f).
struct ErrorPayload {
    std::string s[2];
    u128 u[3] = {0, 0, 0};
    double f[3] = {0.0, 0.0, 0.0};
    char32_t ch = 0;
    ICCProfileNotSupportedReason reason = ICCProfileNotSupportedReason::Only3x3ClutSupported;

    bool operator==(const ErrorPayload&) const = default;
};
}  // namespace detail

// The one error type of the system: an error kind with its payload.
// Plain owned data: copyable, movable, safe to hand between threads.
class Error {
public:
    Error(const Error& other);
    Error& operator=(const Error& other);
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    ~Error();

    ErrorCode code() const noexcept { return code_; }
    std::string_view name() const noexcept { return error_code_name(code_); }

    // One factory per kind, fields in declaration order.
    static Error NodeNotFound();
    static Error UnexpectedNodeType(std::string expected_type);
    static Error CannotParseFloat();
    static Error InternalUnexpected(std::string description);
    static Error GraphIncomplete();
    static Error LockFailed();
    static Error UnknownNodeType(std::uint64_t node_type_id);
    static Error InvalidSlotIdx(std::size_t idx);
    static Error FileNotFound(std::string file_path);
    static Error IndexOutOfBounds();
    static Error UnknownLanguageCode(std::string value);
    static Error UnknownCountryCode(std::string value);
    static Error UnsupportedColorFormat(std::string value);
    static Error IoFailed(std::string value);
    static Error UnsupportedPlatform();
    static Error StringIsNotURL();
    static Error NetworkRequestFailed(std::string url, std::uint16_t status_code);
    static Error ImageNodeMissingInput(std::string name);
    static Error UnexpectedPixelType();
    static Error RenderPlanCouldNotFindStepToExecute();
    static Error UnexpectedStepResultType();
    static Error StreamHadMultipleDependencies();
    static Error WasmCouldNotUnwrapShared();
    static Error ImageNodeExpectedExclusiveTextureAccess();
    static Error MatrixNotInvertible();
    static Error ImageRecipeStepMissingInput(std::string value);
    static Error ImageRecipeStepCantWriteToOutputType();
    static Error ImageRecipeTextureAlreadyWritable();
    static Error ImageRecipeTextureDoesNotHaveExclusiveOwnership();
    static Error PngCantCreateWithColorProfile();
    static Error FileOpenFailed();
    static Error UnsupportedImageFileType();
    static Error UnsupportedColorType(std::uint8_t value);
    static Error UnexpectedBitDepth(std::uint8_t value);
    static Error ICCProfileCorrupted();
    static Error ICCProfileFailedToParseAscii();
    static Error ICCProfileUnexpectedDataType(std::string value);
    static Error ICCProfileFailedToParseUnicode();
    static Error ICCProfileUnexpectedType();
    static Error ICCProfileNoTRC();
    static Error UnknownColorSpace(std::string value);
    static Error UnknownProfileConnectionColorSpace(std::string value);
    static Error ICCUnexpectedParametricCurveType(std::uint16_t value);
    static Error PngCannotLoadData();
    static Error GpuNoAdapterFound();
    static Error GpuFailedToMakeSurface(std::string description);
    static Error GpuNoDeviceFound();
    static Error ImageRecipeMorphologicalDimensionInvalid();
    static Error FfmpegCommandFailed();
    static Error ImageMagickCommandFailed();
    static Error PythonCommandFailed();
    static Error MovieRecipeTimeOutOfRange(float value);
    static Error JsValueUnexpectedType();
    static Error JsDomElementNotFoundOrWrongType();
    static Error GpuSurfaceCreationFailed();
    static Error GpuSurfaceDoesNotHaveTexture();
    static Error NullPointer();
    static Error UserInputError(std::string value);
    static Error JsonParsingFailed(std::string description);
    static Error JavascriptError(std::string description);
    static Error StreamMapExclusiveAccessFailed();
    static Error StreamEmpty();
    static Error UnsupportedExtension(std::string value);
    static Error InvalidRegex();
    static Error UnzipFailure();
    static Error InvalidURL();
    static Error DivideByZero();
    static Error GpuRenderingRequired();
    static Error UnsupportedTextureFormat();
    static Error TemplateRenderFailed();
    static Error RequiresManagedColorSpace();
    static Error CategoryOutOfBounds();
    static Error InvalidInput(std::string description);
    static Error CubeFileCorrupted();
    static Error ICCProfileNotSupported(ICCProfileNotSupportedReason value);
    static Error ICCProfileCannotBeMadeLinear();
    static Error JPEGDecodeFailed(std::string stage, std::string description);
    static Error OptimizationFailed();
    static Error Cancelled();
    static Error UnknownTypeDefinition(std::string value);
    static Error CannotMakeRGBtoXYZMatrix();
    static Error OkLabCannotBeUsed();
    static Error XYZCannotBeUsed();
    static Error LMSCannotBeUsed();
    static Error FfiError();
    static Error WgslParseError(std::string shader, std::string error_message);
    static Error WgslValidationError(std::string shader, std::string error_message);
    static Error HandwritingFontMissingCharacter(std::string character);
    static Error FontParsingFailed();
    static Error FontCharacterNotFound(char32_t character);
    static Error FontGlyphNotFound(std::uint32_t glyph_id);
    static Error FontAxisNotFound(std::string tag);
    static Error FontAxisValueOutOfRange(std::string tag, double value, double min, double max);
    static Error TextureTooLarge(std::uint32_t max_dimension, std::uint32_t requested_width, std::uint32_t requested_height);
    static Error BufferTooLarge(std::uint64_t max_size, std::uint64_t requested_size);
    static Error PngWriteFailure();
    static Error DictionaryUnexpectedType(std::string value);
    static Error DictionaryKeyNotFound();
    static Error ExpectingGeneratorStepTransform();
    static Error GeneratorHasNoSize();
    static Error GeneratorEncounteredTransformVariantStep();
    static Error BlendCouldNotComputeSize();
    static Error CurveNotInvertible();
    static Error CurveNotRasterizable();
    static Error CurveNotMonotonic();
    static Error GraphNotFound(u128 value);
    static Error NullInputFound(u128 graph_id, std::uint64_t node_type_id, std::size_t input_idx);
    static Error CannotExportCMYK();
    static Error UnsupportedICCColorProfileType(std::string color_space);
    static Error Timeout(double timeout_secs);
    static Error RemoteExecutionRequired();
    static Error RemoteExecutionFailure(std::string value);
    static Error ImageRecipeCustomShaderForbiddenFunction(std::string value);
    static Error OpDoesNotSupportCPUEvaluation();
    static Error DrawingAttemptOnNonPainter();
    static Error BrushRenderStyleNotSet();
    static Error OpfsNotAvailable();

    // A JSON reader failure (nlohmann::json::exception or one of its subclasses)
    // becomes JsonParsingFailed with the failure's own text.
    template <class JsonException>
        requires std::derived_from<JsonException, std::exception> &&
                 requires(const JsonException& e) { e.id; }
    static Error from_json_error(const JsonException& e) {
        return JsonParsingFailed(std::string(e.what()));
    }
    // Operating-system failures become IoFailed with the system's description.
    static Error from_io_error(const std::error_code& ec);
    static Error from_system_error(const std::system_error& e);
    static Error from_errno(int errno_value);

    // Payload accessors. Each returns the field of that name for the kinds that
    // have it, and an empty/zero value for other kinds.
    const std::string& text() const noexcept { return payload().s[0]; }  // the (first) text field
    const std::string& description() const noexcept {
        return code_ == ErrorCode::JPEGDecodeFailed ? payload().s[1] : payload().s[0];
    }
    const std::string& expected_type() const noexcept { return payload().s[0]; }
    const std::string& file_path() const noexcept { return payload().s[0]; }
    const std::string& url() const noexcept { return payload().s[0]; }
    const std::string& stage() const noexcept { return payload().s[0]; }
    const std::string& shader() const noexcept { return payload().s[0]; }
    const std::string& error_message() const noexcept { return payload().s[1]; }
    const std::string& tag() const noexcept { return payload().s[0]; }
    const std::string& color_space() const noexcept { return payload().s[0]; }
    // The value of the kinds holding one unsigned integer (UnsupportedColorType,
    // UnexpectedBitDepth, ICCUnexpectedParametricCurveType, GraphNotFound).
    u128 number() const noexcept { return payload().u[0]; }
    std::uint64_t node_type_id() const noexcept {
        return static_cast<std::uint64_t>(code_ == ErrorCode::NullInputFound ? payload().u[1] : payload().u[0]);
    }
    std::size_t idx() const noexcept { return static_cast<std::size_t>(payload().u[0]); }
    std::uint16_t status_code() const noexcept { return static_cast<std::uint16_t>(payload().u[0]); }
    std::uint32_t glyph_id() const noexcept { return static_cast<std::uint32_t>(payload().u[0]); }
    std::uint32_t max_dimension() const noexcept { return static_cast<std::uint32_t>(payload().u[0]); }
    std::uint32_t requested_width() const noexcept { return static_cast<std::uint32_t>(payload().u[1]); }
    std::uint32_t requested_height() const noexcept { return static_cast<std::uint32_t>(payload().u[2]); }
    std::uint64_t max_size() const noexcept { return static_cast<std::uint64_t>(payload().u[0]); }
    std::uint64_t requested_size() const noexcept { return static_cast<std::uint64_t>(payload().u[1]); }
    u128 graph_id() const noexcept { return payload().u[0]; }
    std::size_t input_idx() const noexcept { return static_cast<std::size_t>(payload().u[2]); }
    // MovieRecipeTimeOutOfRange's value (a 32-bit float, widened exactly).
    double float_value() const noexcept { return payload().f[0]; }
    double timeout_secs() const noexcept { return payload().f[0]; }
    // FontAxisValueOutOfRange's value, min and max.
    double axis_value() const noexcept { return payload().f[0]; }
    double axis_min() const noexcept { return payload().f[1]; }
    double axis_max() const noexcept { return payload().f[2]; }
    char32_t character() const noexcept { return payload().ch; }  // FontCharacterNotFound
    ICCProfileNotSupportedReason reason() const noexcept { return payload().reason; }

    // The user-facing display text.
    std::string to_string() const;
    // The debug form: the kind's name and its fields ("InvalidSlotIdx { idx: 3 }").
    std::string debug_string() const;

    friend bool operator==(const Error& a, const Error& b) noexcept;

private:
    explicit Error(ErrorCode code) noexcept : code_(code) {}
    Error(ErrorCode code, std::unique_ptr<detail::ErrorPayload> payload) noexcept
        : code_(code), payload_(std::move(payload)) {}
    const detail::ErrorPayload& payload() const noexcept;

    ErrorCode code_;
    std::unique_ptr<detail::ErrorPayload> payload_;
};

// Writes the display text.
std::ostream& operator<<(std::ostream& os, const Error& e);

// Shortest round-trip float texts, as used in error messages.
// Display: positional, no exponent, integral values without a decimal point.
std::string float_display(double v);
std::string float_display(float v);
// Debug: always with a fractional part or an exponent ("300.0", "1e20").
std::string float_debug(double v);
std::string float_debug(float v);

}  // namespace dl
