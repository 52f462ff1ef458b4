#pragma once
// Programs run from the engine's tests: a command's exit status and what it printed, and
// what the build's compiler says of a source file of the checkout's headers (for the
// messages a mistake fails to compile with). DL_CXX_COMPILER, DL_SOURCE_DIR and
// DL_WGPU_INCLUDE_DIR come from src/image/CMakeLists.txt.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace dl::test {

struct CommandRun {
    int status = -1;     // the exit status; -1 when the command did not exit
    std::string output;  // its standard output and error, as printed
};

inline CommandRun run_command(const std::string& command) {
    CommandRun run;
    if (FILE* out = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) run.output.append(buffer, n);
        const int status = ::pclose(out);
        if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    return run;
}

// The compiler's messages on `source` (checked, not compiled, with the checkout's src/ and
// the WebGPU headers on the include path); empty when it compiles.
inline std::string compiler_messages(const std::string& source) {
    const std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("dl_compiler_messages_" + std::to_string(::getpid()) + ".cpp");
    std::ofstream(file) << source;
    const std::string command = std::string(DL_CXX_COMPILER) + " -std=c++20 -fsyntax-only -I" + DL_SOURCE_DIR +
                                "/src -isystem " + DL_WGPU_INCLUDE_DIR + " " + file.string();
    std::string messages = run_command(command).output;
    std::filesystem::remove(file);
    return messages;
}

}  // namespace dl::test
