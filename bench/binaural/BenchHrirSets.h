#pragma once

#include "binaural/SyntheticHrirSet.h"

namespace qmvbench
{

// Synthetic HRIR sets of the embedded sets' lengths (558 taps at 48 kHz, 2230 at 192 kHz), as a
// lookup the renderer takes (setHrirResourceLookup).
inline const char* findBenchSet(const char* identifier, int& size)
{
    static const qmvtest::SyntheticResources resources = [] {
        qmvtest::SyntheticResources r;
        r.add(48000, qmvtest::SyntheticHrirSet(558, 3));
        r.add(192000, qmvtest::SyntheticHrirSet(2230, 4));
        return r;
    }();
    return resources.find(identifier, size);
}

} // namespace qmvbench
