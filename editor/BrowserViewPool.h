#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>
#include <optional>
#include <vector>

// The browser view that shows the page. One view serves one editor after another (BrowserViewPool);
// each time an editor takes it is a handover, numbered. The page learns its handover number (from
// its address when it loads, from "juce::reopen" when a new editor takes over a page that runs)
// and tags every native call with it; a call under any other number, or with no editor, completes
// with an empty text and changes nothing, however long it waited. Until the page has made a call
// under the current handover (it has then hidden its panel and asked for its state) the editor
// keeps the view out of sight, and the page's meter resource is not served. The page's own files
// are served whoever shows the view: they belong to no instance.
// Threads: message thread only.
class CustomWebBrowserComponent : public juce::WebBrowserComponent
{
public:
    class Client
    {
    public:
        virtual ~Client() = default;
        // The editor's resource provider: the page's files and "level.json".
        virtual std::optional<Resource> serveResource(const juce::String& url) = 0;
        // What the page's native call (made under this client's handover) completes with.
        virtual juce::var callNativeFunction(const juce::String& name, const juce::Array<juce::var>& arguments) = 0;
        // The page made its first call under this client's handover: it shows this client now.
        virtual void pageTookOver() = 0;
    };

    // What the view tells a page that runs when another editor takes it over; the payload is the
    // new handover number.
    static constexpr const char* reopenEventId = "juce::reopen";
    // The name under which the page passes its handover number: the query key of its address and
    // the key of the object it appends to every native call's arguments.
    static constexpr const char* handoverKey = "handover";
    // A handover whose page has not answered for this long is loaded again.
    static constexpr int reopenAnswerTimeoutMs = 10000, loadAnswerTimeoutMs = 30000;

    // A view with the page bridge's native functions and initialisation data; it shows nothing yet.
    static std::unique_ptr<CustomWebBrowserComponent> create();
    ~CustomWebBrowserComponent() override;

    // Gives the view to an editor, as a new handover: calls made before it reach nobody. A page
    // that runs is told of the handover; a view whose page is not running (still loading, failed,
    // never loaded) loads it again. The view must be visible (the events to the page need it).
    void handOverTo(Client& newClient);
    // Takes the view from its editor: from now on its page's calls complete with an empty text and
    // change nothing, and only the page's own files are served.
    void withdraw();
    // The current handover again, under a new number, with a fresh load of the page (for a page
    // that has not answered in time).
    void reloadPage();

    // The current handover's number.
    juce::int64 getHandover() const;
    // Whether the page has made a call under the current handover (its editor may show it).
    bool hasPageTakenOver() const;
    // Whether the page loaded last has run its script (it has made a call since its load began).
    bool isPageRunning() const;
    // Whether the current handover has waited longer for the page than it should.
    bool isPageOverdue() const;

    bool pageLoadHadNetworkError(const juce::String& errorInfo) override;
    // Takes the framework's embedded window along: it follows moves of its own component only.
    void moved() override;
    // The embedded file a request path stands for: the path after resourceRootPrefix,
    // "index.html" for the root.
    juce::String getResourcePath(const juce::String& url) const;
    // The page's own files (everything but "level.json"), for whoever shows the view.
    static std::optional<Resource> servePageFile(const juce::String& path);

    juce::String resourceRootPrefix;

private:
    struct Route;

    CustomWebBrowserComponent(const Options& options, std::shared_ptr<Route> route);
    void showPageToClient();
    void loadPage();

    std::shared_ptr<Route> route;
};

// The browser views of every editor of this library. Starting a view's helper process and its page
// takes a second or more, so a closed editor gives back a view whose page runs, and the next
// editor, of any instance, takes it over at once; the pool grows to the most editors open at once.
// A view whose page is not running yet when its editor closes is deleted instead: kept, its page
// would go on loading (and posting to the message thread) with no editor. The views are deleted
// when the framework shuts down: in the plug-in that is when the host releases the last instance.
// Threads: message thread.
class BrowserViewPool : private juce::DeletedAtShutdown
{
public:
    // A view for an editor: the one given back last, or a new one when none is free.
    static std::unique_ptr<CustomWebBrowserComponent> acquire();
    // A view the editor is done with: withdrawn, taken out of the editor, hidden, and kept or deleted.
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
