#pragma once

#include "patch/core/GeneratedChildPatcher.h"

#include <string>

namespace Runtime
{

// Passes a stereo pair through, channel by channel, once its load-time message
// has set both gate values to 1; silent before. Four instances differ only in the
// name of that message ("gate[3]/loadmess_obj-1" and so on).
// Same threads as every child patcher; startup runs on the thread that starts the patch.
class StereoGate final : public GeneratedChildPatcher
{
public:
    static constexpr ClockIndex startClock = 892732297;

    explicit StereoGate(const char* loadMessageName);

    void startup();

    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;

    // A block as process runs it, its outputs read where they come from instead of copied: passed
    // channel k is input k while its gate is open and `silence` (a block of zeros) while it is not.
    void passBlock(const double* const* inputs, const double* silence, const double** passed, Index n);

    double getGateA() const noexcept { return gateA; }
    double getGateB() const noexcept { return gateB; }
    const char* getLoadMessageName() const noexcept { return loadMessageName.c_str(); }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    void fireLoadMessage() noexcept;

    const std::string loadMessageName;
    const MessageTag loadMessageId;
    double gateA = 0.0;
    double gateB = 0.0;
    list loadTimeList;
};

} // namespace Runtime
