// The endpoint catalogue of the shared-endpoint add-on: the virtual pair
// that is always present and the sound server's sinks and sources.
#pragma once

#include "drovenn.h"

#include <string>

enum class EndpointKind { VirtualOutput, VirtualInput, VirtualLoopback, VirtualUnplugged, PulseSink, PulseSource };

struct Endpoint {
    EndpointKind kind = EndpointKind::VirtualOutput;
    const char* name = "";  // interned: stays valid while the library is loaded
    const char* id = "";
    DWORD flags = 0;        // BASS_DEVICE_* / BASS_WASAPI_DEVICE_* without INIT
    DWORD mixfreq = 0;
    DWORD mixchans = 0;
    std::string pulseName;  // sink or source name on the sound server
};

constexpr int kMaxEndpoints = 64;

// Index of the always-present virtual endpoints.
constexpr int kVirtualOutputIndex = 0;
constexpr int kVirtualInputIndex = 1;
constexpr int kVirtualLoopbackIndex = 2;

// Rebuilds the table (the server is asked again) unless an endpoint is open;
// returns the number of endpoints.  Host threads only.
int RescanEndpoints(bool anyOpen);
// The endpoint at `index` of the current table, or nullptr.
const Endpoint* EndpointAt(int index);
int EndpointCount();
// The default output (want_input false) or input endpoint index.
int DefaultEndpoint(bool wantInput);

// Mix format of the virtual endpoints: KESTRUNE_WASAPI_FORMAT "<rate>x<chans>",
// default 44100x2; a malformed value falls back to the default.
void VirtualMixFormat(DWORD* freq, DWORD* chans);

// Interns a string so that pointers handed to callers stay valid.
const char* InternName(const std::string& text);

// Asks the sound server (PulseAudio or PipeWire's PulseAudio service) for its
// sinks and sources and appends them with AddEndpoint; false when no server
// answers within a short time.  Never starts a server.
bool ScanPulseEndpoints(void (*add)(const Endpoint&));
