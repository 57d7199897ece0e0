#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <mutex>

// A tiny HTTP server on 127.0.0.1 for the online-services and editor tests. Answers every request
// with the set status and body, after an optional delay or once released; a silent server accepts
// and never answers. One connection at a time; every wait ends when the server is destroyed.
// Threads: its own accept thread; the accessors may be called from any thread.
class LocalHttpServer : private juce::Thread
{
public:
    LocalHttpServer();
    ~LocalHttpServer() override;

    void setReply(int status, juce::String body);
    void setSilent(bool silent);
    // Answers only this long after the request arrived.
    void setReplyDelay(int milliseconds);
    // Without a Content-Length the body ends where the connection closes.
    void setSendsContentLength(bool sends);
    // While held, requests are read and recorded but answered only after release().
    void hold();
    void release();

    int getPort() const { return port; }
    juce::String baseUrl() const { return "http://127.0.0.1:" + juce::String(port); }
    // Every request received so far: request line, headers and body, as sent.
    juce::StringArray getRequests() const;
    // True once at least count requests arrived; false after timeoutMs.
    bool waitForRequests(int count, int timeoutMs) const;
    // Answers whose last byte was sent (a client that hangs up early is not counted).
    int getNumRepliesCompleted() const;

private:
    void run() override;
    void serve(juce::StreamingSocket& client);
    bool sendAll(juce::StreamingSocket& client, const std::string& bytes);

    juce::StreamingSocket listener;
    int port = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int status = 200;
    juce::String body;
    bool silent = false;
    bool held = false;
    bool stopping = false;
    int delayMs = 0;
    bool sendsContentLength = true;
    int repliesCompleted = 0;
    juce::StringArray requests;
};
