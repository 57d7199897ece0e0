// The patch's vector kernels on every path this processor has, against plain scalar loops written
// here with the same arithmetic: the same doubles to the last bit, for block lengths on and off the
// register widths, working in place or not.
#include "patch/core/VectorKernels.h"
#include "patch/harness/SignalAnalysis.h"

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
// Sizes around the 4 doubles of an AVX2 register and the 8 of an AVX-512 one. 7 leaves a remainder
// of 3 at width 4, 33 leaves 1 after whole registers at either width, 513 does so after a long
// run, and 0 checks that nothing is touched.
constexpr int64_t lengths[] = { 0, 1, 3, 4, 5, 7, 8, 31, 32, 33, 513 };

std::vector<double> noise(std::size_t n, unsigned seed)
{
    return qmvtest::makeNoise(n, seed);
}

// Compares representations rather than values, so 0.0 and -0.0 differ and two NaNs with the same
// bits match. Empty vectors return before memcmp, because their data() may be null and memcmp must
// not be given a null pointer even for zero bytes.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Compares the whole struct as raw bytes. A member added to BiquadHistory, or padding caused by
// one, would enter the comparison too.
bool sameBits(const vectorkernels::BiquadHistory& a, const vectorkernels::BiquadHistory& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
} // namespace

// Gives the eight lanes different coefficients, starting histories and input, so a kernel that
// mixes up lanes fails. The expected samples and final histories are worked out before a kernel
// runs, since the in-place case overwrites the inputs they are computed from.
TEST(VectorKernels, EightBiquadLinesAreEachLinesOwnRecursion)
{
    const double lists[8][5] = {
        { 0.2, 0.3, 0.1, -0.6, 0.2 },    { 0.5, -0.1, 0.05, -0.3, 0.1 },  { 1.0, 0.0, 0.0, -0.5, 0.0 },
        { 0.9, -1.7, 0.8, -1.75, 0.77 }, { 0.05, 0.1, 0.05, -1.2, 0.45 }, { 0.7, -1.3, 0.6, -1.5, 0.6 },
        { 0.3, 0.0, -0.3, -0.1, 0.4 },   { 0.8, 0.1, 0.05, -0.2, 0.1 },
    };
    for (const Path path : allPaths)
    {
        // Running instructions the processor lacks would crash the test program, so such a path is
        // passed over. The test then still succeeds, which means a pass covers just the paths of
        // the machine it ran on.
        if (!vectorpath::isSupported(path))
            continue;
        for (const int64_t n : lengths)
            for (const bool inPlace : { false, true })
            {
                SCOPED_TRACE(testing::Message()
                             << vectorpath::nameOf(path) << ", " << n << " samples, in place " << inPlace);
                std::vector<std::vector<double>> inputs, outputs, expected;
                vectorkernels::EightBiquadLanes lanes;
                vectorkernels::BiquadHistory expectedHistories[8];
                for (unsigned k = 0; k < 8; ++k)
                {
                    inputs.push_back(noise(static_cast<std::size_t>(n), k + 1));
                    // The filler of 7.0 makes a sample that the kernel fails to write show up as a
                    // mismatch.
                    outputs.emplace_back(static_cast<std::size_t>(n), 7.0);
                    const auto start = noise(4, k + 100);
                    expectedHistories[k] = { start[0], start[1], start[2], start[3] };
                    lanes.setCoefficients(static_cast<int>(k), lists[k]);
                    // The lane has to receive the starting history here, before the loop below
                    // advances expectedHistories[k] through the reference h. After that loop the
                    // same array holds the final state, which the kernel's history is compared
                    // with.
                    lanes.setHistory(static_cast<int>(k), expectedHistories[k]);
                    // The plain recursion.
                    vectorkernels::BiquadHistory& h = expectedHistories[k];
                    const double* c = lists[k];
                    expected.emplace_back();
                    for (const double x : inputs[k])
                    {
                        // The grouping is part of the expected result, because floating-point
                        // addition is not associative and a fused multiply-add rounds once instead
                        // of twice. The last two coefficients are subtracted feedback: with the
                        // third list { 1, 0, 0, -0.5, 0 }, x = 1 and y1 = 0.4 give 1 - (-0.2) =
                        // 1.2.
                        const double y = ((c[0] * x + c[1] * h.x1) + c[2] * h.x2) - (c[3] * h.y1 + c[4] * h.y2);
                        // The right side is built from the old values before it is assigned, so
                        // the previous x1 and y1 move into x2 and y2 while x and y become the
                        // newest entries.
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
                // The mixed kernel writes to buffers of its own here, so the in-place round would
                // only repeat the same call.
                if (!inPlace)
                {
                    // With the transform after the lines: the plain transform of the plain lines.
                    const double multipliers[8] = { 0.35, -0.36, 0.37, 0.38, -0.39, 0.4, 0.41, 0.42 };
                    // Works on a copy, because running the kernel advances the histories and the
                    // unmixed run further down must still begin from the starting ones.
                    vectorkernels::EightBiquadLanes mixedLanes = lanes;
                    std::vector<std::vector<double>> mixed(8, std::vector<double>(static_cast<std::size_t>(n), 7.0));
                    std::vector<std::vector<double>> expectedMixed = mixed, filtered = mixed;
                    const double* expectedIn[8];
                    double* mixedOut[8];
                    double* expectedOut[8];
                    double* filteredOut[8];
                    for (std::size_t k = 0; k < 8; ++k)
                    {
                        expectedIn[k] = expected[k].data();
                        mixedOut[k] = mixed[k].data();
                        expectedOut[k] = expectedMixed[k].data();
                        filteredOut[k] = filtered[k].data();
                    }
                    // The transform is applied to the scalar recursion's output by the baseline
                    // kernel, which TheReverbsMixingIsEachSamplesOwnArithmetic compares with
                    // scalar arithmetic.
                    vectorkernels::kernelsFor(Path::baseline).mixSumsAndDifferences(expectedIn, expectedOut, multipliers, n);
                    vectorkernels::kernelsFor(path).runEightBiquadLinesMixed(mixedLanes, in, mixedOut, multipliers,
                                                                             filteredOut, n);
                    for (std::size_t k = 0; k < 8; ++k)
                    {
                        EXPECT_TRUE(sameBits(mixed[k], expectedMixed[k])) << "mixed line " << k;
                        // The histories belong to the recursions ahead of the transform, so they
                        // must end exactly as they do without mixing.
                        EXPECT_TRUE(sameBits(mixedLanes.history(static_cast<int>(k)), expectedHistories[k]))
                            << "mixed line " << k;
                    }
                }
                // Comes after the mixed run because in place it replaces the input samples that
                // in[] points to.
                vectorkernels::kernelsFor(path).runEightBiquadLines(lanes, in, out, n);
                for (std::size_t k = 0; k < 8; ++k)
                {
                    EXPECT_TRUE(sameBits(inPlace ? inputs[k] : outputs[k], expected[k])) << "line " << k;
                    EXPECT_TRUE(sameBits(lanes.history(static_cast<int>(k)), expectedHistories[k])) << "line " << k;
                }
            }
    }
}

namespace
{
// The pairs of a run as the reference computes them: one pair after the other, sample by sample,
// each its two recursions, with the matrix before and after where the pair has it.
void referencePairs(vectorkernels::FilterPairLanes& lanes, int count)
{
    const double g = lanes.matrixGain;
    // The sample index counts from the pair's own start, not from step 0 of the run: a pair with
    // start 2 and end 5 handles samples 0 to 2 of its buffers. When end equals start the pair does
    // nothing and keeps its history.
    for (int p = 0; p < count; ++p)
        for (int64_t i = 0; i < lanes.end[p] - lanes.start[p]; ++i)
        {
            const double a = lanes.inputA[p][i], b = lanes.inputB[p][i];
            const bool around = lanes.matrixAround[p];
            // With the matrix, the two filters receive scaled sum and difference: for g = 0.707, a
            // = 1 and b = 0.5 they get 1.0605 and 0.3535. The same matrix after the filters nearly
            // restores the level, as 2 * 0.707 * 0.707 is 0.999698.
            const double x[2] = { around ? (a + b) * g : a, around ? (a - b) * g : b };
            double y[2];
            for (int side = 0; side < 2; ++side)
            {
                // Pair p owns two neighbouring lanes, 2p for side A and 2p + 1 for side B, so pair
                // 3 uses lanes 6 and 7.
                const int l = 2 * p + side;
                // Here the a terms weight the input and the b terms are the subtracted feedback.
                // The order of the additions is kept as written, since another grouping may round
                // differently.
                y[side] = ((lanes.a1[l] * lanes.x1[l] + lanes.a0[l] * x[side]) + lanes.a2[l] * lanes.x2[l])
                          - (lanes.b2[l] * lanes.y2[l] + lanes.b1[l] * lanes.y1[l]);
                // The older entry is overwritten first. Assigning x1 before x2, or y1 before y2,
                // would put the same sample in both.
                lanes.x2[l] = lanes.x1[l];
                lanes.x1[l] = x[side];
                lanes.y2[l] = lanes.y1[l];
                lanes.y1[l] = y[side];
            }
            // Both outputs need both filtered sides, so they are written only after the inner loop
            // has finished the pair.
            lanes.outputA[p][i] = around ? (y[0] + y[1]) * g : y[0];
            lanes.outputB[p][i] = around ? (y[0] - y[1]) * g : y[1];
        }
}
} // namespace

// Prepares two equal sets of lanes on separate copies of the signals. referencePairs advances one
// set, and form picks the kernel that advances the other. The comparison takes in the input
// buffers as well as the outputs, so a kernel that writes over its inputs fails too.
TEST(VectorKernels, FilterPairsAreEachPairsOwnRecursions)
{
    // Independent pairs (each on signals of its own), some through the matrices, in every count the
    // kernels take; run all at once (in blocks or a step at a time) where all of them run, one
    // step at a time with each pair only at its own steps, and in whole blocks with each pair only in
    // the blocks of its own steps.
    for (const Path path : allPaths)
    {
        if (!vectorpath::isSupported(path))
            continue;
        const auto& kernels = vectorkernels::kernelsFor(path);
        // The upper limit comes from the kernel set under test, so the counts tried can differ
        // from path to path.
        for (int count = 1; count <= kernels.pairsPerLoop; ++count)
            for (const int64_t n : { int64_t { 1 }, int64_t { 5 }, int64_t { 33 }, int64_t { 200 } })
                for (int form = 0; form < 4; ++form)
                {
                    SCOPED_TRACE(testing::Message() << vectorpath::nameOf(path) << ", " << count << " pairs, " << n
                                                    << " samples, form " << form);
                    std::vector<std::vector<double>> signals;
                    vectorkernels::FilterPairLanes lanes {}, expected {};
                    lanes.matrixGain = 0.707;
                    // The seed leaves out the path, so paths get the same numbers for the same
                    // case, while cases differ: count 2, n 33 and form 1 give 2000 + 99 + 1 =
                    // 2100. The products n * 3 + form stay below 1000, so two counts cannot share
                    // a seed.
                    std::mt19937 random(static_cast<unsigned>(count * 1000 + n * 3 + form));
                    std::uniform_real_distribution<double> draw(-0.5, 0.5);
                    for (int p = 0; p < count; ++p)
                    {
                        for (int side = 0; side < 2; ++side)
                        {
                            const int l = 2 * p + side;
                            // Stable biquads: small feedback terms.
                            lanes.a0[l] = 0.5 + draw(random);
                            lanes.a1[l] = draw(random);
                            lanes.a2[l] = draw(random);
                            // draw gives values from -0.5 to 0.5, so both feedback terms stay
                            // within 0.25 in size. Their magnitudes sum to at most 0.5, below the
                            // 1 that is enough for a stable recursion.
                            lanes.b1[l] = 0.5 * draw(random);
                            lanes.b2[l] = 0.5 * draw(random);
                            lanes.x1[l] = draw(random);
                            lanes.x2[l] = draw(random);
                            lanes.y1[l] = draw(random);
                            lanes.y2[l] = draw(random);
                        }
                        // Leaves out the matrix for one pair in three and shifts which one with
                        // form: pairs 0 and 3 in form 0, pair 2 in form 1. Kernels thus meet both
                        // kinds side by side in one run.
                        lanes.matrixAround[p] = (p + form) % 3 != 0;
                        // One step at a time, the pairs start and end apart.
                        lanes.start[p] = form == 2 ? p % 3 : 0;
                        // In form 2 with n = 5, pair 0 covers steps 0 to 5, pair 1 steps 1 to 5
                        // and pair 2 steps 2 to 7, ends excluded. No end exceeds n + 2, the limit
                        // handed to stepFilterPairs. With n = 1, pair 1 has no steps at all.
                        lanes.end[p] = lanes.start[p] + (form == 2 ? n - p % 2 : n);
                        if (form == 3)
                        {
                            // Whole blocks, apart by whole blocks; some pairs never run.
                            const int64_t block = kernels.blockSteps;
                            // Integer division drops the partial block, and odd pairs run one
                            // block less. If blockSteps were 4 and n 33, pair 1 would run from 4
                            // to 32 and pair 2 from 8 to 40, and 40 is also the limit 4 * (8 + 2)
                            // passed to the kernel.
                            const int64_t length = block * (n / block) - (p % 2) * block;
                            lanes.start[p] = (p % 3) * block;
                            // For an odd pair the length turns negative when n is shorter than one
                            // block. Clamping it to 0 makes end equal start, so the pair is idle
                            // instead of having an end before its start.
                            lanes.end[p] = lanes.start[p] + (length > 0 ? length : 0);
                        }
                        // Four signals per pair: two inputs, then two outputs. The outputs begin
                        // as noise as well, so samples outside a pair's steps must keep their old
                        // values to match the reference.
                        for (int k = 0; k < 4; ++k)
                            signals.push_back(noise(static_cast<std::size_t>(n), static_cast<unsigned>(p * 4 + k + 7)));
                    }
                    // Copied before the buffer pointers are set, so both sides share coefficients,
                    // histories and step ranges, while the loop below points each at signals of
                    // its own.
                    expected = lanes;
                    std::vector<std::vector<double>> expectedSignals = signals;
                    for (int p = 0; p < count; ++p)
                    {
                        const auto at = [&](std::vector<std::vector<double>>& s, int k) {
                            return s[static_cast<std::size_t>(p * 4 + k)].data();
                        };
                        lanes.inputA[p] = at(signals, 0);
                        lanes.inputB[p] = at(signals, 1);
                        lanes.outputA[p] = at(signals, 2);
                        lanes.outputB[p] = at(signals, 3);
                        expected.inputA[p] = at(expectedSignals, 0);
                        expected.inputB[p] = at(expectedSignals, 1);
                        expected.outputA[p] = at(expectedSignals, 2);
                        expected.outputB[p] = at(expectedSignals, 3);
                    }
                    referencePairs(expected, count);
                    if (form == 0)
                        kernels.runFilterPairBlocks(lanes, 0, count, 0, n);
                    else if (form == 1)
                        kernels.runFilterPairSteps(lanes, 0, count, 0, n);
                    else if (form == 2)
                        kernels.stepFilterPairs(lanes, 0, count, 0, n + 2);
                    else
                        kernels.runFilterPairWholeBlocks(lanes, 0, count, 0,
                                                         kernels.blockSteps * (n / kernels.blockSteps + 2));
                    for (std::size_t k = 0; k < signals.size(); ++k)
                        EXPECT_TRUE(sameBits(signals[k], expectedSignals[k])) << "signal " << k;
                    // These are value comparisons, so unlike sameBits they accept 0.0 against
                    // -0.0.
                    for (int l = 0; l < 2 * count; ++l)
                        EXPECT_TRUE(lanes.x1[l] == expected.x1[l] && lanes.x2[l] == expected.x2[l]
                                    && lanes.y1[l] == expected.y1[l] && lanes.y2[l] == expected.y2[l])
                            << "lane " << l;
                }
    }
}

TEST(VectorKernels, TheReverbsMixingIsEachSamplesOwnArithmetic)
{
    // Against the transform, the output mix and the line gains written here sample by sample.
    const double multipliers[8] = { 0.35, -0.36, 0.37, 0.38, -0.39, 0.4, 0.41, 0.42 };
    for (const Path path : allPaths)
    {
        if (!vectorpath::isSupported(path))
            continue;
        const auto& kernels = vectorkernels::kernelsFor(path);
        for (const int64_t n : lengths)
        {
            SCOPED_TRACE(testing::Message() << vectorpath::nameOf(path) << ", " << n << " samples");
            const auto size = static_cast<std::size_t>(n);
            std::vector<std::vector<double>> x;
            for (unsigned k = 0; k < 8; ++k)
                x.push_back(noise(size, 40 + k));
            std::vector<std::vector<double>> y(8, std::vector<double>(size)), o(4, std::vector<double>(size));
            // The sums start as copies of the inputs.
            std::vector<std::vector<double>> scaled(8, std::vector<double>(size)), sums = x;
            std::vector<std::vector<double>> expectY = y, expectO = o, expectScaled = scaled, expectSums = sums;
            for (std::size_t i = 0; i < size; ++i)
            {
                double v[8];
                for (std::size_t k = 0; k < 8; ++k)
                    v[k] = x[k][i];
                // Sums and differences in three stages, over pairs, fours and then all eight
                // lines. If the eight inputs are 1, q1 and r1 are 4 and the other combinations 0,
                // so only output 6 is nonzero: 0.41 * 8 = 3.28.
                const double p1 = v[0] + v[1], m1 = v[0] - v[1], p2 = v[2] + v[3], m2 = v[2] - v[3];
                const double p3 = v[4] + v[5], m3 = v[4] - v[5], p4 = v[6] + v[7], m4 = v[6] - v[7];
                const double q1 = p1 + p2, q2 = p1 - p2, q3 = m1 + m2, q4 = m1 - m2;
                const double r1 = p3 + p4, r2 = p3 - p4, r3 = m3 + m4, r4 = m3 - m4;
                expectY[6][i] = multipliers[6] * (q1 + r1);
                expectY[1][i] = multipliers[1] * (q1 - r1);
                expectY[5][i] = multipliers[5] * (q2 + r2);
                expectY[4][i] = multipliers[4] * (q2 - r2);
                expectY[2][i] = multipliers[2] * (q3 + r3);
                expectY[3][i] = multipliers[3] * (q3 - r3);
                expectY[7][i] = multipliers[7] * (q4 + r4);
                expectY[0][i] = multipliers[0] * (q4 - r4);
                // The lines are added in this exact order, not by index, because the order decides
                // the rounding.
                const double sum = ((((((v[1] + v[0]) + v[4]) + v[5]) + v[3]) + v[2]) + v[6]) + v[7];
                const double m = -0.1 * sum;
                // Where m enters also differs between outputs and affects the last bit. With eight
                // inputs of 1, sum is 8 and m is -0.8, so outputs 0, 1 and 3 are 1.2 and output 2,
                // fed by a single line, is 0.2.
                expectO[0][i] = (v[1] + m) + v[7];
                expectO[1][i] = (v[0] + v[4]) + m;
                expectO[3][i] = (v[5] + m) + v[2];
                expectO[2][i] = v[3] + m;
                for (std::size_t k = 0; k < 8; ++k)
                {
                    expectScaled[k][i] = multipliers[k] * v[k];
                    expectSums[k][i] = expectSums[k][i] + multipliers[k] * v[k];
                }
            }
            std::vector<const double*> in;
            std::vector<double*> yOut, oOut, scaledOut, sumsOut;
            for (std::size_t k = 0; k < 8; ++k)
            {
                in.push_back(x[k].data());
                yOut.push_back(y[k].data());
                scaledOut.push_back(scaled[k].data());
                sumsOut.push_back(sums[k].data());
            }
            for (std::size_t k = 0; k < 4; ++k)
                oOut.push_back(o[k].data());
            kernels.mixSumsAndDifferences(in.data(), yOut.data(), multipliers, n);
            kernels.mixLinesToOutputs(in.data(), oOut.data(), -0.1, n);
            // The mix of scaled sums: of the lines sums + gain x, the sums as addScaledLines leaves them.
            std::vector<std::vector<double>> ofSums(4, std::vector<double>(size));
            std::vector<double*> ofSumsOut;
            std::vector<const double*> sumsIn;
            for (std::size_t k = 0; k < 4; ++k)
                ofSumsOut.push_back(ofSums[k].data());
            for (std::size_t k = 0; k < 8; ++k)
                sumsIn.push_back(x[k].data());
            kernels.mixScaledSumsToOutputs(sumsIn.data(), in.data(), multipliers, ofSumsOut.data(), -0.1, n);
            {
                std::vector<std::vector<double>> lines = x, expectOfSums(4, std::vector<double>(size));
                std::vector<double*> linesOut, expectOut;
                std::vector<const double*> linesIn;
                for (std::size_t k = 0; k < 8; ++k)
                {
                    for (std::size_t i = 0; i < size; ++i)
                        lines[k][i] = lines[k][i] + multipliers[k] * x[k][i];
                    linesIn.push_back(lines[k].data());
                }
                for (std::size_t k = 0; k < 4; ++k)
                    expectOut.push_back(expectOfSums[k].data());
                // Sums first and mixes second, in two separate steps, so the combined kernel has
                // to round as the two would one after the other.
                vectorkernels::kernelsFor(Path::baseline).mixLinesToOutputs(linesIn.data(), expectOut.data(), -0.1, n);
                for (std::size_t k = 0; k < 4; ++k)
                    EXPECT_TRUE(sameBits(ofSums[k], expectOfSums[k])) << "mix of sums " << k;
            }
            kernels.scaleLines(in.data(), scaledOut.data(), multipliers, 8, n);
            // Adds to what sums already holds, so it may run only once per set of buffers; a
            // second call would add the scaled lines again.
            kernels.addScaledLines(in.data(), sumsOut.data(), multipliers, 8, n);
            for (std::size_t k = 0; k < 8; ++k)
            {
                EXPECT_TRUE(sameBits(y[k], expectY[k])) << "transform " << k;
                EXPECT_TRUE(sameBits(scaled[k], expectScaled[k])) << "scaled " << k;
                EXPECT_TRUE(sameBits(sums[k], expectSums[k])) << "sums " << k;
            }
            for (std::size_t k = 0; k < 4; ++k)
                EXPECT_TRUE(sameBits(o[k], expectO[k])) << "mix " << k;
        }
    }
}

TEST(VectorKernels, TheReverbsMixOfSumsIsTheMixOfEachSamplesSum)
{
    // x = a + (b + c) summed here, then through the plain transform (itself checked above on the
    // baseline); with y apart from the inputs and with y in place of c.
    const double multipliers[8] = { 0.35, -0.36, 0.37, 0.38, -0.39, 0.4, 0.41, 0.42 };
    const auto& plain = vectorkernels::kernelsFor(Path::baseline);
    for (const Path path : allPaths)
    {
        if (!vectorpath::isSupported(path))
            continue;
        const auto& kernels = vectorkernels::kernelsFor(path);
        for (const int64_t n : lengths)
            for (const bool inPlace : { false, true })
            {
                SCOPED_TRACE(testing::Message() << vectorpath::nameOf(path) << ", " << n << " samples"
                                                << (inPlace ? ", in place" : ""));
                const auto size = static_cast<std::size_t>(n);
                std::vector<std::vector<double>> a, b, c, x(8, std::vector<double>(size));
                for (unsigned k = 0; k < 8; ++k)
                {
                    a.push_back(noise(size, 60 + k));
                    b.push_back(noise(size, 70 + k));
                    c.push_back(noise(size, 80 + k));
                    // The inner sum comes first and the kernel must keep to that: in doubles 0.1 +
                    // (0.2 + 0.3) is 0.6, but (0.1 + 0.2) + 0.3 is 0.6000000000000001.
                    for (std::size_t i = 0; i < size; ++i)
                        x[k][i] = a[k][i] + (b[k][i] + c[k][i]);
                }
                std::vector<std::vector<double>> expected(8, std::vector<double>(size)), y = expected;
                std::vector<const double*> aIn, bIn, cIn, xIn;
                std::vector<double*> yOut, expectedOut;
                for (std::size_t k = 0; k < 8; ++k)
                {
                    aIn.push_back(a[k].data());
                    bIn.push_back(b[k].data());
                    cIn.push_back(c[k].data());
                    xIn.push_back(x[k].data());
                    // In place, the results replace c. The expected lines are unaffected, as x was
                    // summed into buffers of its own beforehand.
                    yOut.push_back(inPlace ? c[k].data() : y[k].data());
                    expectedOut.push_back(expected[k].data());
                }
                plain.mixSumsAndDifferences(xIn.data(), expectedOut.data(), multipliers, n);
                kernels.mixSumsAndDifferencesOfSums(aIn.data(), bIn.data(), cIn.data(), yOut.data(), multipliers, n);
                for (std::size_t k = 0; k < 8; ++k)
                    EXPECT_TRUE(sameBits(inPlace ? c[k] : y[k], expected[k])) << "line " << k;
            }
    }
}

// Checks linear interpolation between neighbouring slots with a fixed fraction and a gain of 0.8,
// for the kernel that only reads and for the one that also stores new input along the way. Both
// must give the same output bits.
TEST(VectorKernels, SettledDelayReadsInterpolateEachSampleAlike)
{
    for (const Path path : allPaths)
    {
        if (!vectorpath::isSupported(path))
            continue;
        const auto& kernels = vectorkernels::kernelsFor(path);
        for (const int64_t n : lengths)
            for (const double fraction : { 0.0, 0.25, 0.7071 })
            {
                SCOPED_TRACE(testing::Message()
                             << vectorpath::nameOf(path) << ", " << n << " samples, fraction " << fraction);
                const auto size = static_cast<std::size_t>(n);
                // One slot more than there are samples, because the last sample also reads the
                // slot after its own.
                const std::vector<double> slots = noise(size + 1, 60), in = noise(size, 61);
                std::vector<double> out(size), written(size), expected(size), plainOut(size);
                // Slots 0.2 and 0.6 with fraction 0.25 give 0.8 * (0.2 + 0.4 * 0.25) = 0.24.
                // Weighting the slots by 1 - fraction and fraction is equal on paper but can round
                // differently.
                for (std::size_t i = 0; i < size; ++i)
                    expected[i] = 0.8 * (slots[i] + (slots[i + 1] - slots[i]) * fraction);
                kernels.readDelayRun(slots.data(), plainOut.data(), n, fraction, 0.8);
                kernels.readDelayRunWriting(slots.data(), out.data(), in.data(), written.data(), n, fraction, 0.8);
                EXPECT_TRUE(sameBits(plainOut, expected));
                EXPECT_TRUE(sameBits(out, expected));
                // The stored input has to be an exact copy, without the gain or the interpolation
                // applied to the output.
                EXPECT_TRUE(sameBits(written, in));
            }
    }
}
