#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qmvtest
{

// Records the system calls one thread makes while a window is open, as
// `strace -f` would show them for that thread, without a tracer: the thread
// installs a seccomp filter on itself that hands every system call to a
// watching thread, which notes it (while the window is open) and lets it
// proceed. The filter stays with the thread until it ends, so the watched
// thread should be one made for the purpose.
// Threads: install, open and close on the watched thread; calls and the
// destructor on another thread, after the watched thread has ended.
class SyscallWatch
{
public:
    // Installs the watch on the calling thread. Null, with the reason in
    // whyNot, where the kernel or the container does not allow it.
    static std::unique_ptr<SyscallWatch> installOnThisThread(std::string& whyNot);
    ~SyscallWatch();

    SyscallWatch(const SyscallWatch&) = delete;
    SyscallWatch& operator=(const SyscallWatch&) = delete;

    // Opening and closing make no system call themselves.
    void open() { windowOpen.store(true, std::memory_order_seq_cst); }
    void close() { windowOpen.store(false, std::memory_order_seq_cst); }

    // Names (or numbers) of the system calls made while the window was open.
    std::vector<std::string> calls() const;

private:
    SyscallWatch();
    void serve();

    std::atomic<int> listener { -1 };
    std::atomic<bool> windowOpen { false };
    std::atomic<bool> stopping { false };
    std::atomic<size_t> count { 0 };
    static constexpr size_t maxRecorded = 256;
    std::atomic<long> recorded[maxRecorded] = {};
    std::thread server;
};

} // namespace qmvtest
