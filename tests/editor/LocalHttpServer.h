#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <mutex>
#include <vector>

// A tiny HTTP server on 127.0.0.1 for the online-services and editor tests. Answers every request
// with the set status and body, after an optional delay or once released; a silent server accepts
// and never answers, a trickling one sends the body one byte a second. One connection at a time;
// every wait ends when the server is destroyed.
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
    // The head at once, then one byte of the body a second.
    void setTrickles(bool trickles);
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
    // True once the head and at least that many bytes of the body of the current answer were sent;
    // false after timeoutMs.
    bool waitForReplyProgress(int bodyBytes, int timeoutMs) const;

private:
    void run() override;
    void serve(juce::StreamingSocket& client);
    bool sendAll(juce::StreamingSocket& client, const std::string& bytes);
    void noteSent(bool head, int bodyBytes);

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
    bool trickles = false;
    int repliesCompleted = 0;
    bool headSent = false;
    int bodyBytesSent = 0;
    juce::StringArray requests;
};

// A port on 127.0.0.1 where no connection completes: nothing accepts and the listen queue is full,
// so a client's connect stays in SYN_SENT until it gives up.
class UnansweredPort
{
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    int getPort() const { return port; }

private:
    int listener = -1;
    int queueFiller = -1;
    int port = 0;
};

// The client sockets to a port on 127.0.0.1 (from /proc/net/tcp, so any process's on this machine):
// the TCP state (1 established, 2 SYN_SENT, ...) and the received bytes the client has not read yet.
struct LoopbackClientSocket
{
    int state;
    long unreadBytes;
};
std::vector<LoopbackClientSocket> loopbackClientSocketsTo(int port);
