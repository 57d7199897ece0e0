#pragma once

#include "matkit/fftfilt.h"
#include "matkit/hrirtools.h"
#include "matkit/matrix.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    Uniformly partitioned overlap-save convolution on a partition P fixed by the rate (the power of
    two nearest rate x 256 / 48000), whatever the host's block lengths: input is gathered into
    partitions; at each partition boundary one forward FFT (size 2P) per speaker enters a
    frequency-domain delay line, and one inverse FFT per ear turns the sum of its spectra times the
    responses' partition spectra into the next P output samples. The output is the linear
    convolution delayed by exactly P samples (latencySamples()). A layout change takes effect at the
    next partition boundary and cross-fades linearly from the old responses to the new over that
    partition.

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

    binauralrenderer();

    /** Replaces where this renderer looks its sets up; takes effect at the next prepare(). */
    void setResourceLookup(Lookup lookup);

    /** Partition of a rate: the power of two nearest rate x 256 / 48000 (256 at 44.1 and 48 kHz,
        512 at 88.2 and 96 kHz, 1024 at 176.4 and 192 kHz). */
    static int partitionSizeFor(double sampleRate) noexcept;

    /** Loads the HRIR set of the rate (a rate without a set drops the one in use, so the renderer
        is silent there), splits its responses into partition spectra and starts from silence. The
        host's maximum block plays no part: any block length works after any prepare. */
    void prepare(double sampleRate, int maximumBlockSize = 0);

    /** Installs layout 4..12 when it differs from the current one; the responses change at the
        next partition boundary, with a cross-fade over that partition. */
    void setlayout(int layoutIndex) noexcept;

    /** Loads the set of the current rate, or drops the one in use when the rate has none. */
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
    bool hasHrirSet() const noexcept { return hrirSet.valid; }
    int getSampleRate() const noexcept { return sampleRate; }
    int partitionSize() const noexcept { return partition; }
    int numPartitions() const noexcept { return partitions; }
    /** The ear signals' delay behind the speakers: P while a set is loaded, 0 when there is none
        (the renderer is silent then). */
    int latencySamples() const noexcept { return hasHrirSet() ? partition : 0; }
    /** Index of the largest |left + right| sample of the response pair the set gives the front
        pair of the initial layout (azimuth 63 degrees, elevation 0); 0 without a set. */
    int frontPairPeakOffset() const noexcept { return frontPeak; }
    int getFftSize() const noexcept { return hasHrirSet() ? 2 * partition : 0; }
    int getLayout() const noexcept { return requestedLayout; }
    const matkit::hrirtools& getHrirSet() const noexcept { return hrirSet; }
    const matkit::matrix<float>& speakerAzimuths() const noexcept { return azimuths; }
    const matkit::matrix<float>& speakerElevations() const noexcept { return elevations; }

private:
    /** Which stored response pair a speaker of a layout takes; row -1: none. */
    struct SpeakerResponse
    {
        int row = -1;
        bool swapped = false;
    };
    using LayoutResponses = std::array<SpeakerResponse, numSpeakers>;

    void findLayoutResponses();
    void computeResponseSpectra();
    void findFrontPairPeak();
    void runPartition() noexcept;
    void sumEarSpectra(const LayoutResponses& responses, matkit::matrix<matkit::ckiss>& spectra) noexcept;
    static void writeSilence(double* const* outputs, int numOutputs, std::size_t count) noexcept;

    Lookup lookup;

    int sampleRate = 44100;
    int partition = 256;
    int partitions = 0;
    int requestedLayout = 0; // set by setlayout
    int appliedLayout = 0;   // the responses of the partition being handed out
    int frontPeak = 0;
    bool buffersReady = false;
    double outputScale = 1.0; // 44100 / rate, and the inverse transform's 1 / 2P

    matkit::matrix<float> azimuths;
    matkit::matrix<float> elevations;
    matkit::matrix<float> gains;
    matkit::matrix<std::uint64_t> pairs;
    matkit::hrirtools hrirSet { "unknown" };
    matkit::fftfilt transform { 2 };

    // Response pairs the layouts use (a few directions of the set), split into partitions:
    // row (direction x 2 + ear) x partitions + k holds the spectrum of samples kP .. kP + P - 1.
    std::array<LayoutResponses, numLayouts> layoutResponses {};
    std::vector<int> responseDirections;
    matkit::matrix<matkit::ckiss> responseSpectra;

    // Per speaker: the last two partitions of input (previous, then the one being gathered).
    matkit::matrix<float> frames;
    std::size_t gathered = 0;
    // Frequency-domain delay line: row slot x speakers + s is the input spectrum of speaker s
    // `slot` partitions ago counted from `newestSlot`.
    matkit::matrix<matkit::ckiss> inputSpectra;
    std::size_t newestSlot = 0;
    matkit::matrix<matkit::ckiss> earSpectra;
    matkit::matrix<matkit::ckiss> fadeSpectra;
    matkit::matrix<float> earFrame;
    matkit::matrix<float> fadeFrame;
    // The partition of output being handed out, already scaled.
    matkit::matrix<double> earOutput;
};
