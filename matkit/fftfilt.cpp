#include "matkit/fftfilt.h"

#include <kiss_fftr.h>

#include <cstring>
#include <new>

namespace matkit
{

static_assert(sizeof(ckiss) == sizeof(kiss_fft_cpx) && offsetof(ckiss, i) == offsetof(kiss_fft_cpx, i),
              "spectra are handed to KISS FFT as they are");

namespace
{
constexpr int largestSize = 1 << 24;

kiss_fftr_cfg plan(void* p) noexcept
{
    return static_cast<kiss_fftr_cfg>(p);
}

kiss_fft_cpx* asKiss(ckiss* p) noexcept
{
    return reinterpret_cast<kiss_fft_cpx*>(p);
}

const kiss_fft_cpx* asKiss(const ckiss* p) noexcept
{
    return reinterpret_cast<const kiss_fft_cpx*>(p);
}
} // namespace

fftfilt::fftfilt(int size)
{
    const double exponent = std::log2(static_cast<double>(size));
    if (size < 2 || size > largestSize || exponent != std::floor(exponent))
        MATKIT_FAIL("matkit::fftfilt::fftfilt", "Audio buffer size must be of multiple 2.");

    fftSize = size;
    inputBuffer = matrix<float>(1, static_cast<std::size_t>(size));
    outputBuffer = matrix<float>(1, static_cast<std::size_t>(size));
    forwardPlan = kiss_fftr_alloc(size, 0, nullptr, nullptr);
    inversePlan = kiss_fftr_alloc(size, 1, nullptr, nullptr);
    if (forwardPlan == nullptr || inversePlan == nullptr)
    {
        release();
        throw std::bad_alloc();
    }
}

fftfilt::~fftfilt()
{
    release();
}

fftfilt::fftfilt(fftfilt&& other) noexcept
    : fftSize(other.fftSize), inputBuffer(std::move(other.inputBuffer)), carriedTail(std::move(other.carriedTail)),
      outputBuffer(std::move(other.outputBuffer)), forwardPlan(std::exchange(other.forwardPlan, nullptr)),
      inversePlan(std::exchange(other.inversePlan, nullptr))
{
    other.fftSize = 0;
}

fftfilt& fftfilt::operator=(fftfilt&& other) noexcept
{
    if (this != &other)
    {
        release();
        fftSize = std::exchange(other.fftSize, 0);
        inputBuffer = std::move(other.inputBuffer);
        carriedTail = std::move(other.carriedTail);
        outputBuffer = std::move(other.outputBuffer);
        forwardPlan = std::exchange(other.forwardPlan, nullptr);
        inversePlan = std::exchange(other.inversePlan, nullptr);
    }
    return *this;
}

void fftfilt::release() noexcept
{
    kiss_fftr_free(forwardPlan);
    kiss_fftr_free(inversePlan);
    forwardPlan = nullptr;
    inversePlan = nullptr;
}

void fftfilt::fftforward(const matrix<float>& input, matrix<ckiss>& spectra)
{
    if (static_cast<std::size_t>(fftSize) < input.cols())
        MATKIT_FAIL("matkit::fftfilt::fftforward",
                    "Input buffer size must be smaller or equal to " + std::to_string(fftSize));
    if (!spectra.hasShapeOf(input.rows(), bins()))
        spectra = matrix<ckiss>(input.rows(), bins());
    for (std::size_t i = 0; i < input.rows(); ++i)
        forwardRow(input.row(i), input.cols(), spectra.row(i));
}

void fftfilt::forwardRow(const float* input, std::size_t count, ckiss* spectrum) noexcept
{
    count = std::min(count, static_cast<std::size_t>(fftSize)); // never past the buffer, whatever the caller passes
    if (count == static_cast<std::size_t>(fftSize))
    {
        kiss_fftr(plan(forwardPlan), input, asKiss(spectrum));
        return;
    }
    float* buffer = inputBuffer.data();
    std::memcpy(buffer, input, count * sizeof(float));
    std::memset(buffer + count, 0, (static_cast<std::size_t>(fftSize) - count) * sizeof(float));
    kiss_fftr(plan(forwardPlan), buffer, asKiss(spectrum));
}

void fftfilt::inverseRow(const ckiss* spectrum, float* output) noexcept
{
    kiss_fftri(plan(inversePlan), asKiss(spectrum), output);
}

void fftfilt::checkBackwardShapes(std::size_t spectraRows, std::size_t spectraCols, std::size_t outputRows,
                                  std::size_t outputWidth) const
{
    if (spectraCols != bins())
        MATKIT_FAIL("matkit::fftfilt::fftbackward", "Input buffer size must be equal to " + std::to_string(bins()));
    if (outputRows != spectraRows)
        MATKIT_FAIL("matkit::fftfilt::fftbackward", "Output channel size must be equal to input.");
    if (outputWidth > static_cast<std::size_t>(fftSize))
        MATKIT_FAIL("matkit::fftfilt::fftbackward",
                    "Ouput buffer size must be smaller or equal to " + std::to_string(fftSize));
}

void fftfilt::prepareBackward(std::size_t numRows, std::size_t outputWidth)
{
    checkBackwardShapes(numRows, bins(), numRows, outputWidth);
    const auto tailWidth = static_cast<std::size_t>(fftSize) - outputWidth;
    if (!carriedTail.hasShapeOf(numRows, tailWidth))
        carriedTail.resize(numRows, tailWidth);
}

void fftfilt::fftbackward(const matrix<ckiss>& spectra, matrix<float>& output)
{
    checkBackwardShapes(spectra.rows(), spectra.cols(), output.rows(), output.cols());
    prepareBackward(spectra.rows(), output.cols());
    backwardRows(spectra, output);
}

bool fftfilt::backwardBlock(const matrix<ckiss>& spectra, matrix<float>& output) noexcept
{
    const auto width = output.cols();
    const bool prepared = spectra.cols() == bins() && spectra.rows() == output.rows()
                          && width <= static_cast<std::size_t>(fftSize) && !output.empty();
    const auto tailWidth = static_cast<std::size_t>(fftSize) - width;
    const bool tailReady = tailWidth == 0 ? carriedTail.empty() : carriedTail.hasShapeOf(output.rows(), tailWidth);
    if (!prepared || !tailReady)
    {
        output.fill(0.0f);
        return false;
    }
    backwardRows(spectra, output);
    return true;
}

void fftfilt::backwardRows(const matrix<ckiss>& spectra, matrix<float>& output) noexcept
{
    const auto size = static_cast<std::size_t>(fftSize);
    const auto width = output.cols();
    const auto tailWidth = size - width;
    const auto overlap = std::min(tailWidth, width / 2);
    const float scale = static_cast<float>(fftSize);
    float* buffer = outputBuffer.data();

    for (std::size_t i = 0; i < spectra.rows(); ++i)
    {
        kiss_fftri(plan(inversePlan), asKiss(spectra.row(i)), buffer);

        float* out = output.row(i);
        for (std::size_t j = 0; j < width; ++j)
            out[j] = buffer[j] / scale;

        if (tailWidth == 0)
            continue;
        float* tail = carriedTail.row(i);
        for (std::size_t j = 0; j < overlap; ++j)
            out[overlap + j] += tail[j];
        std::memmove(tail, tail + overlap, (tailWidth - overlap) * sizeof(float));
        std::memset(tail + tailWidth - overlap, 0, overlap * sizeof(float));
        for (std::size_t k = 0; k < tailWidth; ++k)
            tail[k] += buffer[width + k] / scale;
    }
}

} // namespace matkit
