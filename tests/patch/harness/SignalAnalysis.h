#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

// Measurements on rendered signals and on biquad coefficient lists, shared by
// the stage tests. Expected values in tests come from these analytic forms, not
// from the code under test.
namespace qmvtest
{

// Index of the first sample whose magnitude exceeds threshold, or -1.
int64_t firstNonZeroIndex(const std::vector<double>& signal, double threshold = 0.0);

double peakAbsolute(const std::vector<double>& signal, size_t begin = 0, size_t end = SIZE_MAX);
double rms(const std::vector<double>& signal, size_t begin = 0, size_t end = SIZE_MAX);

// Amplitude of the component at frequency over [begin, end): a single-bin DFT
// under a Hann window, scaled so a sine of amplitude a measures a. Use a span of
// many periods.
double magnitudeAtFrequency(const std::vector<double>& signal, double frequency, double sampleRate, size_t begin = 0,
                            size_t end = SIZE_MAX);

double gainToDecibels(double gain);

// Frequency response of y = a0 x + a1 x1 + a2 x2 - (b1 y1 + b2 y2).
std::complex<double> biquadResponse(const double coefficients[5], double frequency, double sampleRate);
double biquadMagnitude(const double coefficients[5], double frequency, double sampleRate);
double biquadMagnitudeDb(const double coefficients[5], double frequency, double sampleRate);

// Both poles of 1 + b1 z^-1 + b2 z^-2 strictly inside the unit circle, by the
// stability triangle |b2| < 1, |b1| < 1 + b2.
bool biquadIsStable(const double coefficients[5]);

// Direct evaluation of the recursion over a signal, for reference outputs.
std::vector<double> runBiquadReference(const double coefficients[5], const std::vector<double>& input);

std::vector<double> makeSine(double frequency, double sampleRate, size_t length, double amplitude = 1.0);
std::vector<double> makeImpulse(size_t length, size_t position = 0, double value = 1.0);
std::vector<double> makeNoise(size_t length, uint32_t seed);

} // namespace qmvtest
