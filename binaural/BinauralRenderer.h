#pragma once

#include "matkit/fftfilt.h"
#include "matkit/hrirtools.h"
#include "matkit/matrix.h"

#include <cstddef>
#include <cstdint>
#include <functional>

/** Where the renderer finds its HRIR sets: the bytes of the embedded file with this identifier
    ("hrtf_48000_bino") and their size, or nullptr and 0. findEmbeddedResource has this shape;
    the plug-in installs it, since the embedded files exist only where the host layer is built. */
using HrirResourceLookup = const char* (*)(const char* identifier, int& sizeInBytes);

/** The lookup every new renderer starts with (none until the plug-in installs one). */
void setHrirResourceLookup(HrirResourceLookup lookup) noexcept;
HrirResourceLookup getHrirResourceLookup() noexcept;

/** Renders virtual loudspeakers to ear pairs: each speaker signal is cut into half-overlapping
    Hann frames, filtered with the HRIR pair of its direction by FFT and overlap-added into the
    left and right channel of its ear pair. The ear signals lag the speakers by half a block
    (latencySamples()) plus the HRIRs' own onset.

    Threads: prepare() (and loading) runs off the audio thread and may allocate; setlayout(),
    process() and the hop calls run on the audio thread and neither allocate, lock nor throw.
    The two sides never overlap: prepare happens only while no block runs. */
class binauralrenderer
{
public:
    using Lookup = std::function<const char*(const char* identifier, int& sizeInBytes)>;

    static constexpr int numSpeakers = 6;
    static constexpr int firstLayout = 4;
    static constexpr int lastLayout = 12;

    binauralrenderer();

    /** Replaces where this renderer looks its sets up; takes effect at the next prepare(). */
    void setResourceLookup(Lookup lookup);

    /** Window, HRIR set of the rate, FFT size and buffers. An odd or tiny block size is rounded
        up to the next even size of at least 2, so every block splits into two whole hops. */
    void prepare(double sampleRate, int blockSize);

    /** Installs layout 4..12 when it differs from the current one; keeps history and tails. */
    void setlayout(int layoutIndex) noexcept;

    /** Loads the set of the current rate (keeps the current one when there is none). */
    void loadhrir();

    /** Sizes the running buffers for the layout, block and FFT size. */
    void allocbuffers();

    /** One block of blockSize() samples per channel: every input and output pointer must hold
        that many. Inactive (no layout or no set), it writes zeros. */
    void process(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs) noexcept;

    /** One hop of process(): reads hopSize() samples of each input from inputs[s] + offset and
        writes hopSize() samples of each output to outputs[c] + offset. */
    void processHop(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs,
                    std::size_t offset) noexcept;

    /** The output the next processHop() will write, computed from what has already been taken in:
        the next hop's output depends only on earlier input. Changes nothing that processHop uses,
        so a caller can hand out a hop before its input is complete. */
    void previewHop(double* const* outputs, int numOutputs, std::size_t offset) noexcept;

    bool isActive() const noexcept { return layout != 0 && hrirSet.valid && fftSize != 0 && buffersReady; }
    int getSampleRate() const noexcept { return sampleRate; }
    int blockSize() const noexcept { return block; }
    int hopSize() const noexcept { return block / 2; }
    int latencySamples() const noexcept { return block / 2; }
    int getFftSize() const noexcept { return fftSize; }
    int getLayout() const noexcept { return layout; }
    int numOutputChannels() const noexcept { return static_cast<int>(outputFrames.rows()); }
    const matkit::hrirtools& getHrirSet() const noexcept { return hrirSet; }
    const matkit::matrix<float>& speakerAzimuths() const noexcept { return azimuths; }
    const matkit::matrix<float>& speakerElevations() const noexcept { return elevations; }

private:
    void takeHop(const double* const* inputs, int numInputs, std::size_t offset) noexcept;
    void sumSpeakerSpectra(const matkit::matrix<float>& speakerFrames, matkit::matrix<matkit::ckiss>& spectra) noexcept;
    void writeHop(const matkit::matrix<float>& hopFrames, double* const* outputs, int numOutputs, std::size_t offset,
                  bool keepTail) noexcept;
    static void writeSilence(double* const* outputs, int numOutputs, std::size_t offset, std::size_t count) noexcept;

    Lookup lookup;

    int sampleRate = 44100;
    int block = 0;
    int fftSize = 0;
    int layout = 0;
    bool buffersReady = false;
    std::size_t takenInputs = numSpeakers; // speakers fed by the last hop

    matkit::matrix<float> azimuths;
    matkit::matrix<float> elevations;
    matkit::matrix<float> gains;
    matkit::matrix<std::uint64_t> pairs;
    matkit::matrix<float> frames;
    matkit::matrix<float> history;
    matkit::hrirtools hrirSet { "unknown" };
    matkit::matrix<float> frameBuffer;
    matkit::matrix<float> window;
    matkit::matrix<float> outputTail;
    matkit::matrix<float> outputFrames;
    matkit::fftfilt filter { 2 };
    matkit::matrix<matkit::ckiss> frameSpectrum;
    matkit::matrix<matkit::ckiss> outputSpectra;
    matkit::matrix<matkit::ckiss> leftSpectra;
    matkit::matrix<matkit::ckiss> rightSpectra;

    // The preview works on copies so the running state stays untouched; its own filter's
    // carried tail never reaches the first half of a hop, the only part it hands out.
    matkit::fftfilt previewFilter { 2 };
    matkit::matrix<float> previewSpeakerFrames;
    matkit::matrix<matkit::ckiss> previewSpectra;
    matkit::matrix<float> previewFrames;
};
