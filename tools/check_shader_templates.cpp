// Parses the shader templates together, as the image engine does before it makes its
// first shader (shader_templates(), image/shaders/source.h), so that a slip in one of
// them fails the build, named once, instead of every render that needs a shader.
//
//   check_shader_templates <templates folder> <report file>
//
// The templates are the folder's *.wgsl files, named by their paths in it ("/"
// separators), as tools/embed_wgsl.py embeds them. A slip is written to the error stream
// and to <report file> (scripts/dev.sh repeats it as the loop's last words): the
// template's file and line, then the engine's own message, as a render would give it
// (the template, the line, what the parser met there, and that line). With no slip,
// <report file> is removed.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/shaders/template_engine.h"
#include "kit/error.h"

namespace {

// "<folder>/<template>:<line>" for a message that starts "<template>, line <line>: ", else
// the folder.
std::string place_of(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& templates,
                     std::string_view message) {
    for (const auto& [name, text] : templates) {
        const std::string lead = name + ", line ";
        if (!message.starts_with(lead)) continue;
        const char* digits = message.data() + lead.size();
        int line = 0;
        const auto [end, ec] = std::from_chars(digits, message.data() + message.size(), line);
        if (ec == std::errc() && end != digits) return folder + "/" + name + ":" + std::to_string(line);
    }
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: check_shader_templates <templates folder> <report file>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::filesystem::path report = argv[2];
    std::vector<std::pair<std::string, std::string>> templates;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".wgsl") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        templates.emplace_back(entry.path().lexically_relative(folder).generic_string(), text.str());
    }
    std::sort(templates.begin(), templates.end());

    const auto built = dl::tmpl::Environment::build(templates);
    if (built.ok()) {
        std::filesystem::remove(report);
        return 0;
    }
    const std::string& message = built.error().description();
    const std::string slip = place_of(folder.generic_string(), templates, message) +
                             ": a slip in a shader template; until it is fixed, no shader can be made:\n" +
                             dl::Error::TemplateRenderFailed(message).to_string() + "\n";
    std::cerr << slip;
    std::ofstream(report) << slip;
    return 1;
}
