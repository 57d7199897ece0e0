/*
 * Runs real version-check and usage-event requests from the backend against small local servers,
 * then checks what reaches the frontend and what the server received. The fixture points a backend
 * at a server and learns a request's final status through a promise, while the reply itself
 * travels separately through the message loop. A test therefore has to run that loop before it can
 * see a reply, or hold the loop still to keep one queued. Later tests destroy the backend at
 * chosen points of a request, checking time taken, threads left and replies dropped.
 */
#include "BlockingLookup.h"
#include "LocalHttpServer.h"
#include "LogCapture.h"
#include "WaitUntil.h"
#include "editor/OnlineServices.h"
#include "support/MessageLoop.h"
#include "support/ThreadCount.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using qmvtest::runMessageLoopFor;
using qmvtest::threadCount;

// What a client socket to a local port is doing.
bool hasClientSocket(int port, const std::function<bool(const LoopbackClientSocket&)>& matches)
{
    // The list is a snapshot, so callers that wait for a state have to poll this; with no socket
    // to the port the result is false.
    const auto sockets = loopbackClientSocketsTo(port);
    return std::any_of(sockets.begin(), sockets.end(), matches);
}

// Keeps replies in order of arrival, so a test can tell no reply (an empty array) from an empty
// reply (one empty string).
struct RecordingFrontend : OV::Frontend
{
    juce::StringArray replies;
    void versionCheckReceived(const juce::String& reply) override { replies.add(reply); }
};

// Backends are made inside the test bodies, so they are destroyed before the fixture's frontend
// and promise, which they refer to.
class OnlineServices : public ::testing::Test
{
protected:
    // Declared first so that JUCE's message manager exists before the other members and outlives
    // them.
    juce::ScopedJuceInitialiser_GUI juce;
    LocalHttpServer server;
    RecordingFrontend frontend;
    // A promise takes one value and hands out one future, so a test that makes several requests
    // assigns a new promise before each one.
    std::promise<int> finished;

    // Both services share one base, so one server sees version checks and usage events alike. The
    // callback captures the fixture, so the backend must not outlive it.
    OV::Endpoints endpoints(const juce::String& base, int timeoutMs = 10000)
    {
        OV::Endpoints e;
        e.apiBase = base;
        e.analyticsBase = base;
        e.timeoutMs = timeoutMs;
        // Runs off the test's thread: some tests block on the future without running the message
        // loop and still get the status. It looks up the promise when called, so a replaced
        // promise is the one that is set.
        e.requestFinished = [this](int status) { finished.set_value(status); };
        return e;
    }

    // The request's final status; the message loop runs meanwhile so posted replies arrive.
    int waitForRequest()
    {
        // Usable once per promise, since a second get_future on the same one throws.
        auto result = finished.get_future();
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            runMessageLoopFor(10ms);
        // The status can be known before the posted reply is delivered. This extra time lets the
        // reply arrive, or lets an unwanted one show itself in tests that expect none.
        runMessageLoopFor(50ms);
        return result.get();
    }
};
} // namespace

// The reply is compared as text, so parsing and rewriting the JSON on the way would fail here even
// if its meaning stayed the same.
TEST_F(OnlineServices, VersionCheckReplyReachesTheFrontendUnchanged)
{
    ASSERT_GT(server.getPort(), 0);
    const juce::String body = R"({"status":"success","data":{"version":"1.0.4","timestamp":1800000000}})";
    server.setReply(200, body);

    OV::Backend backend(&frontend, endpoints(server.baseUrl()));
    backend.checkForUpdate();
    EXPECT_EQ(waitForRequest(), 200);
    EXPECT_EQ(frontend.replies, juce::StringArray(body));

    const auto requests = server.getRequests();
    // Checked before indexing; it also shows that one check makes one request, without retries.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests[0].startsWith("GET /v01/versioncheck.php?p=QMV&v=1.0.3.5 HTTP/1.1\r\n")) << requests[0];
    EXPECT_TRUE(requests[0].contains("\r\nContent-Type: application/json\r\n"));
    EXPECT_TRUE(requests[0].contains("\r\nX-From-Service: OV-QMVVersion\r\n"));
}

// The body claims success on purpose: the HTTP status alone must decide that nothing is delivered.
TEST_F(OnlineServices, FailedStatusesDeliverNothing)
{
    for (int status : { 404, 500 })
    {
        finished = {};
        server.setReply(status, R"({"status":"success"})");
        OV::Backend backend(&frontend, endpoints(server.baseUrl()));
        backend.checkForUpdate();
        EXPECT_EQ(waitForRequest(), status);
    }
    EXPECT_TRUE(frontend.replies.isEmpty());
}

// An empty 200 answer still counts as a reply, so the expected array has one empty string rather
// than no elements.
TEST_F(OnlineServices, EmptyBodyIsDeliveredAsEmptyText)
{
    server.setReply(200, {});
    OV::Backend backend(&frontend, endpoints(server.baseUrl()));
    backend.checkForUpdate();
    EXPECT_EQ(waitForRequest(), 200);
    EXPECT_EQ(frontend.replies, juce::StringArray(juce::String()));
}

TEST_F(OnlineServices, ServerDownIsSilent)
{
    // Nothing listens on the port of a server that was stopped.
    int port = 0;
    {
        // Taking the port from a server that really had it, then closing that server, gives a
        // valid port number on which a connection is refused.
        LocalHttpServer gone;
        port = gone.getPort();
    }
    OV::Backend backend(&frontend, endpoints("http://127.0.0.1:" + juce::String(port)));
    const auto started = juce::Time::getMillisecondCounter();
    backend.checkForUpdate();
    // Unsigned subtraction keeps the difference right even if the millisecond counter wraps
    // between the two readings.
    EXPECT_LT(juce::Time::getMillisecondCounter() - started, 1000u) << "the caller must not wait for the network";
    // Status 0 means that no HTTP answer was obtained, as opposed to a 404 or 500 that the server
    // did send.
    EXPECT_EQ(waitForRequest(), 0);
    EXPECT_TRUE(frontend.replies.isEmpty());
}

// The 1000 ms limit replaces the fixture's default of 10000 ms, so the silent server is given up
// quickly.
TEST_F(OnlineServices, SlowServerTimesOutWithoutAReply)
{
    server.setSilent(true);
    OV::Backend backend(&frontend, endpoints(server.baseUrl(), 1000));
    backend.checkForUpdate();
    EXPECT_NE(waitForRequest(), 200);
    EXPECT_TRUE(frontend.replies.isEmpty());
    server.setSilent(false);
}

TEST_F(OnlineServices, ReplyAfterTheBackendIsGoneIsDropped)
{
    server.setReply(200, "late");
    {
        OV::Backend backend(&frontend, endpoints(server.baseUrl()));
        backend.checkForUpdate();
        // Let the request finish and post its reply, but do not deliver it yet.
        auto result = finished.get_future();
        // A plain wait, not waitForRequest, because running the message loop here would deliver
        // the reply while the backend still exists. The backend is destroyed at the end of this
        // block with the reply still queued.
        result.wait();
    }
    // Gives the queued message its chance to run; without this the empty array would prove
    // nothing.
    runMessageLoopFor(50ms);
    EXPECT_TRUE(frontend.replies.isEmpty());
}

TEST_F(OnlineServices, UsageEventIsPostedWithItsParams)
{
    server.setReply(204, {});
    OV::Backend backend(&frontend, endpoints(server.baseUrl()));

    juce::DynamicObject::Ptr params(new juce::DynamicObject());
    params->setProperty("ov_type", "load");
    params->setProperty("ov_os_arch", "arm64");
    backend.sendStat("G-TEST", "secret", params);
    // The status is not checked here; the wait makes sure the request is complete before the
    // server's record is read.
    waitForRequest();

    const auto requests = server.getRequests();
    ASSERT_EQ(requests.size(), 1);
    const auto& request = requests[0];
    EXPECT_TRUE(request.startsWith("POST /mp/collect?measurement_id=G-TEST&api_secret=secret HTTP/1.1\r\n")) << request;
    EXPECT_TRUE(request.contains("\r\nContent-Type: application/json\r\n"));

    const auto body = request.fromFirstOccurrenceOf("\r\n\r\n", false, false);
    // UsageBodyLayout shows that usageEventBody adds no keys, so this match relies on sendStat
    // completing the caller's own object: two keys go in, and the same object holds eight
    // afterwards.
    EXPECT_EQ(body, OV::Backend::usageEventBody(juce::SystemStats::getUniqueDeviceID(), juce::var(params.get())));

    const auto parsed = juce::JSON::parse(body);
    auto* sent = parsed["events"][0]["params"].getDynamicObject();
    ASSERT_NE(sent, nullptr);
    // The comparison is ordered. The caller's two keys keep their places at the front, and the
    // added ones follow in the order they were set.
    const juce::StringArray expectedKeys { "ov_type",         "ov_os_arch",         "engagement_time_msec",
                                           "ov_product_name", "ov_product_version", "ov_host_name",
                                           "ov_os_name",      "ov_user_type" };
    juce::StringArray keys;
    for (const auto& property : sent->getProperties())
        keys.add(property.name.toString());
    EXPECT_EQ(keys, expectedKeys);
    // The caller passed "arm64", so this shows that the backend's own value replaces the caller's
    // for this key.
    EXPECT_EQ(sent->getProperty("ov_os_arch").toString(), "x64");
    EXPECT_EQ(sent->getProperty("ov_product_version").toString(), "1.0.3.5");
    EXPECT_EQ(sent->getProperty("ov_product_name").toString(), "Quillmarsh VORRANT");
    EXPECT_EQ(parsed["events"][0]["name"].toString(), "ov_vst_event");
    // The flag is sent as quoted text; a JSON boolean would come out of toString as "0" and fail
    // here.
    EXPECT_EQ(parsed["non_personalized_ads"].toString(), "false");
}

// Pins the exact bytes, including the uneven spacing: the outer part is compact, while a space
// follows "params": and the separators inside it. An empty client id is still written as an empty
// string.
TEST(OnlineServicesText, UsageBodyLayout)
{
    juce::DynamicObject::Ptr params(new juce::DynamicObject());
    params->setProperty("ov_type", "load");
    params->setProperty("ov_user_type", "user");
    EXPECT_EQ(OV::Backend::usageEventBody("", juce::var(params.get())),
              R"({"client_id":"","non_personalized_ads":"false","events":[{"name":"ov_vst_event","params": )"
              R"({"ov_type": "load", "ov_user_type": "user"}}]})");
}

// No request is made here; the rows come from the backend's lifetime alone, so logging has to be
// switched before each backend is constructed.
TEST(OnlineServicesText, StartRowsOnlyWhenLogging)
{
    RecordingFrontend frontend;
    OV::Endpoints local;
    local.apiBase = "http://127.0.0.1:9";
    local.analyticsBase = "http://127.0.0.1:9";

    setCapturedLogEnabled(false);
    {
        OV::Backend quiet(&frontend, local);
    }
    EXPECT_TRUE(takeCapturedLog().empty());

    setCapturedLogEnabled(true);
    {
        OV::Backend logged(&frontend, local);
    }
    setCapturedLogEnabled(false);
    const auto rows = takeCapturedLog();
    // Asserted before rows 1 and 2 are read, which would otherwise index past the end.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].message, "Quillmarsh VORRANT v1.0.3.5");
    EXPECT_TRUE(juce::String(rows[2].message).endsWith(" x64"));
    for (const auto& row : rows)
        EXPECT_EQ(row.level, 0);
}

TEST(OnlineServicesText, DefaultsStayLocalInTests)
{
    // The test runs with QMV_SERVICES_BASE_URL set, so nothing leaves the machine.
    const auto endpoints = OV::Backend::defaultEndpoints();
    EXPECT_TRUE(endpoints.apiBase.startsWith("http://127.0.0.1"));
    EXPECT_TRUE(endpoints.analyticsBase.startsWith("http://127.0.0.1"));
}

TEST_F(OnlineServices, DestroyingTheBackendEndsASlowRequestAtOnce)
{
    // A server that answers only after 10 s: the backend must neither wait for it nor leave its
    // request thread behind.
    server.setReplyDelay(10000);
    server.setReply(200, R"({"status":"success"})");
    // Counted with the fixture's server already running, so any later difference comes from the
    // backend and its request.
    const auto threadsBefore = threadCount();

    auto backend = std::make_unique<OV::Backend>(&frontend, endpoints(server.baseUrl()));
    backend->checkForUpdate();
    // Once the server has the request, the client is waiting for the delayed answer, which is the
    // state this test wants to interrupt.
    ASSERT_TRUE(server.waitForRequests(1, 30000));
    EXPECT_EQ(threadCount(OV::Backend::requestThreadName), 1);

    const auto started = std::chrono::steady_clock::now();
    backend.reset();
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_LT(took, std::chrono::seconds(1));
    RecordProperty("destroy_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(threadCount(OV::Backend::requestThreadName), 0);
    // The total is compared as well as the named count, so a helper thread under another name
    // would also be noticed.
    EXPECT_EQ(threadCount(), threadsBefore);
    // The callback runs for a cancelled request too. As the request thread has ended by now, this
    // returns at once.
    EXPECT_EQ(finished.get_future().get(), 0) << "a cancelled request has no answer";
    runMessageLoopFor(50ms);
    EXPECT_TRUE(frontend.replies.isEmpty());
}

// Usage events go through the same cancellation as version checks; the silent server would
// otherwise hold the request until its 10 s timeout.
TEST_F(OnlineServices, DestroyingTheBackendCancelsTheUsageEventToo)
{
    server.setSilent(true);
    auto backend = std::make_unique<OV::Backend>(&frontend, endpoints(server.baseUrl()));
    juce::DynamicObject::Ptr params(new juce::DynamicObject());
    backend->sendStat("G-TEST", "secret", params);
    ASSERT_TRUE(server.waitForRequests(1, 30000));

    const auto started = std::chrono::steady_clock::now();
    backend.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(threadCount(OV::Backend::requestThreadName), 0);
}

// One backend serves all five requests, so threads that piled up until destruction would show in
// the count at the end.
TEST_F(OnlineServices, FinishedRequestThreadsAreJoinedAsNewOnesStart)
{
    server.setReply(404, {});
    OV::Backend backend(&frontend, endpoints(server.baseUrl()));
    for (int i = 0; i < 5; ++i)
    {
        finished = {};
        backend.checkForUpdate();
        EXPECT_EQ(waitForRequest(), 404);
    }
    // The last one may still be winding down; never more than that.
    EXPECT_LE(threadCount(OV::Backend::requestThreadName), 1);
}

// Replies up to the cap are delivered unchanged; anything longer is a failed check, whether the
// server announces its length or not.
TEST_F(OnlineServices, RepliesLongerThanTheCapAreDropped)
{
    const int cap = static_cast<int>(OV::Backend::maxReplyBytes);
    struct Case
    {
        int bytes;
        bool withLength;
        bool delivered;
    };
    // Each size is tried with and without an announced length. The cap itself passes and one byte
    // more fails, which pins the limit as inclusive; 10 MiB (10485760 bytes) shows the same for a
    // reply far beyond it.
    const Case cases[] = {
        { cap, true, true },
        { cap, false, true },
        { cap + 1, true, false },
        { cap + 1, false, false },
        { 10 * 1024 * 1024, true, false },
        { 10 * 1024 * 1024, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.bytes) + (c.withLength ? " bytes with a length" : " bytes without a length"));
        finished = {};
        frontend.replies.clear();
        server.setSendsContentLength(c.withLength);
        // "x" is one byte in UTF-8, so the character count checked below equals the byte count.
        server.setReply(200, juce::String::repeatedString("x", c.bytes));

        OV::Backend backend(&frontend, endpoints(server.baseUrl()));
        backend.checkForUpdate();
        const auto status = waitForRequest();
        if (c.delivered)
        {
            EXPECT_EQ(status, 200);
            ASSERT_EQ(frontend.replies.size(), 1);
            EXPECT_EQ(frontend.replies[0].length(), c.bytes);
        }
        else
        {
            // The server did answer 200, but a reply over the cap is reported like a request that
            // got no answer.
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(frontend.replies.isEmpty());
        }
    }
}

namespace
{
// Where in a request's life its backend is destroyed.
enum class RequestPoint
{
    beforeConnect,
    duringLookup,
    whileConnecting,
    awaitingAnswer,
    afterHeaders,
    midBody,
    replyQueued,
    replyDelivered,
};

// Far more than a destruction takes, far less than any of the network's waits here (a connect or
// a stalled answer is given up after 5 s, the lookup blocks for 10 s, the trickled answer takes 16 s).
constexpr auto hangGuard = std::chrono::seconds(4);
// Linux's numbers for TCP states, compared with the state of a client socket.
constexpr int tcpEstablished = 1;
constexpr int tcpSynSent = 2;
} // namespace

// Destroying the backend never waits for a name lookup or a server, leaves no request thread, and
// drops a reply it has not delivered; what libcurl abandons (a lookup) ends by itself later.
TEST_F(OnlineServices, DestroyingTheBackendAtEachPointOfARequestWaitsForNoNetwork)
{
    const struct
    {
        RequestPoint point;
        const char* name;
    } points[] = {
        { RequestPoint::beforeConnect, "before connect" },
        { RequestPoint::duringLookup, "during the name lookup" },
        { RequestPoint::whileConnecting, "while connecting" },
        { RequestPoint::awaitingAnswer, "waiting for an answer that never comes" },
        { RequestPoint::afterHeaders, "after the headers" },
        { RequestPoint::midBody, "in the middle of the body" },
        { RequestPoint::replyQueued, "reply queued for the message thread" },
        { RequestPoint::replyDelivered, "reply delivered" },
    };
    const juce::String body = "0123456789abcdef";

    for (const auto& [point, name] : points)
    {
        SCOPED_TRACE(name);
        LocalHttpServer answering;
        answering.setReply(200, body);
        answering.setSilent(point == RequestPoint::awaitingAnswer);
        answering.setTrickles(point == RequestPoint::afterHeaders || point == RequestPoint::midBody);
        // Made in every round, though used in one, so that the thread count taken below has the
        // same basis each time.
        UnansweredPort unanswered;
        ASSERT_GT(unanswered.getPort(), 0);

        auto base = answering.baseUrl();
        // Only the host name changes; the port still belongs to the answering server, so the
        // lookup is what holds the request up.
        if (point == RequestPoint::duringLookup)
            base = "http://" + juce::String(BlockingLookup::blockingHost) + ":" + juce::String(answering.getPort());
        if (point == RequestPoint::whileConnecting)
            base = "http://127.0.0.1:" + juce::String(unanswered.getPort());

        frontend.replies.clear();
        finished = {};
        // Taken before the backend starts, because the status is polled several times below and a
        // promise gives out its future once.
        auto status = finished.get_future();
        const auto statusKnown = [&status] {
            return status.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        };
        // These counters run on across the whole program, so later checks compare with the values
        // at this point.
        const auto lookupsStarted = BlockingLookup::started();
        const auto lookupsFinished = BlockingLookup::finished();
        const auto threadsBefore = threadCount();

        auto backend = std::make_unique<OV::Backend>(&frontend, endpoints(base));
        backend->checkForUpdate();

        // An established socket with nothing unread means the client has consumed what was sent.
        // That also holds before anything is sent, so the cases below first wait for the server's
        // progress.
        const auto clientHasRead = [&answering] {
            return hasClientSocket(answering.getPort(), [](const auto& socket) {
                return socket.state == tcpEstablished && socket.unreadBytes == 0;
            });
        };
        switch (point)
        {
            // No wait at all: the backend is destroyed right after the request was started,
            // however far its thread has come.
            case RequestPoint::beforeConnect:
                break;
            case RequestPoint::duringLookup:
                ASSERT_TRUE(BlockingLookup::waitForStarted(lookupsStarted + 1, hangGuard))
                    << "libcurl's resolver must call the test's getaddrinfo";
                break;
            case RequestPoint::whileConnecting:
                // The handshake gets no answer, so the socket stays in this state long enough to
                // be seen.
                ASSERT_TRUE(waitUntil(
                    [&] {
                        return hasClientSocket(unanswered.getPort(),
                                               [](const auto& s) { return s.state == tcpSynSent; });
                    },
                    hangGuard));
                break;
            case RequestPoint::awaitingAnswer:
                ASSERT_TRUE(answering.waitForRequests(1, 30000));
                break;
            case RequestPoint::afterHeaders:
                ASSERT_TRUE(answering.waitForReplyProgress(0, 30000));
                ASSERT_TRUE(waitUntil(clientHasRead, hangGuard));
                break;
            case RequestPoint::midBody:
                ASSERT_TRUE(answering.waitForReplyProgress(2, 30000));
                ASSERT_TRUE(waitUntil(clientHasRead, hangGuard));
                break;
            case RequestPoint::replyQueued:
                // Waits for the status without running the message loop, so the finished reply
                // stays queued when the backend goes.
                ASSERT_TRUE(waitUntil(statusKnown, std::chrono::seconds(30)));
                break;
            case RequestPoint::replyDelivered:
                // Reply and status arrive by different routes, so both are awaited; here the loop
                // has to run for the delivery to happen.
                ASSERT_TRUE(waitUntil(
                    [&] {
                        runMessageLoopFor(5ms);
                        return !frontend.replies.isEmpty() && statusKnown();
                    },
                    std::chrono::seconds(30)));
                ASSERT_EQ(frontend.replies, juce::StringArray(body));
                break;
        }

        const auto destructionStarted = std::chrono::steady_clock::now();
        backend.reset();
        const auto destructionTookUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - destructionStarted)
                .count();

        EXPECT_LT(destructionTookUs, std::chrono::duration_cast<std::chrono::microseconds>(hangGuard).count());
        if (point == RequestPoint::duringLookup)
        {
            // An unchanged count shows the lookup was still blocked when the destructor returned,
            // so it was abandoned and not waited for.
            EXPECT_EQ(BlockingLookup::finished(), lookupsFinished) << "destruction returned while the lookup blocks";
            RecordProperty("destroy_during_lookup_us", static_cast<int>(destructionTookUs));
        }
        EXPECT_EQ(threadCount(OV::Backend::requestThreadName), 0);
        // Asserted first because get() on a status that was never set would block the test for
        // good.
        ASSERT_TRUE(statusKnown()) << "the request's thread has ended";
        const bool answered = point == RequestPoint::replyQueued || point == RequestPoint::replyDelivered;
        // A queued reply still has status 200, since the request itself succeeded; it is the
        // delivery that is dropped, so the next check expects no reply for it.
        EXPECT_EQ(status.get(), answered ? 200 : 0);
        runMessageLoopFor(50ms);
        EXPECT_EQ(frontend.replies.size(), point == RequestPoint::replyDelivered ? 1 : 0);

        // The lookup libcurl abandoned returns into libcurl, which then ends its thread.
        BlockingLookup::releaseAll();
        // Waits for the abandoned lookup's thread as well, so that the next round starts from a
        // settled thread count.
        EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }, std::chrono::seconds(30)));
    }
}

// The owner of the backend (the processor) destroyed on a host thread while the message thread
// hands it a reply: its destruction waits until the reply is handed over.
TEST_F(OnlineServices, FrontendIsNotDestroyedWhileAReplyIsHandedToIt)
{
    // Lives in the test and not in the owner, so both threads can still use it after the owner is
    // deleted.
    struct Witness
    {
        std::promise<void> ownerDestroyed;
        std::atomic<bool> destroyedDuringDelivery { false };
        std::atomic<int> deliveries { 0 };
    };
    struct Owner : OV::Frontend
    {
        explicit Owner(Witness& w) : witness(w) {}
        // The backend goes first, while the owner's override and members still exist, so a
        // delivery in progress can finish on a whole object.
        ~Owner() override { backend.reset(); }
        void versionCheckReceived(const juce::String&) override
        {
            // Taken before the wait so that the code after it does not go through this object,
            // which would be gone if the destruction had not waited.
            auto& w = witness;
            ++w.deliveries;
            // Gives the host thread time to get through the destruction if nothing holds it.
            if (w.ownerDestroyed.get_future().wait_for(std::chrono::milliseconds(300)) == std::future_status::ready)
                w.destroyedDuringDelivery = true;
        }
        Witness& witness;
        std::unique_ptr<OV::Backend> backend;
    };

    server.setReply(200, "reply");
    Witness witness;
    auto* owner = new Owner(witness);
    owner->backend = std::make_unique<OV::Backend>(owner, endpoints(server.baseUrl()));
    owner->backend->checkForUpdate();
    auto status = finished.get_future();
    // Blocks without running the message loop, so the reply is queued but its delivery has not
    // begun when the host thread starts.
    ASSERT_EQ(status.get(), 200);

    // The host thread destroys the owner once the delivery has begun.
    std::thread host([&witness, owner] {
        while (witness.deliveries.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Expected to block until the delivery returns. If it came back early, the promise would
        // be set within the delivery's 300 ms wait and the flag would be raised.
        delete owner;
        witness.ownerDestroyed.set_value();
    });
    // Delivery happens on this thread inside the loop, and its 300 ms wait is the window in which
    // the host thread tries to delete the owner.
    ASSERT_TRUE(waitUntil(
        [&] {
            runMessageLoopFor(5ms);
            return witness.deliveries.load() > 0;
        },
        std::chrono::seconds(30)));
    // After the join the owner is gone and the witness's values are final, so they can be checked.
    host.join();
    EXPECT_EQ(witness.deliveries.load(), 1);
    EXPECT_FALSE(witness.destroyedDuringDelivery.load());
}
