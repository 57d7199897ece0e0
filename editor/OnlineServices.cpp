#include "editor/OnlineServices.h"

#include "plugin/DebugLog.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace OV
{
namespace
{
constexpr const char* defaultApiBase = "https://api.orvalis.audio";
constexpr const char* defaultAnalyticsBase = "https://region1.google-analytics.com";
constexpr const char* versionCheckPath = "/v01/versioncheck.php";
constexpr const char* analyticsPath = "/mp/collect";
constexpr int longestConnectOrStallMs = 5000;
constexpr long redirectsFollowed = 5;

juce::String hostDescription()
{
    return juce::PluginHostType().getHostDescription();
}

// Local time with milliseconds and its offset from UTC, e.g. 2025-05-16T14:21:36.123+02:00.
juce::String isoTimeNow()
{
    return juce::Time::getCurrentTime().toISO8601(true);
}

// A cancelled request leaves a name lookup that is still running to libcurl's resolver thread,
// which returns into libcurl whenever the lookup ends: libcurl must stay mapped after the host has
// unloaded this plug-in, which may have been its only user in the process.
void keepCurlLoaded()
{
    Dl_info curlLibrary {};
    if (dladdr(reinterpret_cast<void*>(&curl_global_init), &curlLibrary) != 0 && curlLibrary.dli_fname != nullptr)
        dlopen(curlLibrary.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void initialiseCurlOnce()
{
    static const bool initialised = [] {
        keepCurlLoaded();
        return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }();
    juce::ignoreUnused(initialised);
}
} // namespace

struct Backend::ReplyTarget
{
    // Held while a reply is posted or handed over and while the destructor clears frontend, so a
    // frontend destroyed on another thread is never used during or after its destruction.
    std::mutex mutex;
    Frontend* frontend;
};

// One HTTP request and the thread that runs it. The thread and the Backend share it; the Backend
// only sets the cancel flag and wakes the transfer, the thread alone touches the transfer itself.
struct Backend::Request
{
    Request() : multi(curl_multi_init()) {}
    ~Request()
    {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }

    // Runs the transfer on the calling thread; returns the status code, or 0 without a complete answer.
    int perform();
    void cancel()
    {
        cancelled = true;
        if (multi != nullptr)
            curl_multi_wakeup(multi);
    }

    static size_t receive(char* data, size_t size, size_t count, void* user);

    std::string address;
    std::vector<std::string> headers;
    std::string postBody;
    bool isPost = false;
    int timeoutMs = 10000;
    std::function<void(const juce::String&)> deliverReply;
    std::function<void(int)> finished;

    CURLM* const multi;
    std::atomic<bool> cancelled { false };
    std::atomic<bool> done { false };
    std::thread thread;

    std::string reply;
    std::size_t receivedBytes = 0;
    bool replyTooLong = false;
};

size_t Backend::Request::receive(char* data, size_t size, size_t count, void* user)
{
    auto& request = *static_cast<Request*>(user);
    const auto bytes = size * count;
    request.receivedBytes += bytes;
    if (request.receivedBytes > maxReplyBytes)
    {
        request.replyTooLong = true;
        return 0; // ends the transfer with a write error
    }
    // The usage event's answer is never looked at.
    if (!request.isPost)
        request.reply.append(data, bytes);
    return bytes;
}

int Backend::Request::perform()
{
    CURL* easy = multi != nullptr ? curl_easy_init() : nullptr;
    if (easy == nullptr)
        return 0;

    curl_slist* headerList = nullptr;
    for (const auto& header : headers)
        headerList = curl_slist_append(headerList, header.c_str());

    const auto connectOrStallMs = std::min(timeoutMs, longestConnectOrStallMs);
    const auto* version = curl_version_info(CURLVERSION_NOW);
    const auto userAgent = std::string("curl/") + (version != nullptr ? version->version : "");

    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Cancelling must not wait for a name lookup that hangs: libcurl then abandons its resolver
    // thread, which ends on its own (see keepCurlLoaded).
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, redirectsFollowed);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectOrStallMs));
    // Fewer than one byte a second for that long counts as a stalled answer.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>((connectOrStallMs + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReplyBytes));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::receive);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (isPost)
    {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postBody.data());
    }

    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_add_handle(multi, easy) == CURLM_OK)
    {
        int running = 1;
        while (!cancelled.load())
        {
            if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0)
                break;
            // Returns early when curl has work, when its own time-outs are due, or on cancel().
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }

        if (!cancelled.load() && running == 0)
        {
            int left = 0;
            while (const CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                    result = message->data.result;
        }
        curl_multi_remove_handle(multi, easy);
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);

    return result == CURLE_OK && !replyTooLong && !cancelled.load() ? static_cast<int>(status) : 0;
}

Backend::Backend(Frontend* frontendToUse) : Backend(frontendToUse, defaultEndpoints()) {}

Backend::Backend(Frontend* frontendToUse, Endpoints endpointsToUse)
    : frontend(frontendToUse), endpoints(std::move(endpointsToUse)), replyTarget(std::make_shared<ReplyTarget>())
{
    replyTarget->frontend = frontendToUse;
    initialiseCurlOnce();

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
    {
        const std::lock_guard<std::mutex> lock(replyTarget->mutex);
        replyTarget->frontend = nullptr;
    }

    std::vector<std::shared_ptr<Request>> running;
    {
        std::lock_guard<std::mutex> lock(requestsMutex);
        running.swap(requests);
    }
    for (auto& request : running)
        request->cancel();
    // A cancelled request returns without waiting for the network.
    for (auto& request : running)
        request->thread.join();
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

void Backend::joinFinishedRequests()
{
    std::lock_guard<std::mutex> lock(requestsMutex);
    for (auto it = requests.begin(); it != requests.end();)
    {
        if ((*it)->done.load())
        {
            (*it)->thread.join();
            it = requests.erase(it);
        }
        else
            ++it;
    }
}

void Backend::start(std::shared_ptr<Request> request)
{
    joinFinishedRequests();

    request->timeoutMs = endpoints.timeoutMs;
    request->finished = endpoints.requestFinished;

    std::lock_guard<std::mutex> lock(requestsMutex);
    try
    {
        request->thread = std::thread([request] {
            juce::Thread::setCurrentThreadName(requestThreadName);
            const auto status = request->perform();
            if (status == 200 && request->deliverReply)
                request->deliverReply(
                    juce::String::fromUTF8(request->reply.data(), static_cast<int>(request->reply.size())));
            if (request->finished)
                request->finished(status);
            request->done = true;
        });
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the request is dropped, as any failed request is.
        return;
    }
    requests.push_back(std::move(request));
}

void Backend::checkForUpdate()
{
    auto request = std::make_shared<Request>();
    request->address = versionCheckUrl().toString(true).toStdString();
    request->headers = { "Content-Type: application/json", "X-From-Service: OV-" + std::string(productId) + "Version" };
    request->deliverReply = [target = replyTarget](const juce::String& reply) {
        // Nothing is posted once the destruction has begun.
        const std::lock_guard<std::mutex> postLock(target->mutex);
        if (target->frontend == nullptr)
            return;
        juce::MessageManager::callAsync([target, reply] {
            const std::lock_guard<std::mutex> lock(target->mutex);
            if (target->frontend != nullptr)
                target->frontend->versionCheckReceived(reply);
        });
    };
    start(std::move(request));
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

    params->setProperty("engagement_time_msec", "1");
    params->setProperty("ov_product_name", productName);
    params->setProperty("ov_product_version", getFullVersionString());
    params->setProperty("ov_host_name", hostDescription());
    params->setProperty("ov_os_name", juce::SystemStats::getOperatingSystemName());
    params->setProperty("ov_os_arch", architecture);
    params->setProperty("ov_user_type", "user");

    auto request = std::make_shared<Request>();
    // The two values go into the address as they are, without encoding.
    request->address = (endpoints.analyticsBase + analyticsPath).toStdString() + "?measurement_id=" + measurementId
                       + "&api_secret=" + apiSecret;
    request->headers = { "Content-Type: application/json", "Expect:" };
    request->isPost = true;
    request->postBody = usageEventBody(juce::SystemStats::getUniqueDeviceID(), juce::var(params.get())).toStdString();
    start(std::move(request));
}

} // namespace OV
