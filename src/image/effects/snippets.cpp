#include "image/effects/snippets.h"

#include <cstdio>
#include <cstdlib>

#include "image/shaders/source.h"

namespace dl::effects {

std::string snippet(std::string_view name) {
    const std::string path = "snippets/effects/" + std::string(name) + ".wgsl";
    const std::string_view text = embedded_shader_template(path);
    if (text.empty()) {
        std::fprintf(stderr, "daubline: the effect snippet %s is not embedded\n", path.c_str());
        std::abort();
    }
    return std::string(text);
}

}  // namespace dl::effects
