/*
 * Forms the sum, then the difference, of two inputs in one scratch signal and scales each into its
 * own output.
 */
#include "patch/core/MidSideMatrix.h"

#include "patch/core/PatchRoutines.h"

namespace Runtime
{

void MidSideMatrix::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    double* scratch = getScratchSignal(0);
    const double* in1 = inputs[0];
    const double* in2 = inputs[1];

    addSignals(in1, in2, scratch, n);
    for (Index i = 0; i < n; ++i)
        outputs[0][i] = scratch[i] * matrixGain;

    // Both inputs are read again here, after outputs[0] was written, so that output must not
    // overlap either input.
    subtractSignals(in1, in2, scratch, n);
    for (Index i = 0; i < n; ++i)
        outputs[1][i] = scratch[i] * matrixGain;
}

} // namespace Runtime
