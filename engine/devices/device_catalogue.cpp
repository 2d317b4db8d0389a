/*
 * Walks the device lists of the audio libraries and turns their entries into the codes and records
 * the host works with. At start-up EnumerateDevices resets the device state, reports the devices
 * it finds, notes whether WASAPI can be used, and then lets SetupDevices, which reads that note,
 * open the defaults. The listings walk the same lists again on request. CheckIODevice goes the
 * other way: through FindDevice and the name functions it matches a remembered code and name
 * against what is present, and falls back to what the state holds.
 */
#include "devices/device_catalogue.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_codes.h"
#include "devices/device_setup.h"
#include "devices/device_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// {232685C6-6548-49D8-846D-4141A3EF7560}
constexpr BASS_ASIO_GUID kPrivateAsioClass = {0x232685C6, 0x6548, 0x49D8, {0x84, 0x6D, 0x41, 0x41, 0xA3, 0xEF, 0x75, 0x60}};

constexpr DWORD kFailedCount = static_cast<DWORD>(-1);

bool WasapiBound() { return IsBound(BASS_WASAPI_GetDeviceInfo); }
bool AsioBound() { return IsBound(BASS_ASIO_GetDeviceInfo); }

// Names are copied with at most 255 characters and the zero.
void CopyName(char* dst, const char* src) { CopyDeviceName(dst, src); }

// The report file and the log get the same lines, the log with its own prefixes.
struct Report {
    // Null when there is no workspace or the file could not be opened; Write then does nothing, so
    // callers need not ask. EnumerateDevices opens and closes it.
    FILE* file = nullptr;
    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void Report::Write(const char* format, ...) {
    if (!file) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
}

// The directory of the running program plus the driver's file name, which brings its own slash:
// C:\App\host.exe gives C:\App/asio4all.dll. Without a separator the directory is empty and the
// slash remains.
std::string PrivateAsioPath() {
    char exe[kPathSize] = {};
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string path = exe;
    // Cut at the last separator: a backslash on Windows, a slash here.
    size_t cut = path.find_last_of("\\/");
    path = cut == std::string::npos ? std::string() : path.substr(0, cut);
    return path + kPrivateAsioFile;
}

// Playback and record count enabled devices alone; asio also counts the driver added here;
// wasapiOut decides whether WASAPI is used.
struct Totals {
    int playback = 0, record = 0, asio = 0, wasapiOut = 0, wasapiIn = 0;
};

void EnumerateWasapi(Report& report, Totals& totals) {
    if (!WasapiBound()) return;
    BASS_WASAPI_DEVICEINFO info{};
    for (DWORD j = 0; BASS_WASAPI_GetDeviceInfo(j, &info); ++j) {
        if (!(info.flags & BASS_DEVICE_ENABLED) || (info.flags & BASS_DEVICE_LOOPBACK)) continue;
        bool input = info.flags & BASS_DEVICE_INPUT;
        char flags[64];
        std::snprintf(flags, sizeof flags, "\tflags:%s%s%s", input ? " input" : " output",
                      info.flags & BASS_DEVICE_DEFAULT ? " default" : "",
                      info.flags & BASS_DEVICE_UNPLUGGED ? " unplugged" : "");
        report.Write("WASAPI dev %d: %s\n", static_cast<int>(j), info.name);
        report.Write("%s (%d)\n", flags, static_cast<int>(info.flags));
        LogLine("WASAPI dev %d: %s\n", static_cast<int>(j), info.name);
        LogLine("%s (%d)\n", flags, static_cast<int>(info.flags));
        ++(input ? totals.wasapiIn : totals.wasapiOut);
    }
}

void EnumerateNormal(Report& report, Totals& totals) {
    BASS_DEVICEINFO info{};
    // Playback device 0 is the library's no-sound device, so the walk starts at 1; recording
    // devices start at 0.
    for (DWORD i = 1; BASS_GetDeviceInfo(i, &info); ++i) {
        report.Write("Playback device %d name: %s, flags: 0x%X\n", static_cast<int>(i), info.name, info.flags);
        LogLine("\nPlayback device %d name: %s, flags: 0x%X\n", static_cast<int>(i), info.name, info.flags);
        if (info.flags & BASS_DEVICE_ENABLED) ++totals.playback;
    }
    for (DWORD i = 0; BASS_RecordGetDeviceInfo(i, &info); ++i) {
        report.Write("Record device %d name: %s, flags: 0x%X\n", static_cast<int>(i), info.name, info.flags);
        LogLine("\nRecord device %d name: %s, flags: 0x%X\n", static_cast<int>(i), info.name, info.flags);
        if (info.flags & BASS_DEVICE_ENABLED) ++totals.record;
    }
}

// When no installed driver bears the private driver's name, the copy beside the program is
// registered. The listings see it as well, because they walk the library's list again.
void EnumerateAsio(Report& report, Totals& totals) {
    if (!AsioBound()) return;
    bool installed = false;
    BASS_ASIO_DEVICEINFO info{};
    for (DWORD k = 0; BASS_ASIO_GetDeviceInfo(k, &info); ++k) {
        report.Write("ASIO devive %d name: %s, driver: %s\n", static_cast<int>(k), info.name, info.driver);
        LogLine("\nASIO devive %d name: %s, driver: %s\n", static_cast<int>(k), info.name, info.driver);
        ++totals.asio;
        if (info.name && std::strcmp(info.name, kPrivateAsioName) == 0) installed = true;
    }
    if (installed) return;
    std::string path = PrivateAsioPath();
    DWORD added = BASS_ASIO_AddDevice(&kPrivateAsioClass, path.c_str(), kPrivateAsioRegistration);
    if (added != kFailedCount) {
        LogLine("\nASIO device %d name: %s, driver: %s\n", static_cast<int>(added), kPrivateAsioName, path.c_str());
        report.Write("ASIO devive %d name: %s, driver: %s\n", static_cast<int>(added), kPrivateAsioName, path.c_str());
        ++totals.asio;
    } else {
        LogLine("\nInit ASIO private device %d asio4all error %d\n", -1, BASS_ASIO_ErrorGetCode());
    }
}

// Finds a device by code or name.  `name_of(i)` gives device i's name, or
// nullptr past the last one.  The code is corrected when found by name.
template <class NameOf>
bool FindDevice(int32_t* code, const char* name, uint32_t familyBit, int first, NameOf name_of) {
    // The code wins when its number still exists and, if a name is given, still bears it.
    // Otherwise the name decides: with 0x10003 and "Speakers", where endpoint 3 is now "Headset"
    // and endpoint 1 is "Speakers", the code becomes 0x10001. Of several devices with that name
    // the lowest number is taken. Without a name the code alone decides.
    bool wantName = name && name[0];
    const char* present = name_of(*code - static_cast<int32_t>(familyBit));
    if (*code - static_cast<int32_t>(familyBit) >= first && present &&
        (!wantName || std::strncmp(present, name, 256) == 0))
        return true;
    if (!wantName) return false;
    for (int i = first;; ++i) {
        const char* n = name_of(i);
        if (!n) return false;
        if (std::strncmp(n, name, 256) == 0) {
            *code = static_cast<int32_t>(familyBit) + i;
            return true;
        }
    }
}

// The static record is overwritten by the next call, so FindDevice uses each name before it asks
// for another. It also ties these functions to one thread.
const char* WasapiName(int i) {
    static BASS_WASAPI_DEVICEINFO info;
    return i >= 0 && WasapiBound() && BASS_WASAPI_GetDeviceInfo(static_cast<DWORD>(i), &info) ? info.name : nullptr;
}
const char* AsioName(int i) {
    static BASS_ASIO_DEVICEINFO info;
    return i >= 0 && AsioBound() && BASS_ASIO_GetDeviceInfo(static_cast<DWORD>(i), &info) ? info.name : nullptr;
}
const char* PlaybackName(int i) {
    static BASS_DEVICEINFO info;
    return i >= 0 && BASS_GetDeviceInfo(static_cast<DWORD>(i), &info) ? info.name : nullptr;
}
const char* RecordName(int i) {
    static BASS_DEVICEINFO info;
    return i >= 0 && BASS_RecordGetDeviceInfo(static_cast<DWORD>(i), &info) ? info.name : nullptr;
}
const char* MidiInName(int i) {
    static BASS_MIDI_DEVICEINFO info;
    return i >= 0 && BASS_MIDI_InGetDeviceInfo(static_cast<DWORD>(i), &info) ? info.name : nullptr;
}

// The channels are those of the driver open in the library, so a driver has to be open for this to
// find anything.
uint32_t ListAsioChannels(ChannelRecord* records, BOOL input) {
    if (!AsioBound()) return 0;
    uint32_t n = 0;
    BASS_ASIO_CHANNELINFO info{};
    for (DWORD i = 0; n < kMaxChannelRecords && BASS_ASIO_ChannelGetInfo(input, i, &info); ++i) {
        char name[sizeof info.name + 1] = {};
        std::memcpy(name, info.name, sizeof info.name);  // a full-length name may lack its zero
        LogLine(input ? "\tinput %d name: %s, group: %d, format: %d\n" : "\tOutput %d name: %s, group: %d, format: %d\n",
                static_cast<int>(i), name, static_cast<int>(info.group), static_cast<int>(info.format));
        ChannelRecord& r = records[n++];
        std::memset(&r, 0, sizeof r);
        if (name[0]) CopyName(r.name, name);
        else std::snprintf(r.name, sizeof r.name, input ? "Input %d" : "Output %d", static_cast<int>(i));
        r.value = 0;
    }
    return n;
}

// The whole record is zeroed first because the host receives all 264 bytes: nothing from an
// earlier use of its array remains behind the name's end.
void FillDeviceRecord(DeviceRecord& r, int32_t code, const char* name, uint32_t flags) {
    std::memset(&r, 0, sizeof r);
    r.code = code;
    CopyName(r.name, name);
    r.flags = flags;
}

}  // namespace

int32_t EnumerateDevices() {
    // Comes first: what is found and opened below is recorded in this state and would be lost by a
    // later reset.
    ResetDeviceState();
    // Adds the library's Default entry to the device list. It has to be set before the list is
    // first read or a device is opened.
    BASS_SetConfig(BASS_CONFIG_DEV_DEFAULT, 1);
    BASS_SetConfig(BASS_CONFIG_FLOATDSP, 1);

    Report report;
    if (g.workspaceDir[0]) {  // without a workspace there is nowhere to write it
        std::string path = std::string(g.workspaceDir) + "rdInfo.txt";
        report.file = std::fopen(path.c_str(), "wt");
        if (!report.file) LogLine("Can't write device report %s\n", path.c_str());
    }
    Totals totals;
    EnumerateWasapi(report, totals);
    // Set from outputs alone: with inputs but no output endpoint WASAPI counts as unavailable.
    // SetupDevices reads this value, so it has to be known before the call below.
    gDevices.wasapiAvailable = totals.wasapiOut > 0 ? 1 : 0;
    EnumerateNormal(report, totals);
    EnumerateAsio(report, totals);

    // All four at -1 ask for the defaults. SetupDevices then tries the default endpoints when
    // WASAPI is available, and the normal devices when it is not.
    int32_t out = -1, outCh = -1, in = -1, inCh = -1;
    SetupDevices(&out, &outCh, &in, &inCh);

    report.Write("\n\nTotal common playback device num = %d.\n", totals.playback);
    report.Write("Total common record device num = %d.\n", totals.record);
    report.Write("Total asio device num = %d.\n", totals.asio);
    report.Write("Total WASAPI output device num = %d.\n", totals.wasapiOut);
    report.Write("Total WASAPI input device num = %d.\n", totals.wasapiIn);
    LogLine("Total common playback device num = %d.\n", totals.playback);
    LogLine("Total common record device num = %d.\n", totals.record);
    LogLine("Total asio device num = %d.\n", totals.asio);
    LogLine("Total WASAPI output device num = %d.\n", totals.wasapiOut);
    LogLine("Total WASAPI input device num = %d.\n", totals.wasapiIn);

    const DeviceState& s = gDevices;
    double outVol = s.outputVolume, inVol = s.inputVolume;
    report.Write("\nDefault playback device: %d (%d), vol: %.2f.\n", s.outputDevice, s.outputChannel, outVol);
    report.Write("Default record device: %d (%d), vol: %.2f.\n", s.inputDevice, s.inputChannel, inVol);
    LogLine("Default playback device: %d (%d), vol: %.2f.\n", s.outputDevice, s.outputChannel, outVol);
    LogLine("Default record device: %d (%d), vol: %.2f.\n", s.inputDevice, s.inputChannel, inVol);
    if (report.file) std::fclose(report.file);
    return s.outputDevice < 0 ? 1 : 0;
}

// Normal outputs, WASAPI endpoints and ASIO drivers share one limit of 64 records: when 60 are
// filled, four more fit. Codes keep the library's numbering, so with device 2 disabled the records
// carry 1 and 3.
uint32_t ListPlaybackDevices(DeviceRecord* records) {
    uint32_t n = 0;
    BASS_DEVICEINFO info{};
    for (DWORD i = 1; n < kMaxDeviceRecords && BASS_GetDeviceInfo(i, &info); ++i)
        if (info.flags & BASS_DEVICE_ENABLED) FillDeviceRecord(records[n++], static_cast<int32_t>(i), info.name, info.flags & 0xFFFF);
    if (gDevices.wasapiAvailable && WasapiBound()) {
        constexpr DWORD kMask = BASS_DEVICE_ENABLED | BASS_DEVICE_LOOPBACK | BASS_DEVICE_INPUT;
        BASS_WASAPI_DEVICEINFO w{};
        for (DWORD j = 0; n < kMaxDeviceRecords && BASS_WASAPI_GetDeviceInfo(j, &w); ++j)
            if ((w.flags & kMask) == BASS_DEVICE_ENABLED)
                FillDeviceRecord(records[n++], static_cast<int32_t>(kWasapiBit + j), w.name, (w.flags & 0xFFFF) | kWasapiBit);
    }
    if (AsioBound()) {
        BASS_ASIO_DEVICEINFO a{};
        for (DWORD k = 0; n < kMaxDeviceRecords && BASS_ASIO_GetDeviceInfo(k, &a); ++k)
            FillDeviceRecord(records[n++], static_cast<int32_t>(kAsioBit + k), a.name, kAsioBit);
    }
    return n;
}

// ASIO drivers do not appear here: in SetupDevices an ASIO input comes with the ASIO output. MIDI
// inputs do appear, and are not filtered by the enabled flag.
uint32_t ListRecordDevices(DeviceRecord* records) {
    uint32_t n = 0;
    BASS_DEVICEINFO info{};
    for (DWORD i = 0; n < kMaxDeviceRecords && BASS_RecordGetDeviceInfo(i, &info); ++i)
        if (info.flags & BASS_DEVICE_ENABLED) FillDeviceRecord(records[n++], static_cast<int32_t>(i), info.name, info.flags & 0xFFFF);
    if (gDevices.wasapiAvailable && WasapiBound()) {
        constexpr DWORD kMask = BASS_DEVICE_ENABLED | BASS_DEVICE_LOOPBACK | BASS_DEVICE_INPUT;
        BASS_WASAPI_DEVICEINFO w{};
        for (DWORD j = 0; n < kMaxDeviceRecords && BASS_WASAPI_GetDeviceInfo(j, &w); ++j)
            if ((w.flags & kMask) == (BASS_DEVICE_ENABLED | BASS_DEVICE_INPUT))
                FillDeviceRecord(records[n++], static_cast<int32_t>(kWasapiBit + j), w.name, (w.flags & 0xFFFF) | kWasapiBit);
    }
    BASS_MIDI_DEVICEINFO m{};
    for (DWORD k = 0; n < kMaxDeviceRecords && BASS_MIDI_InGetDeviceInfo(k, &m); ++k)
        FillDeviceRecord(records[n++], static_cast<int32_t>(kMidiBit + k), m.name, (m.flags & 0xFFFF) | kMidiBit);
    return n;
}

uint32_t ListPlaybackOutputs(ChannelRecord* records) {
    if (!HasBit(gDevices.outputDevice, kAsioBit)) return 0;
    return ListAsioChannels(records, FALSE);
}

// WASAPI and MIDI inputs give 0 records. A normal device is not held open by SetupDevices, so it
// is opened here for the time of the walk and freed again.
int32_t ListRecordInputs(ChannelRecord* records) {
    int32_t code = gDevices.inputDevice;
    if (!IsPlain(code)) return HasBit(code, kAsioBit) ? static_cast<int32_t>(ListAsioChannels(records, TRUE)) : 0;
    if (!BASS_RecordInit(code)) {
        LogLine("Record device %d Init error, code = %d.\n", code, BASS_ErrorGetCode());
        return -1;
    }
    uint32_t n = 0;
    for (int i = 0; n < kMaxChannelRecords; ++i) {
        const char* name = BASS_RecordGetInputName(i);
        if (!name) break;
        ChannelRecord& r = records[n++];
        std::memset(&r, 0, sizeof r);
        CopyName(r.name, name);
        r.value = BASS_RecordGetInput(i, nullptr);
    }
    BASS_RecordFree();
    return static_cast<int32_t>(n);
}

// Takes the codes and names the host remembered and rewrites them in place; none of the pointers
// may be null, and a name buffer has to take 256 bytes. An input is accepted if it fits the
// output: WASAPI with WASAPI, normal with normal, the same driver for ASIO. Both found while
// WASAPI is available gives 0x10101.
uint32_t CheckIODevice(int32_t* outputDevice, char* outputName, int32_t* inputDevice, char* inputName) {
    const DeviceState& s = gDevices;
    bool wasapi = s.wasapiAvailable && WasapiBound();
    bool outFound = false, inFound = false;
    enum class Family { None, Wasapi, Asio, Normal } family = Family::None;

    if (*outputDevice >= 0) {
        if (HasBit(*outputDevice, kWasapiBit) && wasapi) {
            family = Family::Wasapi;
            outFound = FindDevice(outputDevice, outputName, kWasapiBit, 0, WasapiName);
        } else if (HasBit(*outputDevice, kAsioBit)) {
            family = Family::Asio;
            outFound = FindDevice(outputDevice, outputName, kAsioBit, 0, AsioName);
            if (outFound) inFound = *inputDevice == *outputDevice;
        } else {
            // A WASAPI code also lands here when WASAPI is unavailable: 0x10003 names no playback
            // device, so its name is searched among the normal ones, and a match turns the code
            // into a plain one.
            family = Family::Normal;
            outFound = FindDevice(outputDevice, outputName, 0, 0, PlaybackName);
        }
    }
    if (family == Family::Wasapi && *inputDevice >= 0 && HasBit(*inputDevice, kWasapiBit))
        inFound = FindDevice(inputDevice, inputName, kWasapiBit, 0, WasapiName);
    else if (family == Family::Normal && *inputDevice >= 0 && IsPlain(*inputDevice))
        inFound = FindDevice(inputDevice, inputName, 0, 0, RecordName);
    // Tested last and apart from the output's family, so that a MIDI input can be found whatever
    // the output is.
    if (*inputDevice >= 0 && HasBit(*inputDevice, kMidiBit))
        inFound = FindDevice(inputDevice, inputName, kMidiBit, 0, MidiInName);

    if (!outFound) *outputDevice = s.outputDevice;
    if (!inFound) *inputDevice = s.inputDevice;
    if (!outFound || outputName[0] == 0) CopyName(outputName, s.outputDeviceName);
    if (!inFound || inputName[0] == 0) CopyName(inputName, s.inputDeviceName);
    return (static_cast<uint32_t>(s.wasapiAvailable) << 16) | (inFound ? 0x100u : 0u) | (outFound ? 1u : 0u);
}
