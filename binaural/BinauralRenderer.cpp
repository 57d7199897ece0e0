#include "binaural/BinauralRenderer.h"

#include "binaural/SpectralKernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>

namespace
{
std::atomic<HrirResourceLookup> defaultLookup { nullptr };

constexpr double pi = 3.14159265358979323846;

struct Layout
{
    float azimuths[binauralrenderer::numSpeakers];
    float elevations[binauralrenderer::numSpeakers];
};

// Degrees as stored: SPHERE widens the front pair, CONTOUR moves the middle and rear pairs.
constexpr Layout layouts[] = {
    { { -45, 45, -30, 30, -95, 95 }, { 0, 0, -5, -5, 5, 5 } },   // 4
    { { -45, 45, -53, 53, -135, 135 }, { 0, 0, -7, -7, 7, 7 } }, // 5
    { { -45, 45, -75, 75, -150, 150 }, { 0, 0, -7, -7, 7, 7 } }, // 6
    { { -63, 63, -30, 30, -95, 95 }, { 0, 0, -5, -5, 5, 5 } },   // 7
    { { -63, 63, -53, 53, -135, 135 }, { 0, 0, -7, -7, 7, 7 } }, // 8
    { { -63, 63, -75, 75, -150, 150 }, { 0, 0, -7, -7, 7, 7 } }, // 9
    { { -89, 89, -30, 30, -95, 95 }, { 0, 0, -5, -5, 5, 5 } },   // 10
    { { -89, 89, -53, 53, -135, 135 }, { 0, 0, -7, -7, 7, 7 } }, // 11
    { { -89, 89, -75, 75, -150, 150 }, { 0, 0, -7, -7, 7, 7 } }, // 12
};

bool hasSet(int rate) noexcept
{
    return rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000 || rate == 192000;
}

constexpr int smallestPartition = 32;
constexpr int largestPartition = 1 << 16;

} // namespace

void setHrirResourceLookup(HrirResourceLookup lookup) noexcept
{
    defaultLookup.store(lookup);
}

HrirResourceLookup getHrirResourceLookup() noexcept
{
    return defaultLookup.load();
}

binauralrenderer::binauralrenderer()
    // Every layout has the same six speakers in three pairs; only their directions change.
    : azimuths(1, numSpeakers), elevations(1, numSpeakers), gains(1, numSpeakers, 1.0f), pairs { 0, 0, 1, 1, 2, 2 }
{
}

void binauralrenderer::setResourceLookup(Lookup newLookup)
{
    lookup = std::move(newLookup);
}

int binauralrenderer::partitionSizeFor(double rate) noexcept
{
    if (!(rate >= 1.0 && rate < 1.0e9))
        return 256;
    const double exponent = std::round(std::log2(rate * 256.0 / 48000.0));
    return std::clamp(1 << static_cast<int>(std::clamp(exponent, 0.0, 30.0)), smallestPartition, largestPartition);
}

void binauralrenderer::prepare(double newSampleRate, int)
{
    // A rate that is no number has no set and no output scale.
    sampleRate = (newSampleRate >= 1.0 && newSampleRate < 2147483647.0) ? static_cast<int>(newSampleRate) : 0;
    partition = partitionSizeFor(newSampleRate);
    buffersReady = false;
    loadhrir();
    allocbuffers();
}

const matkit::hrirtools& binauralrenderer::getHrirSet() const noexcept
{
    static const matkit::hrirtools none("unknown");
    return responses != nullptr ? responses->set : none;
}

void binauralrenderer::loadhrir()
{
    // The set of another rate would play at the wrong pitch and level: a rate without a set of
    // its own renders silence. A set that fails to load leaves the one of the same rate in use.
    std::shared_ptr<const Responses> loaded;
    bool keepCurrent = false;
    if (hasSet(sampleRate))
    {
        const std::string identifier = "hrtf_" + std::to_string(sampleRate) + "_bino";
        int size = 0;
        const char* data = nullptr;
        if (lookup)
        {
            data = lookup(identifier.c_str(), size);
            if (data != nullptr && size > 0)
                loaded = readResponses(data, size, identifier, partition);
        }
        else if (const auto fallback = getHrirResourceLookup())
        {
            data = fallback(identifier.c_str(), size);
            if (data != nullptr && size > 0)
                loaded = sharedResponses(data, size, identifier, partition);
        }
        keepCurrent = loaded == nullptr && responses != nullptr && responses->set.name == identifier;
    }
    if (!keepCurrent)
        responses = std::move(loaded);

    pieces = responses != nullptr ? responses->pieces : 0;
    frontPeak = responses != nullptr ? responses->frontPeak : 0;
    if (responses != nullptr)
        transform = matkit::fftfilt(partition);
    else
        transform.reset();
}

std::shared_ptr<const binauralrenderer::Responses>
binauralrenderer::readResponses(const char* data, int size, const std::string& identifier, int partition)
{
    auto made = std::make_shared<Responses>();
    try
    {
        std::istringstream stream(std::string(data, static_cast<std::size_t>(size)));
        made->set.readbin(stream);
        made->set.name = identifier;
        if (!made->set.valid)
            return nullptr;
        const auto half = static_cast<std::size_t>(partition / 2);
        made->pieces = static_cast<int>((made->set.length() + half - 1) / half);
        findLayoutResponses(*made);
        computeResponseSpectra(*made, partition);
        findFrontPairPeak(*made);
    }
    catch (const matkit::Error&)
    {
        // Already reported: stay silent rather than render wrong.
        return nullptr;
    }
    return made;
}

std::shared_ptr<const binauralrenderer::Responses>
binauralrenderer::sharedResponses(const char* data, int size, const std::string& identifier, int partition)
{
    // The module's lookup serves its own embedded, unchanging files: the same bytes at the same
    // partition give the same responses. Held by the renderers that use them, freed after the last.
    using Key = std::tuple<const char*, int, int>;
    static std::mutex madeMutex;
    static std::map<Key, std::weak_ptr<const Responses>> made;
    const std::lock_guard<std::mutex> lock(madeMutex);
    for (auto entry = made.begin(); entry != made.end();)
        entry = entry->second.expired() ? made.erase(entry) : std::next(entry);
    const Key key { data, size, partition };
    if (auto found = made.find(key); found != made.end())
        if (auto inUse = found->second.lock())
            return inUse;
    auto fresh = readResponses(data, size, identifier, partition);
    if (fresh != nullptr)
        made[key] = fresh;
    return fresh;
}

void binauralrenderer::findLayoutResponses(Responses& made)
{
    // The few measured directions the layouts use; only the left half of space is measured,
    // the right half is its mirror image with the ears swapped.
    std::vector<int> directions;
    const auto toAzimuth = static_cast<float>(-(pi / 180.0));
    const auto toElevation = static_cast<float>(pi / 180.0);
    constexpr float halfPi = static_cast<float>(pi / 2.0);
    for (int l = 0; l < numLayouts; ++l)
        for (int s = 0; s < numSpeakers; ++s)
        {
            const float azimuth = layouts[l].azimuths[s] * toAzimuth;
            const float elevation = std::clamp(layouts[l].elevations[s] * toElevation, -halfPi, halfPi);
            const int d = made.set.hririndex(std::fabs(azimuth), elevation);
            SpeakerResponse& response = made.layouts[static_cast<std::size_t>(l)][static_cast<std::size_t>(s)];
            response = {};
            if (d < 0 || static_cast<std::size_t>(d) >= made.set.numDirections())
                continue;
            auto found = std::find(directions.begin(), directions.end(), d);
            if (found == directions.end())
                found = directions.insert(directions.end(), d);
            response.row = static_cast<int>(found - directions.begin());
            response.swapped = !(azimuth > 0.0f);
        }
    made.directions = std::move(directions);
}

void binauralrenderer::computeResponseSpectra(Responses& made, int partition)
{
    matkit::fftfilt transform(partition);
    const auto size = static_cast<std::size_t>(partition / 2);
    const auto k = static_cast<std::size_t>(made.pieces);
    const auto length = made.set.length();
    const auto bins = transform.bins();
    made.spectra = matkit::matrix<float>(made.directions.size() * 2 * k, 2 * bins);
    std::vector<matkit::ckiss> spectrum(bins);
    for (std::size_t r = 0; r < made.directions.size(); ++r)
        for (std::size_t ear = 0; ear < 2; ++ear)
        {
            const auto& side = ear == 0 ? made.set.left : made.set.right;
            const float* response = side.row(static_cast<std::size_t>(made.directions[r]));
            for (std::size_t p = 0; p < k; ++p)
            {
                const std::size_t first = p * size;
                const std::size_t count = std::min(size, length - first);
                transform.forwardRow(response + first, count, spectrum.data());
                // Kept split, all real parts of a row and then all imaginary parts, so that the
                // multiply-adds run a register of bins at a time without shuffling.
                binauralkernels::kernels().splitBins(reinterpret_cast<const float*>(spectrum.data()), bins,
                                                     made.spectra.row((r * 2 + ear) * k + p));
            }
        }
}

void binauralrenderer::findFrontPairPeak(Responses& made)
{
    // Speaker 0 of the initial layout (SPHERE 1, CONTOUR 1): the front left speaker at 63 degrees.
    const SpeakerResponse& front = made.layouts[8 - firstLayout][0];
    made.frontPeak = 0;
    if (front.row < 0)
        return;
    const auto d = static_cast<std::size_t>(made.directions[static_cast<std::size_t>(front.row)]);
    const float* left = made.set.left.row(d);
    const float* right = made.set.right.row(d);
    double largest = -1.0;
    for (std::size_t i = 0; i < made.set.length(); ++i)
    {
        const double sum = std::fabs(static_cast<double>(left[i]) + static_cast<double>(right[i]));
        if (sum > largest)
        {
            largest = sum;
            made.frontPeak = static_cast<int>(i);
        }
    }
}

void binauralrenderer::allocbuffers()
{
    buffersReady = false;
    if (responses == nullptr || pieces == 0)
        return;
    const auto half = static_cast<std::size_t>(partition / 2);
    const auto bins = transform->bins();
    const auto numSpk = pairs.numel();
    const auto numOut = 2 * static_cast<std::size_t>(*std::max_element(pairs.begin(), pairs.end())) + 2;

    constexpr std::size_t rowAlignment = 64;
    constexpr std::size_t slack = rowAlignment / sizeof(float);
    halfStore.assign(numSpk * 4 * half + slack, 0.0f);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(halfStore.data()) % rowAlignment;
    halfRows = halfStore.data() + (misalignment == 0 ? 0 : (rowAlignment - misalignment) / sizeof(float));
    numHalfRows = numSpk;
    inputSpectra = matkit::matrix<float>(static_cast<std::size_t>(pieces) * numSpk, 2 * bins);
    earSpectra = matkit::matrix<float>(numOut, 2 * bins);
    towardSpectra = matkit::matrix<float>(numOut, 2 * bins);
    earOutput = matkit::matrix<double>(2 * numOut, half);
    makePlans();
    gatherSlot = 0;
    gathered = 0;
    newestSlot = 0;
    playing = 0;
    appliedLayout = requestedLayout;
    fromLayout = towardLayout = requestedLayout;
    plan = &steadyPlan;
    nextSlice = 0;
    outputScale = 44100.0 / sampleRate / static_cast<double>(partition);
    buffersReady = true;
}

void binauralrenderer::makePlans()
{
    // Pair by pair: its speakers' transforms, their multiply-adds into the pair's ears, the ears'
    // inverse transforms, so each slice finds what it needs done by the slices before it and
    // transforms and multiply-adds alternate through the half-partition.
    const auto numSpk = pairs.numel();
    const auto numPairs = static_cast<std::size_t>(*std::max_element(pairs.begin(), pairs.end())) + 1;
    for (Plan* target : { &steadyPlan, &fadePlan })
    {
        const bool fading = target == &fadePlan;
        Plan& built = *target;
        built.size = 0;
        auto add = [&built](Slice slice) { built.slices[built.size++] = slice; };
        for (std::size_t p = 0; p < numPairs; ++p)
        {
            for (std::size_t s = 0; s < numSpk; ++s)
                if (pairs[s] == p)
                    add({ Slice::Kind::forward, static_cast<std::uint8_t>(s), false, false });
            for (const bool toward : { false, true })
            {
                if (toward && !fading)
                    continue;
                bool first = true;
                for (std::size_t s = 0; s < numSpk; ++s)
                    if (pairs[s] == p)
                    {
                        add({ Slice::Kind::accumulate, static_cast<std::uint8_t>(s), first, toward });
                        first = false;
                    }
            }
            for (std::size_t ear = 2 * p; ear < 2 * p + 2; ++ear)
            {
                add({ Slice::Kind::inverse, static_cast<std::uint8_t>(ear), false, false });
                if (fading)
                    add({ Slice::Kind::inverse, static_cast<std::uint8_t>(ear), false, true });
            }
        }
    }
}

void binauralrenderer::setlayout(int layoutIndex) noexcept
{
    // Only the table's layouts: a box value outside the three positions keeps the current one.
    if (layoutIndex < firstLayout || layoutIndex > lastLayout || layoutIndex == requestedLayout)
        return;
    requestedLayout = layoutIndex;
    const Layout& chosen = layouts[layoutIndex - firstLayout];
    const auto toAzimuth = static_cast<float>(-(pi / 180.0));
    const auto toElevation = static_cast<float>(pi / 180.0);
    for (std::size_t s = 0; s < static_cast<std::size_t>(numSpeakers); ++s)
    {
        azimuths[s] = chosen.azimuths[s] * toAzimuth;
        elevations[s] = chosen.elevations[s] * toElevation;
        gains[s] = 1.0f;
    }
}

void binauralrenderer::writeSilence(double* const* outputs, int numOutputs, std::size_t count) noexcept
{
    if (outputs == nullptr)
        return;
    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            std::fill_n(outputs[c], count, 0.0);
}

void binauralrenderer::process(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs,
                               std::size_t n) noexcept
{
    if (!isActive() || sampleRate <= 0)
    {
        writeSilence(outputs, numOutputs, n);
        return;
    }
    if (fromLayout == 0)
    {
        // The first layout after a prepare applies at once: there is nothing to fade from.
        appliedLayout = fromLayout = towardLayout = requestedLayout;
        plan = &steadyPlan;
    }
    const auto half = static_cast<std::size_t>(partition / 2);
    const auto numSpk = numHalfRows;
    const auto numIn = inputs != nullptr ? std::min(static_cast<std::size_t>(std::max(numInputs, 0)), numSpk) : 0;
    const auto numOut = earSpectra.rows();
    const auto numCh = outputs != nullptr ? static_cast<std::size_t>(std::max(numOutputs, 0)) : 0;

    std::size_t done = 0;
    while (done < n)
    {
        // Up to the end of the half-partition being gathered: all inputs first, then the outputs,
        // so the two may share buffers.
        const std::size_t take = std::min(half - gathered, n - done);
        const auto narrowScaled = binauralkernels::kernels().narrowScaled;
        for (std::size_t s = 0; s < numSpk; ++s)
        {
            float* in = halves(s) + gatherSlot * half + gathered;
            const double* source = s < numIn ? inputs[s] : nullptr;
            const float scale = 0.5f * gains[s];
            if (source == nullptr)
                std::fill_n(in, take, 0.0f);
            else
                narrowScaled(source + done, scale, in, take);
            if (gatherSlot == 0)
                std::memcpy(in + 3 * half, in, take * sizeof(float));
        }
        for (std::size_t c = 0; c < numCh; ++c)
        {
            double* out = outputs[c];
            if (out == nullptr)
                continue;
            if (c < numOut)
                std::copy_n(earOutput.row(playing * numOut + c) + gathered, take, out + done);
            else
                std::fill_n(out + done, take, 0.0);
        }
        gathered += take;
        done += take;
        runDueSlices(gathered);
        if (gathered == half)
            beginHalfPartition();
    }
}

void binauralrenderer::beginHalfPartition() noexcept
{
    // Every slice of the finished half-partition has run (the last is due at its end): its output
    // plays next, and the half just gathered is the newest of the frame the next work transforms.
    playing = 1 - playing;
    gatherSlot = (gatherSlot + 1) % 3;
    newestSlot = (newestSlot + 1) % static_cast<std::size_t>(pieces);
    gathered = 0;

    fromLayout = appliedLayout;
    towardLayout = requestedLayout;
    appliedLayout = towardLayout;
    plan = fromLayout == towardLayout ? &steadyPlan : &fadePlan;
    nextSlice = 0;
}

void binauralrenderer::runDueSlices(std::size_t position) noexcept
{
    // Slice i of S is due once (i + 1) / S of the half-partition is gathered.
    const std::size_t half = static_cast<std::size_t>(partition / 2);
    const std::size_t count = plan->size;
    while (nextSlice < count && (nextSlice + 1) * half <= position * count)
        runSlice(plan->slices[nextSlice++]);
}

void binauralrenderer::runSlice(const Slice& slice) noexcept
{
    switch (slice.kind)
    {
        case Slice::Kind::forward:
            forward(slice.channel);
            break;
        case Slice::Kind::accumulate:
            accumulate(slice);
            break;
        case Slice::Kind::inverse:
            inverse(slice.channel, slice.toward);
            break;
    }
}

void binauralrenderer::forward(std::size_t speaker) noexcept
{
    // Overlap-save: the frame is the two half-partitions before the one being gathered.
    const auto half = static_cast<std::size_t>(partition / 2);
    const matkit::ckiss* spectrum = transform->forwardOfAll(halves(speaker) + ((gatherSlot + 1) % 3) * half);
    binauralkernels::kernels().splitBins(reinterpret_cast<const float*>(spectrum), transform->bins(),
                                         inputSpectra.row(newestSlot * numHalfRows + speaker));
    ++work.transforms;
}

void binauralrenderer::accumulate(const Slice& slice) noexcept
{
    ++work.multiplyAddGroups;
    const int layout = slice.toward ? towardLayout : fromLayout;
    const auto s = static_cast<std::size_t>(slice.channel);
    const SpeakerResponse& response = responses->layouts[static_cast<std::size_t>(layout - firstLayout)][s];
    auto& spectra = slice.toward ? towardSpectra : earSpectra;
    const auto bins = transform->bins();
    const auto pair = static_cast<std::size_t>(pairs[s]);
    float* leftEar = spectra.row(2 * pair);
    float* rightEar = spectra.row(2 * pair + 1);
    if (response.row < 0)
    {
        if (slice.first)
        {
            std::fill_n(leftEar, 2 * bins, 0.0f);
            std::fill_n(rightEar, 2 * bins, 0.0f);
        }
        return;
    }
    // A speaker on the right takes the mirrored direction with the ears swapped.
    const auto k = static_cast<std::size_t>(pieces);
    const auto direction = static_cast<std::size_t>(response.row);
    const std::size_t toLeft = (direction * 2 + (response.swapped ? 1 : 0)) * k;
    const std::size_t toRight = (direction * 2 + (response.swapped ? 0 : 1)) * k;
    const auto numSpk = numHalfRows;
    // The pieces in groups, each group's terms in piece order after the group before.
    constexpr std::size_t group = 16;
    const float* x[group];
    const float* toLeftEar[group];
    const float* toRightEar[group];
    const auto multiplyAdd = binauralkernels::accumulate();
    for (std::size_t first = 0; first < k; first += group)
    {
        const std::size_t count = std::min(group, k - first);
        for (std::size_t j = 0; j < count; ++j)
        {
            const std::size_t p = first + j;
            x[j] = inputSpectra.row(((newestSlot + k - p) % k) * numSpk + s);
            toLeftEar[j] = responses->spectra.row(toLeft + p);
            toRightEar[j] = responses->spectra.row(toRight + p);
        }
        multiplyAdd(x, toLeftEar, toRightEar, static_cast<int>(count), leftEar, rightEar, bins,
                    slice.first && first == 0);
    }
}

void binauralrenderer::inverse(std::size_t ear, bool toward) noexcept
{
    // Overlap-save: the second half of the inverse transform is the half-partition's output.
    // During a fade the old responses' output fades out and the new one's fades in.
    const auto half = static_cast<std::size_t>(partition / 2);
    const auto numOut = earSpectra.rows();
    const auto& moves = binauralkernels::kernels();
    moves.joinBins((toward ? towardSpectra : earSpectra).row(ear), transform->bins(),
                   reinterpret_cast<float*>(transform->spectrumArray()));
    const float* valid = transform->inverseOfArray() + half;
    ++work.transforms;
    double* out = earOutput.row((1 - playing) * numOut + ear);
    if (plan == &steadyPlan)
    {
        moves.widenScaled(valid, outputScale, out, half);
        return;
    }
    const double step = 1.0 / static_cast<double>(half);
    if (!toward)
        for (std::size_t j = 0; j < half; ++j)
            out[j] = (1.0 - static_cast<double>(j) * step) * static_cast<double>(valid[j]) * outputScale;
    else
        for (std::size_t j = 0; j < half; ++j)
            out[j] += static_cast<double>(j) * step * static_cast<double>(valid[j]) * outputScale;
}
