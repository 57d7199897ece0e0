#pragma once

#include "matkit/matrix.h"
#include "matkit/realfft.h"

namespace matkit
{

/** Block FFT filter for fast convolution on real transforms of size N (a power of two), FFTW's or
    KISS FFT's (see realfft). Forward transforms are unscaled, backward results are divided by N. The
    transforms are planned when the filter is made; they run on the filter's own buffers, so the
    caller's rows may have any alignment and its spectra are never overwritten. The backward direction
    carries each row's convolution tail from call to call, so a caller that advances by half an
    output block per call and overlap-adds the halves gets a continuous linear convolution.

    The matrix forms check their shapes and report failures through matkit::error. The row forms
    (forwardRow(), inverseRow(), and backwardBlock() after prepareBackward()) are the ones for the
    audio thread: they neither check through exceptions nor allocate.
    One thread at a time; the filter has no internal locking. */
class fftfilt
{
public:
    explicit fftfilt(int fftSize);

    int size() const noexcept { return fftSize; }
    std::size_t bins() const noexcept { return static_cast<std::size_t>(fftSize) / 2 + 1; }

    /** spectra := rows x (N/2 + 1); row i is the real FFT of input row i zero-padded to N. */
    void fftforward(const matrix<float>& input, matrix<ckiss>& spectra);

    /** output (rows x c, already shaped) := c samples of each row's inverse transform, plus the tail
        carried from earlier calls at offset min(N - c, floor(c / 2)). */
    void fftbackward(const matrix<ckiss>& spectra, matrix<float>& output);

    /** Checks the shapes fftbackward will get and sizes the tail for them (overlap kept, new places 0). */
    void prepareBackward(std::size_t numRows, std::size_t outputWidth);

    /** One row: spectrum[0 .. N/2] := FFT of input[0 .. count) zero-padded; samples past N are not read. */
    void forwardRow(const float* input, std::size_t count, ckiss* spectrum) noexcept;

    /** One row back: output[0 .. N) := unscaled inverse transform of spectrum[0 .. N/2], no tail carried. */
    void inverseRow(const ckiss* spectrum, float* output) noexcept;

    /** The transforms on the filter's own arrays, for a caller that fills and reads them in place
        (no copies in between): forwardOfAll() transforms N samples, read where they are when the
        transforms take that array (takes()) and else copied into the filter's array first, and
        returns the spectrum, in the filter's array until the next transform; inverseOfArray()
        transforms spectrumArray(), which it overwrites, and returns the N unscaled samples, in
        the filter's array until the next transform. */
    const ckiss* forwardOfAll(const float* samples) noexcept;
    ckiss* spectrumArray() noexcept { return transforms.spectrum(); }
    const float* inverseOfArray() noexcept;
    bool takes(const void* array) const noexcept { return transforms.takes(array); }

    /** fftbackward for the shapes given to prepareBackward(); any other shape silences the output
        and returns false instead of reporting. */
    bool backwardBlock(const matrix<ckiss>& spectra, matrix<float>& output) noexcept;

    const matrix<float>& tail() const noexcept { return carriedTail; }

private:
    void checkBackwardShapes(std::size_t spectraRows, std::size_t spectraCols, std::size_t outputRows,
                             std::size_t outputWidth) const;
    void backwardRows(const matrix<ckiss>& spectra, matrix<float>& output) noexcept;
    /** output (an array the transforms take) := unscaled inverse of the spectrum, left as it was. */
    void inverseOfCopy(const ckiss* spectrum, float* output) noexcept;

    int fftSize = 0;
    realfft transforms;
    matrix<float> carriedTail;
};

} // namespace matkit
