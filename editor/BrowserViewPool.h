#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>
#include <optional>
#include <vector>

// The browser view that shows the page. Its native functions and resource provider are fixed when
// it is made, and one view serves one editor after another (BrowserViewPool): they reach the
// editor that shows it now, its client. The page is loaded once per view and never again: the
// framework's Linux helper would finish resource requests that a new load cancelled (and crash).
// Threads: message thread only.
class CustomWebBrowserComponent : public juce::WebBrowserComponent
{
public:
    class Client
    {
    public:
        virtual ~Client() = default;
        virtual std::optional<Resource> serveResource(const juce::String& url) = 0;
        // What the page's native call completes with.
        virtual juce::var callNativeFunction(const juce::String& name, const juce::Array<juce::var>& arguments) = 0;
        // A page starts loading in the view.
        virtual void pageAboutToLoad() = 0;
    };

    // What the view tells a loaded page when another editor takes it over.
    static constexpr const char* reopenEventId = "juce::reopen";

    // A view with the page bridge's native functions and initialisation data; it shows nothing yet.
    static std::unique_ptr<CustomWebBrowserComponent> create();

    // Null: the view serves no editor; its page's calls complete with an empty text and change nothing.
    void setClient(Client* newClient);

    // For an editor that has just become the client: loads the page from the resource provider's
    // root on the view's first use (true); afterwards tells the loaded page, which then hides its
    // panel and asks for its state (parameters, bypass, skin, version) as after a load (false).
    bool showPage();

    bool pageAboutToLoad(const juce::String& url) override;
    // Makes the view visible.
    void pageFinishedLoading(const juce::String& url) override;
    // The embedded file a request path stands for: the path after resourceRootPrefix,
    // "index.html" for the root.
    juce::String getResourcePath(const juce::String& url) const;

    juce::String resourceRootPrefix;

private:
    struct Route
    {
        Client* client = nullptr;
    };

    CustomWebBrowserComponent(const Options& options, std::shared_ptr<Route> route);

    std::shared_ptr<Route> route;
    bool pageRequested = false;
};

// The browser views of every editor of this library. The framework's Linux view never closes its
// two pipes to its helper process (four descriptors per view made), takes 100 ms or more to end
// that process, and may not be deleted while the X events of its window can still post calls to
// it; so a view is made only when every one is in use (the pool grows to the most editors open at
// once) and goes from editor to editor. The views are deleted when the framework shuts down: in
// the plug-in that is when the host releases the last instance, and nothing is posted for it (a
// call posted while the host destroys an instance may run after the instance is gone).
// Threads: message thread.
class BrowserViewPool : private juce::DeletedAtShutdown
{
public:
    // A view for an editor: the one given back last, or a new one when none is free.
    static std::unique_ptr<CustomWebBrowserComponent> acquire();
    // A view the editor is done with, taken out of the editor (it is hidden and kept).
    static void release(std::unique_ptr<CustomWebBrowserComponent> view);

    struct Statistics
    {
        int free = 0;
        int inUse = 0;
        // Made since the framework started.
        int made = 0;
    };
    static Statistics getStatistics();

    ~BrowserViewPool() override;

    JUCE_DECLARE_SINGLETON_INLINE(BrowserViewPool, false)

private:
    BrowserViewPool() = default;

    std::vector<std::unique_ptr<CustomWebBrowserComponent>> freeViews;
    int inUse = 0;
    int made = 0;
};
