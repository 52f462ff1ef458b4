/*
 * Converts between WebGPU's string views and the standard ones, and turns an error caught by an
 * error scope into the layer's Error with a readable text. Messages pass through clean_message on
 * the way, and the kind of Error is then chosen from both the WebGPU type and the finished text.
 */
#include "gpu/gpu.h"

#include "gpu/gpu_internal.h"
#include "kit/strings.h"

namespace dl::gpu {

// ---------------------------------------------------------------------------
// Strings and the GPU layer's messages

std::string_view to_string_view(WGPUStringView s) noexcept {
    if (s.data == nullptr) return {};
    // WGPU_STRLEN is a sentinel, not a length: the text then runs to its terminating zero.
    if (s.length == WGPU_STRLEN) return std::string_view(s.data);
    return std::string_view(s.data, s.length);
}

std::string to_string(WGPUStringView s) { return std::string(to_string_view(s)); }

WGPUStringView optional_label(const std::optional<std::string_view>& label) {
    return label ? string_view(*label) : null_string_view();
}

// Drops everything up to and including the first "In wgpu..." line, then trims: "Error\n  In
// wgpuFoo\n    bad size" gives "bad size".
std::string clean_message(std::string_view message) {
    std::string_view m = message;
    auto in = m.find("\n  In wgpu");
    if (in != std::string_view::npos) {
        auto eol = m.find('\n', in + 1);
        m = eol == std::string_view::npos ? std::string_view{} : m.substr(eol + 1);
    }
    constexpr std::string_view kBlank = " \t\r\n";
    m = trim_ascii(m, kBlank);
    // With nothing left after that line, the whole message is kept, so the error text is not lost.
    if (m.empty()) m = trim_ascii(message, kBlank);
    return std::string(m);
}

std::string_view error_type_name(WGPUErrorType type) {
    switch (type) {
        case WGPUErrorType_Validation: return "validation";
        case WGPUErrorType_OutOfMemory: return "out-of-memory";
        case WGPUErrorType_Internal: return "internal";
        default: return "unknown";
    }
}

Error scope_error_to_error(ScopeLabel what, const ScopeError& e) {
    std::string text = "WebGPU ";
    text += error_type_name(e.type);
    text += " error in ";
    text += what;
    text += ": ";
    text += clean_message(e.message);
    // The driver's own out-of-memory reports (wgpu-native gives a failed allocation of a
    // texture or buffer as a validation error with this text).
    if (e.type == WGPUErrorType_OutOfMemory || text.find("Not enough memory left") != std::string::npos) {
        return Error::OutOfMemory(std::move(text));
    }
    return Error::InternalUnexpected(std::move(text));
}

void process_events(WGPUInstance instance) {
    if (instance) wgpuInstanceProcessEvents(instance);
}

}  // namespace dl::gpu
