// The patch's vector kernels on every path this processor has, against plain scalar loops written
// here with the same arithmetic: the same doubles to the last bit, for block lengths on and off the
// register widths, working in place or not.
#include "patch/core/VectorKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{
using Runtime::vectorpath::Path;
namespace vectorkernels = Runtime::vectorkernels;
namespace vectorpath = Runtime::vectorpath;

constexpr Path allPaths[] = { Path::baseline, Path::avx2, Path::avx512 };
constexpr int64_t lengths[] = { 0, 1, 3, 4, 5, 7, 8, 31, 32, 33, 513 };

std::vector<double> noise(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> draw(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v)
        x = draw(random);
    return v;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool sameBits(const vectorkernels::BiquadHistory& a, const vectorkernels::BiquadHistory& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
} // namespace

TEST(VectorKernels, EightBiquadLinesAreEachLinesOwnRecursion)
{
    const double lists[8][5] = {
        { 0.2, 0.3, 0.1, -0.6, 0.2 },    { 0.5, -0.1, 0.05, -0.3, 0.1 },  { 1.0, 0.0, 0.0, -0.5, 0.0 },
        { 0.9, -1.7, 0.8, -1.75, 0.77 }, { 0.05, 0.1, 0.05, -1.2, 0.45 }, { 0.7, -1.3, 0.6, -1.5, 0.6 },
        { 0.3, 0.0, -0.3, -0.1, 0.4 },   { 0.8, 0.1, 0.05, -0.2, 0.1 },
    };
    const double* coefficients[8];
    for (int k = 0; k < 8; ++k)
        coefficients[k] = lists[k];
    for (const Path path : allPaths)
    {
        if (!vectorpath::isSupported(path))
            continue;
        for (const int64_t n : lengths)
            for (const bool inPlace : { false, true })
            {
                SCOPED_TRACE(testing::Message()
                             << vectorpath::nameOf(path) << ", " << n << " samples, in place " << inPlace);
                std::vector<std::vector<double>> inputs, outputs, expected;
                vectorkernels::BiquadHistory histories[8], expectedHistories[8];
                for (unsigned k = 0; k < 8; ++k)
                {
                    inputs.push_back(noise(static_cast<std::size_t>(n), k + 1));
                    outputs.emplace_back(static_cast<std::size_t>(n), 7.0);
                    const auto start = noise(4, k + 100);
                    histories[k] = expectedHistories[k] = { start[0], start[1], start[2], start[3] };
                    // The plain recursion.
                    vectorkernels::BiquadHistory& h = expectedHistories[k];
                    const double* c = lists[k];
                    expected.emplace_back();
                    for (const double x : inputs[k])
                    {
                        const double y = ((c[0] * x + c[1] * h.x1) + c[2] * h.x2) - (c[3] * h.y1 + c[4] * h.y2);
                        h = { x, h.x1, y, h.y1 };
                        expected[k].push_back(y);
                    }
                }
                const double* in[8];
                double* out[8];
                for (int k = 0; k < 8; ++k)
                {
                    in[k] = inputs[static_cast<std::size_t>(k)].data();
                    out[k] = inPlace ? inputs[static_cast<std::size_t>(k)].data()
                                     : outputs[static_cast<std::size_t>(k)].data();
                }
                vectorkernels::kernelsFor(path).runEightBiquadLines(coefficients, histories, in, out, n);
                for (std::size_t k = 0; k < 8; ++k)
                {
                    EXPECT_TRUE(sameBits(inPlace ? inputs[k] : outputs[k], expected[k])) << "line " << k;
                    EXPECT_TRUE(sameBits(histories[k], expectedHistories[k])) << "line " << k;
                }
            }
    }
}
