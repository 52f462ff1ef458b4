// The filtering of PNG image rows before compression (PNG filter method 0: None, Sub, Up,
// Average, Paeth), chosen per row as libpng's default heuristic chooses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dl::codec {

// Filters one row of `n` bytes, `bpp` bytes per pixel (1 to 8). `row` and `prev` are raw
// rows (`prev` zeros above the first); `out` receives the filter byte and the filtered
// row, `n` + 1 bytes. The filter is libpng's default choice: each filtered row scored by
// the sum of its bytes read as signed magnitudes; the smallest wins, the earlier filter
// on a tie.
void filter_png_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out, uint8_t* scratch);

}  // namespace dl::codec
