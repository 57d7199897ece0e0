#include "LocalHttpServer.h"

LocalHttpServer::LocalHttpServer() : juce::Thread("local http server")
{
    if (!listener.createListener(0, "127.0.0.1"))
        return;
    port = listener.getBoundPort();
    startThread();
}

LocalHttpServer::~LocalHttpServer()
{
    signalThreadShouldExit();
    listener.close();
    stopThread(2000);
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

juce::StringArray LocalHttpServer::getRequests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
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

    int replyStatus;
    juce::String replyBody;
    bool replySilent;
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.add(received.toString());
        replyStatus = status;
        replyBody = body;
        replySilent = silent;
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
    const juce::String reply = "HTTP/1.1 " + juce::String(replyStatus) + " Status\r\nContent-Type: application/json\r\n"
                               + "Content-Length: " + juce::String((int)bodyBytes.size())
                               + "\r\nConnection: close\r\n\r\n" + replyBody;
    const auto bytes = reply.toStdString();
    client.write(bytes.data(), static_cast<int>(bytes.size()));
}
