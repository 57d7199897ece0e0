#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

// A tiny HTTP server on 127.0.0.1 for the online-services tests. Answers every request with the
// set status and body, or, when silent, accepts and never answers (a slow server).
// Threads: its own accept thread; the accessors may be called from any thread.
class LocalHttpServer : private juce::Thread
{
public:
    LocalHttpServer();
    ~LocalHttpServer() override;

    void setReply(int status, juce::String body);
    void setSilent(bool silent);
    int getPort() const { return port; }
    juce::String baseUrl() const { return "http://127.0.0.1:" + juce::String(port); }
    // Every request received so far: request line, headers and body, as sent.
    juce::StringArray getRequests() const;

private:
    void run() override;
    void serve(juce::StreamingSocket& client);

    juce::StreamingSocket listener;
    int port = 0;
    mutable std::mutex mutex;
    int status = 200;
    juce::String body;
    bool silent = false;
    juce::StringArray requests;
};
