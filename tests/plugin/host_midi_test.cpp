// MIDI floods from a host: clean sound, and the last controller values win.
#include "HostHarness.h"

#include <random>
#include <vector>

using namespace qmvhost;

TEST(HostMidi, FloodsOfMessagesGiveCleanSoundAndTheLastWordsWin)
{
    Host host;
    host.prepare(48000.0, 512);
    std::mt19937 random(55);
    const Channels input = noise(512 * 20, 0.3, 56);
    std::vector<juce::uint8> sysex(200, 0x11);
    const Channels output = host.render(input, fixedBlocks(512), [&](size_t, int n) {
        host.midi.clear();
        // Just under the 2048 events a VST3 host passes in one block.
        for (int e = 0; e < 2000; ++e)
        {
            // The block's last sample is kept for the last words: VST3 carries controllers as
            // parameters, which keep no order between controllers at one sample.
            const int at = static_cast<int>(random() % static_cast<unsigned>(n - 1));
            const int channel = 1 + static_cast<int>(random() % 16);
            switch (random() % 6)
            {
                case 0:
                case 1:
                    host.midi.addEvent(juce::MidiMessage::controllerEvent(channel, 1 + static_cast<int>(random() % 3),
                                                                          static_cast<int>(random() % 128)),
                                       at);
                    break;
                case 2:
                    host.midi.addEvent(juce::MidiMessage::controllerEvent(channel, static_cast<int>(random() % 128),
                                                                          static_cast<int>(random() % 128)),
                                       at);
                    break;
                case 3:
                    host.midi.addEvent(juce::MidiMessage::noteOn(channel, static_cast<int>(random() % 128), 0.5f), at);
                    break;
                case 4:
                    host.midi.addEvent(juce::MidiMessage::pitchWheel(channel, static_cast<int>(random() % 16384)), at);
                    break;
                default:
                    host.midi.addEvent(
                        juce::MidiMessage::createSysExMessage(sysex.data(), static_cast<int>(sysex.size())), at);
                    break;
            }
        }
        // The last words: SPHERE 2, CONTOUR 0, bypass off.
        host.midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, 127), n - 1);
        host.midi.addEvent(juce::MidiMessage::controllerEvent(1, 2, 0), n - 1);
        host.midi.addEvent(juce::MidiMessage::controllerEvent(1, 3, 0), n - 1);
    });
    EXPECT_CLEAN(output);
    EXPECT_LT(peak(output), 2.0);
    // The last change switches at the bottom of its dip, some tens of milliseconds on.
    host.midi.clear();
    host.render(silence(24000));
    const std::string state = pluginTextOf(host.stateBlob());
    EXPECT_EQ(patcherValue(state, "SPHERE"), 2.0);
    EXPECT_EQ(patcherValue(state, "CONTOUR"), 0.0);
    EXPECT_EQ(patcherValue(state, "bypass"), 0.0);
    // The host hears of the changes once its message thread has run.
    for (int wait = 0; wait < 100 && host.parameter("SPHERE").getValue() != 1.0f; ++wait)
    {
        runMessageLoopFor(std::chrono::milliseconds(20));
        host.render(silence(512));
    }
    EXPECT_EQ(host.parameter("SPHERE").getValue(), 1.0f);
    EXPECT_EQ(host.parameter("CONTOUR").getValue(), 0.0f);
    EXPECT_EQ(host.parameter("bypass").getValue(), 0.0f);
}
