// The FFT filter: its checks, its tail across calls, and long runs against direct convolution.
#include "ExpectFailure.h"
#include "RandomRows.h"

#include "matkit/fftfilt.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace matkit;

namespace
{
constexpr double pi = 3.14159265358979323846;

/** Size the renderer picks: the power of two at or above block + response length. */
int fftSizeFor(int block, int hrirLength)
{
    return 1 << static_cast<int>(std::ceil(std::log2(static_cast<double>(block + hrirLength))));
}

TEST(FftFilter, AcceptsOnlyPowersOfTwo)
{
    EXPECT_EQ(fftfilt(1024).size(), 1024);
    for (const int size : { 1000, 0, -4, 1, 3 })
        expectFailure([size] { fftfilt filter(size); }, "matkit::fftfilt::fftfilt",
                      "Audio buffer size must be of multiple 2.");
}

TEST(FftFilter, ChecksItsShapes)
{
    fftfilt filter(512);
    matrix<ckiss> spectra;
    filter.fftforward(matrix<float>(3, 300), spectra);
    EXPECT_TRUE(spectra.hasShapeOf(3, 257));

    expectFailure([&] { filter.fftforward(matrix<float>(1, 600), spectra); }, "matkit::fftfilt::fftforward",
                  "Input buffer size must be smaller or equal to 512");

    matrix<float> output(3, 256);
    expectFailure([&] { filter.fftbackward(matrix<ckiss>(3, 256), output); }, "matkit::fftfilt::fftbackward",
                  "Input buffer size must be equal to 257");
    expectFailure([&] { filter.fftbackward(matrix<ckiss>(2, 257), output); }, "matkit::fftfilt::fftbackward",
                  "Output channel size must be equal to input.");
    matrix<float> tooWide(3, 513);
    expectFailure([&] { filter.fftbackward(spectra, tooWide); }, "matkit::fftfilt::fftbackward",
                  "Ouput buffer size must be smaller or equal to 512");
}

TEST(FftFilter, ForwardThenBackwardReturnsTheInput)
{
    fftfilt filter(256);
    const auto input = randomRows(2, 256, 1);
    matrix<ckiss> spectra;
    filter.fftforward(input, spectra);
    matrix<float> output(2, 256);
    filter.fftbackward(spectra, output);
    for (std::size_t k = 0; k < input.numel(); ++k)
        EXPECT_NEAR(output[k], input[k], 1e-6f);
}

// The row forms: a full row and a zero-padded one forward, then the unscaled inverse, which
// carries nothing from call to call.
TEST(FftFilter, RowFormsRoundTripUnscaledWithoutATail)
{
    fftfilt filter(128);
    const auto input = randomRows(1, 128, 4);
    std::vector<ckiss> spectrum(filter.bins());
    std::vector<float> output(128);
    for (const std::size_t count : { std::size_t { 128 }, std::size_t { 50 } })
        for (int call = 0; call < 2; ++call)
        {
            filter.forwardRow(input.data(), count, spectrum.data());
            filter.inverseRow(spectrum.data(), output.data());
            for (std::size_t j = 0; j < 128; ++j)
                ASSERT_NEAR(output[j] / 128.0f, j < count ? input[j] : 0.0f, 1e-6f) << count << " " << j;
        }
}

// The conventions every FFT library under the filter keeps: bins 0 .. N/2 of the unscaled DFT as
// {real, imaginary}, and an unscaled inverse (N times the input), against a DFT summed in double.
TEST(FftFilter, RowFormsAreTheUnscaledDftAndItsUnscaledInverseAtEverySize)
{
    for (int size = 2; size <= 4096; size *= 2)
    {
        const auto n = static_cast<std::size_t>(size);
        fftfilt filter(size);
        const auto input = randomRows(1, n, static_cast<unsigned>(size));
        std::vector<ckiss> spectrum(filter.bins());
        filter.forwardRow(input.data(), n, spectrum.data());

        double largest = 0.0;
        for (std::size_t k = 0; k < filter.bins(); ++k)
        {
            double re = 0.0, im = 0.0;
            for (std::size_t j = 0; j < n; ++j)
            {
                const double angle = -2.0 * pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
                re += input[j] * std::cos(angle);
                im += input[j] * std::sin(angle);
            }
            largest = std::max({ largest, std::abs(spectrum[k].r - re), std::abs(spectrum[k].i - im) });
        }
        EXPECT_LT(largest, 2e-6 * static_cast<double>(size)) << "size " << size;

        std::vector<float> back(n);
        filter.inverseRow(spectrum.data(), back.data());
        for (std::size_t j = 0; j < n; ++j)
            ASSERT_NEAR(back[j], static_cast<float>(size) * input[j], 2e-6 * size)
                << "size " << size << " sample " << j;
    }
}

// Rows of a spectra matrix with an odd bin count start at every other 8 bytes, and a caller may
// pass samples at any float boundary: each gives the same bits as the filter's own aligned arrays,
// and no form overwrites the spectra it is given. The forms on the filter's own arrays agree.
TEST(FftFilter, TakesRowsOfAnyAlignmentAndLeavesItsInputAsItWas)
{
    constexpr std::size_t n = 256, bins = n / 2 + 1;
    fftfilt filter(static_cast<int>(n));
    const auto input = randomRows(1, n, 5);
    std::vector<ckiss> expectedSpectrum(bins);
    filter.forwardRow(input.data(), n, expectedSpectrum.data());
    std::vector<float> expectedBack(n);
    filter.inverseRow(expectedSpectrum.data(), expectedBack.data());

    std::vector<float> samples(n + 4), back(n + 4);
    matrix<ckiss> spectra(4, bins);
    for (std::size_t offset = 0; offset < 4; ++offset)
        for (std::size_t row = 0; row < spectra.rows(); ++row)
        {
            std::copy(input.begin(), input.end(), samples.begin() + static_cast<std::ptrdiff_t>(offset));
            filter.forwardRow(samples.data() + offset, n, spectra.row(row));
            ASSERT_TRUE(std::equal(input.begin(), input.end(), samples.begin() + static_cast<std::ptrdiff_t>(offset)));
            ASSERT_TRUE(std::equal(expectedSpectrum.begin(), expectedSpectrum.end(), spectra.row(row)))
                << "offset " << offset << " row " << row;

            const std::vector<ckiss> given(spectra.row(row), spectra.row(row) + bins);
            filter.inverseRow(spectra.row(row), back.data() + offset);
            ASSERT_TRUE(std::equal(given.begin(), given.end(), spectra.row(row)));
            ASSERT_TRUE(std::equal(expectedBack.begin(), expectedBack.end(),
                                   back.begin() + static_cast<std::ptrdiff_t>(offset)))
                << "offset " << offset << " row " << row;
        }

    const matrix<ckiss> given = spectra;
    matrix<float> output(4, n / 2);
    filter.fftbackward(spectra, output);
    EXPECT_TRUE(given == spectra);
    EXPECT_TRUE(filter.backwardBlock(spectra, output));
    EXPECT_TRUE(given == spectra);

    // The forms on the filter's own arrays too: the forward one reads the samples in place or
    // through the filter's array, whatever their boundary, and leaves them as they were.
    std::vector<float> unaligned(n + 16);
    for (std::size_t offset = 0; offset < 16; ++offset)
    {
        std::copy(input.begin(), input.end(), unaligned.begin() + static_cast<std::ptrdiff_t>(offset));
        const ckiss* spectrum = filter.forwardOfAll(unaligned.data() + offset);
        ASSERT_TRUE(std::equal(expectedSpectrum.begin(), expectedSpectrum.end(), spectrum)) << "offset " << offset;
        ASSERT_TRUE(std::equal(input.begin(), input.end(), unaligned.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
    std::copy(expectedSpectrum.begin(), expectedSpectrum.end(), filter.spectrumArray());
    const float* inverse = filter.inverseOfArray();
    EXPECT_TRUE(std::equal(expectedBack.begin(), expectedBack.end(), inverse));
}

TEST(FftFilter, CarriesTheTailOfAnImpulseResponse)
{
    // Impulse through a 256-sample response with N = 512 and c = 128: the response appears
    // block by block, the part beyond c coming back at offset c/2 in the following calls.
    constexpr std::size_t n = 512, c = 128, half = c / 2;
    fftfilt filter(static_cast<int>(n));
    const auto response = randomRows(1, n / 2, 2);
    matrix<float> impulse(1, c);
    impulse[0] = 1.0f;

    matrix<ckiss> responseSpectrum, spectrum;
    filter.fftforward(response, responseSpectrum);
    filter.fftforward(impulse, spectrum);
    for (std::size_t k = 0; k < spectrum.numel(); ++k)
        spectrum[k] = spectrum[k] * responseSpectrum[k];

    matrix<float> output(1, c);
    filter.fftbackward(spectrum, output);
    for (std::size_t j = 0; j < c; ++j)
        EXPECT_NEAR(output[j], response[j], 1e-6f) << j;

    const matrix<ckiss> silence(1, filter.bins());
    for (std::size_t call = 0; call < 2; ++call)
    {
        filter.fftbackward(silence, output);
        for (std::size_t j = 0; j < half; ++j)
            EXPECT_NEAR(output[j], 0.0f, 1e-6f) << "call " << call << " sample " << j;
        for (std::size_t j = 0; j < half; ++j)
            EXPECT_NEAR(output[half + j], response[c + call * half + j], 1e-6f) << "call " << call << " sample " << j;
    }
}

TEST(FftFilter, MoreRowsKeepTheExistingTails)
{
    // N = 64, c = 32: the tail is added at offset 16 of the next call.
    fftfilt filter(64);
    matrix<ckiss> spectra;
    filter.fftforward(randomRows(1, 64, 3), spectra);
    matrix<float> output(1, 32);
    filter.fftbackward(spectra, output);
    const auto firstTail = filter.tail();

    const matrix<ckiss> silence(2, filter.bins());
    matrix<float> twoRows(2, 32, 1.0f);
    filter.fftbackward(silence, twoRows);
    for (std::size_t j = 0; j < 16; ++j)
    {
        EXPECT_NEAR(twoRows(0, j), 0.0f, 1e-7f) << j;
        EXPECT_EQ(twoRows(0, 16 + j), firstTail(0, j)) << j;
    }
    for (std::size_t j = 0; j < 32; ++j)
        EXPECT_EQ(twoRows(1, j), 0.0f) << j;
}

TEST(FftFilter, BlockFormSilencesShapesItWasNotPreparedFor)
{
    fftfilt filter(64);
    filter.prepareBackward(1, 32);
    matrix<float> output(2, 32, 1.0f);
    EXPECT_FALSE(filter.backwardBlock(matrix<ckiss>(2, filter.bins()), output));
    EXPECT_EQ(max(abs(output))[0], 0.0f);

    matrix<float> prepared(1, 32, 1.0f);
    EXPECT_TRUE(filter.backwardBlock(matrix<ckiss>(1, filter.bins()), prepared));
}

/** Runs a noise signal through the filter as the renderer does: Hann-windowed frames of
    `block` samples advancing by block/2, overlap-added, and returns the largest difference to
    the direct convolution (delayed by block/2) relative to that convolution's peak. */
double relativeErrorAgainstDirectConvolution(int block, int hrirLength)
{
    const auto b = static_cast<std::size_t>(block);
    const auto hop = b / 2;
    const auto length = static_cast<std::size_t>(hrirLength);
    const std::size_t calls = (length + 3 * b) / hop + 2;
    const auto input = randomRows(1, calls * hop, static_cast<unsigned>(block * 7 + hrirLength));
    const auto response = randomRows(1, length, static_cast<unsigned>(hrirLength));

    std::vector<double> expected(calls * hop, 0.0);
    for (std::size_t n = hop; n < expected.size(); ++n)
        for (std::size_t k = 0; k < length && k <= n - hop; ++k)
            expected[n] += static_cast<double>(response[k]) * input[n - hop - k];

    fftfilt filter(fftSizeFor(block, hrirLength));
    matrix<ckiss> responseSpectrum;
    filter.fftforward(response, responseSpectrum);

    std::vector<float> window(b), history(hop, 0.0f), frame(b), outputTail(hop, 0.0f);
    for (std::size_t i = 0; i < b; ++i)
        window[i] = static_cast<float>(std::pow(std::sin(pi * static_cast<double>(i) / static_cast<double>(b)), 2.0));

    matrix<ckiss> spectrum(1, filter.bins());
    matrix<float> output(1, b);
    double largestError = 0.0, peak = 0.0;
    for (std::size_t call = 0; call < calls; ++call)
    {
        for (std::size_t j = 0; j < hop; ++j)
        {
            frame[j] = history[j] * window[j];
            history[j] = input[call * hop + j];
            frame[hop + j] = history[j] * window[hop + j];
        }
        filter.forwardRow(frame.data(), b, spectrum.data());
        for (std::size_t k = 0; k < spectrum.numel(); ++k)
            spectrum[k] = responseSpectrum[k] * spectrum[k];
        filter.fftbackward(spectrum, output);
        for (std::size_t j = 0; j < hop; ++j)
        {
            const double emitted = output[j] + outputTail[j];
            outputTail[j] = output[hop + j];
            largestError = std::max(largestError, std::abs(emitted - expected[call * hop + j]));
            peak = std::max(peak, std::abs(expected[call * hop + j]));
        }
    }
    return largestError / peak;
}

struct ConvolutionCase
{
    int block;
    int hrirLength;
};

// Even blocks (the hop is block/2), powers of two and not, with the response lengths of the
// embedded sets (512 at 44.1 kHz up to 2230 at 192 kHz) and a short one.
const ConvolutionCase exactCases[] = {
    { 64, 128 },   { 100, 128 },   { 128, 512 },   { 256, 558 },  { 480, 512 },  { 512, 558 },
    { 882, 1024 }, { 1000, 1115 }, { 1024, 2230 }, { 2048, 128 }, { 2400, 558 }, { 3000, 2230 },
    { 4096, 128 }, { 4096, 2230 }, { 2, 128 },     { 30, 2230 },
};

class DirectConvolution : public testing::TestWithParam<ConvolutionCase>
{
};

TEST_P(DirectConvolution, MatchesWithinOnePartInAHundredThousand)
{
    const auto [block, hrirLength] = GetParam();
    EXPECT_LT(relativeErrorAgainstDirectConvolution(block, hrirLength), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(FftFilter, DirectConvolution, testing::ValuesIn(exactCases), [](const auto& info) {
    return "block" + std::to_string(info.param.block) + "_hrir" + std::to_string(info.param.hrirLength);
});

// The carried tail is added at offset min(N - c, c/2). It belongs at c/2, so whenever the
// transform leaves less than half a block beyond the output (N - c < c/2, i.e. N < 1.5 c) the
// tail lands early and the result is no longer a linear convolution. This happens for blocks
// that are not powers of two and just fit under N, for example a 3000-sample block with the
// 512-tap responses of 44.1 kHz (N = 4096). Powers of two never hit it.
const ConvolutionCase inexactCases[] = {
    { 3000, 512 },
    { 1500, 128 },
};

class DirectConvolutionInexact : public testing::TestWithParam<ConvolutionCase>
{
};

TEST_P(DirectConvolutionInexact, DepartsWhenLessThanHalfABlockFollowsTheOutput)
{
    const auto [block, hrirLength] = GetParam();
    const auto size = fftSizeFor(block, hrirLength);
    ASSERT_LT(size - block, block / 2);
    EXPECT_GT(relativeErrorAgainstDirectConvolution(block, hrirLength), 1e-2);
}

INSTANTIATE_TEST_SUITE_P(FftFilter, DirectConvolutionInexact, testing::ValuesIn(inexactCases), [](const auto& info) {
    return "block" + std::to_string(info.param.block) + "_hrir" + std::to_string(info.param.hrirLength);
});
} // namespace
