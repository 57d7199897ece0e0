/*
 * Serves canned HTTP replies to tests, and sets up or inspects loopback sockets in particular TCP
 * states. The accept thread takes one client at a time through serve(): read the request, record
 * it, wait out the delay and the hold, copy the reply settings, send. Tests steer it through
 * setters that share one mutex with serve(). One condition variable carries news both ways:
 * release and shutdown to the server, arrivals and progress to a waiting test.
 */
#include "LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

LocalHttpServer::LocalHttpServer() : juce::Thread("local http server")
{
    // Port 0 lets the system pick a free port. When binding fails, port stays 0 and no thread
    // starts.
    if (!listener.createListener(0, "127.0.0.1"))
        return;
    port = listener.getBoundPort();
    startThread();
}

// The order matters. Stopping is set under the mutex, so a wait in serve() cannot check its
// condition and then miss the wake-up; the exit flag ends the polling loops; closing the listener
// gets run() out of its wait for a connection. Only then does stopThread wait, for up to 5
// seconds.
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

// serve() reads the reply after the delay and the hold, so a change made while a request is held
// applies to that request's answer.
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

void LocalHttpServer::setTrickles(bool shouldTrickle)
{
    std::lock_guard<std::mutex> lock(mutex);
    trickles = shouldTrickle;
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

bool LocalHttpServer::waitForReplyProgress(int bodyBytes, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return headSent && bodyBytesSent >= bodyBytes; });
}

void LocalHttpServer::run()
{
    while (!threadShouldExit())
    {
        // The client is destroyed at the end of each pass, which closes the connection; a reply
        // without Content-Length relies on this to end its body.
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
        // Two seconds without data end the reading; what came so far is still recorded and goes on
        // to the reply steps.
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
        // The 4 is the length of the blank-line marker. With the marker at index 120 and
        // Content-Length 10, reading stops at 134 bytes; without that header, at 124.
        if (text.getNumBytesAsUTF8() >= static_cast<size_t>(headEnd + 4 + contentLength))
            break;
    }

    const auto arrived = std::chrono::steady_clock::now();
    int replyStatus;
    juce::String replyBody;
    bool replySilent;
    bool withLength;
    bool replyTrickles;
    {
        std::unique_lock<std::mutex> lock(mutex);
        requests.add(received.toString());
        // Reset under the same lock as recording the request, so a test woken by the new request
        // cannot take the previous answer's progress for this one.
        headSent = false;
        bodyBytesSent = 0;
        changed.notify_all();

        // Only stopping cuts the delay short; release() does not. With a 200 ms delay, a release
        // after 100 ms still answers at 200, and one after 500 ms answers at 500.
        changed.wait_until(lock, arrived + std::chrono::milliseconds(delayMs), [this] { return stopping; });
        changed.wait(lock, [this] { return stopping || !held; });
        if (stopping)
            return;
        replyStatus = status;
        replyBody = body;
        replySilent = silent;
        withLength = sendsContentLength;
        replyTrickles = trickles;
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

    // Content-Length has to count UTF-8 bytes, not characters, hence the conversion before
    // measuring.
    const auto bodyBytes = replyBody.toStdString();
    std::string head = "HTTP/1.1 " + std::to_string(replyStatus) + " Status\r\nContent-Type: application/json\r\n";
    if (withLength)
        head += "Content-Length: " + std::to_string(bodyBytes.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!replyTrickles)
    {
        if (sendAll(client, head + bodyBytes))
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++repliesCompleted;
        }
        return;
    }

    if (!sendAll(client, head))
        return;
    noteSent(true, 0);
    for (size_t i = 0; i < bodyBytes.size(); ++i)
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The one-second pace is a wait on the condition, so destruction interrupts it at
            // once. The lock ends with this block because noteSent() takes the same mutex.
            if (changed.wait_for(lock, std::chrono::seconds(1), [this] { return stopping; }))
                return;
        }
        if (!sendAll(client, bodyBytes.substr(i, 1)))
            return;
        noteSent(false, static_cast<int>(i) + 1);
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++repliesCompleted;
}

void LocalHttpServer::noteSent(bool head, int bodyBytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Once set, the head flag stays set until the next request, so the calls for each byte can
        // pass false.
        headSent = headSent || head;
        bodyBytesSent = bodyBytes;
    }
    changed.notify_all();
}

UnansweredPort::UnansweredPort()
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);

    // The zeroed port asks for any free one; getsockname then writes the chosen port into address,
    // which the filler's connect reuses. After a failure port stays 0, and the destructor closes
    // whatever was opened.
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // A backlog of 0 holds one connection that is never accepted; the queue filler takes it.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(listener, 0) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    queueFiller = ::socket(AF_INET, SOCK_STREAM, 0);
    if (queueFiller >= 0 && ::connect(queueFiller, reinterpret_cast<sockaddr*>(&address), length) == 0)
        port = ntohs(address.sin_port);
}

UnansweredPort::~UnansweredPort()
{
    if (queueFiller >= 0)
        ::close(queueFiller);
    if (listener >= 0)
        ::close(listener);
}

std::vector<LoopbackClientSocket> loopbackClientSocketsTo(int port)
{
    std::vector<LoopbackClientSocket> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column titles
    // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as hex "0100007F:1F90".
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // Matching the remote end selects the client's socket; the server's own has this port on
        // its local side. The hex port 1F90 is 8080.
        const auto remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (remote.compare(0, 8, "0100007F") != 0 || remotePort != port)
            continue;
        // Both fields are hex: state 0A is 10, and a receive queue of 0000001C is 28 unread bytes.
        sockets.push_back(
            { std::stoi(state, nullptr, 16), std::stol(queues.substr(queues.find(':') + 1), nullptr, 16) });
    }
    return sockets;
}
