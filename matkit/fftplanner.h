#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace matkit
{

/** Catches a second thread inside a section meant for one thread at a time: every entry made while
    another thread is still inside is counted (and stops a build with assertions on the spot). It
    locks nothing itself; it proves that whatever should keep the section to one thread does. */
class onethreadcheck
{
public:
    /** Being inside the section, from construction to destruction. */
    class inside
    {
    public:
        explicit inside(onethreadcheck& check) noexcept;
        ~inside();
        inside(const inside&) = delete;
        inside& operator=(const inside&) = delete;

    private:
        onethreadcheck& owner;
    };

    /** Entries made while another thread was inside. */
    std::uint64_t overlaps() const noexcept { return overlapCount.load(); }

private:
    std::atomic<int> occupants { 0 };
    std::atomic<std::uint64_t> overlapCount { 0 };
};

/** Runs `work` as a call of the FFT library's planner. The planner (making and destroying plans, the
    library's own memory, its wisdom) keeps process-wide state and is not thread-safe, while running a
    plan is: so every planner call of the toolkit runs in here, one at a time under one lock, inside a
    check that catches a second thread in here at once. Never call it from the audio thread. */
void plannercall(const std::function<void()>& work);

/** Times the planner's check found two threads inside plannercall at once (0 unless the lock fails). */
std::uint64_t planneroverlaps() noexcept;

} // namespace matkit
