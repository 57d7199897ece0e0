/*
 * Loads a SOFA file through libmysofa and copies it into a left and a right sample array with one
 * direction per measurement. Checks on the stored geometry come first, then conversion to
 * spherical positions and resampling, and last the copy. Anything that does not fit ends in an
 * exception naming the path, so a returned set has passed every check.
 */
#include "SofaSource.h"

#include <mysofa.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace
{
struct HrtfDeleter
{
    void operator()(MYSOFA_HRTF* hrtf) const noexcept { mysofa_free(hrtf); }
};

// A missing attribute and one without a value both give an empty string, so comparisons with a
// required type fail and the file is rejected.
std::string attribute(const MYSOFA_ATTRIBUTE* attributes, const char* name)
{
    for (auto* a = attributes; a != nullptr; a = a->next)
        if (a->name != nullptr && std::strcmp(a->name, name) == 0)
            return a->value != nullptr ? a->value : "";
    return {};
}

[[noreturn]] void reject(const std::string& path, const std::string& reason)
{
    throw std::runtime_error(path + ": " + reason);
}
} // namespace

MeasuredSet loadSofa(const std::string& path, int sampleRate)
{
    int status = MYSOFA_OK;
    // Ownership starts here, so the handle is freed on each throw below as well as on return.
    std::unique_ptr<MYSOFA_HRTF, HrtfDeleter> hrtf(mysofa_load(path.c_str(), &status));
    if (hrtf == nullptr || status != MYSOFA_OK)
        reject(path, "cannot be read (libmysofa error " + std::to_string(status) + ")");
    if (const int check = mysofa_check(hrtf.get()); check != MYSOFA_OK)
        reject(path, "is not a usable SimpleFreeFieldHRIR file (libmysofa error " + std::to_string(check) + ")");
    if (hrtf->R != 2 || hrtf->E != 1 || hrtf->C != 3 || hrtf->M == 0 || hrtf->N == 0)
        reject(path, "must hold two receivers, one emitter and at least one measurement");

    // A reference into the loaded data, not a copy. The negated comparison also turns away a NaN
    // rate.
    const auto& rate = hrtf->DataSamplingRate;
    if (rate.elements < 1 || !(rate.values[0] > 0.0f))
        reject(path, "has no sampling rate");
    for (unsigned i = 0; i < hrtf->DataDelay.elements; ++i)
        if (hrtf->DataDelay.values[i] != 0.0f)
            reject(path, "stores delays apart from its impulse responses, which the .bino format cannot carry");

    // Source directions are read as seen from the head, so the listener must look along +x.
    if (const auto& view = hrtf->ListenerView; view.elements >= 3)
    {
        const auto type = attribute(view.attributes, "Type");
        // Spherical values are azimuth, elevation and radius, so forward is (0, 0, r); otherwise
        // they are read as x, y, z and forward is (x, 0, 0). A file with fewer than three values
        // skips this check.
        const bool forward = type == "spherical"
                                 ? view.values[0] == 0.0f && view.values[1] == 0.0f && view.values[2] > 0.0f
                                 : view.values[0] > 0.0f && view.values[1] == 0.0f && view.values[2] == 0.0f;
        if (view.elements != 3 || !forward)
            reject(path, "has a listener that does not look along the x axis");
    }

    // The left ear is the receiver on the positive y side. Receiver positions come once for the
    // file (R x C) or once per measurement (R x C x M); the first measurement tells the sides then.
    const auto& receivers = hrtf->ReceiverPosition;
    // With M = 100 there are 600 values and 300 per receiver, so the first y values are at 100 and
    // 400. With 6 values they are at 1 and 4.
    const std::size_t perReceiver = receivers.elements == 6 ? 3 : 3 * static_cast<std::size_t>(hrtf->M);
    if (attribute(receivers.attributes, "Type") != "cartesian" || receivers.elements != 2 * perReceiver)
        reject(path, "must give its receiver positions in Cartesian coordinates");
    const std::size_t yOffset = perReceiver / 3; // y of the first measurement in either layout
    const float firstY = receivers.values[yOffset];
    const float secondY = receivers.values[perReceiver + yOffset];
    if (!((firstY > 0.0f && secondY < 0.0f) || (firstY < 0.0f && secondY > 0.0f)))
        reject(path, "has no receiver on each side of the head");
    const unsigned leftReceiver = firstY > 0.0f ? 0 : 1;

    // Comes after the receiver and listener checks, which read the values in the form the file
    // stores them.
    mysofa_tospherical(hrtf.get());
    if (attribute(hrtf->SourcePosition.attributes, "Type") != "spherical"
        || hrtf->SourcePosition.elements != hrtf->M * hrtf->C)
        reject(path, "has source positions that cannot be read as directions");

    if (rate.values[0] != static_cast<float>(sampleRate))
    {
        if (mysofa_resample(hrtf.get(), static_cast<float>(sampleRate)) != MYSOFA_OK)
            reject(path, "cannot be resampled to " + std::to_string(sampleRate) + " Hz");
    }
    if (hrtf->DataSamplingRate.values[0] != static_cast<float>(sampleRate))
        reject(path, "did not resample to " + std::to_string(sampleRate) + " Hz");

    // Read only after resampling, which changes the number of samples per response.
    const std::size_t numDirections = hrtf->M;
    const std::size_t length = hrtf->N;
    if (hrtf->DataIR.elements != numDirections * 2 * length)
        reject(path, "holds fewer samples than its dimensions declare");

    MeasuredSet set;
    set.sampleRate = sampleRate;
    set.length = static_cast<int>(length);
    set.left.resize(numDirections * length);
    set.right.resize(numDirections * length);
    for (std::size_t m = 0; m < numDirections; ++m)
    {
        const float* position = hrtf->SourcePosition.values + 3 * m;
        // Written as a negated range so that a NaN elevation fails too. Azimuth need only be
        // finite and is not wrapped.
        if (!std::isfinite(position[0]) || !(position[1] >= -90.0f && position[1] <= 90.0f))
            reject(path, "has a source direction outside the sphere at measurement " + std::to_string(m));
        set.azimuthDegrees.push_back(position[0]);
        set.elevationDegrees.push_back(position[1]);

        // Samples are ordered by measurement, receiver, then time: with a length of 256,
        // measurement 2 starts at 1024 and its second receiver at 1280. Row m of each side starts
        // at m * length.
        const float* measurement = hrtf->DataIR.values + m * 2 * length;
        std::memcpy(set.left.data() + m * length, measurement + leftReceiver * length, length * sizeof(float));
        std::memcpy(set.right.data() + m * length, measurement + (1 - leftReceiver) * length, length * sizeof(float));
    }
    // A NaN compares false with everything, so a later search for the peak would pass over it
    // silently.
    for (const auto* side : { &set.left, &set.right })
        for (const float x : *side)
            if (!std::isfinite(x))
                reject(path, "holds samples that are not finite numbers");
    return set;
}
