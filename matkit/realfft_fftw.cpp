// The real FFT on FFTW, single precision. The plug-in links FFTW statically with its symbols kept
// inside its library, so it plans with its own planner and wisdom, whatever another FFTW in the
// process (a host's, another plug-in's) has planned or learnt. Plans are made with FFTW_ESTIMATE,
// which picks them by rules, never by timing: the same sizes give the same plans, hence the same
// output, in every instance and every process on one machine.
#include "matkit/realfft.h"

#include "matkit/fftplanner.h"

#include <fftw3.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace matkit
{

static_assert(sizeof(ckiss) == sizeof(fftwf_complex) && offsetof(ckiss, i) == sizeof(float),
              "spectra are handed to FFTW as they are");

namespace
{
// Inside plannercall only. When the last plan goes, the planner and its wisdom go too: a module the
// host unloads leaves nothing of FFTW's behind, and the next plan starts from the same state.
std::size_t livePlans = 0;
} // namespace

struct realfft::plans
{
    std::size_t size = 0;
    float* samples = nullptr;
    fftwf_complex* spectrum = nullptr;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    int alignment = 0;

    // Both inside plannercall.
    bool make(int n) noexcept
    {
        size = static_cast<std::size_t>(n);
        samples = static_cast<float*>(fftwf_malloc(sizeof(float) * size));
        spectrum = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (size / 2 + 1)));
        if (samples == nullptr || spectrum == nullptr)
            return false;
        // Planning with FFTW_ESTIMATE leaves the arrays alone; the inverse, a complex-to-real
        // transform, overwrites its input when it runs, the forward one never does.
        forward = fftwf_plan_dft_r2c_1d(n, samples, spectrum, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
        inverse = fftwf_plan_dft_c2r_1d(n, spectrum, samples, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        std::memset(samples, 0, sizeof(float) * size);
        std::memset(spectrum, 0, sizeof(fftwf_complex) * (size / 2 + 1));
        alignment = fftwf_alignment_of(samples);
        return forward != nullptr && inverse != nullptr && fftwf_alignment_of(&spectrum[0][0]) == alignment;
    }

    void release() noexcept
    {
        if (forward != nullptr)
            fftwf_destroy_plan(forward);
        if (inverse != nullptr)
            fftwf_destroy_plan(inverse);
        fftwf_free(samples);
        fftwf_free(spectrum);
    }
};

realfft::realfft(int size)
{
    plans* made = nullptr;
    plannercall([&made, size] {
        made = new (std::nothrow) plans;
        if (made != nullptr && !made->make(size))
        {
            made->release();
            delete made;
            made = nullptr;
        }
        if (made != nullptr)
            ++livePlans;
        else if (livePlans == 0)
            fftwf_cleanup();
    });
    if (made == nullptr)
        throw std::bad_alloc();
    own.reset(made);
}

void realfft::release::operator()(plans* p) const noexcept
{
    plannercall([p] {
        p->release();
        delete p;
        if (--livePlans == 0)
            fftwf_cleanup();
    });
}

const char* realfft::name() noexcept
{
    return "FFTW";
}

std::size_t realfft::alive()
{
    std::size_t count = 0;
    plannercall([&count] { count = livePlans; });
    return count;
}

std::size_t realfft::size() const noexcept
{
    return own->size;
}

float* realfft::samples() noexcept
{
    return own->samples;
}

ckiss* realfft::spectrum() noexcept
{
    return reinterpret_cast<ckiss*>(own->spectrum);
}

bool realfft::takes(const void* array) const noexcept
{
    // What FFTW asks of arrays given to a plan in place of those it was made with.
    return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(array))) == own->alignment;
}

void realfft::forward(const float* samples, ckiss* spectrum) noexcept
{
    fftwf_execute_dft_r2c(own->forward, const_cast<float*>(samples), reinterpret_cast<fftwf_complex*>(spectrum));
}

void realfft::inverse(ckiss* spectrum, float* samples) noexcept
{
    fftwf_execute_dft_c2r(own->inverse, reinterpret_cast<fftwf_complex*>(spectrum), samples);
}

} // namespace matkit
