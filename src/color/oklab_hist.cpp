/*
 * Sorts weighted OkLab colours into four float histograms and reads lightness quantiles back. Each
 * sample is first mapped to bin indices by const code that reads only the histogram sizes; its
 * weight is then added at those indices. Values beyond an axis fall into its end bins instead of
 * being dropped. The vectors must be sized before the first sample, since the index code looks at
 * the front row of both grids.
 */
#include "color/oklab_hist.h"

#include <cmath>

#include "linalg/hash_bytes.h"

namespace dl {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// floor of a product to an unsigned index, saturating (a negative value or NaN gives 0).
size_t floor_to_index(float v) {
    const float f = std::floor(v);
    // The negated test also catches NaN, for which the cast below would be undefined.
    if (!(f > 0.0f)) return 0;
    if (f >= 18446744073709551616.0f) return SIZE_MAX;
    return static_cast<size_t>(f);
}

// n must be at least 1: with 0, n - 1 wraps round to the largest size_t and nothing is clamped.
size_t clamp_bin(size_t i, size_t n) { return i < n - 1 ? i : n - 1; }

size_t bin_lightness(float l, size_t n) {
    if (l <= 0.0f) return 0;
    if (l >= 1.0f) return n - 1;
    return clamp_bin(floor_to_index(l * static_cast<float>(n)), n);
}

// With 8 bins, v = 0 gives 0.4 / 0.8 * 8 = 4, so a neutral colour sits on the lower edge of bin 4.
size_t bin_ab(float v, size_t n) {
    if (v <= -0.4f) return 0;
    if (v >= 0.4f) return n - 1;
    return clamp_bin(floor_to_index(((v + 0.4f) / 0.8f) * static_cast<float>(n)), n);
}

size_t bin_hue(float h, size_t n) {
    if (h <= -kPi) return 0;
    if (h >= kPi) return n - 1;
    return clamp_bin(floor_to_index(((h + kPi) / kTwoPi) * static_cast<float>(n)), n);
}

size_t bin_chroma(float c, size_t n) {
    if (c >= 1.0f) return n - 1;
    return clamp_bin(floor_to_index(c * static_cast<float>(n)), n);
}

// The length goes in first, so that neighbouring lists cannot trade elements and still give the
// same bytes.
void hash_list(XXH3_state_t* state, const std::vector<float>& v) {
    hash_bytes::write_u64(state, v.size());
    for (float f : v) hash_bytes::write_f32(state, f);
}

void hash_grid(XXH3_state_t* state, const std::vector<std::vector<float>>& g) {
    hash_bytes::write_u64(state, g.size());
    for (const auto& row : g) hash_list(state, row);
}

}  // namespace

OkLabHist OkLabHist::create(size_t lightness_bins, size_t a_bins, size_t b_bins, size_t hue_bins, size_t hue_rows,
                            size_t chroma_bins) {
    OkLabHist h;
    h.lightness.assign(lightness_bins, 0.0f);
    h.ab.assign(a_bins, std::vector<float>(b_bins, 0.0f));
    h.hue.assign(hue_bins, 0.0f);
    h.hue_chroma.assign(hue_rows, std::vector<float>(chroma_bins, 0.0f));
    return h;
}

void OkLabHist::add_sample(float l, float a, float b, float weight) {
    if (weight == 0.0f) return;
    SampleBins bins;
    sample_bins(l, a, b, bins);
    add_to_bins(bins, weight);
}

void OkLabHist::sample_bins(float l, float a, float b, SampleBins& bins) const {
    bins.has_hue = false;
    bins.lightness = static_cast<std::uint16_t>(bin_lightness(l, lightness.size()));
    bins.a = static_cast<std::uint16_t>(bin_ab(a, ab.size()));
    bins.b = static_cast<std::uint16_t>(bin_ab(b, ab.front().size()));
    // Written as a negated range so that a NaN lightness leaves here too. The hue, hue_row and
    // chroma bins then stay unset, so has_hue must be tested before they are read.
    if (!(l >= 0.05f && l <= 0.95f)) return;
    const float chroma = std::sqrt(a * a + b * b);
    if (chroma < 0.02f) return;
    const float h = std::atan2(b, a);
    bins.has_hue = true;
    bins.hue = static_cast<std::uint16_t>(bin_hue(h, hue.size()));
    bins.hue_row =
            hue_chroma.size() == hue.size() ? bins.hue : static_cast<std::uint16_t>(bin_hue(h, hue_chroma.size()));
    bins.chroma = static_cast<std::uint16_t>(bin_chroma(chroma, hue_chroma.front().size()));
}

void OkLabHist::add_to_bins(const SampleBins& bins, float weight) {
    if (weight == 0.0f) return;
    lightness[bins.lightness] += weight;
    ab[bins.a][bins.b] += weight;
    if (!bins.has_hue) return;
    hue[bins.hue] += weight;
    hue_chroma[bins.hue_row][bins.chroma] += weight;
}

float OkLabHist::lightness_quantile(float quantile) const {
    const size_t n = lightness.size();
    float total = -0.0f;
    for (float w : lightness) total += w;
    // Without any weight the quantile itself is the answer, as if lightness were spread evenly.
    if (n == 0 || total == 0.0f) return quantile;
    const float target = quantile * total;
    const float nf = static_cast<float>(n);
    float before = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float after = before + lightness[i];
        // Weights 1, 1, 2, 0 with quantile 0.75 give a target of 3. It is reached in bin 2 (0.5 to
        // 0.75) with 2 before it, so f = 0.5 and the result is 0.625.
        if (target <= after) {
            const float lo = static_cast<float>(i) / nf;
            const float hi = static_cast<float>(i + 1) / nf;
            // An empty bin is chosen when the target is 0 and the first bin has no weight; its
            // middle avoids 0 / 0.
            const float f = lightness[i] == 0.0f ? 0.5f : (target - before) / lightness[i];
            return lo + (hi - lo) * f;
        }
        before = after;
    }
    return 1.0f;
}

void OkLabHist::hash(XXH3_state_t* state) const {
    hash_list(state, lightness);
    hash_grid(state, ab);
    hash_list(state, hue);
    hash_grid(state, hue_chroma);
}

}  // namespace dl
