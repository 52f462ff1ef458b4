// The adapter line and the software renderer's warning that a Context writes on standard
// error when it opens the GPU.
#include <cstdio>

#include "gpu/gpu.h"

namespace dl::gpu {

std::string adapter_line(const AdapterInfo& info) {
    std::string line = "[";
    line += kLayerName;
    line += "] using backend ";
    line += backend_name(info.backend);
    line += " \xE2\x80\x94 adapter '";  // em dash
    line += info.name;
    line += "' (";
    line += adapter_type_name(info.adapter_type);
    line += "), driver '";
    line += info.driver;
    line += "'";
    return line;
}

std::optional<std::string> software_renderer_warning(const AdapterInfo& info) {
    if (!info.is_software_renderer()) return std::nullopt;
    std::string line = "[";
    line += kLayerName;
    line += "] WARNING: selected adapter '";
    line += info.name;
    line += "' is a CPU/software renderer -- GPU-accelerated rendering is not available in this environment";
    return line;
}

void log_adapter_info(const AdapterInfo& info) {
    std::string out = adapter_line(info) + "\n";
    if (auto warning = software_renderer_warning(info)) out += *warning + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace dl::gpu
