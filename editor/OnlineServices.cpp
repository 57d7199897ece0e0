#include "editor/OnlineServices.h"

#include "plugin/DebugLog.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace OV
{
namespace
{
constexpr const char* defaultApiBase = "https://api.orvalis.audio";
constexpr const char* defaultAnalyticsBase = "https://region1.google-analytics.com";
constexpr const char* versionCheckPath = "/v01/versioncheck.php";
constexpr const char* analyticsPath = "/mp/collect";

juce::String hostDescription()
{
    return juce::PluginHostType().getHostDescription();
}

// Local time with milliseconds and its offset from UTC, e.g. 2025-05-16T14:21:36.123+02:00.
juce::String isoTimeNow()
{
    return juce::Time::getCurrentTime().toISO8601(true);
}

void finish(const Endpoints& endpoints, int status)
{
    if (endpoints.requestFinished)
        endpoints.requestFinished(status);
}
} // namespace

Backend::Backend(Frontend* frontendToUse) : Backend(frontendToUse, defaultEndpoints()) {}

Backend::Backend(Frontend* frontendToUse, Endpoints endpointsToUse)
    : frontend(frontendToUse), endpoints(std::move(endpointsToUse)),
      liveFrontend(std::make_shared<std::atomic<Frontend*>>(frontendToUse))
{
    if (isLogEnabled())
    {
        startLogFile();
        writeLogLine(isoTimeNow().toStdString(), 0, {});
        writeLogLine(juce::String(productName).toStdString() + " v" + getFullVersionString().toStdString(), 0, {});
        writeLogLine((hostDescription() + " on " + juce::SystemStats::getOperatingSystemName() + " " + architecture)
                         .toStdString(),
                     0, {});
    }
}

Backend::~Backend()
{
    liveFrontend->store(nullptr);
}

Endpoints Backend::defaultEndpoints()
{
    Endpoints result;
    const auto local = juce::SystemStats::getEnvironmentVariable("QMV_SERVICES_BASE_URL", {});
    result.apiBase = local.isNotEmpty() ? local : juce::String(defaultApiBase);
    result.analyticsBase = local.isNotEmpty() ? local : juce::String(defaultAnalyticsBase);
    return result;
}

juce::URL Backend::versionCheckUrl() const
{
    return juce::URL(endpoints.apiBase + versionCheckPath)
        .withParameter("p", productId)
        .withParameter("v", getFullVersionString());
}

void Backend::checkForUpdate()
{
    auto url = versionCheckUrl();
    auto product = juce::String(productId);
    auto live = liveFrontend;
    auto settings = endpoints;

    juce::Thread::launch([url, product, live, settings] {
        int status = 0;
        auto options =
            juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inAddress)
                .withExtraHeaders("Content-Type: application/json\r\nX-From-Service: OV-" + product + "Version")
                .withConnectionTimeoutMs(settings.timeoutMs)
                .withStatusCode(&status)
                .withHttpRequestCmd("GET");

        if (auto stream = url.createInputStream(options); stream != nullptr && status == 200)
        {
            auto reply = stream->readEntireStreamAsString();
            juce::MessageManager::callAsync([live, reply] {
                if (auto* target = live->load())
                    target->versionCheckReceived(reply);
            });
        }
        finish(settings, status);
    });
}

juce::String Backend::usageEventBody(const juce::String& clientId, const juce::var& params)
{
    return "{\"client_id\":\"" + clientId
           + "\",\"non_personalized_ads\":\"false\",\"events\":[{\"name\":\"ov_vst_event\",\"params\": "
           + juce::JSON::toString(params, juce::JSON::FormatOptions {}.withSpacing(juce::JSON::Spacing::singleLine))
           + "}]}";
}

void Backend::sendStat(std::string measurementId, std::string apiSecret, const juce::DynamicObject::Ptr& params)
{
    if (params == nullptr)
        return;

    const auto address = endpoints.analyticsBase + analyticsPath + "?measurement_id=" + juce::String(measurementId)
                         + "&api_secret=" + juce::String(apiSecret);

    params->setProperty("engagement_time_msec", "1");
    params->setProperty("ov_product_name", productName);
    params->setProperty("ov_product_version", getFullVersionString());
    params->setProperty("ov_host_name", hostDescription());
    params->setProperty("ov_os_name", juce::SystemStats::getOperatingSystemName());
    params->setProperty("ov_os_arch", architecture);
    params->setProperty("ov_user_type", "user");

    const auto body = usageEventBody(juce::SystemStats::getUniqueDeviceID(), juce::var(params.get()));
    // The address already carries its query: keep it as written, without re-encoding.
    auto url = juce::URL::createWithoutParsing(address).withPOSTData(body);
    auto settings = endpoints;

    juce::Thread::launch([url, settings] {
        int status = 0;
        auto options = juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inAddress)
                           .withExtraHeaders("Content-Type: application/json")
                           .withConnectionTimeoutMs(settings.timeoutMs)
                           .withStatusCode(&status)
                           .withHttpRequestCmd("POST");
        auto stream = url.createInputStream(options);
        stream.reset();
        finish(settings, status);
    });
}

} // namespace OV
