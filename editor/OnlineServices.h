#pragma once

#include "plugin/OnlineFrontend.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OV
{

// Where the requests go: the scheme and host (and port) of each service, without a trailing "/".
// Tests point both at a server on 127.0.0.1.
struct Endpoints
{
    juce::String apiBase;
    juce::String analyticsBase;
    // The whole request at most; connecting and waiting for data each at most the shorter of this
    // and 5 s.
    int timeoutMs = 10000;
    // Called on the request's thread when it ends, with the status code; 0 when no complete
    // answer came (no connection, a time-out, a reply too long, or the request was cancelled).
    std::function<void(int statusCode)> requestFinished;
};

// Client of the version check and the usage statistics.
// Threads: the operations are called on the message thread (checkForUpdate) or the thread that
// builds the processor (sendStat); each request runs on a thread of its own that the Backend owns,
// and only the version-check reply comes back, posted to the message thread. Destroying the
// Backend (on any thread) cancels every request and joins its thread at once: a transfer stops
// where it is, and a name lookup still running is left to libcurl, which is kept loaded for the
// life of the process so that its resolver thread never returns into unmapped code. A reply is
// posted and delivered only under a lock that the destruction takes before anything else, so one
// that arrives during or after the destruction is dropped. Failures are silent and nothing waits
// for the network.
class Backend
{
public:
    explicit Backend(Frontend* frontend);
    explicit Backend(Frontend& frontend) : Backend(&frontend) {}
    Backend(Frontend* frontend, Endpoints endpoints);
    ~Backend();

    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    void checkForUpdate();
    // Adds the product, host and system keys to params, then posts the usage event.
    void sendStat(std::string measurementId, std::string apiSecret, const juce::DynamicObject::Ptr& params);

    // The real services, unless the environment variable QMV_SERVICES_BASE_URL names one base
    // address for both (how tests and tools keep every request on the local machine).
    static Endpoints defaultEndpoints();

    // The address of the version check and the body of the usage event; public for tests.
    juce::URL versionCheckUrl() const;
    static juce::String usageEventBody(const juce::String& clientId, const juce::var& params);

    static constexpr const char* productId = "QMV";
    static constexpr const char* productName = "Quillmarsh VORRANT";
    static constexpr const char* architecture = "x64";
    // A version-check reply longer than this is a failed check.
    static constexpr std::size_t maxReplyBytes = 64 * 1024;
    // The name of every request thread (what tests count).
    static constexpr const char* requestThreadName = "qmv-request";

    struct Request;

private:
    void start(std::shared_ptr<Request> request);
    void joinFinishedRequests();

    // The frontend as the posted replies see it: cleared by the destructor.
    struct ReplyTarget;

    Frontend* frontend;
    Endpoints endpoints;
    std::shared_ptr<ReplyTarget> replyTarget;
    std::mutex requestsMutex;
    std::vector<std::shared_ptr<Request>> requests;
};

} // namespace OV
