// qmv_idle: what idle instances of a VST3 plug-in cost a DAW, thread by thread. Loads the plug-in
// as a DAW does (the SDK's module loader, a host context that offers no run loop), makes and
// prepares a number of instances, and either calls every instance with a silent block at the
// real-time rate from an audio thread of its own (a DAW with its transport stopped) or calls
// none (a host that prepared and waits). After a settling time it measures each thread of the
// process over a span: voluntary wake-ups (the thread went to sleep and was woken), involuntary
// switches and CPU time, from /proc/self/task. The threads that were there before the module was
// loaded, and the audio thread, are the host's; every other thread is the plug-in's.

#include "Vst3Instance.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using qmvtool::Vst3Instance;

// With paced, run starts the host's audio threads; with none, the instances stay prepared and are
// not called.
enum class Blocks
{
    paced,
    none
};

// The defaults are also quoted in printUsage, so the two have to change together.
struct Options
{
    fs::path plugin = QMV_DEFAULT_PLUGIN; // the library this build made, in its bundle
    int instances = 1;
    double seconds = 10.0;
    double settleSeconds = 2.0;
    double rate = 48000.0;
    int block = 512;
    Blocks blocks = Blocks::paced;
    int audioThreads = 1;
    bool perThread = false;
};

// The kernel's task ID, the same number that names a folder in /proc/self/task, so it can be
// compared with the keys of sampleThreads.
int threadId()
{
    return static_cast<int>(syscall(SYS_gettid));
}

// Totals since the thread began, not rates; run subtracts two samples to get what happened in
// between.
struct ThreadSample
{
    std::string name;
    uint64_t cpuNs = 0;
    uint64_t voluntary = 0;
    uint64_t involuntary = 0;
};

// Empty where the file cannot be opened, as happens when the thread ends before it is read.
std::string firstLine(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Every thread of this process now, by task id (a thread that ends while it is read is left out).
std::map<int, ThreadSample> sampleThreads()
{
    std::map<int, ThreadSample> threads;
    // With an error code given, a folder that cannot be opened yields no entries instead of an
    // exception.
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ignored))
    {
        ThreadSample sample;
        sample.name = firstLine(task.path() / "comm");
        // Nanoseconds on a CPU: finer than the clock ticks of "stat".
        std::istringstream(firstLine(task.path() / "schedstat")) >> sample.cpuNs;
        std::ifstream status(task.path() / "status");
        bool read = false;
        for (std::string line; std::getline(status, line);)
        {
            // stoull skips the white space after the colon, so a line ending in a tab and 150
            // gives 150.
            const auto value = [&] { return std::stoull(line.substr(line.find(':') + 1)); };
            // rfind from position 0 tests only the start of the line. A plain find would also
            // match the nonvoluntary line, which contains the same words.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sample.voluntary = value(), read = true;
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                sample.involuntary = value();
        }
        // A thread whose status could not be read is dropped rather than entered with zeros,
        // because a later zero would make the unsigned differences in run wrap around.
        if (read)
            threads[std::stoi(task.path().filename().string())] = sample;
    }
    return threads;
}

// One audio thread of the host's that calls each of its instances with a silent block once a
// block's duration, on a schedule of absolute times as an audio device's interrupts would pace
// it. A cycle that ends after the next was due starts the schedule again from its end (a device
// would have dropped out), and is counted.
class PacedBlocks
{
public:
    // The period is cut to whole nanoseconds: 512 samples at 48000 Hz give 10666666 ns, about
    // 93.75 cycles a second. The instances are borrowed and have to outlive this object.
    PacedBlocks(std::vector<Vst3Instance*> instances, int block, double rate)
        : period(std::chrono::nanoseconds(static_cast<int64_t>(1.0e9 * block / rate)))
    {
        // Started in the body, when every member the new thread reads has been initialised.
        thread = std::thread([this, instances = std::move(instances), block] { run(instances, block); });
        // Waits until the thread has published its ID, so threadId is valid as soon as the
        // constructor returns and run can list the thread as the host's before it samples. No task
        // has the ID 0.
        while (id.load() == 0)
            std::this_thread::yield();
    }
    ~PacedBlocks()
    {
        // The sleep is not interrupted, so the join can take until the current cycle's due time.
        stopping = true;
        thread.join();
    }

    int threadId() const { return id.load(); }
    struct Counts
    {
        uint64_t cycles = 0;
        uint64_t late = 0;
        uint64_t refused = 0;
    };
    // Adds to the sum instead of replacing it, so that several threads can be totalled. The
    // counters are read one by one while the thread may be running, so they can be a cycle apart.
    void addCounts(Counts& sum) const
    {
        sum.cycles += cycles.load();
        sum.late += late.load();
        sum.refused += refused.load();
    }

private:
    void run(const std::vector<Vst3Instance*>& instances, int block)
    {
        // Linux allows 15 characters in a thread name and this one has 14. It is set before the ID
        // is published, so whoever knows the ID also finds the name.
        pthread_setname_np(pthread_self(), "qmv-host-audio");
        // The leading colons are needed: the member function of the same name hides the free one
        // here.
        id = ::threadId();
        timespec due {};
        clock_gettime(CLOCK_MONOTONIC, &due);
        // Carries whole seconds out of the nanoseconds, which clock_nanosleep needs below one
        // second. From 995000000 ns, a step of 10666666 gives 1005666666, so one second is carried
        // and 5666666 ns remain.
        const auto advance = [](timespec& time, int64_t ns) {
            ns += time.tv_nsec;
            time.tv_sec += static_cast<time_t>(ns / 1000000000);
            time.tv_nsec = static_cast<long>(ns % 1000000000);
        };
        while (!stopping.load(std::memory_order_relaxed))
        {
            for (auto* instance : instances)
                if (instance->processSilence(block) != Steinberg::kResultOk)
                    refused.fetch_add(1, std::memory_order_relaxed);
            // Relaxed order is enough, as the counters are plain totals and no other data is
            // handed over through them.
            cycles.fetch_add(1, std::memory_order_relaxed);
            // Counted from the last due time and not from now, so the small delays of waking up do
            // not add to each other.
            advance(due, period.count());
            timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > due.tv_sec || (now.tv_sec == due.tv_sec && now.tv_nsec > due.tv_nsec))
            {
                late.fetch_add(1, std::memory_order_relaxed);
                // The next cycle then starts at once without a sleep and is due a full period from
                // now. Keeping the old schedule would bring a burst of cycles to catch up.
                due = now;
            }
            else
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        }
    }

    const std::chrono::nanoseconds period;
    std::atomic<bool> stopping { false };
    std::atomic<int> id { 0 };
    std::atomic<uint64_t> cycles { 0 };
    std::atomic<uint64_t> late { 0 };
    std::atomic<uint64_t> refused { 0 };
    std::thread thread;
};

// CPU time is a total over the span, while both switch counts are rates.
struct Row
{
    std::string label;
    int threads = 0;
    double cpuMs = 0.0;
    double voluntary = 0.0; // per second
    double involuntary = 0.0;

    // Rates may be summed because the rows made in run are all divided by the same span. The label
    // stays as it is.
    void add(const Row& other)
    {
        threads += other.threads;
        cpuMs += other.cpuMs;
        voluntary += other.voluntary;
        involuntary += other.involuntary;
    }
};

// Takes the rows by value, since it sorts its own copy; the busiest sleepers come first.
void printRows(const std::string& title, std::vector<Row> rows)
{
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.voluntary > b.voluntary; });
    Row total { "(all)" };
    // The title's 36 columns match the two spaces and 34 columns of a row. The last width is 16
    // here but 15 in a row because the line break is part of the padded text.
    std::cout << std::left << std::setw(36) << title << std::right << std::setw(8) << "threads" << std::setw(12)
              << "cpu_ms" << std::setw(14) << "voluntary/s" << std::setw(16) << "involuntary/s\n";
    const auto print = [](const Row& row) {
        std::cout << "  " << std::left << std::setw(34) << row.label << std::right << std::setw(8) << row.threads
                  << std::fixed << std::setprecision(1) << std::setw(12) << row.cpuMs << std::setw(14) << row.voluntary
                  << std::setw(15) << row.involuntary << "\n";
    };
    for (const auto& row : rows)
    {
        print(row);
        total.add(row);
    }
    print(total);
}

void printUsage(std::ostream& out)
{
    out << "usage: qmv_idle [--plugin BUNDLE] [--instances N] [--seconds S] [--settle S] [--rate HZ]\n"
        << "                [--block N] [--blocks paced|none] [--audio-threads N] [--per-thread]\n"
        << "  --plugin      the VST3 bundle or a file inside it (default: the one this build made)\n"
        << "  --instances   instances made and prepared (default 1)\n"
        << "  --seconds     span measured (default 10)\n"
        << "  --settle      wait after the last preparation before measuring (default 2)\n"
        << "  --rate --block  the sample rate and block size (default 48000 and 512)\n"
        << "  --blocks      paced: one audio thread calls every instance with a silent block once a\n"
        << "                block's duration, as a DAW does with its transport stopped (default);\n"
        << "                none: no block at all\n"
        << "  --audio-threads N  paced blocks from N audio threads, the instances dealt out among\n"
        << "                them in turn, as a DAW spreads its tracks over its process threads (default 1)\n"
        << "  --per-thread  one row per thread instead of one per thread name\n"
        << "Loads the plug-in through the VST3 SDK's module loader with a host context that offers\n"
        << "no run loop. Prints the plug-in's threads' voluntary wake-ups per second first, then per\n"
        << "thread name the CPU time and the voluntary and involuntary context switches over the\n"
        << "span, the plug-in's threads and the host's apart (\"(unnamed)\": a thread of the plug-in\n"
        << "that took the name of the host's thread that started it); last, which threads of the\n"
        << "plug-in still run right after its last instance and its module are gone. The host's\n"
        << "main thread only sleeps meanwhile.\n";
}

// Exit code 2 marks a bad command line; a plug-in that fails to load or prepare gives 1.
int usageError(const std::string& text)
{
    std::cerr << "qmv_idle: " << text << "\n";
    printUsage(std::cerr);
    return 2;
}

// The whole of `text` as a number, or nothing.
template <typename Number>
std::optional<Number> numberIn(const std::string& text)
{
    std::istringstream in(text);
    Number number {};
    // The number has to reach the end of the text: "10x" is turned down, and "2.5" read as an int
    // stops at the point and gives nothing.
    if (!(in >> number) || !in.eof())
        return std::nullopt;
    return number;
}

// Reads the command line into `options`; an error's text, or an empty one.
std::string readOptions(int argc, char* argv[], Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string option(argv[i]);
        if (option == "--per-thread")
        {
            options.perThread = true;
            continue;
        }
        // Every option other than --per-thread takes a value, so one that stands last is
        // incomplete.
        if (i + 1 >= argc)
            return "unknown or incomplete argument " + option;
        const std::string value(argv[++i]);
        // Both readings are tried before the option is known. For a path or a word they are
        // normally empty, and those branches do not look at them.
        const auto positive = numberIn<double>(value);
        const auto whole = numberIn<int>(value);
        // A value out of range fails its branch's condition and falls through to the final else,
        // so "--block 0" is reported as a bad argument. Only --settle accepts 0.
        if (option == "--plugin")
            options.plugin = fs::absolute(value);
        else if (option == "--instances" && whole && *whole > 0)
            options.instances = *whole;
        else if (option == "--seconds" && positive && *positive > 0.0)
            options.seconds = *positive;
        else if (option == "--settle" && positive && *positive >= 0.0)
            options.settleSeconds = *positive;
        else if (option == "--rate" && positive && *positive > 0.0)
            options.rate = *positive;
        else if (option == "--block" && whole && *whole > 0)
            options.block = *whole;
        else if (option == "--audio-threads" && whole && *whole > 0)
            options.audioThreads = *whole;
        else if (option == "--blocks" && (value == "paced" || value == "none"))
            options.blocks = value == "paced" ? Blocks::paced : Blocks::none;
        else
            return "bad argument " + option + " " + value;
    }
    return {};
}

void sleepFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int run(const Options& options)
{
    // Whatever runs now is the host's (the main thread alone, as a rule).
    std::set<int> hostThreads;
    // Taken before the module is loaded, because any thread that appears later and is not added to
    // this set counts as the plug-in's.
    for (const auto& [task, sample] : sampleThreads())
        hostThreads.insert(task);

    const auto loadStart = std::chrono::steady_clock::now();
    std::string error;
    auto module = qmvtool::Vst3Module::load(options.plugin, error);
    if (module == nullptr)
    {
        std::cerr << "qmv_idle: cannot load " << options.plugin << ": " << error << "\n";
        return 1;
    }
    // Declared after module, so an early return destroys the instances first.
    std::vector<std::unique_ptr<Vst3Instance>> instances;
    for (int i = 0; i < options.instances; ++i)
    {
        auto instance = module->createInstance(error);
        if (instance == nullptr || !instance->prepare(options.rate, options.block, error))
        {
            std::cerr << "qmv_idle: instance " << i + 1 << ": " << error << "\n";
            return 1;
        }
        instances.push_back(std::move(instance));
    }
    // Covers loading the module as well as making and preparing all the instances.
    const std::chrono::duration<double> loading = std::chrono::steady_clock::now() - loadStart;

    std::vector<std::unique_ptr<PacedBlocks>> paced;
    if (options.blocks == Blocks::paced)
    {
        // No more threads than instances, so none runs without anything to call.
        const auto threads = std::min(options.audioThreads, options.instances);
        for (int t = 0; t < threads; ++t)
        {
            std::vector<Vst3Instance*> dealt;
            // Deals in turn: with five instances and two threads, the first gets 0, 2 and 4, the
            // second 1 and 3.
            for (size_t i = static_cast<size_t>(t); i < instances.size(); i += static_cast<size_t>(threads))
                dealt.push_back(instances[i].get());
            paced.push_back(std::make_unique<PacedBlocks>(std::move(dealt), options.block, options.rate));
            // Listed as the host's before the first sample, so that its own wake-ups are not
            // charged to the plug-in.
            hostThreads.insert(paced.back()->threadId());
        }
    }
    sleepFor(options.settleSeconds);

    const auto blockCounts = [&] {
        PacedBlocks::Counts sum;
        for (const auto& thread : paced)
            thread->addCounts(sum);
        return sum;
    };
    const auto before = sampleThreads();
    const auto blocksBefore = blockCounts();
    const auto spanStart = std::chrono::steady_clock::now();
    sleepFor(options.seconds);
    const auto after = sampleThreads();
    // The rates use the time really spent, since a sleep can last longer than asked.
    const std::chrono::duration<double> span = std::chrono::steady_clock::now() - spanStart;
    const auto blocksAfter = blockCounts();
    const auto audioThreads = paced.size();
    // Joins the audio threads before any instance is destroyed. The second sample and the thread
    // count were taken above, while they still existed.
    paced.clear();

    // On Linux a new thread starts with its creator's name, so a plug-in thread that bears a host
    // name was most likely never given one of its own.
    std::set<std::string> hostNames;
    for (const auto& [task, sample] : after)
        if (hostThreads.count(task) != 0)
            hostNames.insert(sample.name);

    // The bool host is the index into both arrays: 0 for the plug-in, 1 for the host.
    std::map<std::string, Row> byName[2]; // the plug-in's, the host's
    std::vector<Row> perThread[2];
    int begun = 0;
    for (const auto& [task, end] : after)
    {
        const bool host = hostThreads.count(task) != 0;
        const auto start = before.find(task);
        const ThreadSample zero {};
        // Counters begin at zero with the thread, so a thread missing from the first sample is
        // measured from zero.
        const auto& from = start != before.end() ? start->second : zero; // begun during the span
        begun += start == before.end() ? 1 : 0;
        // An unnamed thread goes by the name of the thread that started it.
        const auto label = !host && hostNames.count(end.name) != 0 ? end.name + " (unnamed)" : end.name;
        // Nanoseconds become milliseconds and switches become a rate: 25000000 ns give 25.0 ms,
        // and 940 wake-ups in 10 s give 94.0 per second.
        const Row row { options.perThread ? label + " [" + std::to_string(task) + "]" : label, 1,
                        static_cast<double>(end.cpuNs - from.cpuNs) / 1.0e6,
                        static_cast<double>(end.voluntary - from.voluntary) / span.count(),
                        static_cast<double>(end.involuntary - from.involuntary) / span.count() };
        if (options.perThread)
            perThread[host].push_back(row);
        else
            byName[host].emplace(label, Row { label }).first->second.add(row);
    }
    // The last counts of an ended thread are lost, so it can only be reported by number.
    int ended = 0;
    for (const auto& [task, start] : before)
        ended += after.count(task) == 0 ? 1 : 0;
    // With --per-thread the maps are empty and this adds nothing; otherwise it moves the rows per
    // name to where the printing below expects them.
    for (int side = 0; side < 2; ++side)
        for (const auto& [name, row] : byName[side])
            perThread[side].push_back(row);

    Row plugin;
    for (const auto& row : perThread[0])
        plugin.add(row);
    std::cout << "plug-in threads: " << std::fixed << std::setprecision(1) << plugin.voluntary
              << " voluntary wake-ups/s (" << plugin.threads << " threads)\n";
    // A stream of its own, because std::cout is already set to fixed decimals and would print
    // 48000.0 instead of 48000.
    std::ostringstream rate;
    rate << options.rate;
    std::cout << "qmv-idle plugin=" << module->getBundle().string() << " instances=" << options.instances
              << " blocks=" << (options.blocks == Blocks::paced ? "paced" : "none") << " rate=" << rate.str()
              << " block=" << options.block << std::setprecision(2) << " load_and_prepare_s=" << loading.count()
              << " settle_s=" << options.settleSeconds << " span_s=" << span.count() << "\n";
    // The due figure follows from the measured span: 10 s at 48000 Hz in blocks of 512 make 937.5
    // cycles for each audio thread.
    if (options.blocks == Blocks::paced)
        std::cout << "audio threads: " << audioThreads << ", each " << std::setprecision(1)
                  << static_cast<double>(blocksAfter.cycles - blocksBefore.cycles) / static_cast<double>(audioThreads)
                  << " cycles in the span (" << span.count() * options.rate / options.block << " due), "
                  << blocksAfter.late - blocksBefore.late << " late in all, "
                  << blocksAfter.refused - blocksBefore.refused << " process calls refused\n";
    if (begun + ended > 0)
        std::cout << "threads begun during the span (counted from their start): " << begun
                  << "; ended during it (not counted): " << ended << "\n";
    printRows("plug-in thread", perThread[0]);
    printRows("host thread", perThread[1]);
    std::cout << std::flush;

    // Each instance holds a share of the module, so it can be unloaded only after the instances
    // and this last owner have let go.
    instances.clear();
    module.reset();
    // What of the plug-in still runs the moment its last instance and its module are gone.
    std::map<std::string, int> left;
    // The audio threads were joined earlier and the main thread is in the set, so what remains was
    // started after loading began.
    for (const auto& [task, sample] : sampleThreads())
        if (hostThreads.count(task) == 0)
            ++left[sample.name];
    std::cout << "plug-in threads still running right after the module was released:";
    for (const auto& [name, count] : left)
        std::cout << " " << name << " x" << count;
    std::cout << (left.empty() ? " none\n" : "\n");
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // Help is looked for before anything is parsed, so it is shown even beside a faulty option, on
    // standard output and with exit code 0.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h")
        {
            printUsage(std::cout);
            return 0;
        }
    Options options;
    if (const auto error = readOptions(argc, argv, options); !error.empty())
        return usageError(error);
    return run(options);
}
