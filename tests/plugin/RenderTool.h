#pragma once

// The render tool (a small command-line host) on the built VST3, for the tests that compare its
// renders: run it with options, read back what it wrote.
#include <cstdint>
#include <string>
#include <vector>

namespace qmvtest
{

using Channels = std::vector<std::vector<float>>;

struct Render
{
    int latency = -1; // the plug-in's latency after prepareToPlay, from the tool's qmv-latency line
    Channels audio;   // the output file
    std::string log;  // the tool's standard output and error
};

// Renders through the built plug-in with the render tool's options (a failed run is a test failure).
Render render(const std::string& name, const std::string& options);

// Where a render or an input file of this name goes.
std::string outputPath(const std::string& name);

// A 32-bit float WAV (plain or extensible format), interleaved channels; empty when unreadable.
Channels readFloatWav(const std::string& path);

void writeFloatWav(const std::string& path, const Channels& audio, uint32_t rate);

// The largest difference between two renders of the same shape; infinity when the shapes differ.
double largestDifference(const Channels& a, const Channels& b);

} // namespace qmvtest
