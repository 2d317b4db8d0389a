// The LV2 world of the plug-in host: one lilv world for the process, the URID
// map every instance shares, and the description of each plug-in as the host
// uses it (ports sorted into audio, control and MIDI roles).  Host threads
// only; the world is built on first use under one mutex.
#pragma once

#include "brakkel.h"

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brakkel {

// EventIn: any atom input (MIDI, time position or both); they all read the
// run's one input sequence.
enum class PortRole { AudioIn, AudioOut, ControlIn, ControlOut, EventIn, AtomOut, Other };

struct PortDesc {
    uint32_t index = 0;
    PortRole role = PortRole::Other;
    std::string symbol;
    float minimum = 0, maximum = 1, fallback = 0;
};

struct PluginDesc {
    const LilvPlugin* plugin = nullptr;
    std::string uri, name, vendor;
    uint32_t uniqueId = 0;
    uint32_t version = 0;
    DWORD kind = BK_KIND_OTHER;
    bool hasState = false, hasWorker = false;
    std::vector<PortDesc> ports;                 // by port index
    std::vector<uint32_t> audioIn, audioOut;     // port indices in order
    std::vector<uint32_t> controlIn;             // parameter i -> port index
    int midiIn = -1;                             // the first MIDI atom input
    bool readsTime = false;                      // an atom input that takes time:Position
    bool inPlaceBroken = false;                  // outputs must not share the inputs' buffers
    bool hasEditor = false;                      // an X11 editor suil can embed
    std::string uiUri, uiBinary, uiBundle;
};

struct Urids {
    LV2_URID atomSequence, atomChunk, atomFloat, atomInt, midiEvent, paramSampleRate, bufMaxBlock, bufMinBlock,
        bufNominalBlock, bufSequenceSize, atomObject, timePosition, timeBpm, timeBeatsPerBar,
        timeBeatUnit;
};

LilvWorld* World();
LV2_URID_Map* UridMap();
LV2_URID_Unmap* UridUnmap();
const Urids& Uri();
// The plug-in a URI or bundle path names; null when none.  Descriptions live
// as long as the process.
const PluginDesc* FindPlugin(const char* uriOrBundle);
// Every installed plug-in, in URI order.
std::vector<const PluginDesc*> AllPlugins();

void FillEntry(const PluginDesc& d, BK_PLUGINENTRY* entry);

}  // namespace brakkel
