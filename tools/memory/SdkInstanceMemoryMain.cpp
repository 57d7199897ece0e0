// qmv_sdk_instance_memory: qmv_instance_memory's measuring run (--host sdk) through a host that
// keeps no per-instance storage of its own beyond the SDK's objects: the SDK's module loader makes
// and prepares N instances (no audio is processed), waits as the JUCE-based run does, and prints
// the process's largest resident size as "qmv-peak-resident kib=K".

#include "PeakResident.h"
#include "Vst3Instance.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[])
{
    std::string plugin = QMV_DEFAULT_PLUGIN;
    double rate = 48000.0;
    int block = 256;
    int count = 1;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--plugin")
            plugin = value;
        else if (option == "--rate")
            rate = std::atof(value.c_str());
        else if (option == "--block")
            block = std::atoi(value.c_str());
        else if (option == "--instances")
            count = std::atoi(value.c_str());
        else
        {
            std::cerr << "qmv_sdk_instance_memory: unknown argument " << option << "\n";
            return 2;
        }
    }
    if (argc % 2 != 1 || rate <= 0.0 || block <= 0 || count <= 0)
    {
        std::cerr << "usage: qmv_sdk_instance_memory [--plugin PATH] [--rate HZ] [--block N] [--instances N]\n";
        return 2;
    }

    std::string error;
    auto module = qmvtool::Vst3Module::load(plugin, error);
    if (module == nullptr)
    {
        std::cerr << "qmv_sdk_instance_memory: cannot load " << plugin << ": " << error << "\n";
        return 1;
    }
    std::vector<std::unique_ptr<qmvtool::Vst3Instance>> instances;
    for (int i = 0; i < count; ++i)
    {
        auto instance = module->createInstance(error);
        if (instance == nullptr || !instance->prepare(rate, block, error))
        {
            std::cerr << "qmv_sdk_instance_memory: instance " << i + 1 << ": " << error << "\n";
            return 1;
        }
        instances.push_back(std::move(instance));
    }
    // As long as the JUCE-based run lets the instances settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::cout << "qmv-peak-resident kib=" << qmvtool::peakResidentKiB() << std::endl;
    instances.clear();
    return 0;
}
