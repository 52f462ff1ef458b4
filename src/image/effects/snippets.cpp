/*
 * Turns a snippet name, already checked at compile time, into an owned string holding its embedded
 * WGSL text.
 */
#include "image/effects/snippets.h"

#include "image/shaders/source.h"

namespace dl::effects {

namespace detail {
void not_an_embedded_effect_snippet() {}
}  // namespace detail

std::string snippet(SnippetName name) {
    if (name.empty()) return {};
    return std::string(embedded_shader_template("snippets/effects/" + std::string(name.view()) + ".wgsl"));
}

}  // namespace dl::effects
