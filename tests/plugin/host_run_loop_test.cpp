// The framework's Linux run loop as a host's message thread runs it: one round polls the
// registered descriptors and runs the callbacks of the ready ones in descriptor order. A callback
// that one run before it in the same round unregistered is not run: unregistering is how its owner
// says it is going away (the framework's VST3 hosting unregisters a plug-in's descriptors when the
// run loop it gave that plug-in is deleted, which a message handled earlier in the round may do).
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/MessageLoop.h"

namespace
{

// One end of a pipe with a byte in it: ready to read until it is closed.
class ReadyDescriptor
{
public:
    ReadyDescriptor()
    {
        if (pipe2(ends, O_CLOEXEC) != 0 || write(ends[1], "x", 1) != 1)
            ADD_FAILURE() << "no pipe";
    }
    ~ReadyDescriptor()
    {
        close(ends[0]);
        close(ends[1]);
    }
    ReadyDescriptor(const ReadyDescriptor&) = delete;
    ReadyDescriptor& operator=(const ReadyDescriptor&) = delete;

    int fd() const { return ends[0]; }

private:
    int ends[2] { -1, -1 };
};

// An owner of a run-loop callback, as the framework's hosting has one per plug-in: it registers its
// callback when made and unregisters it when deleted. Its callback notes its name in the log.
class Watcher
{
public:
    Watcher(int descriptor, std::string name, std::vector<std::string>& log) : fd(descriptor)
    {
        juce::LinuxEventLoop::registerFdCallback(fd, [name = std::move(name), &log](int) { log.push_back(name); });
    }
    ~Watcher() { juce::LinuxEventLoop::unregisterFdCallback(fd); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    int fd;
};

// What the callback run first does to the owner of the second one.
enum class FirstCallback
{
    leavesTheSecondAlone,
    deletesTheSecondsOwner,
    deletesTheSecondsOwnerAndMakesANewOne, // on the same, still ready, descriptor
};

struct Round
{
    const char* name;
    FirstCallback first;
    std::vector<std::string> runInTheRound;
    std::vector<std::string> runInTheNextRound;
};

void PrintTo(const Round& round, std::ostream* out)
{
    *out << round.name;
}

class LinuxRunLoop : public ::testing::TestWithParam<Round>
{
protected:
    void SetUp() override
    {
        juce::MessageManager::getInstance();
        qmvtest::runPendingMessages(); // the framework's own queue is not ready in the rounds below
    }
    void TearDown() override { juce::MessageManager::deleteInstance(); }
};

TEST_P(LinuxRunLoop, ACallbackUnregisteredEarlierInTheRoundIsNotRun)
{
    const auto& round = GetParam();
    ReadyDescriptor a, b;
    // A round runs the ready descriptors' callbacks in descriptor order.
    const int firstFd = std::min(a.fd(), b.fd()), secondFd = std::max(a.fd(), b.fd());

    std::vector<std::string> log;
    std::unique_ptr<Watcher> second;
    std::unique_ptr<Watcher> replacement;
    juce::LinuxEventLoop::registerFdCallback(firstFd, [&](int) {
        log.push_back("first");
        if (round.first == FirstCallback::leavesTheSecondAlone)
            return;
        second.reset();
        if (round.first == FirstCallback::deletesTheSecondsOwnerAndMakesANewOne)
            replacement = std::make_unique<Watcher>(secondFd, "replacement", log);
    });
    second = std::make_unique<Watcher>(secondFd, "second", log);

    ASSERT_TRUE(qmvtest::dispatchOneMessage()); // one round: both descriptors are ready
    EXPECT_EQ(round.runInTheRound, log);

    // The second descriptor is still ready: the next round runs whatever is registered on it now
    // (the first is taken out).
    log.clear();
    juce::LinuxEventLoop::unregisterFdCallback(firstFd);
    qmvtest::dispatchOneMessage();
    EXPECT_EQ(round.runInTheNextRound, log);

    second.reset();
    replacement.reset();
}

INSTANTIATE_TEST_SUITE_P(Rounds, LinuxRunLoop,
                         ::testing::Values(Round { "BothRunWhenNothingIsUnregistered",
                                                   FirstCallback::leavesTheSecondAlone,
                                                   { "first", "second" },
                                                   { "second" } },
                                           Round { "TheSecondIsNotRunOnceItsOwnerIsDeleted",
                                                   FirstCallback::deletesTheSecondsOwner,
                                                   { "first" },
                                                   {} },
                                           Round { "NeitherTheSecondNorANewCallbackOnItsDescriptorRunsInThatRound",
                                                   FirstCallback::deletesTheSecondsOwnerAndMakesANewOne,
                                                   { "first" },
                                                   { "replacement" } }),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
