#include "editor/BrowserViewPool.h"

#include "editor/EditorResources.h"
#include "editor/PageBridge.h"
#include "plugin/DebugLog.h"

#if JUCE_LINUX || JUCE_BSD
#include <dlfcn.h>
#endif

#include <initializer_list>

struct CustomWebBrowserComponent::Route
{
    CustomWebBrowserComponent* view = nullptr;
    Client* client = nullptr;
    // The current handover, and the one under which the page shown last was loaded.
    juce::int64 handover = 0;
    juce::int64 loadHandover = -1;
    // The page loaded last has made a call: its script runs.
    bool pageRunning = false;
    // The page has made a call under the current handover.
    bool tookOver = false;
    // When the current handover began waiting for the page, and whether it told a running page.
    juce::uint32 waitingSinceMs = 0;
    bool waitingForReopen = false;
};

namespace
{
juce::WebBrowserComponent::Options browserBackendOptions()
{
    auto options = juce::WebBrowserComponent::Options {};
#if JUCE_WINDOWS
    options = options.withBackend(juce::WebBrowserComponent::Options::Backend::webview2)
                  .withWinWebView2Options(juce::WebBrowserComponent::Options::WinWebView2 {}.withUserDataFolder(
                      juce::File::getSpecialLocation(juce::File::tempDirectory)));
#endif
    return options;
}

// The framework's browser view loads WebKitGTK and its libraries into the host to see that they
// are there, and unloads them when the plug-in's last instance goes; threads those libraries
// started keep running and crash the host once their code is unmapped. Kept loaded for the life of
// the process instead (the names are the framework's).
void keepBrowserLibrariesLoaded()
{
#if JUCE_LINUX || JUCE_BSD
    for (const char* name : { "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so",
                              "libwebkit2gtk-4.0.so", "libjavascriptcoregtk-4.0.so", "libsoup-2.4.so", "libgtk-3.so",
                              "libglib-2.0.so" })
        if (void* library = dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
            dlclose(library); // only the reference just taken: RTLD_NODELETE stays
#endif
}

// The handover number the page appended to a call's arguments (an object { handover: N } as the
// last argument), taken off them; nothing when the call carries none.
std::optional<juce::int64> takeHandoverTag(juce::Array<juce::var>& arguments)
{
    if (arguments.isEmpty())
        return std::nullopt;
    const auto* tag = arguments.getLast().getDynamicObject();
    if (tag == nullptr || tag->getProperties().size() != 1)
        return std::nullopt;
    const auto handover = PageBridge::wholeNumberOf(tag->getProperty(CustomWebBrowserComponent::handoverKey));
    if (!handover)
        return std::nullopt;
    arguments.removeLast();
    return static_cast<juce::int64>(*handover);
}
} // namespace

std::unique_ptr<CustomWebBrowserComponent> CustomWebBrowserComponent::create()
{
    auto route = std::make_shared<Route>();
    auto options = browserBackendOptions()
                       .withResourceProvider([route](const juce::String& url) -> std::optional<Resource> {
                           if (route->client != nullptr && route->tookOver)
                               return route->client->serveResource(url);
                           const auto path =
                               route->view != nullptr ? route->view->getResourcePath(url) : juce::String();
                           if (path.isEmpty() || path == "level.json")
                               return std::nullopt;
                           return servePageFile(path);
                       })
                       .withNativeIntegrationEnabled()
                       .withInitialisationData("vendorName", "TAVRO by Orvalis")
                       .withInitialisationData("productName", "Quillmarsh VORRANT")
                       .withInitialisationData("productVersion", "1.0.3")
                       .withInitialisationData("productBuildNumber", "5")
                       .withInitialisationData("productBuildTimestamp", "1747401696");

    for (const auto& name : PageBridge::nativeFunctionNames())
        options = options.withNativeFunction(
            name, [route, name](const juce::Array<juce::var>& passed,
                                juce::WebBrowserComponent::NativeFunctionCompletion completion) {
                auto arguments = passed;
                const auto handover = takeHandoverTag(arguments);
                // Only the page loaded last knows a handover from its load on.
                if (handover && *handover >= route->loadHandover)
                    route->pageRunning = true;
                if (!handover || *handover != route->handover || route->client == nullptr)
                {
                    completion(juce::String());
                    return;
                }
                if (!route->tookOver)
                {
                    route->tookOver = true;
                    route->client->pageTookOver();
                }
                completion(route->client->callNativeFunction(name, arguments));
            });

    auto view = std::unique_ptr<CustomWebBrowserComponent>(new CustomWebBrowserComponent(options, route));
    keepBrowserLibrariesLoaded();
    view->resourceRootPrefix = "/";
    return view;
}

CustomWebBrowserComponent::CustomWebBrowserComponent(const Options& options, std::shared_ptr<Route> routeToUse)
    : juce::WebBrowserComponent(options), route(std::move(routeToUse))
{
    route->view = this;
}

CustomWebBrowserComponent::~CustomWebBrowserComponent()
{
    route->view = nullptr;
    route->client = nullptr;
}

void CustomWebBrowserComponent::handOverTo(Client& newClient)
{
    route->client = &newClient;
    ++route->handover;
    route->tookOver = false;
    showPageToClient();
}

void CustomWebBrowserComponent::withdraw()
{
    route->client = nullptr;
    route->tookOver = false;
    // The number of no editor: what the page sends from now on is out of date.
    ++route->handover;
}

void CustomWebBrowserComponent::reloadPage()
{
    ++route->handover;
    route->tookOver = false;
    loadPage();
}

void CustomWebBrowserComponent::showPageToClient()
{
    route->waitingSinceMs = juce::Time::getMillisecondCounter();
    route->waitingForReopen = route->pageRunning;
    if (route->pageRunning)
        emitEventIfBrowserIsVisible(reopenEventId, route->handover);
    else
        loadPage();
}

void CustomWebBrowserComponent::loadPage()
{
    route->waitingSinceMs = juce::Time::getMillisecondCounter();
    route->waitingForReopen = false;
    route->loadHandover = route->handover;
    route->pageRunning = false;
    goToURL(getResourceProviderRoot() + "?" + handoverKey + "=" + juce::String(route->handover));
}

juce::int64 CustomWebBrowserComponent::getHandover() const
{
    return route->handover;
}

bool CustomWebBrowserComponent::hasPageTakenOver() const
{
    return route->client != nullptr && route->tookOver;
}

bool CustomWebBrowserComponent::isPageRunning() const
{
    return route->pageRunning;
}

bool CustomWebBrowserComponent::isPageOverdue() const
{
    if (route->client == nullptr || route->tookOver)
        return false;
    const auto waited = juce::Time::getMillisecondCounter() - route->waitingSinceMs;
    return waited > static_cast<juce::uint32>(route->waitingForReopen ? reopenAnswerTimeoutMs : loadAnswerTimeoutMs);
}

bool CustomWebBrowserComponent::pageLoadHadNetworkError(const juce::String&)
{
    // No error page in place of ours; the page is loaded again when an editor next needs it.
    route->pageRunning = false;
    return false;
}

void CustomWebBrowserComponent::moved()
{
#if JUCE_LINUX || JUCE_BSD
    for (auto* child : getChildren())
        if (auto* embedding = dynamic_cast<juce::XEmbedComponent*>(child))
            embedding->updateEmbeddedBounds();
#endif
}

juce::String CustomWebBrowserComponent::getResourcePath(const juce::String& url) const
{
    return resourcePathForRequest(resourceRootPrefix, url);
}

std::optional<juce::WebBrowserComponent::Resource> CustomWebBrowserComponent::servePageFile(const juce::String& path)
{
    auto answer = serveEmbeddedFile(path, [](const juce::String& line) { writeLogLine(line.toStdString(), 2, "UI"); });
    if (!answer)
        return std::nullopt;
    return Resource { std::move(answer->data), answer->mimeType };
}

std::unique_ptr<CustomWebBrowserComponent> BrowserViewPool::acquire()
{
    if (auto* pool = getInstanceWithoutCreating(); pool != nullptr && !pool->freeViews.empty())
    {
        auto view = std::move(pool->freeViews.back());
        pool->freeViews.pop_back();
        ++pool->inUse;
        return view;
    }

    // The pool is made after its first view, and so after the framework's window system and
    // browser libraries, which the view makes: it is then deleted at shutdown before them.
    auto view = CustomWebBrowserComponent::create();
    auto* pool = getInstance();
    ++pool->made;
    ++pool->inUse;
    return view;
}

void BrowserViewPool::release(std::unique_ptr<CustomWebBrowserComponent> view)
{
    if (view == nullptr)
        return;
    view->withdraw();
    if (auto* parent = view->getParentComponent())
        parent->removeChildComponent(view.get());
    view->setVisible(false);

    auto* pool = getInstanceWithoutCreating();
    if (pool != nullptr)
        --pool->inUse;
    // No pool: the framework has shut down (an editor outlived it). A page that is not running yet
    // would go on loading with no editor: the view goes now, its helper process with it.
    if (pool == nullptr || !view->isPageRunning())
        return;
    pool->freeViews.push_back(std::move(view));
}

BrowserViewPool::Statistics BrowserViewPool::getStatistics()
{
    const auto* pool = getInstanceWithoutCreating();
    if (pool == nullptr)
        return {};
    return { static_cast<int>(pool->freeViews.size()), pool->inUse, pool->made };
}

BrowserViewPool::~BrowserViewPool()
{
    freeViews.clear();
    clearSingletonInstance();
}
