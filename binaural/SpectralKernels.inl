// The spectral kernels, included once per vector path inside that path's own namespace, by a file
// compiled for that path's instruction set (and with -ffp-contract=off: no fused multiply-add).
// Nothing here may call an inline function from outside the namespace: a copy built for a wider
// instruction set could otherwise stand in for the baseline's.
//
// Needs, before inclusion: <cstddef>, <cstring>, and `constexpr int floatLanes` (floats per register).
// Defines, per path: accumulatePieces (an AccumulateFunction) and the moves between the transforms'
// arrays and the renderer's: splitBins, joinBins, narrowScaled, widenScaled (see SpectralKernels.h).

using Floats = float __attribute__((vector_size(floatLanes * sizeof(float))));

inline Floats load(const float* from) noexcept
{
    Floats v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

inline void store(float* to, Floats v) noexcept
{
    std::memcpy(to, &v, sizeof v);
}

// The bins outermost and the pieces inside: each ear's sum stays in registers over all pieces, and
// each bin still takes its terms in piece order.
void accumulatePieces(const float* const* inputs, const float* const* leftResponses,
                             const float* const* rightResponses, int pieces, float* left, float* right,
                             std::size_t bins, bool overwrite) noexcept
{
    std::size_t b = 0;
    for (; b + floatLanes <= bins; b += floatLanes)
    {
        Floats leftReal = {}, leftImaginary = {}, rightReal = {}, rightImaginary = {};
        if (!overwrite)
        {
            leftReal = load(left + b);
            leftImaginary = load(left + bins + b);
            rightReal = load(right + b);
            rightImaginary = load(right + bins + b);
        }
        for (int p = 0; p < pieces; ++p)
        {
            const Floats xReal = load(inputs[p] + b);
            const Floats xImaginary = load(inputs[p] + bins + b);
            const Floats lReal = load(leftResponses[p] + b);
            const Floats lImaginary = load(leftResponses[p] + bins + b);
            const Floats rReal = load(rightResponses[p] + b);
            const Floats rImaginary = load(rightResponses[p] + bins + b);
            leftReal += lReal * xReal - lImaginary * xImaginary;
            leftImaginary += lReal * xImaginary + lImaginary * xReal;
            rightReal += rReal * xReal - rImaginary * xImaginary;
            rightImaginary += rReal * xImaginary + rImaginary * xReal;
        }
        store(left + b, leftReal);
        store(left + bins + b, leftImaginary);
        store(right + b, rightReal);
        store(right + bins + b, rightImaginary);
    }
    for (; b < bins; ++b)
    {
        float leftReal = overwrite ? 0.0f : left[b];
        float leftImaginary = overwrite ? 0.0f : left[bins + b];
        float rightReal = overwrite ? 0.0f : right[b];
        float rightImaginary = overwrite ? 0.0f : right[bins + b];
        for (int p = 0; p < pieces; ++p)
        {
            const float xReal = inputs[p][b];
            const float xImaginary = inputs[p][bins + b];
            const float lReal = leftResponses[p][b];
            const float lImaginary = leftResponses[p][bins + b];
            const float rReal = rightResponses[p][b];
            const float rImaginary = rightResponses[p][bins + b];
            leftReal += lReal * xReal - lImaginary * xImaginary;
            leftImaginary += lReal * xImaginary + lImaginary * xReal;
            rightReal += rReal * xReal - rImaginary * xImaginary;
            rightImaginary += rReal * xImaginary + rImaginary * xReal;
        }
        left[b] = leftReal;
        left[bins + b] = leftImaginary;
        right[b] = rightReal;
        right[bins + b] = rightImaginary;
    }
}

// Plain loops the compiler vectorises for the path's registers: moves, conversions and one product
// per element, which no width changes.
void splitBins(const float* __restrict interleaved, std::size_t bins, float* __restrict row) noexcept
{
    for (std::size_t b = 0; b < bins; ++b)
    {
        row[b] = interleaved[2 * b];
        row[bins + b] = interleaved[2 * b + 1];
    }
}

void joinBins(const float* __restrict row, std::size_t bins, float* __restrict interleaved) noexcept
{
    for (std::size_t b = 0; b < bins; ++b)
    {
        interleaved[2 * b] = row[b];
        interleaved[2 * b + 1] = row[bins + b];
    }
}

void narrowScaled(const double* __restrict in, float scale, float* __restrict out, std::size_t n) noexcept
{
    for (std::size_t j = 0; j < n; ++j)
        out[j] = static_cast<float>(in[j]) * scale;
}

void widenScaled(const float* __restrict in, double scale, double* __restrict out, std::size_t n) noexcept
{
    for (std::size_t j = 0; j < n; ++j)
        out[j] = static_cast<double>(in[j]) * scale;
}
