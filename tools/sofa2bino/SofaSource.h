#pragma once

#include <string>
#include <vector>

/** HRIRs of a SOFA file at one sample rate: directions in degrees as the file gives them
    (azimuth counted toward the left, elevation upward) and one row of samples per direction and ear. */
struct MeasuredSet
{
    int sampleRate = 0;
    int length = 0;
    std::vector<double> azimuthDegrees;
    std::vector<double> elevationDegrees;
    std::vector<float> left;  // directions x length
    std::vector<float> right; // directions x length

    std::size_t numDirections() const noexcept { return azimuthDegrees.size(); }
};

/** Loads and checks a SimpleFreeFieldHRIR file with libmysofa and resamples it to sampleRate.
    Throws std::runtime_error saying what is wrong with the file. */
MeasuredSet loadSofa(const std::string& path, int sampleRate);
