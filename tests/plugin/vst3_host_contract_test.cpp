// The host's contract, through the built VST3 as Linux hosts drive it (the SDK's module loader):
// every call the plug-in makes into the host's IComponentHandler and IComponentHandler2 comes on
// the host's UI thread and never inside one of the host's own calls; no edit answers a value the
// host gave (its automation, its own sets, a program it chose, a state it restored); what the
// plug-in changes itself (a MIDI controller, a program) reaches the host as output parameter
// changes of its process calls. Three hosts: one that offers no run loop (the plug-in's messages
// then run on a thread of the framework's), one that offers its run loop in its context, and one
// that offers it only to an open editor, which it opens and closes first (that needs a display).
#include "Vst3SdkHost.h"

#include <pluginterfaces/vst/ivstmidicontrollers.h>

#include <gtest/gtest.h>

#include "support/Unavailable.h"

// After GoogleTest: Xlib's macros (None, Bool) would rename its types.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace qmvvst3;
using namespace Steinberg;
using Clock = std::chrono::steady_clock;

// How long a change the plug-in passes on may take to show: a guard for a loaded machine, not a
// figure of its speed.
constexpr auto guard = std::chrono::seconds(5);

// Every call the plug-in makes into the host's component handler, with the thread it came on and
// whether the host's UI thread was inside one of its own calls into the plug-in at the time.
class RecordingHandler : public Vst::IComponentHandler, public Vst::IComponentHandler2
{
public:
    struct Call
    {
        std::string kind;
        bool onUiThread;
        bool insideHostCall;
    };

    explicit RecordingHandler(std::thread::id ui) : uiThread(ui) {}

    // Raised by the UI thread around each of its calls into the plug-in.
    std::atomic<int> hostCallDepth { 0 };

    std::vector<Call> calls() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

    tresult PLUGIN_API beginEdit(ParamID) override { return record("beginEdit"); }
    tresult PLUGIN_API performEdit(ParamID, ParamValue) override { return record("performEdit"); }
    tresult PLUGIN_API endEdit(ParamID) override { return record("endEdit"); }
    tresult PLUGIN_API restartComponent(int32) override { return record("restartComponent"); }
    tresult PLUGIN_API setDirty(TBool) override { return record("setDirty"); }
    tresult PLUGIN_API requestOpenEditor(FIDString) override { return record("requestOpenEditor"); }
    tresult PLUGIN_API startGroupEdit() override { return record("startGroupEdit"); }
    tresult PLUGIN_API finishGroupEdit() override { return record("finishGroupEdit"); }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
        QUERY_INTERFACE(iid, object, FUnknown::iid, Vst::IComponentHandler)
        QUERY_INTERFACE(iid, object, Vst::IComponentHandler::iid, Vst::IComponentHandler)
        QUERY_INTERFACE(iid, object, Vst::IComponentHandler2::iid, Vst::IComponentHandler2)
        *object = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

private:
    tresult record(const char* kind)
    {
        const bool onUi = std::this_thread::get_id() == uiThread;
        const std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back({ kind, onUi, onUi && hostCallDepth.load() > 0 });
        return kResultOk;
    }

    const std::thread::id uiThread;
    mutable std::mutex mutex;
    std::vector<Call> recorded;
};

enum class RunLoopOffer
{
    none,
    inContext,
    toTheEditorOnly
};

// One instance, made and prepared by the test's thread (the host's UI thread), with an audio thread
// of its own that runs block after block, each with the changes queued for it, and keeps the
// plug-in's output parameter changes.
class Session
{
public:
    explicit Session(RunLoopOffer offerToMake)
        : offer(offerToMake), handler(std::this_thread::get_id()),
          host(Vst3Host::Start::unprepared, offer == RunLoopOffer::inContext ? &context : nullptr)
    {
        hostCall([&] {
            host.prepare();
            host.controller->setComponentHandler(&handler);
        });
        sphere = host.parameterId("SPHERE");
        contour = host.parameterId("CONTOUR");
        bypass = host.parameterId("bypass");
        for (const auto& info : host.parameters())
            if ((info.flags & Vst::ParameterInfo::kIsProgramChange) != 0)
                program = info.id;
        audio = std::thread([this] { runBlocks(); });
    }

    ~Session()
    {
        stopBlocks.store(true);
        audio.join();
        hostCall([&] { host.controller->setComponentHandler(nullptr); });
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A call of the host's UI thread into the plug-in.
    template <typename Call>
    void hostCall(Call&& call)
    {
        ++handler.hostCallDepth;
        call();
        --handler.hostCallDepth;
    }

    // The UI thread between its calls: it serves its run loop while it offers one.
    void idle(std::chrono::milliseconds duration)
    {
        if (offer == RunLoopOffer::inContext || editorOpen)
            runLoop.runFor(duration);
        else
            std::this_thread::sleep_for(duration);
    }

    // The changes for the next blocks, one entry a block; returns the number of the first.
    uint64_t queueBlocks(const std::vector<std::vector<ParameterChange>>& blocks)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& changes : blocks)
            pending.push_back(changes);
        return blocksRun + pendingBefore(blocks.size());
    }

    // Sends the changes in the next blocks, the UI thread idling until they have run.
    void play(const std::vector<std::vector<ParameterChange>>& blocks)
    {
        queueBlocks(blocks);
        while (!waitedOut([&] { return pendingCount() == 0; }, guard))
        {
        }
    }

    // Whether a process call from block `from` on reported this value for this parameter; the UI
    // thread idles until it has, for the guard at the most.
    bool outputShows(ParamID id, ParamValue value, uint64_t from)
    {
        return waitedOut(
            [&] {
                const std::lock_guard<std::mutex> lock(mutex);
                for (const auto& output : outputs)
                    if (output.block >= from && output.change.id == id && output.change.value == value)
                        return true;
                return false;
            },
            guard);
    }

    uint64_t nextBlock()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return blocksRun + pending.size();
    }

    Vst3Host::Preset save()
    {
        Vst3Host::Preset preset;
        hostCall([&] { preset = host.save(); });
        return preset;
    }

    // What a host does when the user opens the editor and closes it again: a view in a window of its
    // own, with its run loop offered by the frame, served for a while.
    void openAndCloseEditor(Display* display)
    {
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1200, 400, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
        IPtr<IPlugView> view;
        hostCall([&] { view = owned(host.controller->createView(Vst::ViewType::kEditor)); });
        ASSERT_NE(view, nullptr);
        bool attached = false;
        hostCall([&] {
            view->setFrame(&frame);
            attached = view->attached(reinterpret_cast<void*>(window), kPlatformTypeX11EmbedWindowID) == kResultTrue;
        });
        editorOpen = attached;
        EXPECT_TRUE(attached);
        idle(std::chrono::milliseconds(1500));
        hostCall([&] {
            if (attached)
                view->removed();
            view->setFrame(nullptr);
            view = nullptr;
        });
        editorOpen = false;
        XDestroyWindow(display, window);
        XSync(display, False);
    }

    const RunLoopOffer offer;
    RecordingHandler handler;
    HostRunLoop runLoop;
    ContextWithRunLoop context { runLoop };
    HostFrame frame { &runLoop };
    Vst3Host host;
    ParamID sphere = 0, contour = 0, bypass = 0, program = 0;

private:
    struct Output
    {
        uint64_t block;
        ParameterChange change;
    };

    template <typename Condition>
    bool waitedOut(Condition&& condition, std::chrono::seconds limit)
    {
        const auto until = Clock::now() + limit;
        while (!condition())
        {
            if (Clock::now() >= until)
                return false;
            idle(std::chrono::milliseconds(5));
        }
        return true;
    }

    size_t pendingCount()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return pending.size();
    }

    // Under the mutex: the blocks queued before the ones just added.
    size_t pendingBefore(size_t added) const { return pending.size() - added; }

    void runBlocks()
    {
        while (!stopBlocks.load())
        {
            std::vector<ParameterChange> changes;
            uint64_t block = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!pending.empty())
                {
                    changes = pending.front();
                    pending.pop_front();
                }
                block = blocksRun;
            }
            std::vector<ParameterChange> output;
            host.process(changes, 256, &output);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                for (const auto& change : output)
                    outputs.push_back({ block, change });
                ++blocksRun;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    bool editorOpen = false;
    std::thread audio;
    std::atomic<bool> stopBlocks { false };
    std::mutex mutex;
    std::deque<std::vector<ParameterChange>> pending;
    std::vector<Output> outputs;
    uint64_t blocksRun = 0;
};

// The parameter a MIDI controller of channel 1 is sent as (the controller's IMidiMapping).
ParamID controllerParameter(Session& session, int controller)
{
    FUnknownPtr<Vst::IMidiMapping> mapping(session.host.controller);
    ParamID id = 0;
    EXPECT_TRUE(mapping) << "no MIDI mapping";
    if (mapping)
    {
        EXPECT_EQ(mapping->getMidiControllerAssignment(0, 0, static_cast<Vst::CtrlNumber>(controller), id), kResultTrue);
    }
    return id;
}

std::string describe(const std::vector<RecordingHandler::Call>& calls)
{
    std::string text;
    for (const auto& call : calls)
        text += call.kind + (call.onUiThread ? " (UI thread" : " (another thread")
                + (call.insideHostCall ? ", inside a host call) " : ") ");
    return text.empty() ? "none" : text;
}

// Everything a host does that may make a plug-in call back: its automation (between steps, a ramp,
// and a value resent every block), its own sets between steps, MIDI controllers, a program, a state
// restored and a preset given to the controller.
void driveAsAHost(Session& session)
{
    auto atStart = session.save();

    std::vector<std::vector<ParameterChange>> automation;
    for (int b = 0; b < 60; ++b)
        automation.push_back({ { session.sphere, b / 59.0 }, { session.contour, 0.3 }, { session.bypass, 0.0 } });
    session.play(automation);

    for (const auto& [id, value] : { std::pair { session.sphere, 0.3 }, std::pair { session.contour, 0.7 },
                                     std::pair { session.bypass, 0.4 } })
    {
        session.hostCall([&] { session.host.controller->setParamNormalized(id, value); });
        session.play({ { { id, value } } });
    }

    // The controllers' values and what they move: controller 1 SPHERE, 2 CONTOUR, 3 bypass.
    struct Move
    {
        int controller;
        int value;
        ParamID moved;
        ParamValue normalised;
    };
    // Each a change from where the host's sets left the values (SPHERE and CONTOUR 1, bypass on).
    const Move moves[] = { { 1, 127, session.sphere, 1.0 },  { 2, 0, session.contour, 0.0 },
                           { 3, 0, session.bypass, 0.0 },    { 3, 127, session.bypass, 1.0 },
                           { 1, 0, session.sphere, 0.0 },    { 2, 127, session.contour, 1.0 },
                           { 1, 127, session.sphere, 1.0 },  { 2, 0, session.contour, 0.0 } };
    for (const auto& move : moves)
    {
        const auto from = session.queueBlocks({ { { controllerParameter(session, move.controller), move.value / 127.0 } } });
        EXPECT_TRUE(session.outputShows(move.moved, move.normalised, from))
            << "controller " << move.controller << " at " << move.value << " never reached the host";
    }

    // Program 1 ("untitled": SPHERE 0, CONTOUR 2), chosen by the host.
    const auto programFrom = session.nextBlock();
    session.hostCall([&] { session.host.controller->setParamNormalized(session.program, 1.0); });
    EXPECT_TRUE(session.outputShows(session.sphere, 0.0, programFrom)) << "the program's SPHERE never reached the host";
    EXPECT_TRUE(session.outputShows(session.contour, 1.0, programFrom))
        << "the program's CONTOUR never reached the host";

    auto afterProgram = session.save();
    session.hostCall([&] { session.host.load(atStart); });
    session.idle(std::chrono::milliseconds(300));

    // A preset as some hosts load one: the component's state, and the controller told of it.
    session.hostCall([&] {
        afterProgram.component->seek(0, IBStream::kIBSeekSet, nullptr);
        session.host.component->setState(afterProgram.component);
        afterProgram.component->seek(0, IBStream::kIBSeekSet, nullptr);
        session.host.controller->setComponentState(afterProgram.component);
    });
    session.idle(std::chrono::milliseconds(300));
}

void expectTheContractKept(const RecordingHandler& handler)
{
    const auto calls = handler.calls();
    std::vector<RecordingHandler::Call> offThread, edits, inside;
    for (const auto& call : calls)
    {
        if (!call.onUiThread)
            offThread.push_back(call);
        if (call.kind == "beginEdit" || call.kind == "performEdit" || call.kind == "endEdit")
            edits.push_back(call);
        if (call.insideHostCall && call.kind == "restartComponent")
            inside.push_back(call);
    }
    EXPECT_TRUE(offThread.empty()) << "calls on a thread the host did not give: " << describe(offThread);
    // Nothing here is a user's gesture: every edit would answer something the host did itself.
    EXPECT_TRUE(edits.empty()) << "edits: " << describe(edits);
    EXPECT_TRUE(inside.empty()) << "restarts inside the host's own calls: " << describe(inside);
}

class HostContract : public ::testing::TestWithParam<RunLoopOffer>
{
};

TEST_P(HostContract, TheHostIsCalledOnItsUiThreadOnlyAndHearsOnlyThePluginsOwnChanges)
{
    Display* display = nullptr;
    if (GetParam() == RunLoopOffer::toTheEditorOnly)
    {
        display = XOpenDisplay(nullptr);
        if (display == nullptr)
            QMV_UNAVAILABLE_HERE("no X display for the editor (run under Xvfb)");
    }
    {
        Session session(GetParam());
        if (display != nullptr)
            session.openAndCloseEditor(display);
        driveAsAHost(session);
        expectTheContractKept(session.handler);
    }
    if (display != nullptr)
        XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostContract,
                         ::testing::Values(RunLoopOffer::none, RunLoopOffer::inContext, RunLoopOffer::toTheEditorOnly),
                         [](const ::testing::TestParamInfo<RunLoopOffer>& info) {
                             switch (info.param)
                             {
                                 case RunLoopOffer::none:
                                     return std::string("OfferingNoRunLoop");
                                 case RunLoopOffer::inContext:
                                     return std::string("OfferingItsRunLoop");
                                 case RunLoopOffer::toTheEditorOnly:
                                     return std::string("OfferingItsRunLoopToAnEditorItOpenedAndClosed");
                             }
                             return std::string();
                         });

// A host that sends the value of an automated parameter again in every block (its automation's
// playback) has not changed it: a MIDI controller's newer value stays, and the host hears it in the
// output of those blocks. A new value from the host is a change again.
TEST(HostResends, AValueSentAgainDoesNotUndoAControllersChange)
{
    Session session(RunLoopOffer::none);
    std::vector<std::vector<ParameterChange>> resent(20, { { session.sphere, 0.5 } });
    session.play(resent);

    auto withController = resent;
    withController.front().push_back({ controllerParameter(session, 1), 1.0 });
    const auto from = session.queueBlocks(withController);
    EXPECT_TRUE(session.outputShows(session.sphere, 1.0, from));
    session.play(resent);
    const auto lastResent = session.nextBlock();
    session.play(resent);
    EXPECT_TRUE(session.outputShows(session.sphere, 1.0, lastResent)) << "the host no longer hears the controller's value";
    EXPECT_EQ(session.host.savedValue("SPHERE"), 2.0) << "saved";

    session.play({ { { session.sphere, 0.0 } } });
    EXPECT_EQ(session.host.savedValue("SPHERE"), 0.0) << "saved after the host's new value";
    expectTheContractKept(session.handler);
}

// When the host withdraws the last run loop it offered (its instance with that context is gone),
// the plug-in's messages run on the framework's own thread again: a controller's change still
// reaches the host.
TEST(HostRunLoops, WhenTheLastOneIsWithdrawnThePluginsMessagesStillRun)
{
    auto offering = std::make_unique<Session>(RunLoopOffer::inContext);
    Session plain(RunLoopOffer::none);
    offering.reset();

    const auto from = plain.queueBlocks({ { { controllerParameter(plain, 1), 1.0 } } });
    EXPECT_TRUE(plain.outputShows(plain.sphere, 1.0, from)) << "the controller's change never reached the host";
    expectTheContractKept(plain.handler);
}

} // namespace
