// A host that uses FFTW itself (through Debian's shared library, as a host or another plug-in in the
// process might), planning patiently and keeping wisdom, before it loads the plug-in: the plug-in
// plans with its own FFTW, so its output is the very bits a process that never touched FFTW renders.
#include "HostHarness.h"

#include <fftw3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qmvhost;

namespace
{

// The rates of the renderer's three transform sizes (256, 512 and 1024).
constexpr double rates[] = { 48000.0, 96000.0, 192000.0 };
constexpr int transformSizes[] = { 256, 512, 1024 };
constexpr const char* freshRenderVariable = "QMV_FRESH_RENDER_TO";

std::vector<float> renderEveryRate()
{
    std::vector<float> all;
    for (const double rate : rates)
    {
        const Channels output = freshRender(noise(static_cast<size_t>(rate / 2), 0.2, 5), rate, 512, fixedBlocks(512));
        for (const auto& channel : output)
            all.insert(all.end(), channel.begin(), channel.end());
    }
    return all;
}

std::vector<float> readFloats(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

struct FftwFree
{
    void operator()(void* p) const { fftwf_free(p); }
};

/** What the host's FFTW would plan now for a transform of this size and kind, as FFTW prints it. */
std::string planText(int size, bool forward, unsigned flags)
{
    std::unique_ptr<float, FftwFree> samples(fftwf_alloc_real(static_cast<size_t>(size)));
    std::unique_ptr<fftwf_complex, FftwFree> spectrum(fftwf_alloc_complex(static_cast<size_t>(size / 2 + 1)));
    fftwf_plan plan = forward ? fftwf_plan_dft_r2c_1d(size, samples.get(), spectrum.get(), flags)
                              : fftwf_plan_dft_c2r_1d(size, spectrum.get(), samples.get(), flags);
    char* printed = fftwf_sprint_plan(plan);
    std::string text = printed != nullptr ? printed : "";
    std::free(printed);
    fftwf_destroy_plan(plan);
    return text;
}

} // namespace

// Run by the case below in a process of its own, before anything there touches FFTW.
TEST(HostFftw, FreshProcessRender)
{
    const char* path = std::getenv(freshRenderVariable);
    if (path == nullptr)
        GTEST_SKIP() << "only run by HostFftw.PatientPlansAndWisdomOfTheHostChangeNoSampleOfThePlugIn";
    const auto output = renderEveryRate();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(output.data()),
               static_cast<std::streamsize>(output.size() * sizeof(float)));
}

TEST(HostFftw, PatientPlansAndWisdomOfTheHostChangeNoSampleOfThePlugIn)
{
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const std::string freshPath = testing::TempDir() + "qmv_fresh_render_" + std::to_string(getpid()) + ".f32";
    const std::string command = std::string(freshRenderVariable) + "='" + freshPath + "' '" + self
                                + "' --gtest_brief=1 --gtest_filter=HostFftw.FreshProcessRender";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto fresh = readFloats(freshPath);
    std::remove(freshPath.c_str());
    ASSERT_FALSE(fresh.empty());

    // The host: what a quick plan of each size would be, then patient plans of every size the
    // plug-in uses, their wisdom exported, forgotten and imported again, as a host keeps it.
    std::vector<std::string> quickBefore;
    for (const int size : transformSizes)
        for (const bool forward : { true, false })
            quickBefore.push_back(planText(size, forward, FFTW_ESTIMATE));
    for (const int size : transformSizes)
        for (const bool forward : { true, false })
            planText(size, forward, FFTW_PATIENT);
    char* wisdom = fftwf_export_wisdom_to_string();
    ASSERT_NE(wisdom, nullptr);
    fftwf_forget_wisdom();
    EXPECT_EQ(fftwf_import_wisdom_from_string(wisdom), 1);
    std::free(wisdom);

    // The host's planner is now in another state: a quick plan of some size takes its wisdom.
    int changedPlans = 0;
    size_t k = 0;
    for (const int size : transformSizes)
        for (const bool forward : { true, false })
            changedPlans += planText(size, forward, FFTW_ESTIMATE) != quickBefore[k++] ? 1 : 0;
    EXPECT_GT(changedPlans, 0) << "the host's wisdom changes none of its quick plans: this case proves nothing";

    const auto here = renderEveryRate();
    ASSERT_EQ(here.size(), fresh.size());
    size_t differing = 0;
    for (size_t i = 0; i < here.size(); ++i)
        differing += std::memcmp(&here[i], &fresh[i], sizeof(float)) != 0 ? 1 : 0;
    EXPECT_EQ(differing, 0u) << "samples differ from a fresh process's render, of " << here.size();
}
