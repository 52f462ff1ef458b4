/*
 * Runs a fuzz target without libFuzzer, either once per given file or in a timed loop over mutated
 * seeds. main reads the options, installs the crash handlers, then passes inputs through run(),
 * which records the current input in globals before calling the target. A crash reaches
 * dump_current_input() through a signal or the sanitizer's death callback, and that function saves
 * the recorded bytes. The crash file's name and message are therefore built before the handlers
 * are installed.
 */
#include "kit/fuzz/fuzz_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using dl::fuzz::Bytes;

// The input being run and where a crash writes it, for the signal handler.
const std::uint8_t* g_current = nullptr;
std::size_t g_current_size = 0;
std::string g_crash_file;
std::string g_crash_message;

// Sticks to open, write and close on data prepared beforehand, because it runs inside a signal
// handler where allocating or using stdio could deadlock. Between runs g_current is null, so a
// crash in the driver itself writes no file.
void dump_current_input() {
    if (!g_current) return;
    const int fd = ::open(g_crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    // write() may take fewer bytes than asked, so the loop continues from where it stopped.
    while (done < g_current_size) {
        const ssize_t n = ::write(fd, g_current + done, g_current_size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    (void)!::write(2, g_crash_message.data(), g_crash_message.size());
}

void on_signal(int sig) {
    dump_current_input();
    // With the default action restored, raising the signal again ends the process with the
    // original signal, so the caller's exit status still shows the crash.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void run(const Bytes& input) {
    g_current = input.data();
    g_current_size = input.size();
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_current = nullptr;
}

Bytes read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The files named, and those of the folders named (sorted, so that runs repeat).
std::vector<fs::path> files_of(const std::vector<std::string>& paths) {
    std::vector<fs::path> out;
    for (const std::string& p : paths) {
        if (!fs::is_directory(p)) {
            out.emplace_back(p);
            continue;
        }
        std::vector<fs::path> inside;
        for (const auto& entry : fs::directory_iterator(p)) {
            if (entry.is_regular_file()) inside.push_back(entry.path());
        }
        std::sort(inside.begin(), inside.end());
        out.insert(out.end(), inside.begin(), inside.end());
    }
    return out;
}

// A seed changed 1 to `max_changes` times.
void mutate(const dl::fuzz::Target& target, Bytes& input, std::mt19937_64& rng, std::size_t max_len) {
    // With max_changes 4 the remainder is 0 to 3, giving 1 to 4 changes. A max_changes of zero or
    // less counts as 1, which also keeps the modulo from dividing by zero.
    const int changes = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(std::max(target.max_changes, 1)));
    for (int c = 0; c < changes; ++c) {
        if (rng() % 4 != 0) {
            target.mutate(input, rng, max_len);
            continue;
        }
        // An empty input has no byte to pick, and the modulo below needs a size above zero.
        if (input.empty()) input.push_back(0);
        std::uint8_t& byte = input[rng() % input.size()];
        byte = rng() % 2 ? static_cast<std::uint8_t>(byte ^ (1u << (rng() % 8))) : static_cast<std::uint8_t>(rng());
    }
}

// Random bytes, half the time with one of the target's magics.
void random_input(const dl::fuzz::Target& target, Bytes& input, std::mt19937_64& rng) {
    // Needs random_len above zero, which main checks before calling. The length comes out as 0 to
    // random_len - 1.
    input.resize(rng() % target.random_len);
    for (auto& byte : input) byte = static_cast<std::uint8_t>(rng());
    if (target.magics.empty() || rng() % 2 == 0) return;
    const std::string_view magic = target.magics[rng() % target.magics.size()];
    // A magic is written only where it fits whole: 4 bytes at magic_at 4 need an input of at least
    // 8 bytes, and a shorter input stays purely random.
    if (input.size() >= target.magic_at + magic.size()) {
        std::copy(magic.begin(), magic.end(), input.begin() + static_cast<std::ptrdiff_t>(target.magic_at));
    }
}

}  // namespace

// Weak, so the program links without a sanitizer runtime; the address is then null and main tests
// it before calling.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

int main(int argc, char** argv) {
    const dl::fuzz::Target target = dl::fuzz::standalone_target();
    const std::string name(target.name);
    double seconds = 10.0;
    std::uint64_t seed = std::random_device{}();
    std::size_t max_len = target.max_len;
    std::vector<std::string> paths;
    // Using one of the three value options selects fuzzing. File names alone select the replay of
    // each file, so "--seed 5 FILE" fuzzes for the default 10 seconds.
    bool options = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
            options = true;
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
            options = true;
        } else if (a == "--max-len" && i + 1 < argc) {
            max_len = std::strtoull(argv[++i], nullptr, 10);
            options = true;
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: %s [--seconds N] [--seed S] [--max-len N] SEED... | FILE...\n", argv[0]);
            return 2;
        } else {
            paths.push_back(a);
        }
    }
    g_crash_file = name + "_crash.bin";
    g_crash_message = name + ": crashing input written to " + g_crash_file + "\n";
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_signal);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(dump_current_input);

    if (!options) {
        for (const fs::path& file : files_of(paths)) {
            const Bytes input = read_file(file);
            run(input);
            std::printf("ran %s (%zu bytes)\n", file.c_str(), input.size());
        }
        return 0;
    }
    std::vector<Bytes> seeds;
    for (const fs::path& file : files_of(paths)) {
        Bytes input = read_file(file);
        if (!input.empty()) seeds.push_back(std::move(input));
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "%s: no seed input\n", name.c_str());
        return 1;
    }
    std::printf("%s: seed %llu, %.1f s, %zu seed inputs\n", name.c_str(), static_cast<unsigned long long>(seed),
                seconds, seeds.size());
    // The seeds run unchanged first, so one that already fails shows up before mutation starts.
    for (const Bytes& s : seeds) run(s);
    std::mt19937_64 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    Bytes input;
    while (std::chrono::steady_clock::now() < deadline) {
        if (target.random_len > 0 && rng() % 16 == 0) {
            random_input(target, input, rng);
        } else {
            input = seeds[rng() % seeds.size()];
            mutate(target, input, rng, max_len);
        }
        // The driver's own edits and random_input() do not look at max_len, and a seed may be
        // longer than it, so the limit is enforced here.
        if (input.size() > max_len) input.resize(max_len);
        run(input);
        ++runs;
    }
    std::printf("%s: %llu inputs, no failure\n", name.c_str(), static_cast<unsigned long long>(runs));
    return 0;
}
