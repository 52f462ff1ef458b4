#include "codec/png_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dl::codec {

// The filter heuristic of libpng's default (all five filters tried per row): each filtered
// row scored by the sum of its bytes read as signed magnitudes; the smallest wins, the
// earlier filter on a tie. `row` and `prev` are raw rows (`prev` zeros above the first);
// `out` receives the filter byte and the filtered row.
void filter_png_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out, uint8_t* scratch) {
    auto mag = [](uint8_t v) -> uint64_t { return v < 128 ? v : 256u - v; };
    uint8_t* best = out + 1;
    uint8_t* trial = scratch;
    uint8_t best_type = 0;
    uint64_t best_sum = 0;
    for (size_t i = 0; i < n; ++i) {
        best[i] = row[i];
        best_sum += mag(row[i]);
    }
    auto consider = [&](uint8_t type, auto&& predict) {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t v = static_cast<uint8_t>(row[i] - predict(i));
            trial[i] = v;
            sum += mag(v);
        }
        if (sum < best_sum) {
            best_sum = sum;
            best_type = type;
            std::swap(best, trial);
        }
    };
    consider(1, [&](size_t i) -> uint8_t { return i >= bpp ? row[i - bpp] : 0; });
    consider(2, [&](size_t i) -> uint8_t { return prev[i]; });
    consider(3,
             [&](size_t i) -> uint8_t { return static_cast<uint8_t>(((i >= bpp ? row[i - bpp] : 0) + prev[i]) / 2); });
    consider(4, [&](size_t i) -> uint8_t {
        const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        const int p = b - c, q = a - c;
        const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
        return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    });
    out[0] = best_type;
    if (best != out + 1) std::memcpy(out + 1, best, n);
}

}  // namespace dl::codec
