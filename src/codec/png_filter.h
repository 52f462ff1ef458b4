// The filtering of PNG image rows before compression (PNG filter method 0: None, Sub, Up,
// Average, Paeth), chosen per row as libpng's default heuristic chooses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dl::codec {

// Filters one row of `n` bytes, `bpp` bytes per pixel (1 to 8). `row` and `prev` are raw
// rows (`prev` zeros above the first); `out` receives the filter byte and the filtered
// row, `n` + 1 bytes, and overlaps neither. The filter is libpng's default choice: each
// filtered row scored by the sum of its bytes read as signed magnitudes (a byte v counts
// as v below 128, else as 256 - v); the smallest wins, the earlier filter on a tie.
// All five scores come from one pass over the row; only the winner is written.
void filter_png_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out);

// The same result by plain per-byte code, which builds without vector instructions (and
// is what `filter_png_row` is where none are available); the tests hold both to one
// reference.
void filter_png_row_plain(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out);

}  // namespace dl::codec
