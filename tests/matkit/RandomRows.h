#pragma once

#include "matkit/matrix.h"

#include <random>

/** rows x cols of uniform noise in [-1, 1), the same for the same seed. */
inline matkit::matrix<float> randomRows(std::size_t rows, std::size_t cols, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    matkit::matrix<float> m(rows, cols);
    for (auto& x : m)
        x = uniform(generator);
    return m;
}
