// What the host's audio thread sees of the real plug-in: no system call from the
// first block after prepareToPlay on, whatever the parameter traffic and from
// whichever thread it comes. The watch needs seccomp's user notification: where
// it is missing the case is skipped, or fails where CI runs.

#include "HostTraffic.h"
#include "ProcessorTestSupport.h"

#include "support/SyscallWatch.h"
#include "support/Unavailable.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using qmvtest::keepOtherThreadsBusy;
using qmvtest::makeProcessor;
using qmvtest::playHostBlocks;

namespace
{

const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

TEST(PluginRealtime, TheAudioThreadMakesNoSystemCallInAThousandBlocks)
{
    auto processor = makeProcessor();
    std::string whyNot;
    std::unique_ptr<qmvtest::SyscallWatch> watch;
    std::atomic<bool> done { false };
    std::thread audio([&] {
        watch = qmvtest::SyscallWatch::installOnThisThread(whyNot);
        if (watch != nullptr)
            playHostBlocks(*processor, { { 48000.0, 512, 1000 } }, [&](const std::function<void()>& block) {
                watch->open();
                block();
                watch->close();
            });
        done = true;
    });
    std::atomic<long> setterAllocations { 0 };
    int newThreads = 0;
    keepOtherThreadsBusy(*processor, done, setterAllocations, newThreads);
    audio.join();
    if (watch == nullptr)
        QMV_UNAVAILABLE_HERE(whyNot);
    EXPECT_EQ(std::vector<std::string> {}, watch->calls());
}

} // namespace
