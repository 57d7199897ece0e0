/*
 * Has one thread's system calls reported to a second thread through a seccomp filter, and keeps
 * the numbers of those made while a window is open. The watched thread installs the filter and
 * publishes its listener descriptor in an atomic. The serving thread, started earlier, waits for
 * that descriptor, then receives each call, notes it if the window is open, and answers so that
 * the kernel runs it. The recorded numbers become names only when they are asked for.
 */
#include "SyscallWatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qmvtest
{

namespace
{

// Returns the listener's descriptor, or -1 with errno set. Jump offsets count the instructions
// skipped: the 3 after SYS_rt_sigreturn passes two tests and the USER_NOTIF return to land on the
// final ALLOW, so inserting a line means adjusting them.
int installFilter()
{
    // Every system call but the ones that end the thread or return from a
    // signal handler is handed to the listener.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter { static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program };
    // Without this, the kernel refuses a filter from a thread lacking CAP_SYS_ADMIN.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

std::string nameOf(long number)
{
    switch (number)
    {
        case SYS_read:
            return "read";
        case SYS_write:
            return "write";
        case SYS_writev:
            return "writev";
        case SYS_futex:
            return "futex";
        case SYS_mmap:
            return "mmap";
        case SYS_munmap:
            return "munmap";
        case SYS_brk:
            return "brk";
        case SYS_madvise:
            return "madvise";
        case SYS_nanosleep:
            return "nanosleep";
        case SYS_clock_nanosleep:
            return "clock_nanosleep";
        case SYS_sched_yield:
            return "sched_yield";
        case SYS_poll:
            return "poll";
        case SYS_clock_gettime:
            return "clock_gettime";
        case SYS_gettimeofday:
            return "gettimeofday";
        default:
            return "syscall " + std::to_string(number);
    }
}

} // namespace

std::unique_ptr<SyscallWatch> SyscallWatch::installOnThisThread(std::string& whyNot)
{
    // The watching thread first: once the filter is on, every call of this
    // thread (making a thread, allocating) waits for it.
    std::unique_ptr<SyscallWatch> watch(new SyscallWatch());
    const int fd = installFilter();
    if (fd < 0)
    {
        whyNot = std::string("seccomp user notification not available: ") + std::strerror(errno);
        return nullptr;
    }
    // From the filter to this store the thread must make no system call: serve() learns the
    // descriptor only here, so such a call would wait for an answer that never comes.
    watch->listener.store(fd);
    return watch;
}

SyscallWatch::SyscallWatch()
{
    server = std::thread([this] { serve(); });
}

// Also runs when the filter was refused; the listener is then still -1 and serve() leaves its
// first loop. The descriptor is closed after the join because serve() polls it until then.
SyscallWatch::~SyscallWatch()
{
    stopping.store(true);
    server.join();
    if (listener.load() >= 0)
        ::close(listener.load());
}

void SyscallWatch::serve()
{
    int fd = -1;
    while ((fd = listener.load()) < 0)
    {
        if (stopping.load())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    seccomp_notif_sizes sizes {};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        return;
    // The running kernel's structures may be larger than those of the headers, so the larger size
    // is used.
    std::vector<char> requestStorage(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> responseStorage(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* request = reinterpret_cast<seccomp_notif*>(requestStorage.data());
    auto* response = reinterpret_cast<seccomp_notif_resp*>(responseStorage.data());

    while (!stopping.load())
    {
        pollfd ready { fd, POLLIN, 0 };
        // The 20 ms limit lets the loop notice stopping when no call arrives.
        if (poll(&ready, 1, 20) <= 0 || (ready.revents & POLLIN) == 0)
            continue;
        // The kernel rejects a receive buffer that is not zeroed.
        std::memset(request, 0, requestStorage.size());
        if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, request) != 0)
            continue;
        // The watched thread waits in its call until answered, so the window
        // read here is the one it had when it made the call.
        if (windowOpen.load())
        {
            // Calls past the array are still counted, so calls() can tell how many were left out.
            const size_t slot = count.fetch_add(1);
            if (slot < maxRecorded)
                recorded[slot].store(static_cast<long>(request->data.nr));
        }
        std::memset(response, 0, responseStorage.size());
        response->id = request->id;
        // The kernel carries out the call itself; error and val must stay zero with this flag.
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, response);
    }
}

std::vector<std::string> SyscallWatch::calls() const
{
    std::vector<std::string> names;
    // With 300 calls, 256 names are listed, followed by "... 44 more".
    const size_t n = std::min(count.load(), maxRecorded);
    for (size_t i = 0; i < n; ++i)
        names.push_back(nameOf(recorded[i].load()));
    if (count.load() > maxRecorded)
        names.push_back("... " + std::to_string(count.load() - maxRecorded) + " more");
    return names;
}

} // namespace qmvtest
