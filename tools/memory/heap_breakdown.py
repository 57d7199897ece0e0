#!/usr/bin/env python3
"""Heap held by one instance of the plug-in, by component, from a heaptrack recording.

    heaptrack -o rec qmv_instance_memory --rate 48000 --instances 1
    heaptrack_print -f rec.zst --flamegraph-cost-type peak -F rec.stacks
    tools/memory/heap_breakdown.py rec.stacks [more.stacks ...]

The recording's peak is taken with the instance constructed and prepared (the measuring program
holds it until it ends). Each allocation goes to the first component whose pattern names a frame
of its call stack, frames searched from the innermost out. A build with debug information (inlined
frames named) attributes more precisely than a release build."""

import re
import sys
from collections import OrderedDict

LINE_OWNERS = [
    ("early reflections: delay lines", r"EarlyDelayBank::"),
    ("FDN: delay lines", r"FdnDelayBank::"),
    ("feedback delays: lines", r"StereoFeedbackDelay::|FeedbackDelayStage::"),
    ("limiter: look-ahead lines", r"StereoLimiter::"),
]

# (component, frame pattern), tried in this order.
RULES = [
    ("binaural: HRIR set", r"hrirtools::readbin|HrirSet"),
    ("binaural: response spectra", r"computeResponseSpectra|ResponseSpectra"),
    ("binaural: running buffers and FFT", r"binauralrenderer::|BinauralStage::|fftfilt::|kiss_fft"),
    ("stages: scratch signals", r"resizeSignals?$|growSignals|resizeCrossFeed|ValueSignal::prepare|resizeBuffers|"
                                r"InputDelay::prepare|resetLoopDelay|SharedSignals"),
    ("engine: channel scratch", r"CoreObject::prepareChannelScratch"),
    ("engine: event lists, queues, list pool", r"EngineCore::EngineCore|Engine::Engine|EventQueue"),
    ("engine: parameter interfaces", r"ParameterInterfaceAsync"),
    ("engine: patcher states", r"PatcherState::|StateExchange::|getPatcherState|parsePresetList"),
    ("patch objects (children, list tables, lists)", r"TopPatcher::|GeneratedChildPatcher::|ModeListTable|listReserve|"
                                                    r"initDataRef|createChild|initializeObjects"),
    ("parameter objects", r"JuceAudioParameterFactory|FloatParameter|AudioProcessor::addParameter"),
    ("online services", r"OV::Backend|curl_"),
    ("processor (members, worker thread, wake-up)", r"JuceAudioProcessor::|CustomAudioProcessor::|EventWakeUp|"
                                                    r"createDefaultProcessor|CoreObject::"),
    ("framework wrapper: MIDI controller parameters", r"initialiseMidiControllerMappings"),
    ("framework wrapper: other", r"JuceVST3EditController|JuceVST3Component|JucePluginFactory|juce::JuceAudioProcessor"),
    ("module load (static data)", r"^dlopen|_dl_init|call_init"),
    ("host: its objects for the instance", r"VST3PluginInstance|VST3ComponentHolder|createPluginInstance|"
                                           r"createInstanceFromDescription|VST3ModuleHandle"),
]
LINE_FRAME = re.compile(r"PatchDelayLine::|InterleavedAudioBuffer::(allocateIfNeeded|requestSize)|DataRef::allocateIfNeeded|DelayRing")


def name_of(frame):
    """The function's qualified name: no source file, no argument list, no template arguments."""
    frame = re.sub(r" \([^()]*\)$", "", frame)
    depth = 0
    out = []
    for ch in frame:
        if ch in "(<":
            depth += 1
        elif ch in ")>":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out).strip()


def component(names):
    inner_first = list(reversed(names))
    if any(LINE_FRAME.search(n) for n in inner_first):
        for n in inner_first:
            for owner, pattern in LINE_OWNERS:
                if re.search(pattern, n):
                    return owner
        return "delay lines (owner not named)"
    for name, pattern in RULES:
        if any(re.search(pattern, n) for n in inner_first):
            return name
    return "host process (not per instance)"


def main(paths):
    order = [o for o, _ in LINE_OWNERS] + ["delay lines (owner not named)"] + [r for r, _ in RULES]
    order.append("host process (not per instance)")
    for path in paths:
        totals = OrderedDict((name, 0) for name in order)
        for line in open(path):
            stack, _, count = line.rstrip("\n").rpartition(" ")
            size = int(count)
            if size:
                totals[component([name_of(f) for f in stack.split(";") if f])] += size
        print(f"== {path}")
        for name, size in totals.items():
            print(f"{size / 1024:10.1f} KiB  {name}")
        print(f"{sum(totals.values()) / 1024:10.1f} KiB  total")


if __name__ == "__main__":
    main(sys.argv[1:])
