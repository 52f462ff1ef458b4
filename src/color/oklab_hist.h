// A histogram of colours in OkLab: lightness, the a/b plane, hue, and hue by chroma.
#pragma once

#include <cstddef>
#include <cstdint>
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

    // The bins one sample falls into: its lightness bin, its a/b cell, and, when it has a
    // hue (lightness 0.05 to 0.95, chroma at least 0.02), its hue bin and hue/chroma cell.
    // `add_sample` finds the bins with `sample_bins` and adds the weight with
    // `add_to_bins`; the bins, which cost the most, may be found for many samples at
    // once, then added in sample order. For histograms of at most 65536 bins along each
    // axis.
    struct SampleBins {
        std::uint16_t lightness;
        std::uint16_t a;
        std::uint16_t b;
        std::uint16_t hue;
        std::uint16_t hue_row;
        std::uint16_t chroma;
        bool has_hue;
    };
    void sample_bins(float l, float a, float b, SampleBins& bins) const;
    void add_to_bins(const SampleBins& bins, float weight);

    // The lightness below which the fraction `quantile` of the weight lies.
    float lightness_quantile(float quantile) const;

    void hash(XXH3_state_t* state) const;

    friend bool operator==(const OkLabHist&, const OkLabHist&) = default;
};

}  // namespace dl
