/*
 * Filters blocks of samples through real transforms of one fixed size: rows go forward into
 * spectra, and spectra come back as rows of samples. The work passes through the sample and
 * spectrum arrays owned by transforms, so a call may overwrite what an earlier one left there. The
 * backward path alone keeps signal between calls, in carriedTail, which prepareBackward must size
 * before backwardBlock can give sound; fftbackward sizes it itself.
 */
#include "matkit/fftfilt.h"

#include <cmath>
#include <cstring>

namespace matkit
{

namespace
{
constexpr int largestSize = 1 << 24;

// The range test refuses zero and negative sizes, for which log2 gives no finite exponent. The
// floor test refuses sizes that are no power of two: 1024 gives 10, 1000 gives about 9.97. This
// runs in the constructor's initialiser list, before the transforms are planned.
int checkedSize(int size)
{
    const double exponent = std::log2(static_cast<double>(size));
    if (size < 2 || size > largestSize || exponent != std::floor(exponent))
        MATKIT_FAIL("matkit::fftfilt::fftfilt", "Audio buffer size must be of multiple 2.");
    return size;
}
} // namespace

fftfilt::fftfilt(int size) : fftSize(checkedSize(size)), transforms(fftSize) {}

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
    const auto size = static_cast<std::size_t>(fftSize);
    count = std::min(count, size); // never past the buffer, whatever the caller passes
    const float* samples = input;
    // A full row that the transforms take is read in place. A shorter one must go through the
    // filter's array to gain its zeros: 300 samples at size 1024 leave 724 places to clear, or old
    // contents would enter the transform.
    if (count < size || !transforms.takes(input))
    {
        float* buffer = transforms.samples();
        if (count > 0)
            std::memcpy(buffer, input, count * sizeof(float));
        std::memset(buffer + count, 0, (size - count) * sizeof(float));
        samples = buffer;
    }
    if (transforms.takes(spectrum))
    {
        transforms.forward(samples, spectrum);
        return;
    }
    transforms.forward(samples, transforms.spectrum());
    std::memcpy(spectrum, transforms.spectrum(), bins() * sizeof(ckiss));
}

const ckiss* fftfilt::forwardOfAll(const float* samples) noexcept
{
    if (!transforms.takes(samples))
    {
        std::memcpy(transforms.samples(), samples, static_cast<std::size_t>(fftSize) * sizeof(float));
        samples = transforms.samples();
    }
    transforms.forward(samples, transforms.spectrum());
    return transforms.spectrum();
}

const float* fftfilt::inverseOfArray() noexcept
{
    transforms.inverse(transforms.spectrum(), transforms.samples());
    return transforms.samples();
}

void fftfilt::inverseOfCopy(const ckiss* spectrum, float* output) noexcept
{
    // The inverse transform may overwrite its input: it gets a copy.
    std::memcpy(transforms.spectrum(), spectrum, bins() * sizeof(ckiss));
    transforms.inverse(transforms.spectrum(), output);
}

void fftfilt::inverseRow(const ckiss* spectrum, float* output) noexcept
{
    if (transforms.takes(output))
    {
        inverseOfCopy(spectrum, output);
        return;
    }
    inverseOfCopy(spectrum, transforms.samples());
    std::memcpy(output, transforms.samples(), static_cast<std::size_t>(fftSize) * sizeof(float));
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
    // Passing bins() and numRows twice leaves just the width to be tested. That must happen before
    // the subtraction below, which would wrap around for a width above the size.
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
    // Wraps around when width exceeds the size, but prepared is already false then, so the value
    // decides nothing.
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

// The tail starts right after the output block. Size 1024 and width 512 give a tail of 512 and an
// overlap of 256: the next block starts 256 samples later, so tail[0] belongs at its out[256]. The
// tail then moves down by 256, its last 256 places are cleared, and buffer[512] to buffer[1023]
// are added.
void fftfilt::backwardRows(const matrix<ckiss>& spectra, matrix<float>& output) noexcept
{
    const auto size = static_cast<std::size_t>(fftSize);
    const auto width = output.cols();
    const auto tailWidth = size - width;
    const auto overlap = std::min(tailWidth, width / 2);
    const float scale = static_cast<float>(fftSize);

    for (std::size_t i = 0; i < spectra.rows(); ++i)
    {
        inverseOfCopy(spectra.row(i), transforms.samples());
        const float* buffer = transforms.samples();

        float* out = output.row(i);
        for (std::size_t j = 0; j < width; ++j)
            out[j] = buffer[j] / scale;

        if (tailWidth == 0)
            continue;
        float* tail = carriedTail.row(i);
        for (std::size_t j = 0; j < overlap; ++j)
            out[overlap + j] += tail[j];
        // The old tail moves before the new one is added, so that both count from the same sample.
        // Source and target can overlap, hence memmove: at size 1024 and width 256, 640 samples
        // move down by 128.
        std::memmove(tail, tail + overlap, (tailWidth - overlap) * sizeof(float));
        std::memset(tail + tailWidth - overlap, 0, overlap * sizeof(float));
        for (std::size_t k = 0; k < tailWidth; ++k)
            tail[k] += buffer[width + k] / scale;
    }
}

} // namespace matkit
