// The editor opened and closed 50 times while audio runs, as a user flipping the plug-in window:
// no crash, no X error in the host, no child process left, memory stable, no descriptor left open
// but the framework's own pipes (reported: its Linux browser view keeps four per view it made).

#include "EditorHost.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

using namespace editorhost;

namespace
{
// Sends this process's standard error (and so that of the browser's child processes, which
// inherit it) to a file while it lives, then copies it back and reports what it held.
class StandardErrorCapture
{
public:
    StandardErrorCapture() : file(juce::File::createTempFile(".stderr"))
    {
        saved = dup(STDERR_FILENO);
        const int fd = open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }

    // Restores standard error and returns what was written to it meanwhile.
    juce::String finish()
    {
        if (saved >= 0)
        {
            dup2(saved, STDERR_FILENO);
            close(saved);
            saved = -1;
        }
        const auto text = file.loadFileAsString();
        file.deleteFile();
        std::cerr << text;
        return text;
    }

    ~StandardErrorCapture() { finish(); }

private:
    juce::File file;
    int saved = -1;
};

int countLinesWith(const juce::String& text, const juce::StringArray& markers)
{
    int count = 0;
    for (const auto& line : juce::StringArray::fromLines(text))
        for (const auto& marker : markers)
            if (line.contains(marker))
            {
                ++count;
                break;
            }
    return count;
}
} // namespace

TEST(EditorOpenClose, FiftyTimesWhileAudioRuns)
{
    constexpr int cycles = 50;
    constexpr int warmUpCycles = 5;
    // Well above what a leak of the editor's own would stay under: the page, its images and the
    // browser view's bookkeeping come and go with every open.
    constexpr long allowedGrowthKiB = 40 * 1024;

    PluginSession session;
    AudioPump audio(session.processor());
    StandardErrorCapture childOutput;
    const int xErrorsBefore = countXErrors();

    long residentAfterWarmUp = 0;
    int descriptorsAfterWarmUp = 0, pipesAfterWarmUp = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle)
    {
        SCOPED_TRACE(cycle);
        session.openEditor();
        // Every other editor is closed while its page is still loading.
        if (cycle % 2 == 0)
        {
            ASSERT_TRUE(session.waitForPage());
        }
        else
            runFor(cycle * 7 % 200);
        session.closeEditor();
        ASSERT_TRUE(runUntil([] { return countChildProcesses() == 0; }, 30000));
        EXPECT_EQ(session.processor().numEditors.load(), 0);

        if (cycle == warmUpCycles)
        {
            runFor(200);
            residentAfterWarmUp = residentKiB();
            descriptorsAfterWarmUp = countOpenFileDescriptors();
            pipesAfterWarmUp = countOpenPipes();
        }
    }
    runFor(500);
    const long residentGrowth = residentKiB() - residentAfterWarmUp;
    const int descriptorGrowth = countOpenFileDescriptors() - descriptorsAfterWarmUp;
    const int pipeGrowth = countOpenPipes() - pipesAfterWarmUp;
    const int xErrors = countXErrors() - xErrorsBefore;
    const auto helperOutput = childOutput.finish();
    const int helperXErrors = countLinesWith(
        helperOutput, { "X Window System error", "BadValue", "BadWindow", "BadMatch", "BadDrawable", "BadAtom" });

    std::cout << "open/close x" << cycles << ": " << audio.blocksProcessed() << " audio blocks; resident memory "
              << (residentGrowth >= 0 ? "+" : "") << residentGrowth << " KiB and open file descriptors "
              << (descriptorGrowth >= 0 ? "+" : "") << descriptorGrowth << " (pipes " << (pipeGrowth >= 0 ? "+" : "")
              << pipeGrowth << ") over the last " << cycles - warmUpCycles << " cycles; X errors: " << xErrors
              << " in the host, " << helperXErrors << " reported by the browser's helper process" << std::endl;
    RecordProperty("resident_growth_kib", static_cast<int>(residentGrowth));
    RecordProperty("descriptor_growth", descriptorGrowth);
    RecordProperty("pipe_growth", pipeGrowth);
    RecordProperty("helper_x_errors", helperXErrors);

    EXPECT_EQ(xErrors, 0) << describeLastXError();
    EXPECT_LT(residentGrowth, allowedGrowthKiB);
    // The framework's Linux browser view never closes the pipes to its child process and its own
    // thread (four per view made); any other descriptor left open would be ours.
    EXPECT_EQ(descriptorGrowth - pipeGrowth, 0);
}
