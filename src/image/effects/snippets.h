// The fixed WGSL of the built-in effects, embedded from src/image/shaders/snippets/effects/:
// function bodies run by the colour-transformer, point-effect and spatial-displacement
// operations exactly as user-written WGSL is, and the helper texts some of them need.
#pragma once

#include <string>
#include <string_view>

#include "image/embedded_snippet_names.h"

namespace dl::effects {

namespace detail {
// Not constexpr: a snippet name that is not embedded calls it while compiling, which
// fails the build at the misspelt name.
void not_an_embedded_effect_snippet();

consteval bool is_embedded_effect_snippet(std::string_view name) {
    for (std::string_view embedded : embedded_shaders::kEffectSnippetNames) {
        if (embedded == name) return true;
    }
    return false;
}
}  // namespace detail

// The name of a file snippets/effects/<name>.wgsl, checked when the program is built: a
// name that is not embedded does not compile. The empty name stands for no snippet.
class SnippetName {
public:
    consteval SnippetName(const char* name) : name_(name) {
        if (!name_.empty() && !detail::is_embedded_effect_snippet(name_)) detail::not_an_embedded_effect_snippet();
    }
    std::string_view view() const noexcept { return name_; }
    bool empty() const noexcept { return name_.empty(); }

private:
    std::string_view name_;
};

// The text of snippets/effects/<name>.wgsl (empty for the empty name).
std::string snippet(SnippetName name);

}  // namespace dl::effects
