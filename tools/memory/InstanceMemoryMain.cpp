// qmv_instance_memory: what one more instance of a VST3 plug-in costs a host in resident memory.
// Loads the plug-in through JUCE's hosting, as a JUCE-based host does, makes N instances and
// prepares each (no audio is processed), then reads the process's largest resident size. Without
// --instances it runs itself twice, with 1 and with 17 instances, and prints the difference per
// added instance: (peak(17) - peak(1)) / 16.
// --host sdk takes the same measurements through the VST3 SDK's module loader instead
// (qmv_sdk_instance_memory, beside this program): a host that keeps no storage of its own per
// instance, so the difference is the plug-in's alone. The default is the JUCE-based host.

#include "HostedPlugin.h"
#include "PeakResident.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace juce::detail
{
// The framework's own step of its message loop (what its plug-in wrappers call on Linux).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace
{

struct Options : qmvtool::HostSettings
{
    Options()
    {
        plugin = juce::File(QMV_DEFAULT_PLUGIN);
        maxBlock = 256;
        instances = 0; // 0: measure few and many in child processes
    }
    int few = 1;
    int many = 17;
    bool sdkHost = false;
};

int usageError(const juce::String& message)
{
    std::cerr
        << "qmv_instance_memory: " << message << "\n"
        << "usage: qmv_instance_memory [--plugin PATH] [--rate HZ] [--block N] [--instances N] [--host juce|sdk]\n"
           "  without --instances: runs itself with 1 and 17 instances and prints\n"
           "  qmv-instance-memory rate=R block=N peak_1_kib=A peak_17_kib=B per_instance_mib=(B-A)/16/1024\n"
           "  with --instances N: makes and prepares N instances and prints qmv-peak-resident kib=K\n";
    return 2;
}

// Makes and prepares the instances in this process; prints the peak resident size.
int measureHere(const Options& options)
{
    juce::ScopedJuceInitialiser_GUI juce;
    qmvtool::HostedPlugin plugin(options.plugin);
    if (!plugin.isFound())
        return usageError(plugin.getError());
    auto instances = plugin.createPreparedInstances(options.instances, options.rate, options.maxBlock);
    if (instances.empty())
        return usageError(plugin.getError());
    // What the instances post on the message thread while they settle.
    const auto settleUntil = juce::Time::getMillisecondCounter() + 200;
    while (juce::Time::getMillisecondCounter() < settleUntil)
        if (!juce::detail::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    std::cout << "qmv-peak-resident kib=" << qmvtool::peakResidentKiB() << std::endl;
    instances.clear();
    return 0;
}

// Runs this program with --instances n; its peak in KiB, or -1.
long peakOfChild(const Options& options, int n)
{
    const std::string self =
        options.sdkHost
            ? std::string(QMV_SDK_MEASURER)
            : juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName().toStdString();
    const std::vector<std::string> arguments { self,
                                               "--plugin",
                                               options.plugin.getFullPathName().toStdString(),
                                               "--rate",
                                               juce::String(options.rate).toStdString(),
                                               "--block",
                                               std::to_string(options.maxBlock),
                                               "--instances",
                                               std::to_string(n) };
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string output;
    char buffer[512];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    const auto at = output.find("qmv-peak-resident kib=");
    return at == std::string::npos ? -1 : std::atol(output.c_str() + at + 22);
}

} // namespace

int main(int argc, char* argv[])
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        if (i + 1 >= argc)
            return usageError("unknown or incomplete argument " + arg);
        const juce::String value(argv[++i]);
        if (arg == "--host" && (value == "juce" || value == "sdk"))
            options.sdkHost = value == "sdk";
        else if (!qmvtool::readHostSetting(options, arg, value))
            return usageError("bad argument " + arg + " " + value);
    }
    if (options.instances > 0 && !options.sdkHost)
        return measureHere(options);
    if (options.instances > 0)
    {
        const long peak = peakOfChild(options, options.instances);
        if (peak < 0)
            return usageError("the measuring run failed");
        std::cout << "qmv-peak-resident kib=" << peak << std::endl;
        return 0;
    }

    const long few = peakOfChild(options, options.few);
    const long many = peakOfChild(options, options.many);
    if (few < 0 || many < 0)
        return usageError("a measuring run failed");
    const double perInstance = static_cast<double>(many - few) / (options.many - options.few) / 1024.0;
    std::cout << "qmv-instance-memory " << (options.sdkHost ? "host=sdk " : "") << "rate=" << options.rate
              << " block=" << options.maxBlock << " peak_" << options.few << "_kib=" << few << " peak_" << options.many
              << "_kib=" << many << " per_instance_mib=" << std::fixed << std::setprecision(2) << perInstance
              << std::endl;
    return 0;
}
