#include "LocalHttpServer.h"
#include "LogCapture.h"
#include "editor/OnlineServices.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <future>

namespace
{
struct RecordingFrontend : OV::Frontend
{
    juce::StringArray replies;
    void versionCheckReceived(const juce::String& reply) override { replies.add(reply); }
};

class OnlineServices : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    LocalHttpServer server;
    RecordingFrontend frontend;
    std::promise<int> finished;

    OV::Endpoints endpoints(const juce::String& base, int timeoutMs = 10000)
    {
        OV::Endpoints e;
        e.apiBase = base;
        e.analyticsBase = base;
        e.timeoutMs = timeoutMs;
        e.requestFinished = [this](int status) { finished.set_value(status); };
        return e;
    }

    // The request's final status; the message loop runs meanwhile so posted replies arrive.
    int waitForRequest()
    {
        auto result = finished.get_future();
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
        return result.get();
    }
};
} // namespace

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
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests[0].startsWith("GET /v01/versioncheck.php?p=QMV&v=1.0.3.5 HTTP/1.1\r\n")) << requests[0];
    EXPECT_TRUE(requests[0].contains("\r\nContent-Type: application/json\r\n"));
    EXPECT_TRUE(requests[0].contains("\r\nX-From-Service: OV-QMVVersion\r\n"));
}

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
        LocalHttpServer gone;
        port = gone.getPort();
    }
    OV::Backend backend(&frontend, endpoints("http://127.0.0.1:" + juce::String(port)));
    const auto started = juce::Time::getMillisecondCounter();
    backend.checkForUpdate();
    EXPECT_LT(juce::Time::getMillisecondCounter() - started, 1000u) << "the caller must not wait for the network";
    EXPECT_EQ(waitForRequest(), 0);
    EXPECT_TRUE(frontend.replies.isEmpty());
}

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
        result.wait();
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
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
    waitForRequest();

    const auto requests = server.getRequests();
    ASSERT_EQ(requests.size(), 1);
    const auto& request = requests[0];
    EXPECT_TRUE(request.startsWith("POST /mp/collect?measurement_id=G-TEST&api_secret=secret HTTP/1.1\r\n")) << request;
    EXPECT_TRUE(request.contains("\r\nContent-Type: application/json\r\n"));

    const auto body = request.fromFirstOccurrenceOf("\r\n\r\n", false, false);
    EXPECT_EQ(body, OV::Backend::usageEventBody(juce::SystemStats::getUniqueDeviceID(), juce::var(params.get())));

    const auto parsed = juce::JSON::parse(body);
    auto* sent = parsed["events"][0]["params"].getDynamicObject();
    ASSERT_NE(sent, nullptr);
    const juce::StringArray expectedKeys { "ov_type",         "ov_os_arch",         "engagement_time_msec",
                                           "ov_product_name", "ov_product_version", "ov_host_name",
                                           "ov_os_name",      "ov_user_type" };
    juce::StringArray keys;
    for (const auto& property : sent->getProperties())
        keys.add(property.name.toString());
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(sent->getProperty("ov_os_arch").toString(), "x64");
    EXPECT_EQ(sent->getProperty("ov_product_version").toString(), "1.0.3.5");
    EXPECT_EQ(sent->getProperty("ov_product_name").toString(), "Quillmarsh VORRANT");
    EXPECT_EQ(parsed["events"][0]["name"].toString(), "ov_vst_event");
    EXPECT_EQ(parsed["non_personalized_ads"].toString(), "false");
}

TEST(OnlineServicesText, UsageBodyLayout)
{
    juce::DynamicObject::Ptr params(new juce::DynamicObject());
    params->setProperty("ov_type", "load");
    params->setProperty("ov_user_type", "user");
    EXPECT_EQ(OV::Backend::usageEventBody("", juce::var(params.get())),
              R"({"client_id":"","non_personalized_ads":"false","events":[{"name":"ov_vst_event","params": )"
              R"({"ov_type": "load", "ov_user_type": "user"}}]})");
}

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
