#include "patch/stages/ExtractFilterCell.h"

#include "patch/core/PatchArithmetic.h"

#include <cmath>
#include <utility>

namespace Runtime
{

constexpr int64_t ExtractFilterCell::detectorModeTable[3];
constexpr int64_t ExtractFilterCell::bandModeTable[3];

namespace
{
// The first item whose rounded value indexes the table, or -1.
int64_t lookUpMode(const int64_t (&table)[3], const double* items, uint64_t count) noexcept
{
    for (uint64_t k = 0; k < count; ++k)
    {
        const double index = roundHalfAway(items[k]);
        if (index >= 0.0 && index < 3.0)
            return table[static_cast<int>(index)];
    }
    return -1;
}
} // namespace

ExtractFilterCell::ExtractFilterCell() : GeneratedChildPatcher(2, 2, numScratch, ScratchUse::perBlock) {}

void ExtractFilterCell::initializeObjects(PatcherStateInterface&)
{
    thresholdDb = LinearRamp(0.0);
    attackMs = LinearRamp(10.0);
    releaseMs = LinearRamp(100.0);
    compressionRatio = LinearRamp(1.0);
    staticGainDb.reset(0.0);
    reductionScale = -1.0;
    detectorEnvelope = 0.0;
    sampleCounter = 0.0;
    cacheValid = false;

    detectorFilter.setToDefaults();
    bandFilter.setToDefaults();
    detectorFilter.setModeValue(static_cast<double>(detectorModeTable[1]));
    bandFilter.setModeValue(static_cast<double>(bandModeTable[1]));
    detectorFilter.setGain(1.0);
}

void ExtractFilterCell::prepareObjects(bool firstCall, bool changed, bool force)
{
    staticGainDb.prepare(static_cast<int64_t>(getSignalCapacity()));
    if (!(firstCall || changed || force))
        return;
    // One check per patch block, counted across blocks: the band gain is read on
    // the same samples whatever the host's buffer size.
    const auto interval = static_cast<double>(controlBlockSamples(getSampleRate()));
    detectorFilter.reset(getSampleRate(), interval);
    bandFilter.reset(getSampleRate(), interval);
    staticGainDb.rewind();
    cacheValid = false;
}

double ExtractFilterCell::envelopeCoefficient(double milliseconds, double sampleRate) noexcept
{
    return std::exp(divideOrZero(-0.5, milliseconds * 0.001 * sampleRate));
}

double ExtractFilterCell::eventSample() const noexcept
{
    return sampleCounter + static_cast<double>(getSampleOffset());
}

void ExtractFilterCell::selectDetectorMode(const double* items, uint64_t count) noexcept
{
    const int64_t mode = lookUpMode(detectorModeTable, items, count);
    if (mode >= 0)
        detectorFilter.setModeValue(static_cast<double>(mode));
}

void ExtractFilterCell::selectBandMode(const double* items, uint64_t count) noexcept
{
    const int64_t mode = lookUpMode(bandModeTable, items, count);
    if (mode >= 0)
        bandFilter.setModeValue(static_cast<double>(mode));
}

void ExtractFilterCell::setParamsFromList(const double* items, uint64_t count) noexcept
{
    const double now = eventSample();
    const double rate = getSampleRate();
    // The gain computer's items must be finite: one NaN would stay in the envelope
    // for good. Such an item keeps its value (the filters' setters do the same).
    auto present = [&](uint64_t index) { return count > index && std::isfinite(items[index]); };
    if (present(8))
        reductionScale = items[8];
    if (present(7))
        staticGainDb.set(items[7], getSampleOffset());
    if (present(6))
        compressionRatio.setFromList(items + 6, 1, now, rate);
    if (present(5))
        releaseMs.setFromList(items + 5, 1, now, rate);
    if (present(4))
        attackMs.setFromList(items + 4, 1, now, rate);
    if (present(3))
        thresholdDb.setFromList(items + 3, 1, now, rate);
    if (count > 2)
    {
        detectorFilter.setQ(items[2]);
        bandFilter.setQ(items[2]);
    }
    if (count > 1)
    {
        detectorFilter.setFrequency(items[1]);
        bandFilter.setFrequency(items[1]);
    }
    if (count > 0)
    {
        selectDetectorMode(items, 1);
        selectBandMode(items, 1);
    }
}

void ExtractFilterCell::resetEnvelope() noexcept
{
    detectorEnvelope = 0.0;
    staticGainDb.reset(staticGainDb.getValue());
}

void ExtractFilterCell::refreshTerms(double thresholdValue, double attackValue, double releaseValue, double ratioValue,
                                     double rate) noexcept
{
    // The ramps hold still most of the time: their terms follow only a change.
    if (!cacheValid || !(rate == cachedRate))
    {
        cachedRate = rate;
        cachedThreshold = thresholdValue;
        cachedThresholdGain = powerOrZero(10.0, thresholdValue * 0.05);
        cachedAttack = attackValue;
        cachedAttackCoefficient = envelopeCoefficient(attackValue, rate);
        cachedRelease = releaseValue;
        cachedReleaseCoefficient = envelopeCoefficient(releaseValue, rate);
        cachedRatio = ratioValue;
        cachedRatioFactor = 1.0 - divideOrZero(1.0, ratioValue);
        cacheValid = true;
        return;
    }
    if (!(thresholdValue == cachedThreshold))
    {
        cachedThreshold = thresholdValue;
        cachedThresholdGain = powerOrZero(10.0, thresholdValue * 0.05);
    }
    if (!(attackValue == cachedAttack))
    {
        cachedAttack = attackValue;
        cachedAttackCoefficient = envelopeCoefficient(attackValue, rate);
    }
    if (!(releaseValue == cachedRelease))
    {
        cachedRelease = releaseValue;
        cachedReleaseCoefficient = envelopeCoefficient(releaseValue, rate);
    }
    if (!(ratioValue == cachedRatio))
    {
        cachedRatio = ratioValue;
        cachedRatioFactor = 1.0 - divideOrZero(1.0, ratioValue);
    }
}

// One sample of the envelope follower on the detector's overshoot over the
// threshold; returns the level, envelope + threshold, as a linear value.
inline double ExtractFilterCell::followEnvelope(double detector, double& envelope) const noexcept
{
    const double t = cachedThresholdGain;
    double over = std::fabs(detector) - t;
    if (!(over > 0.0))
        over = 0.0;
    if (envelope > over)
        envelope *= cachedReleaseCoefficient;
    else
        envelope = envelope * cachedAttackCoefficient + (1.0 - cachedAttackCoefficient) * over;
    return envelope + t;
}

// The level in dB over the threshold, compressed, scaled and added to the static
// gain, as a linear factor.
inline double ExtractFilterCell::gainFromLevel(double levelValue, double thresholdDbValue, double ratioFactor,
                                               double scale, double staticDb) noexcept
{
    const double levelDb = levelValue > 0.0 ? 20.0 * std::log10(levelValue) : -999.0;
    const double reduction = (levelDb - thresholdDbValue) * ratioFactor;
    return powerOrZero(10.0, (scale * reduction + staticDb) * 0.05);
}

bool ExtractFilterCell::gainComputerSteady() const noexcept
{
    return thresholdDb.isIdle() && attackMs.isIdle() && releaseMs.isIdle() && compressionRatio.isIdle()
           && staticGainDb.isSteady();
}

void ExtractFilterCell::refreshSteadyTerms() noexcept
{
    refreshTerms(thresholdDb.getValue(), attackMs.getValue(), releaseMs.getValue(), compressionRatio.getValue(),
                 getSampleRate());
}

// The second pass of a steady block: the levels in `gain` to linear gains, where they are read.
void ExtractFilterCell::steadyLevelsToGains(double* gain, Index n, Index firstCheck, bool everySample) const noexcept
{
    const Index first = everySample ? 0 : firstCheck;
    const Index step = everySample ? 1 : bandCheckSpacing();
    const double thresholdValue = thresholdDb.getValue();
    const double staticDb = staticGainDb.getValue();
    const double ratioFactor = cachedRatioFactor;
    const double scale = reductionScale;
    for (Index i = first; i < n; i += step)
        gain[i] = gainFromLevel(gain[i], thresholdValue, ratioFactor, scale, staticDb);
}

// Two passes: the envelope's recursion first, then the logarithm and power,
// which do not depend on each other and so overlap in the CPU. When only the band
// filter reads the gain, the second pass runs on its check samples alone.
void ExtractFilterCell::computeGainReduction(const double* detector, double* gain, Index n, Index firstCheck,
                                             bool everySample) noexcept
{
    const double rate = getSampleRate();
    const double scale = reductionScale;
    double envelope = detectorEnvelope;
    const Index first = everySample ? 0 : firstCheck;
    const Index step = everySample ? 1 : bandCheckSpacing();

    if (gainComputerSteady())
    {
        refreshSteadyTerms();
        for (Index i = 0; i < n; ++i)
            gain[i] = followEnvelope(detector[i], envelope);
        detectorEnvelope = envelope;
        steadyLevelsToGains(gain, n, firstCheck, everySample);
        return;
    }

    double* thresholds = getScratchSignal(threshold);
    double* attacks = getScratchSignal(attack);
    double* releases = getScratchSignal(release);
    double* ratios = getScratchSignal(ratio);
    double* statics = getScratchSignal(staticGain);
    const double blockStart = sampleCounter;
    thresholdDb.render(thresholds, n, blockStart);
    attackMs.render(attacks, n, blockStart);
    releaseMs.render(releases, n, blockStart);
    compressionRatio.render(ratios, n, blockStart);
    staticGainDb.render(statics, n);

    for (Index i = 0; i < n; ++i)
    {
        refreshTerms(thresholds[i], attacks[i], releases[i], ratios[i], rate);
        gain[i] = followEnvelope(detector[i], envelope);
        ratios[i] = cachedRatioFactor;
    }
    detectorEnvelope = envelope;
    for (Index i = first; i < n; i += step)
        gain[i] = gainFromLevel(gain[i], thresholds[i], ratios[i], scale, statics[i]);
}

Index ExtractFilterCell::firstBandCheck(Index n) const noexcept
{
    // The countdown drops by one per sample and the check runs once it is <= 0.
    const double countdown = bandFilter.getCoefficientCountdown();
    Index first = countdown > 1.0 ? static_cast<Index>(std::ceil(countdown)) - 1 : 0;
    return first < n ? first : n;
}

Index ExtractFilterCell::bandCheckSpacing() const noexcept
{
    const double interval = bandFilter.getCoefficientInterval();
    return interval > 1.0 ? static_cast<Index>(std::ceil(interval)) : 1;
}

void ExtractFilterCell::runBandFilter(const double* input, const double* gain, double* output, Index firstCheck,
                                      Index n) noexcept
{
    // The band filter looks at its gain only where its coefficient check falls;
    // between checks the recursion runs on the list in force.
    const Index checkSpacing = bandCheckSpacing();
    for (Index i = firstCheck; i < n;)
    {
        const Index length = checkSpacing < n - i ? checkSpacing : n - i;
        bandFilter.setGain(gain[i]);
        bandFilter.process(input + i, output + i, length);
        i += length;
    }
}

void ExtractFilterCell::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    double* detectorSignal = getScratchSignal(detected);
    const Index firstCheck = firstBandCheck(n);

    // Up to its first check the band filter reads no gain, so it runs there side by side with
    // the detector filter; the detector then finishes the block alone.
    BiquadFilter::processPair(detectorFilter, inputs[1], detectorSignal, bandFilter, inputs[0], outputs[0], firstCheck);
    detectorFilter.process(inputs[1] + firstCheck, detectorSignal + firstCheck, n - firstCheck);

    // The gain stays in a signal of its own: both outputs may be the same dummy buffer.
    // Nobody reads a gain output left unconnected, so then only the band filter's
    // check samples need the gain.
    const bool gainOutputConnected = outputs[1] != getDummyBuffer();
    double* gain = getScratchSignal(linearGain);
    computeGainReduction(detectorSignal, gain, n, firstCheck, gainOutputConnected);
    runBandFilter(inputs[0], gain, outputs[0], firstCheck, n);
    if (gainOutputConnected)
        for (Index i = 0; i < n; ++i)
            outputs[1][i] = gain[i];

    sampleCounter += static_cast<double>(n);
}

namespace
{
// Both followers' terms, the first band's in the first lane.
struct FollowerPair
{
    DoublePair threshold, attack, attackRest, release;
};

// One sample of two envelope followers in the lanes of one register, each exactly
// ExtractFilterCell::followEnvelope's arithmetic: both of its branches are computed and the one
// its comparison takes is kept, so no branch waits on the signal. Returns the levels.
inline DoublePair followEnvelopes(DoublePair detector, DoublePair& envelope, const FollowerPair& terms) noexcept
{
    using Bits = long long __attribute__((vector_size(2 * sizeof(long long))));
    constexpr Bits magnitudeBits = { 0x7fffffffffffffffLL, 0x7fffffffffffffffLL };
    constexpr DoublePair zero = { 0.0, 0.0 };
    const DoublePair magnitude = reinterpret_cast<DoublePair>(reinterpret_cast<Bits>(detector) & magnitudeBits);
    DoublePair over = magnitude - terms.threshold;
    over = over > zero ? over : zero;
    const DoublePair released = envelope * terms.release;
    const DoublePair attacked = envelope * terms.attack + terms.attackRest * over;
    envelope = envelope > over ? released : attacked;
    return envelope + terms.threshold;
}
} // namespace

void ExtractFilterCell::followEnvelopesSideBySide(ExtractFilterCell& first, double* firstSignal,
                                                  ExtractFilterCell& second, double* secondSignal, Index n) noexcept
{
    FollowerPair terms;
    terms.threshold = DoublePair { first.cachedThresholdGain, second.cachedThresholdGain };
    terms.attack = DoublePair { first.cachedAttackCoefficient, second.cachedAttackCoefficient };
    terms.attackRest = DoublePair { 1.0 - first.cachedAttackCoefficient, 1.0 - second.cachedAttackCoefficient };
    terms.release = DoublePair { first.cachedReleaseCoefficient, second.cachedReleaseCoefficient };
    DoublePair envelope = { first.detectorEnvelope, second.detectorEnvelope };
    for (Index i = 0; i < n; ++i)
    {
        const DoublePair level = followEnvelopes(DoublePair { firstSignal[i], secondSignal[i] }, envelope, terms);
        firstSignal[i] = level[0];
        secondSignal[i] = level[1];
    }
    first.detectorEnvelope = envelope[0];
    second.detectorEnvelope = envelope[1];
}

void ExtractFilterCell::followPending(const PendingEnvelopes& pending, const PendingEnvelopes* alongside) noexcept
{
    if (alongside == nullptr || alongside->count <= 0)
    {
        if (pending.count > 0)
            followEnvelopesSideBySide(*pending.first, pending.firstWork, *pending.second, pending.secondWork,
                                      pending.count);
        return;
    }
    if (pending.count <= 0)
    {
        followPending(*alongside);
        return;
    }
    // Four followers in two registers: their recursions overlap in the processor.
    const PendingEnvelopes* both[2] = { &pending, alongside };
    FollowerPair terms[2];
    DoublePair envelope[2];
    for (int k = 0; k < 2; ++k)
    {
        const ExtractFilterCell& a = *both[k]->first;
        const ExtractFilterCell& b = *both[k]->second;
        terms[k].threshold = DoublePair { a.cachedThresholdGain, b.cachedThresholdGain };
        terms[k].attack = DoublePair { a.cachedAttackCoefficient, b.cachedAttackCoefficient };
        terms[k].attackRest = DoublePair { 1.0 - a.cachedAttackCoefficient, 1.0 - b.cachedAttackCoefficient };
        terms[k].release = DoublePair { a.cachedReleaseCoefficient, b.cachedReleaseCoefficient };
        envelope[k] = DoublePair { a.detectorEnvelope, b.detectorEnvelope };
    }
    const Index common = pending.count < alongside->count ? pending.count : alongside->count;
    double* firstWork[2] = { pending.firstWork, alongside->firstWork };
    double* secondWork[2] = { pending.secondWork, alongside->secondWork };
    for (Index i = 0; i < common; ++i)
    {
#pragma GCC unroll 2
        for (int k = 0; k < 2; ++k)
        {
            const DoublePair level =
                followEnvelopes(DoublePair { firstWork[k][i], secondWork[k][i] }, envelope[k], terms[k]);
            firstWork[k][i] = level[0];
            secondWork[k][i] = level[1];
        }
    }
    for (int k = 0; k < 2; ++k)
    {
        both[k]->first->detectorEnvelope = envelope[k][0];
        both[k]->second->detectorEnvelope = envelope[k][1];
        const Index rest = both[k]->count - common;
        if (rest > 0)
            followEnvelopesSideBySide(*both[k]->first, firstWork[k] + common, *both[k]->second, secondWork[k] + common,
                                      rest);
    }
}

void ExtractFilterCell::processSideBySide(ExtractFilterCell& first, const BandSignals& a, ExtractFilterCell& second,
                                          const BandSignals& b, Index n)
{
    processSideBySide(first, a, second, b, n, nullptr, nullptr);
}

void ExtractFilterCell::processSideBySide(ExtractFilterCell& first, const BandSignals& a, ExtractFilterCell& second,
                                          const BandSignals& b, Index n, PendingEnvelopes* leftOver,
                                          const PendingEnvelopes* alongside)
{
    if (leftOver != nullptr)
        leftOver->count = 0;
    // What an earlier block left runs alone unless this block's own rest takes it along.
    struct RunsLeftOver
    {
        const PendingEnvelopes* pending;
        ~RunsLeftOver()
        {
            if (pending != nullptr)
                followPending(*pending);
        }
    } alone { alongside };

    const auto fits = [n](const ExtractFilterCell& cell) {
        return n <= static_cast<Index>(cell.getSignalCapacity());
    };
    if (n <= 0 || !fits(first) || !fits(second))
    {
        for (auto [cell, signals] : { std::pair { &first, &a }, std::pair { &second, &b } })
        {
            const double* inputs[2] = { signals->band, signals->detector };
            double* outputs[2] = { signals->output, signals->gain };
            cell->process(inputs, 2, outputs, 2, n);
        }
        return;
    }

    first.beginBlock(n);
    second.beginBlock(n);
    // Where the band filters' checks fall, before they run.
    const Index firstCheck = first.firstBandCheck(n);
    const Index secondFirstCheck = second.firstBandCheck(n);
    const Index checkSpacing = first.bandCheckSpacing();
    const bool checksTogether = secondFirstCheck == firstCheck && second.bandCheckSpacing() == checkSpacing;

    // At most one check in the block, steady gain computers and no gain output: the band filters
    // need the gain of the check sample alone, if any. The detectors and envelopes run up to it
    // first; then the detectors' rest of the block goes side by side with the band filters, and the
    // envelopes follow them (with no check, the whole block's envelopes follow).
    if (checksTogether && (firstCheck >= n || checkSpacing >= n - firstCheck) && a.gain == nullptr
        && b.gain == nullptr && first.gainComputerSteady() && second.gainComputerSteady())
    {
        Index envelopesFrom = 0;
        if (firstCheck < n)
        {
            const Index upToCheck = firstCheck + 1;
            const FilterPairRun head[2] = {
                { &first.detectorFilter, &second.detectorFilter, a.detector, b.detector, a.work, b.work, false,
                  upToCheck },
                { &first.bandFilter, &second.bandFilter, a.band, b.band, a.output, b.output, false, firstCheck,
                  false },
            };
            BiquadFilter::processPairs(head, 2);
            first.refreshSteadyTerms();
            second.refreshSteadyTerms();
            followEnvelopesSideBySide(first, a.work, second, b.work, upToCheck);
            first.steadyLevelsToGains(a.work, upToCheck, firstCheck, false);
            second.steadyLevelsToGains(b.work, upToCheck, firstCheck, false);
            first.bandFilter.setGain(a.work[firstCheck]);
            second.bandFilter.setGain(b.work[firstCheck]);

            const FilterPairRun rest[2] = {
                { &first.detectorFilter, &second.detectorFilter, a.detector + upToCheck, b.detector + upToCheck,
                  a.work + upToCheck, b.work + upToCheck, false, n - upToCheck },
                { &first.bandFilter, &second.bandFilter, a.band + firstCheck, b.band + firstCheck,
                  a.output + firstCheck, b.output + firstCheck, false, n - firstCheck, false },
            };
            BiquadFilter::processPairs(rest, 2);
            envelopesFrom = upToCheck;
        }
        else
        {
            const FilterPairRun whole[2] = {
                { &first.detectorFilter, &second.detectorFilter, a.detector, b.detector, a.work, b.work, false, n },
                { &first.bandFilter, &second.bandFilter, a.band, b.band, a.output, b.output, false, n, false },
            };
            BiquadFilter::processPairs(whole, 2);
            first.refreshSteadyTerms();
            second.refreshSteadyTerms();
        }
        const PendingEnvelopes own { &first, &second, a.work + envelopesFrom, b.work + envelopesFrom,
                                     n - envelopesFrom };
        if (leftOver != nullptr)
            *leftOver = own;
        else
            followPending(own, alongside);
        alone.pending = leftOver != nullptr ? alone.pending : nullptr;

        for (ExtractFilterCell* cell : { &first, &second })
        {
            cell->sampleCounter += static_cast<double>(n);
            cell->endBlock(n);
        }
        return;
    }

    // The detectors side by side over the block; up to their first check the band filters read
    // no gain, so they run there too.
    if (checksTogether)
    {
        const FilterPairRun runs[2] = {
            { &first.detectorFilter, &second.detectorFilter, a.detector, b.detector, a.work, b.work, false, n },
            { &first.bandFilter, &second.bandFilter, a.band, b.band, a.output, b.output, false, firstCheck, false },
        };
        BiquadFilter::processPairs(runs, 2);
    }
    else
    {
        BiquadFilter::processPair(first.detectorFilter, a.detector, a.work, second.detectorFilter, b.detector, b.work,
                                  n);
        first.bandFilter.process(a.band, a.output, firstCheck);
        second.bandFilter.process(b.band, b.output, secondFirstCheck);
    }

    // Each gain in place of its detector signal; steady, the two envelopes side by side.
    if (first.gainComputerSteady() && second.gainComputerSteady())
    {
        first.refreshSteadyTerms();
        second.refreshSteadyTerms();
        followEnvelopesSideBySide(first, a.work, second, b.work, n);
        first.steadyLevelsToGains(a.work, n, firstCheck, a.gain != nullptr);
        second.steadyLevelsToGains(b.work, n, secondFirstCheck, b.gain != nullptr);
    }
    else
    {
        first.computeGainReduction(a.work, a.work, n, firstCheck, a.gain != nullptr);
        second.computeGainReduction(b.work, b.work, n, secondFirstCheck, b.gain != nullptr);
    }

    if (checksTogether)
    {
        for (Index i = firstCheck; i < n;)
        {
            const Index length = checkSpacing < n - i ? checkSpacing : n - i;
            first.bandFilter.setGain(a.work[i]);
            second.bandFilter.setGain(b.work[i]);
            BiquadFilter::processPair(first.bandFilter, a.band + i, a.output + i, second.bandFilter, b.band + i,
                                      b.output + i, length);
            i += length;
        }
    }
    else
    {
        first.runBandFilter(a.band, a.work, a.output, firstCheck, n);
        second.runBandFilter(b.band, b.work, b.output, secondFirstCheck, n);
    }

    for (auto [cell, signals] : { std::pair { &first, &a }, std::pair { &second, &b } })
    {
        if (signals->gain != nullptr)
            for (Index i = 0; i < n; ++i)
                signals->gain[i] = signals->work[i];
        cell->sampleCounter += static_cast<double>(n);
        cell->endBlock(n);
    }
}

} // namespace Runtime
