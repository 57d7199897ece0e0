// The choice of vector path: names, the environment's forcing (the CTest variants of the DSP tests
// set it), and the fall-back when the processor lacks a path.
#include "patch/core/VectorPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>

using Runtime::vectorpath::Path;
namespace vectorpath = Runtime::vectorpath;

TEST(VectorPath, NamesParseBackAndNothingElseDoes)
{
    for (const Path path : { Path::baseline, Path::avx2, Path::avx512 })
    {
        Path parsed = Path::baseline;
        EXPECT_TRUE(vectorpath::parse(vectorpath::nameOf(path), parsed));
        EXPECT_EQ(parsed, path);
    }
    Path untouched = Path::avx2;
    for (const char* text : std::initializer_list<const char*> { "", "AVX2", "sse2", "avx512f", "avx", nullptr })
    {
        EXPECT_FALSE(vectorpath::parse(text, untouched)) << (text != nullptr ? text : "null");
        EXPECT_EQ(untouched, Path::avx2);
    }
}

TEST(VectorPath, TheEnvironmentForcesThePathTheProcessorHas)
{
    // Run without the variable, the widest path is taken; with it, the path named (or the widest
    // when the processor lacks it).
    const char* forced = std::getenv(vectorpath::environmentVariable);
    Path expected = vectorpath::widestSupported();
    Path named = expected;
    if (forced != nullptr && vectorpath::parse(forced, named) && vectorpath::isSupported(named))
        expected = named;
    EXPECT_EQ(vectorpath::active(), expected) << (forced != nullptr ? forced : "(not set)");
}

TEST(VectorPath, TheBaselineIsAlwaysSupportedAndAMissingPathFallsBackToTheWidest)
{
    EXPECT_TRUE(vectorpath::isSupported(Path::baseline));
    const Path before = vectorpath::active();
    for (const Path path : { Path::baseline, Path::avx2, Path::avx512 })
    {
        const Path taken = vectorpath::choose(path);
        EXPECT_EQ(taken, vectorpath::isSupported(path) ? path : vectorpath::widestSupported());
        EXPECT_EQ(vectorpath::active(), taken);
        EXPECT_TRUE(vectorpath::isSupported(taken));
    }
    vectorpath::choose(before);
}
