// The real FFT on KISS FFT, for a build that must stay under permissive terms (see NOTICE). KISS FFT
// needs no alignment and never overwrites its input; it has no planner either, but its
// configurations are made and freed through plannercall all the same, as every build's are.
//
// Size 2 runs on KISS FFT's complex transform: its real one of size 2 runs a complex one of size 1,
// whose generic butterfly allocates scratch memory on every call; the complex transform of size 2
// allocates nothing and gives the same two bins (both real) from the samples taken as complex.
// Every larger power of two is served by the real transform without allocating.
#include "matkit/realfft.h"

#include "matkit/fftplanner.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cstddef>
#include <new>
#include <vector>

namespace matkit
{

static_assert(sizeof(ckiss) == sizeof(kiss_fft_cpx) && offsetof(ckiss, i) == offsetof(kiss_fft_cpx, i),
              "spectra are handed to KISS FFT as they are");

namespace
{
constexpr int complexSize = 2;

// Inside plannercall only.
std::size_t livePlans = 0;
} // namespace

struct realfft::plans
{
    std::vector<float> samples;
    std::vector<ckiss> spectrum;
    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;
    // Size 2 only: the complex transforms and their complex samples.
    kiss_fft_cfg complexForward = nullptr;
    kiss_fft_cfg complexInverse = nullptr;
    kiss_fft_cpx complexSamples[complexSize] {};

    bool make(int size)
    {
        samples.resize(static_cast<std::size_t>(size));
        spectrum.resize(static_cast<std::size_t>(size) / 2 + 1);
        if (size == complexSize)
        {
            complexForward = kiss_fft_alloc(size, 0, nullptr, nullptr);
            complexInverse = kiss_fft_alloc(size, 1, nullptr, nullptr);
            return complexForward != nullptr && complexInverse != nullptr;
        }
        forward = kiss_fftr_alloc(size, 0, nullptr, nullptr);
        inverse = kiss_fftr_alloc(size, 1, nullptr, nullptr);
        return forward != nullptr && inverse != nullptr;
    }

    ~plans()
    {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
        kiss_fft_free(complexForward);
        kiss_fft_free(complexInverse);
    }
};

realfft::realfft(int size)
{
    plans* made = nullptr;
    plannercall([&made, size] {
        bool complete = false;
        try
        {
            made = new plans;
            complete = made->make(size);
        }
        catch (const std::bad_alloc&)
        {
        }
        if (!complete)
        {
            delete made;
            made = nullptr;
        }
        if (made != nullptr)
            ++livePlans;
    });
    if (made == nullptr)
        throw std::bad_alloc();
    own.reset(made);
}

void realfft::release::operator()(plans* p) const noexcept
{
    plannercall([p] {
        delete p;
        --livePlans;
    });
}

const char* realfft::name() noexcept
{
    return "KISS FFT";
}

std::size_t realfft::alive()
{
    std::size_t count = 0;
    plannercall([&count] { count = livePlans; });
    return count;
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
    if (own->complexForward == nullptr)
    {
        kiss_fftr(own->forward, samples, reinterpret_cast<kiss_fft_cpx*>(spectrum));
        return;
    }
    for (int i = 0; i < complexSize; ++i)
        own->complexSamples[i] = { samples[i], 0.0f };
    // The two bins of a real size-2 transform are all the complex one has.
    kiss_fft(own->complexForward, own->complexSamples, reinterpret_cast<kiss_fft_cpx*>(spectrum));
}

void realfft::inverse(ckiss* spectrum, float* samples) noexcept
{
    if (own->complexInverse == nullptr)
    {
        kiss_fftri(own->inverse, reinterpret_cast<const kiss_fft_cpx*>(spectrum), samples);
        return;
    }
    // The real parts of the result are the real inverse's samples: the bins' imaginary parts, which
    // the real inverse ignores, end up in the imaginary parts only.
    kiss_fft(own->complexInverse, reinterpret_cast<const kiss_fft_cpx*>(spectrum), own->complexSamples);
    for (int i = 0; i < complexSize; ++i)
        samples[i] = own->complexSamples[i].r;
}

} // namespace matkit
