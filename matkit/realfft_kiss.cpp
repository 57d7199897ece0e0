// The real FFT on KISS FFT, for a build that must stay under permissive terms (see NOTICE). KISS FFT
// needs no alignment and never overwrites its input; it has no planner either, but its
// configurations are made and freed through plannercall all the same, as every build's are.
#include "matkit/realfft.h"

#include "matkit/fftplanner.h"

#include <kiss_fftr.h>

#include <cstddef>
#include <new>
#include <vector>

namespace matkit
{

static_assert(sizeof(ckiss) == sizeof(kiss_fft_cpx) && offsetof(ckiss, i) == offsetof(kiss_fft_cpx, i),
              "spectra are handed to KISS FFT as they are");

struct realfft::plans
{
    std::vector<float> samples;
    std::vector<ckiss> spectrum;
    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;

    ~plans()
    {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }
};

realfft::realfft(int size)
{
    plans* made = nullptr;
    plannercall([&made, size] {
        try
        {
            made = new plans;
            made->samples.resize(static_cast<std::size_t>(size));
            made->spectrum.resize(static_cast<std::size_t>(size) / 2 + 1);
            made->forward = kiss_fftr_alloc(size, 0, nullptr, nullptr);
            made->inverse = kiss_fftr_alloc(size, 1, nullptr, nullptr);
        }
        catch (const std::bad_alloc&)
        {
        }
        if (made != nullptr && (made->forward == nullptr || made->inverse == nullptr))
        {
            delete made;
            made = nullptr;
        }
    });
    if (made == nullptr)
        throw std::bad_alloc();
    own.reset(made);
}

void realfft::release::operator()(plans* p) const noexcept
{
    plannercall([p] { delete p; });
}

const char* realfft::name() noexcept
{
    return "KISS FFT";
}

std::size_t realfft::size() const noexcept
{
    return own->samples.size();
}

float* realfft::samples() noexcept
{
    return own->samples.data();
}

ckiss* realfft::spectrum() noexcept
{
    return own->spectrum.data();
}

bool realfft::takes(const void*) const noexcept
{
    return true;
}

void realfft::forward(const float* samples, ckiss* spectrum) noexcept
{
    kiss_fftr(own->forward, samples, reinterpret_cast<kiss_fft_cpx*>(spectrum));
}

void realfft::inverse(ckiss* spectrum, float* samples) noexcept
{
    kiss_fftri(own->inverse, reinterpret_cast<const kiss_fft_cpx*>(spectrum), samples);
}

} // namespace matkit
