// Unloading the plug-in while a name lookup of its online services hangs, as a host does when a
// user removes the plug-in on a machine whose name server does not answer. This executable links
// neither the framework nor libcurl: the module brings both, as the plug-in does into a host.

#include "BlockingLookup.h"
#include "WaitUntil.h"
#include "support/ThreadCount.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using qmvtest::describeThreads;
using qmvtest::threadCount;

// Whether any mapping of this process comes from a file whose path contains the text.
bool isMapped(const std::string& pathPart)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(pathPart) != std::string::npos)
            return true;
    return false;
}

std::string realPath(const char* path)
{
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string(path);
}

} // namespace

// Set QMV_UNLOAD_WAIT_SECONDS (e.g. 11) to leave the lookups to end by themselves (they block
// for 10 s) and wait that long after the unload; otherwise they are released right after it.
TEST(OnlineServicesUnload, ModuleUnloadedWhileALookupHangsLeavesNothingOfItsCodeRunning)
{
    const auto modulePath = realPath(QMV_SERVICES_MODULE);
    ASSERT_FALSE(isMapped("libcurl")) << "this test must not keep libcurl loaded itself";
    const char* waitSetting = std::getenv("QMV_UNLOAD_WAIT_SECONDS");
    const int waitSeconds = waitSetting != nullptr ? std::atoi(waitSetting) : 0;
    BlockingLookup::setHoldTime(std::chrono::seconds(10));
    setenv("QMV_SERVICES_BASE_URL", (std::string("http://") + BlockingLookup::blockingHost + ":9").c_str(), 1);
    const auto threadsBefore = threadCount();

    void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto entry = reinterpret_cast<void (*)()>(dlsym(module, "servicesModuleEntry"));
    const auto exit = reinterpret_cast<void (*)()>(dlsym(module, "servicesModuleExit"));
    const auto requestThreadNameOf =
        reinterpret_cast<const char* (*)()>(dlsym(module, "servicesModuleRequestThreadName"));
    ASSERT_TRUE(entry != nullptr && exit != nullptr && requestThreadNameOf != nullptr);
    const std::string requestThreadName = requestThreadNameOf();

    entry();
    // The usage event and the version check both hang in their lookups.
    ASSERT_TRUE(BlockingLookup::waitForStarted(2, std::chrono::seconds(30)));
    EXPECT_EQ(threadCount(requestThreadName), 2);
    exit();
    EXPECT_EQ(threadCount(requestThreadName), 0);
    ASSERT_EQ(dlclose(module), 0);
    const auto unloaded = std::chrono::steady_clock::now();

    EXPECT_EQ(BlockingLookup::finished(), 0) << "unloaded while both lookups still hang";
    EXPECT_FALSE(isMapped(modulePath));
    EXPECT_TRUE(isMapped("libcurl")) << "kept loaded for the lookups it abandoned";

    if (waitSeconds > 0)
    {
        std::this_thread::sleep_until(unloaded + std::chrono::seconds(waitSeconds));
        EXPECT_EQ(BlockingLookup::finished(), 2) << "the lookups ended by themselves";
        RecordProperty("waited_after_unload_s", waitSeconds);
    }
    else
        BlockingLookup::releaseAll();

    // Each abandoned lookup returns into libcurl, which ends its thread; the process lives on.
    EXPECT_TRUE(BlockingLookup::waitForFinished(2, std::chrono::seconds(30)));
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }, std::chrono::seconds(30)))
        << "threads left: " << describeThreads();
    EXPECT_FALSE(isMapped(modulePath));
}
