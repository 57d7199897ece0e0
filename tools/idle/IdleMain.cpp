// qmv_idle: what idle instances of a VST3 plug-in cost the host. Loads the plug-in through JUCE's
// hosting a number of times, prepares every instance as a host that is not playing does, waits
// for the start-up to be over, and then measures each thread of the process over a span of
// seconds with no block and no editor: CPU time and wake-ups (context switches), from the
// process's task statistics, by thread name (or thread by thread).

#include "HostedPlugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct Options : qmvtool::HostSettings
{
    Options()
    {
        plugin = juce::File(QMV_DEFAULT_PLUGIN); // the library this build made, in its bundle
        instances = 100;
    }
    double seconds = 10.0;
    double settleSeconds = 2.0;
    bool perThread = false;
};

struct ThreadSample
{
    std::string name;
    uint64_t cpuNs = 0;
    uint64_t switches = 0;
};

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Every thread of this process now, by task id.
std::map<int, ThreadSample> sampleThreads()
{
    std::map<int, ThreadSample> threads;
    for (const auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
    {
        const auto dir = task.getFullPathName().toStdString();
        ThreadSample sample;
        sample.name = firstLine(dir + "/comm");
        // Nanoseconds on a CPU: finer than the clock ticks of "stat".
        std::istringstream(firstLine(dir + "/schedstat")) >> sample.cpuNs;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                sample.switches += std::stoull(line.substr(line.find(':') + 1));
        threads[task.getFileName().getIntValue()] = sample;
    }
    return threads;
}

struct Row
{
    std::string label;
    int threads = 0;
    double cpuMs = 0.0;
    double wakeUpsPerSecond = 0.0;
};

void printRows(std::vector<Row> rows, double seconds)
{
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cpuMs > b.cpuMs; });
    Row total { "(all)", 0, 0.0, 0.0 };
    std::cout << std::left << std::setw(24) << "thread" << std::right << std::setw(8) << "threads" << std::setw(12)
              << "cpu_ms" << std::setw(12) << "cpu_%" << std::setw(14) << "wakeups/s"
              << "\n";
    const auto print = [&](const Row& row) {
        std::cout << std::left << std::setw(24) << row.label << std::right << std::setw(8) << row.threads << std::fixed
                  << std::setprecision(2) << std::setw(12) << row.cpuMs << std::setw(12) << row.cpuMs / (seconds * 10.0)
                  << std::setprecision(1) << std::setw(14) << row.wakeUpsPerSecond << "\n";
    };
    for (const auto& row : rows)
    {
        print(row);
        total.threads += row.threads;
        total.cpuMs += row.cpuMs;
        total.wakeUpsPerSecond += row.wakeUpsPerSecond;
    }
    print(total);
}

void printUsage(std::ostream& out)
{
    out << "usage: qmv_idle [--plugin BUNDLE] [--instances N] [--seconds S] [--settle S] [--rate HZ]\n"
        << "                [--block N] [--per-thread]\n"
        << "  --plugin      the VST3 bundle or a file inside it (default: the one this build made)\n"
        << "  --instances   instances loaded and prepared (default 100)\n"
        << "  --seconds     span measured (default 10)\n"
        << "  --settle      wait after the last preparation before measuring (default 2)\n"
        << "  --rate --block  what prepareToPlay is given (default 48000 and 512)\n"
        << "  --per-thread  one row per thread instead of one per thread name\n"
        << "Prints, per thread name, the CPU time and the wake-ups (voluntary and involuntary\n"
        << "context switches) over the span; the host's own main thread only sleeps meanwhile.\n";
}

int usageError(const juce::String& text)
{
    std::cerr << "qmv_idle: " << text << "\n";
    printUsage(std::cerr);
    return 2;
}

int run(const Options& options)
{
    qmvtool::HostedPlugin plugin(options.plugin);
    if (!plugin.isFound())
        return usageError(plugin.getError());

    const auto loadStart = std::chrono::steady_clock::now();
    auto instances = plugin.createPreparedInstances(options.instances, options.rate, options.maxBlock);
    if (instances.empty())
        return usageError(plugin.getError());
    const std::chrono::duration<double> loading = std::chrono::steady_clock::now() - loadStart;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.settleSeconds));

    const auto before = sampleThreads();
    const auto spanStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    const auto after = sampleThreads();
    const std::chrono::duration<double> span = std::chrono::steady_clock::now() - spanStart;

    std::map<std::string, Row> byName;
    std::vector<Row> rows;
    for (const auto& [task, end] : after)
    {
        const auto start = before.find(task);
        if (start == before.end())
            continue; // started during the span
        const double cpuMs = static_cast<double>(end.cpuNs - start->second.cpuNs) / 1.0e6;
        const double wakeUps = static_cast<double>(end.switches - start->second.switches) / span.count();
        if (options.perThread)
            rows.push_back({ end.name + " [" + std::to_string(task) + "]", 1, cpuMs, wakeUps });
        else
        {
            auto& row = byName[end.name];
            row.label = end.name;
            row.threads += 1;
            row.cpuMs += cpuMs;
            row.wakeUpsPerSecond += wakeUps;
        }
    }
    for (const auto& [name, row] : byName)
        rows.push_back(row);

    std::cout << "qmv-idle plugin=" << plugin.getBundle().getFullPathName() << " instances=" << options.instances
              << " rate=" << options.rate << " block=" << options.maxBlock << " load_and_prepare_s=" << std::fixed
              << std::setprecision(2) << loading.count() << " span_s=" << span.count() << "\n";
    printRows(rows, span.count());

    for (auto& instance : instances)
        instance->releaseResources();
    instances.clear();
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        if (arg == "--help" || arg == "-h")
        {
            printUsage(std::cout);
            return 0;
        }
        if (arg == "--per-thread")
        {
            options.perThread = true;
            continue;
        }
        if (i + 1 >= argc)
            return usageError("unknown or incomplete argument " + arg);
        const juce::String value(argv[++i]);
        if (arg == "--seconds" && value.getDoubleValue() > 0.0)
            options.seconds = value.getDoubleValue();
        else if (arg == "--settle" && value.getDoubleValue() >= 0.0)
            options.settleSeconds = value.getDoubleValue();
        else if (!qmvtool::readHostSetting(options, arg, value))
            return usageError("bad argument " + arg + " " + value);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    return run(options);
}
