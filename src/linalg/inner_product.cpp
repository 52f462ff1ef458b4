/*
 * Sums products of adjacent values from the back, testing the unsigned pair count before each
 * decrement so it cannot wrap.
 */
#include "linalg/inner_product.h"

#include <cassert>

namespace dl {

float inner_product(std::span<const float> values) {
    assert(values.size() % 2 == 0);
    std::size_t pairs = values.size() / 2;
    float sum = 0.0f;
    while (pairs > 0) {
        --pairs;
        const float product = values[2 * pairs] * values[2 * pairs + 1];
        sum = product + sum;
    }
    return sum;
}

}  // namespace dl
