/*
 * Keeps one fixed table of audio endpoints and answers lookups by index or by default role. A
 * rescan refills it from the front: the virtual endpoints first, so that their positions match the
 * index constants, then whatever the sound server scan reports through the AddEndpoint callback,
 * and last the default flags. One mutex covers the table for rescans and lookups, while the text
 * behind the name pointers lives in a separate store.
 */
#include "endpoints.h"

#include "virtual_device_settings.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

std::mutex g_table_mutex;
Endpoint g_table[kMaxEndpoints];
int g_count = 0;
bool g_scanned = false;
// A deque's push_back leaves existing elements where they are, so earlier c_str() pointers
// survive; a vector could move its strings when it grows.
std::deque<std::string> g_names;  // never shrinks: names stay valid

// Runs with g_table_mutex already held by RescanEndpoints, so it must not lock again; entries past
// the 64th are dropped.
void AddEndpoint(const Endpoint& e) {
    if (g_count >= kMaxEndpoints) return;
    g_table[g_count++] = e;
}

}  // namespace

const char* InternName(const std::string& text) {
    for (const std::string& s : g_names)
        if (s == text) return s.c_str();
    g_names.push_back(text);
    return g_names.back().c_str();
}

void VirtualMixFormat(DWORD* freq, DWORD* chans) {
    *freq = 44100;
    *chans = 2;
    const char* v = std::getenv("KESTRUNE_WASAPI_FORMAT");
    if (!v || !*v) return;
    char* end = nullptr;
    // For "48000x6" this stops at the x with f = 48000 and the second call reads c = 6; "48000"
    // alone has no x and keeps 44100x2.
    unsigned long f = std::strtoul(v, &end, 10);
    if (!end || (*end != 'x' && *end != 'X')) return;
    unsigned long c = std::strtoul(end + 1, &end, 10);
    if (*end != 0 || f < 8000 || f > 384000 || c < 1 || c > 8) return;
    *freq = static_cast<DWORD>(f);
    *chans = static_cast<DWORD>(c);
}

int RescanEndpoints(bool anyOpen) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    // An open endpoint keeps the indices as they are, but the first call still scans because the
    // table is empty.
    if (anyOpen && g_scanned) return g_count;
    g_count = 0;
    DWORD freq, chans;
    VirtualMixFormat(&freq, &chans);
    AddEndpoint({EndpointKind::VirtualOutput, InternName("Virtual output"), InternName("virtual-output"),
                 BASS_DEVICE_ENABLED, freq, chans, {}});
    AddEndpoint({EndpointKind::VirtualInput, InternName("Virtual input"), InternName("virtual-input"),
                 BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT, freq, chans, {}});
    AddEndpoint({EndpointKind::VirtualLoopback, InternName("Virtual output (loopback)"),
                 InternName("virtual-output-loopback"), BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT | BASS_DEVICE_LOOPBACK,
                 freq, chans, {}});
    // An unplugged jack, on request, so that hosts can see how one is shown.
    const char* unplugged = std::getenv("KESTRUNE_WASAPI_UNPLUGGED");
    if (unplugged && *unplugged && std::strcmp(unplugged, "0") != 0)
        AddEndpoint({EndpointKind::VirtualUnplugged, InternName("Virtual headphones"),
                     InternName("virtual-headphones"), BASS_DEVICE_ENABLED | BASS_DEVICE_UNPLUGGED, freq, chans, {}});
    // Runs under the lock, so lookups wait while the server is asked. A false result can follow
    // some added entries, which stay.
    bool serverDefaults = virtual_devices::SoundServersListed() && ScanPulseEndpoints(AddEndpoint);
    bool haveOut = false, haveIn = false;
    for (int i = 0; i < g_count; ++i) {
        if (!(g_table[i].flags & BASS_DEVICE_DEFAULT)) continue;
        (g_table[i].flags & BASS_DEVICE_INPUT ? haveIn : haveOut) = true;
    }
    // The virtual pair is the default when the server names none.
    if (!serverDefaults || !haveOut) g_table[kVirtualOutputIndex].flags |= BASS_DEVICE_DEFAULT;
    if (!serverDefaults || !haveIn) g_table[kVirtualInputIndex].flags |= BASS_DEVICE_DEFAULT;
    g_scanned = true;
    return g_count;
}

const Endpoint* EndpointAt(int index) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    if (index < 0 || index >= g_count) return nullptr;
    // Points into the table itself, so the next rescan changes what it shows.
    return &g_table[index];
}

int EndpointCount() {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    return g_count;
}

int DefaultEndpoint(bool wantInput) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (int i = 0; i < g_count; ++i) {
        DWORD f = g_table[i].flags;
        if ((f & BASS_DEVICE_DEFAULT) && ((f & BASS_DEVICE_INPUT) != 0) == wantInput && !(f & BASS_DEVICE_LOOPBACK))
            return i;
    }
    return -1;
}
