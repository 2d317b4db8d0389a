/*
 * Builds one lilv world on first use and turns its plug-ins into cached descriptions. FindPlugin
 * and AllPlugins take worldMutex, call EnsureWorld and pass what they select to Describe, which
 * reads ports, extensions and editor once per URI and afterwards returns the stored result. The
 * static helpers that touch the world or the caches rely on the caller holding that mutex.
 * URI-to-number mapping has tables and a mutex of its own, so a plug-in can map URIs without the
 * world lock.
 */
#include "plugin_world.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/parameters/parameters.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/ui/ui.h>
#include <lv2/worker/worker.h>
#include <suil/suil.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace brakkel {
namespace {

std::mutex worldMutex;
LilvWorld* world = nullptr;
std::map<std::string, std::unique_ptr<PluginDesc>> descs;  // by URI
std::vector<std::string> loadedBundles;

// EnsureWorld takes this mutex while worldMutex is held, so code holding this one must not ask for
// worldMutex.
std::mutex uridMutex;
std::unordered_map<std::string, LV2_URID> uridOf;
// The entry at index 0 keeps real ids starting at 1, because LV2 reserves URID 0 as invalid. An id
// is the index of its URI here, so entries must never be removed or reordered.
std::vector<std::string> uriOfUrid{""};

LV2_URID MapUri(LV2_URID_Map_Handle, const char* uri) {
    std::lock_guard<std::mutex> lock(uridMutex);
    auto found = uridOf.find(uri);
    if (found != uridOf.end()) return found->second;
    const auto id = static_cast<LV2_URID>(uriOfUrid.size());
    uriOfUrid.emplace_back(uri);
    uridOf.emplace(uri, id);
    return id;
}

const char* UnmapUri(LV2_URID_Unmap_Handle, LV2_URID urid) {
    std::lock_guard<std::mutex> lock(uridMutex);
    return urid < uriOfUrid.size() ? uriOfUrid[urid].c_str() : nullptr;
}

LV2_URID_Map uridMap{nullptr, MapUri};
LV2_URID_Unmap uridUnmap{nullptr, UnmapUri};
Urids urids{};

// The hash depends on the URI text alone, so a plug-in keeps its id from one process to the next.
// The multiplication wraps modulo 2^32, and two URIs can in principle share a value.
uint32_t Fnv1a(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

// Takes ownership of the node and copies its text before freeing it. Pass only nodes the caller
// owns, such as a plug-in's name, not ones lilv keeps, such as its URI. Null gives an empty text.
std::string NodeText(LilvNode* node) {
    std::string text = node ? lilv_node_as_string(node) : "";
    lilv_node_free(node);
    return text;
}

// Uses the first value when there are several and gives 0 when the plug-in declares none.
int IntValue(const LilvPlugin* p, const char* predicate) {
    LilvNode* pred = lilv_new_uri(world, predicate);
    LilvNodes* values = lilv_plugin_get_value(p, pred);
    int v = values && lilv_nodes_size(values) ? lilv_node_as_int(lilv_nodes_get_first(values)) : 0;
    lilv_nodes_free(values);
    lilv_node_free(pred);
    return v;
}

// Asks the plug-in's Turtle data, so nothing is instantiated to find out.
bool HasExtension(const LilvPlugin* p, const char* uri) {
    LilvNode* node = lilv_new_uri(world, uri);
    LilvNodes* data = lilv_plugin_get_extension_data(p);
    bool has = lilv_nodes_contains(data, node);
    lilv_nodes_free(data);
    lilv_node_free(node);
    return has;
}

// lilv reports a range value the plug-in does not declare as NaN, which would otherwise spread
// into clamping and parameter values.
float Finite(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

void DescribePorts(PluginDesc& d) {
    const LilvPlugin* p = d.plugin;
    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* output = lilv_new_uri(world, LV2_CORE__OutputPort);
    LilvNode* atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode* midi = lilv_new_uri(world, LV2_MIDI__MidiEvent);
    LilvNode* position = lilv_new_uri(world, LV2_TIME__Position);
    const uint32_t n = lilv_plugin_get_num_ports(p);
    std::vector<float> mins(n), maxs(n), defs(n);
    lilv_plugin_get_port_ranges_float(p, mins.data(), maxs.data(), defs.data());
    for (uint32_t i = 0; i < n; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
        PortDesc pd;
        pd.index = i;
        pd.symbol = lilv_node_as_string(lilv_port_get_symbol(p, port));
        const bool in = lilv_port_is_a(p, port, input), out = lilv_port_is_a(p, port, output);
        if (lilv_port_is_a(p, port, audio)) {
            pd.role = in ? PortRole::AudioIn : out ? PortRole::AudioOut : PortRole::Other;
        } else if (lilv_port_is_a(p, port, control)) {
            pd.role = in ? PortRole::ControlIn : PortRole::ControlOut;
            pd.minimum = Finite(mins[i], 0.0f);
            pd.maximum = Finite(maxs[i], 1.0f);
            pd.fallback = Finite(defs[i], pd.minimum);
            // std::clamp needs its bounds in order. With a minimum of 5 and no maximum or default,
            // the maximum becomes 1 and the fallback 5; the swap gives the range 1 to 5 and the
            // fallback stays 5.
            if (pd.maximum < pd.minimum) std::swap(pd.minimum, pd.maximum);
            pd.fallback = std::clamp(pd.fallback, pd.minimum, pd.maximum);
        } else if (lilv_port_is_a(p, port, atom)) {
            // Every atom input gets a valid sequence each run, whatever it takes.
            if (in) {
                pd.role = PortRole::EventIn;
                // Ports are visited in ascending order, so the test for a negative value keeps the
                // lowest-numbered MIDI input.
                if (lilv_port_supports_event(p, port, midi) && d.midiIn < 0) d.midiIn = static_cast<int>(i);
                d.readsTime |= lilv_port_supports_event(p, port, position);
            } else if (out) {
                pd.role = PortRole::AtomOut;
            }
        }
        switch (pd.role) {
        case PortRole::AudioIn: d.audioIn.push_back(i); break;
        case PortRole::AudioOut: d.audioOut.push_back(i); break;
        case PortRole::ControlIn: d.controlIn.push_back(i); break;
        default: break;
        }
        // Ports of every role are stored, Other included, so that ports[i] stays the port with
        // index i. The move comes last because the switch still reads the role.
        d.ports.push_back(std::move(pd));
    }
    for (LilvNode* node : {audio, control, input, output, atom, midi, position}) lilv_node_free(node);
}

void DescribeEditor(PluginDesc& d) {
    LilvUIs* uis = lilv_plugin_get_uis(d.plugin);
    LilvNode* x11 = lilv_new_uri(world, LV2_UI__X11UI);
    LILV_FOREACH (uis, it, uis) {
        const LilvUI* ui = lilv_uis_get(uis, it);
        const LilvNode* type = nullptr;
        // suil judges whether it can embed this UI in an X11 host; the first one it accepts is
        // taken and the rest are not looked at.
        if (lilv_ui_is_supported(ui, suil_ui_supported, x11, &type)) {
            d.hasEditor = true;
            d.uiUri = lilv_node_as_uri(lilv_ui_get_uri(ui));
            // The parsed paths are allocated for the caller, hence the copies before lilv_free. A
            // URI that is not a file URI gives null, stored as an empty path.
            char* binary = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_binary_uri(ui)), nullptr);
            char* bundle = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_bundle_uri(ui)), nullptr);
            d.uiBinary = binary ? binary : "";
            d.uiBundle = bundle ? bundle : "";
            lilv_free(binary);
            lilv_free(bundle);
            break;
        }
    }
    lilv_node_free(x11);
    lilv_uis_free(uis);
}

// The caller holds worldMutex. Entries are never erased and each description sits behind its own
// unique_ptr, so the returned pointer stays valid while the map grows.
PluginDesc* Describe(const LilvPlugin* p) {
    const std::string uri = lilv_node_as_uri(lilv_plugin_get_uri(p));
    auto& slot = descs[uri];
    if (slot) return slot.get();
    slot = std::make_unique<PluginDesc>();
    PluginDesc& d = *slot;
    d.plugin = p;
    d.uri = uri;
    d.name = NodeText(lilv_plugin_get_name(p));
    d.vendor = NodeText(lilv_plugin_get_author_name(p));
    d.uniqueId = Fnv1a(uri);
    // Minor version in the high 16 bits, micro in the low: minor 2, micro 4 gives 0x00020004. The
    // mask keeps a large micro version out of the minor half.
    d.version = static_cast<uint32_t>(IntValue(p, LV2_CORE__minorVersion)) << 16 |
                (static_cast<uint32_t>(IntValue(p, LV2_CORE__microVersion)) & 0xFFFF);
    DescribePorts(d);
    d.hasState = HasExtension(p, LV2_STATE__interface);
    d.hasWorker = HasExtension(p, LV2_WORKER__interface);
    LilvNode* broken = lilv_new_uri(world, LV2_CORE__inPlaceBroken);
    d.inPlaceBroken = lilv_plugin_has_feature(p, broken);
    lilv_node_free(broken);
    // The order of tests matters only through the audio inputs: a plug-in with MIDI input and
    // audio both ways counts as an effect, and one without audio outputs is neither kind.
    if (d.audioIn.empty() && !d.audioOut.empty() && d.midiIn >= 0) d.kind = BK_KIND_INSTRUMENT;
    else if (!d.audioIn.empty() && !d.audioOut.empty()) d.kind = BK_KIND_EFFECT;
    else d.kind = BK_KIND_OTHER;
    DescribeEditor(d);
    return &d;
}

// Runs under worldMutex. The urids are filled once, here, and not written again, which lets Uri
// hand out a reference that is read without a lock.
void EnsureWorld() {
    if (world) return;
    world = lilv_world_new();
    lilv_world_load_all(world);
    urids.atomSequence = MapUri(nullptr, LV2_ATOM__Sequence);
    urids.atomChunk = MapUri(nullptr, LV2_ATOM__Chunk);
    urids.atomFloat = MapUri(nullptr, LV2_ATOM__Float);
    urids.atomInt = MapUri(nullptr, LV2_ATOM__Int);
    urids.midiEvent = MapUri(nullptr, LV2_MIDI__MidiEvent);
    urids.paramSampleRate = MapUri(nullptr, LV2_PARAMETERS__sampleRate);
    urids.bufMaxBlock = MapUri(nullptr, LV2_BUF_SIZE__maxBlockLength);
    urids.bufMinBlock = MapUri(nullptr, LV2_BUF_SIZE__minBlockLength);
    urids.bufNominalBlock = MapUri(nullptr, LV2_BUF_SIZE__nominalBlockLength);
    urids.bufSequenceSize = MapUri(nullptr, LV2_BUF_SIZE__sequenceSize);
    urids.atomObject = MapUri(nullptr, LV2_ATOM__Object);
    urids.timePosition = MapUri(nullptr, LV2_TIME__Position);
    urids.timeBpm = MapUri(nullptr, LV2_TIME__beatsPerMinute);
    urids.timeBeatsPerBar = MapUri(nullptr, LV2_TIME__beatsPerBar);
    urids.timeBeatUnit = MapUri(nullptr, LV2_TIME__beatUnit);
}

// True only when a manifest.ttl inside can be opened, so a plain directory that is no LV2 bundle
// is turned down too.
bool IsDirectory(const std::string& path) {
    FILE* f = std::fopen((path + "/manifest.ttl").c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The world may know a bundle by another path (a symbolic link in LV2_PATH).
bool SameBundle(const LilvNode* bundleUri, const std::string& realDir) {
    char* path = lilv_file_uri_parse(lilv_node_as_uri(bundleUri), nullptr);
    char real[PATH_MAX];
    // realpath drops a trailing slash, while realDir carries one, so it is added back before
    // comparing: /opt/amp.lv2 becomes /opt/amp.lv2/.
    bool same = path && realpath(path, real) && realDir == std::string(real) + "/";
    lilv_free(path);
    return same;
}

// A bundle outside the LV2 path is loaded once; its plug-ins join the world.
const LilvPlugin* FromBundle(const char* path) {
    char real[PATH_MAX];
    if (!realpath(path, real) || !IsDirectory(real)) return nullptr;
    std::string dir = real;
    // lilv expects a bundle URI to end in a slash, and SameBundle compares against this form.
    if (dir.back() != '/') dir += '/';
    LilvNode* bundle = lilv_new_file_uri(world, nullptr, dir.c_str());
    auto firstOfBundle = [&] {
        const LilvPlugin* first = nullptr;
        const LilvPlugins* all = lilv_world_get_all_plugins(world);
        std::string firstUri;
        LILV_FOREACH (plugins, it, all) {
            const LilvPlugin* p = lilv_plugins_get(all, it);
            if (!SameBundle(lilv_plugin_get_bundle_uri(p), dir)) continue;
            std::string uri = lilv_node_as_uri(lilv_plugin_get_uri(p));
            // A bundle may hold several plug-ins; taking the smallest URI makes the choice
            // independent of the order lilv lists them in.
            if (!first || uri < firstUri) {
                first = p;
                firstUri = uri;
            }
        }
        return first;
    };
    // A bundle of the LV2 path is in the world already.
    const LilvPlugin* first = firstOfBundle();
    // The list also remembers bundles that yielded no plug-in, so asking for one again returns
    // null without loading it a second time.
    if (!first && std::find(loadedBundles.begin(), loadedBundles.end(), dir) == loadedBundles.end()) {
        lilv_world_load_bundle(world, bundle);
        loadedBundles.push_back(dir);
        first = firstOfBundle();
    }
    lilv_node_free(bundle);
    return first;
}

}  // namespace

LilvWorld* World() {
    std::lock_guard<std::mutex> lock(worldMutex);
    EnsureWorld();
    return world;
}

LV2_URID_Map* UridMap() { return &uridMap; }
LV2_URID_Unmap* UridUnmap() { return &uridUnmap; }
const Urids& Uri() {
    // Called for its effect: it makes sure the urids are filled before the reference goes out.
    World();
    return urids;
}

const PluginDesc* FindPlugin(const char* uriOrBundle) {
    if (!uriOrBundle || !*uriOrBundle) return nullptr;
    std::lock_guard<std::mutex> lock(worldMutex);
    EnsureWorld();
    const LilvPlugin* p = nullptr;
    // A colon marks a URI unless the text starts like a path: urn:example:amp is looked up as a
    // URI, ./a:b.lv2 and plugins/amp.lv2 as bundles. A relative path with a colon needs the
    // leading ./ to be read as a path.
    if (std::strchr(uriOrBundle, ':') && uriOrBundle[0] != '/' && uriOrBundle[0] != '.') {
        LilvNode* uri = lilv_new_uri(world, uriOrBundle);
        if (uri) p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    } else {
        p = FromBundle(uriOrBundle);
    }
    return p ? Describe(p) : nullptr;
}

std::vector<const PluginDesc*> AllPlugins() {
    std::lock_guard<std::mutex> lock(worldMutex);
    EnsureWorld();
    std::vector<const PluginDesc*> out;
    const LilvPlugins* all = lilv_world_get_all_plugins(world);
    // The first call describes every plug-in not yet asked for, all under worldMutex; later calls
    // find them in the cache.
    LILV_FOREACH (plugins, it, all) out.push_back(Describe(lilv_plugins_get(all, it)));
    std::sort(out.begin(), out.end(), [](const PluginDesc* a, const PluginDesc* b) { return a->uri < b->uri; });
    return out;
}

void FillEntry(const PluginDesc& d, BK_PLUGINENTRY* e) {
    std::memset(e, 0, sizeof *e);
    // snprintf cuts a text too long for its field and still terminates it, so a long URI may
    // arrive shortened.
    std::snprintf(e->uri, sizeof e->uri, "%s", d.uri.c_str());
    std::snprintf(e->name, sizeof e->name, "%s", d.name.c_str());
    e->kind = d.kind;
    e->param_count = static_cast<DWORD>(d.controlIn.size());
    e->audio_inputs = static_cast<DWORD>(d.audioIn.size());
    e->audio_outputs = static_cast<DWORD>(d.audioOut.size());
}

}  // namespace brakkel
