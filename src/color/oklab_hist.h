// A histogram of colours in OkLab: lightness, the a/b plane, hue, and hue by chroma.
#pragma once

#include <cstddef>
#include <vector>

#include <xxhash.h>

namespace dl {

struct OkLabHist {
    std::vector<float> lightness;                // L from 0 to 1
    std::vector<std::vector<float>> ab;          // rows by a, columns by b, both -0.4 to 0.4
    std::vector<float> hue;                      // hue angle from -pi to pi
    std::vector<std::vector<float>> hue_chroma;  // rows by hue, columns by chroma 0 to 1

    // Every bin zero.
    static OkLabHist create(size_t lightness_bins, size_t a_bins, size_t b_bins, size_t hue_bins, size_t hue_rows,
                            size_t chroma_bins);

    // Adds one sample with its weight (a weight of 0 adds nothing). Every count must be
    // at least 1.
    void add_sample(float l, float a, float b, float weight);

    // The lightness below which the fraction `quantile` of the weight lies.
    float lightness_quantile(float quantile) const;

    void hash(XXH3_state_t* state) const;

    friend bool operator==(const OkLabHist&, const OkLabHist&) = default;
};

}  // namespace dl
