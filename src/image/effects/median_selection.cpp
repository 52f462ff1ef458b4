#include "image/effects/median_selection.h"

#include <algorithm>
#include <set>

namespace dl::effects {

namespace {

// Batcher's odd-even merge sort of `size` values, a power of two: every comparator
// (i, j), i < j, in the order it runs.
std::vector<Comparator> odd_even_merge_sort(int size) {
    std::vector<Comparator> out;
    for (int p = 1; p < size; p *= 2) {
        for (int k = p; k >= 1; k /= 2) {
            for (int j = k % p; j + k < size; j += 2 * k) {
                for (int i = 0; i < std::min(k, size - j - k); ++i) {
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) out.push_back({i + j, i + j + k});
                }
            }
        }
    }
    return out;
}

}  // namespace

std::vector<Comparator> middle_selection_network(int n) {
    if (n <= 1) return {};
    int size = 1;
    while (size < n) size *= 2;
    // A comparator with a padded value (above every real one) as its larger input leaves
    // both in place: only those among the n real values remain.
    std::vector<Comparator> all;
    for (const Comparator& c : odd_even_merge_sort(size)) {
        if (c.high < n) all.push_back(c);
    }
    // Backwards from the middle output: a half is kept when its output is read later.
    std::set<int> live = {n / 2};
    std::vector<Comparator> kept;
    for (auto c = all.rbegin(); c != all.rend(); ++c) {
        const bool min_read = live.count(c->low) > 0, max_read = live.count(c->high) > 0;
        if (!min_read && !max_read) continue;
        kept.push_back({c->low, c->high, min_read, max_read});
        live.insert(c->low);
        live.insert(c->high);
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

std::string median_selection_wgsl(int width) {
    width = std::clamp(width, 1, 9);
    const int n = width * width;
    const auto index = [](const char* name, int i) { return std::string(name) + std::to_string(i); };
    std::string out =
            "fn median_of_window(window: array<vec3<f32>, 81>, from_tile: bool, corner: vec2<i32>, first: vec2<i32>,\n"
            "                    last: vec2<i32>, layer: u32) -> vec3<f32> {\n";
    for (int i = 0; i < n; ++i) out += "    var " + index("w", i) + ": vec3<f32>;\n";
    // Straight from the tile: each texel of the window clamped into [first, last].
    out += "    if (from_tile) {\n";
    for (int dy = 0; dy < width; ++dy) {
        for (int dx = 0; dx < width; ++dx) {
            out += "        " + index("w", dy * width + dx) + " = _dl_loadInput(clamp(corner + vec2<i32>(" +
                   std::to_string(dx) + ", " + std::to_string(dy) + "), first, last), layer).rgb;\n";
        }
    }
    out += "    } else {\n";
    for (int i = 0; i < n; ++i) out += "        " + index("w", i) + " = window[" + std::to_string(i) + "];\n";
    out += "    }\n";
    // One channel at a time through one copy of the network: a third of the code the
    // driver's compiler would otherwise take seconds over, for the same operations.
    out += "    var middle: vec3<f32>;\n    for (var c = 0; c < 3; c = c + 1) {\n";
    for (int i = 0; i < n; ++i) {
        const std::string w = index("w", i);
        out += "        var " + index("v", i) + " = select(select(" + w + ".z, " + w + ".y, c == 1), " + w +
               ".x, c == 0);\n";
    }
    bool exchanges = false;
    std::string network;
    for (const Comparator& c : middle_selection_network(n)) {
        const std::string a = index("v", c.low), b = index("v", c.high);
        if (c.keeps_min && c.keeps_max) {
            exchanges = true;
            network += "        t = min(" + a + ", " + b + "); " + b + " = max(" + a + ", " + b + "); " + a + " = t;\n";
        } else if (c.keeps_min) {
            network += "        " + a + " = min(" + a + ", " + b + ");\n";
        } else {
            network += "        " + b + " = max(" + a + ", " + b + ");\n";
        }
    }
    if (exchanges) out += "        var t: f32;\n";
    out += network + "        middle[c] = " + index("v", n / 2) + ";\n    }\n    return middle;\n}\n";
    return out;
}

}  // namespace dl::effects
