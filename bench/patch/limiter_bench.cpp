// The output limiter (48 kHz, the SPHERE 1 list, a signal loud enough to keep it at work) through
// its block path against the previous form written beside it: per channel, one loop over the
// block with the gain computer, both smoothers and a look-ahead read and write per sample, the
// second channel after the first. Same output. "limiterOverPrevious" is limiter time / previous
// time in the same run.
#include "engine/PatcherState.h"
#include "patch/core/PatchRoutines.h"
#include "patch/stages/StereoLimiter.h"
#include "support/ChildPatcher.h"
#include "support/QuietEngine.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;

// The previous form, from the limiter's derived settings.
struct PreviousLimiter
{
    // State that outlives a block: the DC blocker's last input and output, the gain c, its two
    // smoothed forms d and e, and the hold count h. Both channels run the same arithmetic on their
    // own copy.
    struct Channel
    {
        double previousInput = 0, previousOutput = 0, c = 0, d = 0, e = 0, h = 0;
        Runtime::PatchDelayLine line;
    };
    // Declared ahead of the channels, so it is destroyed after the delay lines that were given its
    // address.
    qmvbench::QuietEngine engine;
    // A reference, not a copy: the limiter must outlive this object, and a later change to its
    // settings shows in the next run.
    const Runtime::StereoLimiter& settings;
    Channel channels[2];
    // Scratch sized once by the constructor, so run must not be given more samples than that block
    // size.
    std::vector<double> blocked[2], rectified[2], detector;

    PreviousLimiter(const Runtime::StereoLimiter& limiter, size_t block) : settings(limiter), detector(block)
    {
        for (int k = 0; k < 2; ++k)
        {
            channels[k].line.initialize(k == 0 ? "gen_05_delay_1_bufferobj" : "gen_06_delay_1_bufferobj", k,
                                        Runtime::DelaySizing::dividedBy(10.0), 0.0);
            channels[k].line.initializeObjects(sampleRate);
            channels[k].line.allocateDataRef(&engine);
            channels[k].line.prepare(sampleRate, &engine);
            blocked[k].resize(block);
            rectified[k].resize(block);
        }
    }

    // Needs four output pointers: 0 and 1 receive the audio, 2 and 3 the gain of each channel.
    void run(const double* const* inputs, double* const* outputs, int64_t n)
    {
        // Both channels are blocked and rectified before either is limited, because the linked
        // detector below reads the two levels together.
        for (int k = 0; k < 2; ++k)
        {
            Channel& ch = channels[k];
            for (int64_t i = 0; i < n; ++i)
            {
                const double x = inputs[k][i] * settings.getPreGain();
                const double y = x - ch.previousInput + settings.getDcBlockerPole() * ch.previousOutput;
                ch.previousInput = x;
                ch.previousOutput = y;
                blocked[k][static_cast<size_t>(i)] = y;
            }
            for (int64_t i = 0; i < n; ++i)
                rectified[k][static_cast<size_t>(i)] = std::fabs(blocked[k][static_cast<size_t>(i)]);
        }
        const double coefficient = settings.getSmoothingCoefficient();
        // The eighth root makes the second smoother take eight samples to close the share of a gap
        // that the first closes in one: a coefficient of 0.5 gives about 0.917.
        const double slowFactor = std::pow(coefficient, 0.125);
        const double limit = settings.getCeiling();
        const double hold = settings.getLookahead();
        for (int k = 0; k < 2; ++k)
        {
            Channel& ch = channels[k];
            for (int64_t i = 0; i < n; ++i)
            {
                const auto j = static_cast<size_t>(i);
                const double louder = std::max(rectified[0][j], rectified[1][j]);
                // Link 0 keeps the channel's own level and link 1 takes the louder one. Levels 0.2
                // and 0.8 with link 0.5 give the quieter channel 0.5.
                detector[j] = rectified[k][j] + settings.getLink() * (louder - rectified[k][j]);
            }
            for (int64_t i = 0; i < n; ++i)
            {
                outputs[k + 2][i] = ch.c;
                ch.d = (ch.d - ch.c) * coefficient + ch.c;
                ch.e = (ch.e - ch.d) * slowFactor + ch.d;
                // Taking the smaller smoother lets a falling gain follow the quick d and a rising
                // gain wait for the slower e.
                const double y = ch.line.readDelayLinear(hold) * std::min(ch.e, ch.d);
                // The smoothed gain can lag behind a peak, so the result is still clamped to the
                // ceiling; NaN or infinity becomes silence.
                outputs[k][i] = std::isfinite(y) ? std::max(-limit, std::min(limit, y)) : 0.0;
                const double level = detector[static_cast<size_t>(i)];
                // With limit 0.9, gain 1 and level 1.8 the sample is over, and the gain becomes
                // 0.9 / 1.8 = 0.5. The same level next time gives exactly 0.9, which is not over,
                // so the hold starts counting.
                const bool over = level * ch.c > limit;
                ch.h = over ? 0.0 : ch.h + 1.0;
                // Release starts once the quiet samples outnumber the look-ahead. The 0.001 floor
                // is needed because multiplying could never lift a gain of 0, which is where c
                // starts.
                if (ch.h > hold)
                    ch.c = std::max(ch.c, 0.001) * settings.getReleaseFactor();
                ch.line.writeDelay(blocked[k][static_cast<size_t>(i)]);
                ch.c = std::min(over ? limit / level : ch.c, 1.0);
            }
            // Applied after the clamp, so the ceiling holds before this gain, not after it. The
            // gain outputs are left alone.
            for (int64_t i = 0; i < n; ++i)
                outputs[k][i] *= settings.getPostGain();
        }
    }
};

void LimiterOverPrevious(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    qmvbench::PortSignals signals = qmvbench::stereoTones(4, n, 0.9, 0.8);

    qmvbench::QuietEngine engine;
    Runtime::StereoLimiter limiter;
    qmvbench::prepareChild(limiter, engine, sampleRate, n, qmvbench::objectsAndBuffers);
    limiter.setParamsFromList(Runtime::makeList({ 12.4, -0.1, 3, -0.2, 5, 400, 0 }));
    PreviousLimiter previous(limiter, static_cast<size_t>(n));

    const auto times = qmvbench::timeAlternately(
        state, [&] { signals.process(limiter, n); },
        [&] {
            previous.run(signals.inputs.data(), signals.outputs.data(), n);
            benchmark::DoNotOptimize(signals.outputs[0]);
        });
    state.counters["limiterOverPrevious"] = times.ratio();
}
// The short block spreads the per-block work, such as the power for the slow smoother, over 32
// samples instead of 512.
BENCHMARK(LimiterOverPrevious)->Arg(512)->Arg(32);

} // namespace
