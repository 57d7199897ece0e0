// The processor's state blob saved and restored back to back on one thread while another plays
// (hosts autosave during playback): no block is silenced, every saved blob parses and reads back
// byte for byte, a capture right after a restore holds the restored values, and the last restore
// is what the plug-in ends up with.
#include "ProcessorTestSupport.h"

#include "patch/core/TopPatcher.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <thread>

using qmvtest::makeProcessor;
using qmvtest::parameterById;

namespace
{

const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

struct Settings
{
    int bypass;
    int sphere;
    int contour;
};

Settings settingsFor(int i)
{
    return { (i / 9) % 2, (i / 3) % 3, i % 3 };
}

// A blob as the processor writes it, for these settings and editor values.
std::string blobFor(const std::string& patcherText, const Settings& s, int height, int skin)
{
    auto patcher = nlohmann::json::parse(patcherText);
    patcher["bypass"]["value"] = static_cast<double>(s.bypass);
    patcher["SPHERE"]["value"] = static_cast<double>(s.sphere);
    patcher["CONTOUR"]["value"] = static_cast<double>(s.contour);
    return nlohmann::json({ { "patcher", patcher.dump() }, { "ui_h", height }, { "ui_skin", skin } }).dump();
}

std::string save(CustomAudioProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation(blob);
    return std::string(static_cast<const char*>(blob.getData()), blob.getSize());
}

bool holds(const std::string& blob, const Settings& s)
{
    const auto outer = nlohmann::json::parse(blob.c_str());
    const auto patcher = nlohmann::json::parse(outer.at("patcher").get<std::string>());
    return patcher.at("bypass").at("value") == s.bypass && patcher.at("SPHERE").at("value") == s.sphere
           && patcher.at("CONTOUR").at("value") == s.contour;
}

} // namespace

TEST(ProcessorStateTraffic, BackToBackSavesAndRestoresDuringPlaybackCostNoBlock)
{
    constexpr int block = 64;
    constexpr int blocks = 10000;
    auto processor = makeProcessor();
    processor->prepareToPlay(48000.0, block);
    const std::string patcherText = nlohmann::json::parse(save(*processor).c_str()).at("patcher").get<std::string>();

    qmvtest::runBlocks(*processor, block, 1); // playback is under way

    std::atomic<bool> audioDone { false };
    int silentBlocks = 0;
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        std::mt19937 random(9);
        std::uniform_real_distribution<float> noise(-0.17f, 0.17f);
        for (int b = 0; b < blocks; ++b)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    buffer.setSample(c, i, noise(random));
            processor->processBlock(buffer, midi);
            // The first blocks carry the plug-in's own delay (well below 0.1 s); after it every
            // block has sound.
            if (b * block >= 4800)
                silentBlocks += buffer.getMagnitude(0, block) == 0.0f ? 1 : 0;
        }
        audioDone.store(true);
    });

    int restores = 0, notParsed = 0, notHeld = 0, notReadBack = 0;
    Settings last {};
    for (int i = 0; !audioDone.load() || restores < 2; ++i)
    {
        last = settingsFor(i);
        const std::string blob = blobFor(patcherText, last, 154 + i % 300, i % 2);
        processor->setStateInformation(blob.data(), static_cast<int>(blob.size()));
        ++restores;

        const std::string saved = save(*processor);
        try
        {
            notHeld += holds(saved, last) ? 0 : 1;
        }
        catch (const std::exception&)
        {
            ++notParsed;
            continue;
        }
        processor->setStateInformation(saved.data(), static_cast<int>(saved.size()));
        notReadBack += save(*processor) == saved ? 0 : 1;
    }
    audio.join();
    std::printf("state traffic: %d restores and saves beside %d blocks of %d\n", restores, blocks, block);

    EXPECT_EQ(silentBlocks, 0);
    EXPECT_EQ(notParsed, 0);
    EXPECT_EQ(notHeld, 0) << "of " << restores;
    EXPECT_EQ(notReadBack, 0);

    // The last restore is what the host reads and, once its settings change is over, what plays.
    EXPECT_EQ(parameterById(*processor, "bypass").getValue(), static_cast<float>(last.bypass));
    EXPECT_EQ(parameterById(*processor, "SPHERE").getValue(), static_cast<float>(last.sphere) / 2.0f);
    EXPECT_EQ(parameterById(*processor, "CONTOUR").getValue(), static_cast<float>(last.contour) / 2.0f);
    qmvtest::runBlocks(*processor, block, 400);
    auto& top = dynamic_cast<Runtime::TopPatcher&>(*processor->getCoreObject().getEngine().getPatcher());
    EXPECT_EQ(top.getParameterValue(0), last.bypass);
    EXPECT_EQ(top.getBinauralStage().getSphereNumber(), last.sphere);
    EXPECT_EQ(top.getBinauralStage().getContourNumber(), last.contour);
}
