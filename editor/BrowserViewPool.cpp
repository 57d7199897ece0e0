// The X headers, for the window system calls of the safe path.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "editor/BrowserViewPool.h"

#include "editor/EditorResources.h"
#include "editor/PageBridge.h"

#if JUCE_LINUX || JUCE_BSD
#include <dlfcn.h>
#endif

#include <initializer_list>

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

#if JUCE_LINUX
// Drops every event for this window still waiting in the window system's queue; the server's
// answers up to now are fetched first.
void discardQueuedEvents(::Window window)
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr || window == 0)
        return;
    auto* x = juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    x->xSync(display, False);
    constexpr long everyEventMask = (1L << 25) - 1;
    XEvent event;
    while (x->xCheckWindowEvent(display, window, everyEventMask, &event) == True)
    {
    }
    // Client messages belong to no event mask.
    while (x->xCheckTypedWindowEvent(display, window, ClientMessage, &event) == True)
    {
    }
}
#endif

// What makes a view safe to delete at the framework's shutdown, when no queued call runs any more:
// out of any window and hidden, and no longer embedding its helper's window. The framework's X embedding
// answers a resize of the embedded window by posting a call to itself (one that can never be
// taken back), and would take the embedded window back from a reparenting notice still queued;
// once the window is given back and the host window's queued events are dropped, nothing posts
// such a call any more.
void prepareForDeletion(CustomWebBrowserComponent& view)
{
    view.setClient(nullptr);
    if (auto* parent = view.getParentComponent())
        parent->removeChildComponent(&view);
    view.setVisible(false);
#if JUCE_LINUX
    for (auto* child : view.getChildren())
        if (auto* embedding = dynamic_cast<juce::XEmbedComponent*>(child))
        {
            // The framework asserts in debug builds that a view whose helper made the embedded
            // window never hands the host window to anyone; it is only read here.
            const auto host = static_cast<::Window>(embedding->getHostWindowID());
            embedding->removeClient();
            discardQueuedEvents(host);
        }
#endif
}
} // namespace

std::unique_ptr<CustomWebBrowserComponent> CustomWebBrowserComponent::create()
{
    auto route = std::make_shared<Route>();
    auto options =
        browserBackendOptions()
            .withResourceProvider([route](const juce::String& url) {
                return route->client != nullptr ? route->client->serveResource(url) : std::optional<Resource>();
            })
            .withNativeIntegrationEnabled()
            .withInitialisationData("vendorName", "TAVRO by Orvalis")
            .withInitialisationData("productName", "Quillmarsh VORRANT")
            .withInitialisationData("productVersion", "1.0.3")
            .withInitialisationData("productBuildNumber", "5")
            .withInitialisationData("productBuildTimestamp", "1747401696");

    for (const auto& name : PageBridge::nativeFunctionNames())
        options = options.withNativeFunction(
            name, [route, name](const juce::Array<juce::var>& arguments,
                                juce::WebBrowserComponent::NativeFunctionCompletion completion) {
                if (route->client == nullptr)
                {
                    completion(juce::String());
                    return;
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
}

void CustomWebBrowserComponent::setClient(Client* newClient)
{
    route->client = newClient;
}

bool CustomWebBrowserComponent::showPage()
{
    if (pageRequested)
    {
        emitEventIfBrowserIsVisible(reopenEventId, juce::var());
        return false;
    }
    pageRequested = true;
    goToURL(getResourceProviderRoot());
    return true;
}

bool CustomWebBrowserComponent::pageAboutToLoad(const juce::String&)
{
    if (route->client != nullptr)
        route->client->pageAboutToLoad();
    return true;
}

void CustomWebBrowserComponent::pageFinishedLoading(const juce::String&)
{
    if (route->client != nullptr)
        setVisible(true);
}

juce::String CustomWebBrowserComponent::getResourcePath(const juce::String& url) const
{
    return resourcePathForRequest(resourceRootPrefix, url);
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
    view->setClient(nullptr);
    if (auto* parent = view->getParentComponent())
        parent->removeChildComponent(view.get());
    view->setVisible(false);

    auto* pool = getInstanceWithoutCreating();
    // No pool: the framework has shut down (an editor outlived it), nothing queued runs any more,
    // and the view is deleted here.
    if (pool == nullptr)
        return;
    --pool->inUse;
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
    // The framework shuts down: nothing queued runs any more, so the views go now.
    for (auto& view : freeViews)
        prepareForDeletion(*view);
    freeViews.clear();
    clearSingletonInstance();
}
