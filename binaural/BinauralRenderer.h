#pragma once

#include "matkit/fftfilt.h"
#include "matkit/hrirtools.h"
#include "matkit/matrix.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** Where the renderer finds its HRIR sets: the bytes of the embedded file with this identifier
    ("hrtf_48000_bino") and their size, or nullptr and 0. findEmbeddedResource has this shape;
    the plug-in installs it, since the embedded files exist only where the host layer is built. */
using HrirResourceLookup = const char* (*)(const char* identifier, int& sizeInBytes);

/** The lookup every new renderer starts with (none until the plug-in installs one). */
void setHrirResourceLookup(HrirResourceLookup lookup) noexcept;
HrirResourceLookup getHrirResourceLookup() noexcept;

/** Renders virtual loudspeakers to ear pairs: each speaker, scaled by 0.5 x its gain, is convolved
    with the HRIR pair of its direction (the right half of space mirrored from the left, ears
    swapped) and summed into the left and right channel of its ear pair, times 44100 / rate.

    Uniformly partitioned overlap-save convolution in half partitions: P is fixed by the rate (the
    power of two nearest rate x 256 / 48000) and the responses are cut into pieces of P/2, whatever
    the host's block lengths. Input half-partition j is complete at (j+1)P/2 and its P/2 output
    samples are played from (j+2)P/2, so the output is the linear convolution delayed by exactly P
    samples (latencySamples()). Its work (one forward FFT of size P per speaker, one group of
    multiply-adds per speaker, one inverse FFT per ear) is done while half-partition j+1 is
    gathered, in slices of one FFT or one group, slice i of S due once (i+1)/S of that half-partition
    is in: every host block does about the same work, whatever its length.

    A layout change applies to the work of the half-partitions that start after it; the first of
    them cross-fades linearly from the old responses to the new over its P/2 output samples. So a
    change at sample t fades from (floor(2t / P) + 2) P/2 over the next P/2 samples.

    Threads: prepare() (and loading) runs off the audio thread and may allocate; setlayout() and
    process() run on the audio thread and neither allocate, lock nor throw. The two sides never
    overlap: prepare happens only while no block runs. */
class binauralrenderer
{
public:
    using Lookup = std::function<const char*(const char* identifier, int& sizeInBytes)>;

    static constexpr int numSpeakers = 6;
    static constexpr int numEars = 6;
    static constexpr int firstLayout = 4;
    static constexpr int lastLayout = 12;
    static constexpr int numLayouts = lastLayout - firstLayout + 1;

    /** Work done since construction: FFTs (forward and inverse) and groups of multiply-adds (one
        speaker's spectra times its response pieces, summed into the two ears of its pair). */
    struct WorkCount
    {
        std::uint64_t transforms = 0;
        std::uint64_t multiplyAddGroups = 0;
    };

    binauralrenderer();

    /** Replaces where this renderer looks its sets up; takes effect at the next prepare(). */
    void setResourceLookup(Lookup lookup);

    /** Partition of a rate: the power of two nearest rate x 256 / 48000 (256 at 44.1 and 48 kHz,
        512 at 88.2 and 96 kHz, 1024 at 176.4 and 192 kHz). */
    static int partitionSizeFor(double sampleRate) noexcept;

    /** Loads the HRIR set of the rate (a rate without a set drops the one in use, so the renderer
        is silent there), cuts its responses into half-partition spectra and starts from silence. The
        host's maximum block plays no part: any block length works after any prepare. */
    void prepare(double sampleRate, int maximumBlockSize = 0);

    /** Installs layout 4..12 when it differs from the current one; the responses change with the
        next half-partition that starts, with a cross-fade over its output. */
    void setlayout(int layoutIndex) noexcept;

    /** Loads the set of the current rate, or drops the one in use when the rate has none. A set
        found through the module's lookup (setHrirResourceLookup) is read, and its responses cut
        into half-partition spectra, once for all renderers of the module at one partition: they
        share it, read-only, while any of them uses it. */
    void loadhrir();

    /** Sizes the running buffers for the partition and the set, and clears them. */
    void allocbuffers();

    /** n samples of every input (speakers 0..5) in, n samples of every output (ears 0..5) out, for
        any n. Missing or null channels read as silence and are not written; outputs past the ears
        are zeroed. Inactive (no layout or no set), it writes zeros. inputs and outputs may share
        buffers. */
    void process(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs,
                 std::size_t n) noexcept;

    bool isActive() const noexcept { return requestedLayout != 0 && hasHrirSet() && buffersReady; }
    bool hasHrirSet() const noexcept { return responses != nullptr; }
    int getSampleRate() const noexcept { return sampleRate; }
    int partitionSize() const noexcept { return partition; }
    int halfPartitionSize() const noexcept { return partition / 2; }
    /** Pieces of P/2 samples the responses are cut into. */
    int numHalfPartitions() const noexcept { return pieces; }
    /** The ear signals' delay behind the speakers: P while a set is loaded, 0 when there is none
        (the renderer is silent then). */
    int latencySamples() const noexcept { return hasHrirSet() ? partition : 0; }
    /** Index of the largest |left + right| sample of the response pair the set gives the front
        pair of the initial layout (azimuth 63 degrees, elevation 0); 0 without a set. */
    int frontPairPeakOffset() const noexcept { return frontPeak; }
    int getFftSize() const noexcept { return hasHrirSet() ? partition : 0; }
    int getLayout() const noexcept { return requestedLayout; }
    const matkit::hrirtools& getHrirSet() const noexcept;
    const matkit::matrix<float>& speakerAzimuths() const noexcept { return azimuths; }
    const matkit::matrix<float>& speakerElevations() const noexcept { return elevations; }
    const WorkCount& workDone() const noexcept { return work; }

private:
    /** Which stored response pair a speaker of a layout takes; row -1: none. */
    struct SpeakerResponse
    {
        int row = -1;
        bool swapped = false;
    };
    using LayoutResponses = std::array<SpeakerResponse, numSpeakers>;

    /** What a set gives a renderer at one partition: the set itself, the few response pairs the
        layouts use and their spectra, cut into pieces of P/2. Never changed once made. */
    struct Responses
    {
        matkit::hrirtools set { "unknown" };
        std::array<LayoutResponses, numLayouts> layouts {};
        // Spectra of P/2 + 1 bins are stored split: a row holds the real parts, then the imaginary
        // ones. Row (direction x 2 + ear) x pieces + k holds the spectrum of the direction's
        // samples kP/2 .. (k+1)P/2 - 1.
        std::vector<int> directions;
        matkit::matrix<float> spectra;
        int pieces = 0;
        int frontPeak = 0;
    };

    /** One step of a half-partition's work. */
    struct Slice
    {
        enum class Kind : std::uint8_t
        {
            forward,    // the speaker's newest frame into the frequency-domain delay line
            accumulate, // the speaker's spectra times its responses into its pair's ears
            inverse     // one ear back to the time domain, into the next output
        };
        Kind kind = Kind::forward;
        std::uint8_t channel = 0; // speaker (forward, accumulate) or ear (inverse)
        bool first = false;       // accumulate: the first speaker into its ears, which it overwrites
        bool toward = false;      // the new layout's responses during a fade
    };
    static constexpr std::size_t maxSlices = numSpeakers + 2 * numSpeakers + 2 * numEars;
    struct Plan
    {
        std::array<Slice, maxSlices> slices {};
        std::size_t size = 0;
    };

    /** Reads a set and prepares its responses for a partition; null when the bytes hold no valid set
        (the reason already reported). */
    static std::shared_ptr<const Responses> readResponses(const char* data, int size, const std::string& identifier,
                                                          int partition);
    /** The same, made once per bytes and partition for every renderer of the module. */
    static std::shared_ptr<const Responses> sharedResponses(const char* data, int size, const std::string& identifier,
                                                            int partition);
    static void findLayoutResponses(Responses& made);
    static void computeResponseSpectra(Responses& made, int partition);
    static void findFrontPairPeak(Responses& made);
    void makePlans();
    void beginHalfPartition() noexcept;
    void runDueSlices(std::size_t position) noexcept;
    void runSlice(const Slice& slice) noexcept;
    void forward(std::size_t speaker) noexcept;
    void accumulate(const Slice& slice) noexcept;
    void inverse(std::size_t ear, bool toward) noexcept;
    static void writeSilence(double* const* outputs, int numOutputs, std::size_t count) noexcept;

    Lookup lookup;

    int sampleRate = 44100;
    int partition = 256;
    int pieces = 0;
    int requestedLayout = 0; // set by setlayout
    int appliedLayout = 0;   // the layout the work of the coming half-partitions starts from
    int fromLayout = 0;      // the current half-partition's work: its responses,
    int towardLayout = 0;    // and those it fades to (the same when no fade)
    int frontPeak = 0;
    bool buffersReady = false;
    double outputScale = 1.0; // 44100 / rate, and the inverse transform's 1 / P
    WorkCount work;

    matkit::matrix<float> azimuths;
    matkit::matrix<float> elevations;
    matkit::matrix<float> gains;
    matkit::matrix<std::uint64_t> pairs;
    // Planned with a set, at its partition; none without one.
    std::optional<matkit::fftfilt> transform;

    // The set in use and its responses (none: silent).
    std::shared_ptr<const Responses> responses;

    // Per speaker three half-partitions of input: the one being gathered (gatherSlot), and the
    // two before it, whose frame the current work transforms. A fourth slot repeats slot 0, so
    // every frame lies in one piece, (gatherSlot + 1) % 3 and the next, where the forward
    // transform reads it; rows start on 64-byte boundaries, as the transforms take them.
    float* halves(std::size_t speaker) noexcept { return halfRows + speaker * 4 * halfPartitionSize(); }
    std::vector<float> halfStore;
    float* halfRows = nullptr;
    std::size_t numHalfRows = 0;
    std::size_t gatherSlot = 0;
    std::size_t gathered = 0;
    // Frequency-domain delay line: row slot x speakers + s is the input spectrum of speaker s
    // `slot` half-partitions before `newestSlot`.
    matkit::matrix<float> inputSpectra;
    std::size_t newestSlot = 0;
    // Ear spectra of the responses faded from, and of those faded to.
    matkit::matrix<float> earSpectra;
    matkit::matrix<float> towardSpectra;
    // Two half-partitions of output per ear, already scaled: the one being handed out
    // (rows playing x ears + c) and the one the current work writes.
    matkit::matrix<double> earOutput;
    std::size_t playing = 0;

    Plan steadyPlan;
    Plan fadePlan;
    const Plan* plan = &steadyPlan;
    std::size_t nextSlice = 0;
};
