/*
 * Measures signals and biquad filters for tests and generates the signals to feed them. Sample
 * ranges include `begin` and exclude `end`, with `end` cut to the signal's length, so an oversized
 * `end` means the whole rest. The biquad functions share one coefficient layout: three feedforward
 * terms, then two feedback terms, normalised so that the leading feedback coefficient is 1.
 */
#include "patch/harness/SignalAnalysis.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace qmvtest
{

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

size_t clampEnd(const std::vector<double>& signal, size_t end)
{
    return std::min(end, signal.size());
}
} // namespace

int64_t firstNonZeroIndex(const std::vector<double>& signal, double threshold)
{
    // The comparison is strict, so a threshold of 0 finds the first sample that is not exactly
    // zero.
    for (size_t i = 0; i < signal.size(); ++i)
        if (std::fabs(signal[i]) > threshold)
            return static_cast<int64_t>(i);
    return -1;
}

double peakAbsolute(const std::vector<double>& signal, size_t begin, size_t end)
{
    double peak = 0.0;
    for (size_t i = begin; i < clampEnd(signal, end); ++i)
        peak = std::max(peak, std::fabs(signal[i]));
    return peak;
}

double rms(const std::vector<double>& signal, size_t begin, size_t end)
{
    end = clampEnd(signal, end);
    // Catches empty and reversed ranges before the unsigned subtraction below could wrap or the
    // division hit zero.
    if (end <= begin)
        return 0.0;
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        sum += signal[i] * signal[i];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

double magnitudeAtFrequency(const std::vector<double>& signal, double frequency, double sampleRate, size_t begin,
                            size_t end)
{
    end = clampEnd(signal, end);
    // At least two samples are needed because the window divides by length - 1.
    if (end <= begin + 1)
        return 0.0;
    const size_t length = end - begin;
    std::complex<double> sum = 0.0;
    double windowSum = 0.0;
    for (size_t i = 0; i < length; ++i)
    {
        // A Hann window fades both ends, which limits leakage when the range does not hold a whole
        // number of cycles.
        const double window = 0.5 - 0.5 * std::cos(twoPi * static_cast<double>(i) / static_cast<double>(length - 1));
        const double phase = -twoPi * frequency * static_cast<double>(i) / sampleRate;
        sum += signal[begin + i] * window * std::polar(1.0, phase);
        windowSum += window;
    }
    // A sine of amplitude A puts only A/2 at the positive frequency, so doubling and dividing by
    // the window's sum gives back A. At frequency 0 there is no such split, and a constant 1 reads
    // as 2.
    return 2.0 * std::abs(sum) / windowSum;
}

double gainToDecibels(double gain)
{
    // A gain of 10 gives 20 dB; a gain of 0 gives minus infinity.
    return 20.0 * std::log10(gain);
}

std::complex<double> biquadResponse(const double c[5], double frequency, double sampleRate)
{
    // One sample of delay at this frequency, as a point on the unit circle.
    const std::complex<double> z1 = std::polar(1.0, -twoPi * frequency / sampleRate);
    const std::complex<double> z2 = z1 * z1;
    return (c[0] + c[1] * z1 + c[2] * z2) / (1.0 + c[3] * z1 + c[4] * z2);
}

double biquadMagnitude(const double c[5], double frequency, double sampleRate)
{
    return std::abs(biquadResponse(c, frequency, sampleRate));
}

double biquadMagnitudeDb(const double c[5], double frequency, double sampleRate)
{
    return gainToDecibels(biquadMagnitude(c, frequency, sampleRate));
}

bool biquadIsStable(const double c[5])
{
    // The stability triangle: both poles lie inside the unit circle exactly when both tests hold.
    // For c[3] = -1.8 and c[4] = 0.81, 1.8 < 1.81 passes, with a double pole at 0.9.
    return std::fabs(c[4]) < 1.0 && std::fabs(c[3]) < 1.0 + c[4];
}

std::vector<double> runBiquadReference(const double c[5], const std::vector<double>& input)
{
    std::vector<double> output(input.size());
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (size_t i = 0; i < input.size(); ++i)
    {
        const double y = c[0] * input[i] + c[1] * x1 + c[2] * x2 - c[3] * y1 - c[4] * y2;
        x2 = x1;
        x1 = input[i];
        y2 = y1;
        y1 = y;
        output[i] = y;
    }
    return output;
}

std::vector<double> makeSine(double frequency, double sampleRate, size_t length, double amplitude)
{
    std::vector<double> signal(length);
    for (size_t i = 0; i < length; ++i)
        signal[i] = amplitude * std::sin(twoPi * frequency * static_cast<double>(i) / sampleRate);
    return signal;
}

std::vector<double> makeImpulse(size_t length, size_t position, double value)
{
    std::vector<double> signal(length, 0.0);
    // A position past the end yields silence.
    if (position < length)
        signal[position] = value;
    return signal;
}

std::vector<double> makeNoise(size_t length, uint32_t seed)
{
    // Seeding a local generator makes the signal repeatable for each seed. The standard fixes this
    // generator's sequence but not the distribution's mapping, so exact samples may differ between
    // standard libraries.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> distribution(-1.0, 1.0);
    std::vector<double> signal(length);
    for (double& sample : signal)
        sample = distribution(generator);
    return signal;
}

} // namespace qmvtest
