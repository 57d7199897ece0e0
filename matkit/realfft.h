#pragma once

#include "matkit/matrix.h"

#include <cstddef>
#include <memory>

namespace matkit
{

/** The real FFT of one even size N, forward and inverse, both unscaled: N samples to the N/2 + 1 bins
    0 .. N/2 as ckiss {real, imaginary}, and back to N times the samples. The library under it is
    chosen when the toolkit is built (FFTW or KISS FFT, see name()); both keep these conventions.

    Made and released through plannercall() (never on the audio thread). forward() and inverse()
    neither allocate, lock nor call the system; one thread at a time per object. They take arrays of
    the transforms' own alignment only (takes()); the object's buffers are such arrays. */
class realfft
{
public:
    /** Plans both directions for size N; throws std::bad_alloc when the library cannot. */
    explicit realfft(int size);

    /** The library the toolkit was built on: "FFTW" or "KISS FFT". */
    static const char* name() noexcept;

    /** Objects alive in the process: plans made and not yet released. */
    static std::size_t alive();

    std::size_t size() const noexcept;
    std::size_t bins() const noexcept { return size() / 2 + 1; }

    /** The object's own buffers: N samples and N/2 + 1 bins, zero until written. */
    float* samples() noexcept;
    ckiss* spectrum() noexcept;

    /** Whether the transforms take this array as it is; any other is copied through the buffers. */
    bool takes(const void* array) const noexcept;

    /** spectrum[0 .. N/2] := FFT of samples[0 .. N); samples are only read. */
    void forward(const float* samples, ckiss* spectrum) noexcept;

    /** samples[0 .. N) := unscaled inverse FFT of spectrum[0 .. N/2], which it overwrites. */
    void inverse(ckiss* spectrum, float* samples) noexcept;

private:
    struct plans;
    struct release
    {
        void operator()(plans* p) const noexcept; // through plannercall
    };
    std::unique_ptr<plans, release> own;
};

} // namespace matkit
