#pragma once

#include "binaural/BinauralRenderer.h"
#include "patch/core/GeneratedChildPatcher.h"

namespace Runtime
{

/** The binaural stage "DUMMY": six virtual loudspeakers (front, middle and rear pair) in, three
    ear pairs out, through one binauralrenderer whose layout follows the SPHERE and CONTOUR
    number boxes. Host blocks of any length give the same output, the speakers' convolution
    delayed by the renderer's partition.

    Threads: built, initialised and prepared off the audio thread; process, the box setters and
    message handling on the audio thread, never concurrently with prepare. */
class BinauralStage : public GeneratedChildPatcher
{
public:
    BinauralStage();
    ~BinauralStage() override;

    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void getPreset(PatcherStateInterface&) override {}
    void setPreset(MillisecondTime, PatcherStateInterface&) override {}
    void processDataViewUpdate(Index, MillisecondTime) override {}

    /** Object initialisation by the top patcher: both boxes switch to whole numbers (format 0)
        and announce "setup". */
    void initializeObjects();

    /** Number box "DUMMY/number_obj-27" (SPHERE) and "DUMMY/number_obj-13" (CONTOUR): store the
        value by the box's format and announce it as "valout". */
    void setSphereNumber(double value);
    void setContourNumber(double value);

    double getSphereNumber() const noexcept { return sphereValue; }
    double getContourNumber() const noexcept { return contourValue; }
    int getSphereFormat() const noexcept { return sphereFormat; }
    int getContourFormat() const noexcept { return contourFormat; }

    /** 3 x SPHERE + CONTOUR + 4, as process() computes it from the boxes. */
    int layoutIndex() const noexcept;

    /** Samples by which the ear pairs lag the speakers: the renderer's partition at the prepared
        rate, 0 at a rate without an HRIR set (the stage is silent there). */
    int latencySamples() const noexcept { return renderer.latencySamples(); }

    /** Index of the largest |left + right| sample of the response pair the set gives the front
        pair of the initial layout (azimuth 63 degrees, elevation 0), read when the set loads. */
    int frontPairPeakOffset() const noexcept { return renderer.frontPairPeakOffset(); }

    /** Whether the prepared rate has an HRIR set; without one every output is silent. */
    bool hasHrirSet() const noexcept { return renderer.hasHrirSet(); }

    binauralrenderer& getRenderer() noexcept { return renderer; }
    const binauralrenderer& getRenderer() const noexcept { return renderer; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
    void handleNumMessage(MessageTag tag, MessageTag objectId, double number) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    void setBox(double& value, int format, const char* boxName, double number);

    static constexpr int numChannels = binauralrenderer::numSpeakers;

    double contourValue = 0.0;
    double sphereValue = 0.0;
    int contourFormat = 6;
    int sphereFormat = 6;

    binauralrenderer renderer;
};

} // namespace Runtime
