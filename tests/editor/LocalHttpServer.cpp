#include "LocalHttpServer.h"

#include <sys/socket.h>

#include <chrono>

LocalHttpServer::LocalHttpServer() : juce::Thread("local http server")
{
    if (!listener.createListener(0, "127.0.0.1"))
        return;
    port = listener.getBoundPort();
    startThread();
}

LocalHttpServer::~LocalHttpServer()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    signalThreadShouldExit();
    listener.close();
    stopThread(5000);
}

void LocalHttpServer::setReply(int newStatus, juce::String newBody)
{
    std::lock_guard<std::mutex> lock(mutex);
    status = newStatus;
    body = std::move(newBody);
}

void LocalHttpServer::setSilent(bool shouldBeSilent)
{
    std::lock_guard<std::mutex> lock(mutex);
    silent = shouldBeSilent;
}

void LocalHttpServer::setReplyDelay(int milliseconds)
{
    std::lock_guard<std::mutex> lock(mutex);
    delayMs = milliseconds;
}

void LocalHttpServer::setSendsContentLength(bool sends)
{
    std::lock_guard<std::mutex> lock(mutex);
    sendsContentLength = sends;
}

void LocalHttpServer::hold()
{
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
}

void LocalHttpServer::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
    }
    changed.notify_all();
}

juce::StringArray LocalHttpServer::getRequests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

bool LocalHttpServer::waitForRequests(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests.size() >= count; });
}

int LocalHttpServer::getNumRepliesCompleted() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return repliesCompleted;
}

void LocalHttpServer::run()
{
    while (!threadShouldExit())
    {
        std::unique_ptr<juce::StreamingSocket> client(listener.waitForNextConnection());
        if (client == nullptr)
            return;
        serve(*client);
    }
}

bool LocalHttpServer::sendAll(juce::StreamingSocket& client, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size() && !threadShouldExit())
    {
        if (client.waitUntilReady(false, 50) != 1)
            continue;
        // MSG_NOSIGNAL: a client that hangs up must not raise SIGPIPE in the test process.
        const auto n = ::send(client.getRawSocketHandle(), bytes.data() + sent,
                              std::min<size_t>(bytes.size() - sent, 65536), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return sent == bytes.size();
}

void LocalHttpServer::serve(juce::StreamingSocket& client)
{
    juce::MemoryBlock received;
    char buffer[4096];
    // Read the head, then as much body as Content-Length announces.
    for (;;)
    {
        if (client.waitUntilReady(true, 2000) != 1)
            break;
        const int got = client.read(buffer, sizeof(buffer), false);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<size_t>(got));

        const auto text = received.toString();
        const auto headEnd = text.indexOf("\r\n\r\n");
        if (headEnd < 0)
            continue;
        const auto head = text.substring(0, headEnd);
        int contentLength = 0;
        for (const auto& line : juce::StringArray::fromLines(head))
            if (line.startsWithIgnoreCase("Content-Length:"))
                contentLength = line.fromFirstOccurrenceOf(":", false, false).trim().getIntValue();
        if (text.getNumBytesAsUTF8() >= static_cast<size_t>(headEnd + 4 + contentLength))
            break;
    }

    const auto arrived = std::chrono::steady_clock::now();
    int replyStatus;
    juce::String replyBody;
    bool replySilent;
    bool withLength;
    {
        std::unique_lock<std::mutex> lock(mutex);
        requests.add(received.toString());
        changed.notify_all();

        changed.wait_until(lock, arrived + std::chrono::milliseconds(delayMs), [this] { return stopping; });
        changed.wait(lock, [this] { return stopping || !held; });
        if (stopping)
            return;
        replyStatus = status;
        replyBody = body;
        replySilent = silent;
        withLength = sendsContentLength;
    }

    if (replySilent)
    {
        // Hold the connection open without a byte until the client gives up or the server stops.
        while (!threadShouldExit() && client.isConnected())
        {
            if (client.waitUntilReady(true, 50) == 1 && client.read(buffer, sizeof(buffer), false) <= 0)
                break;
        }
        return;
    }

    const auto bodyBytes = replyBody.toStdString();
    std::string head = "HTTP/1.1 " + std::to_string(replyStatus) + " Status\r\nContent-Type: application/json\r\n";
    if (withLength)
        head += "Content-Length: " + std::to_string(bodyBytes.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (sendAll(client, head + bodyBytes))
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++repliesCompleted;
    }
}
