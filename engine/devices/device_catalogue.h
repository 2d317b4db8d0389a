// The device catalogue: the start-up enumeration with its report file, the
// listings of devices and channels for the host, and the mapping of
// remembered codes and names to the devices present now.  Host thread only.
#pragma once

#include <cstdint>

// Capacities of the host arrays (the host does not pass their size): the
// listings stop at these many records.
constexpr uint32_t kMaxDeviceRecords = 64;
constexpr uint32_t kMaxChannelRecords = 64;

// 264 bytes: what KE_GetPlaybackDeviceInfo and KE_GetRecordDeviceInfo write.
struct DeviceRecord {
    int32_t code;
    char name[256];
    uint32_t flags;  // low 16 bits of the library's flags | the family bit
};
static_assert(sizeof(DeviceRecord) == 264);

// 260 bytes: what KE_GetPlaybackOutputInfo and KE_GetRecordInputInfo write.
struct ChannelRecord {
    char name[256];
    uint32_t value;  // 0 for ASIO; the recording input's switch and type bits
};
static_assert(sizeof(ChannelRecord) == 260);

// The private copy of an outside ASIO driver, registered when not installed.
constexpr const char* kPrivateAsioName = "ASIO4ALL v2";
constexpr const char* kPrivateAsioRegistration = "ASIO4ALL v2 built-in";
constexpr const char* kPrivateAsioFile = "/asio4all.dll";

// Logs and reports every device, registers the private ASIO driver, opens
// the defaults.  0 when an output is open afterwards, else 1.
int32_t EnumerateDevices();

uint32_t ListPlaybackDevices(DeviceRecord* records);
uint32_t ListRecordDevices(DeviceRecord* records);
uint32_t ListPlaybackOutputs(ChannelRecord* records);
// -1 when the normal recording device cannot be opened.
int32_t ListRecordInputs(ChannelRecord* records);
// (WASAPI-available << 16) | (input found << 8) | output found.
uint32_t CheckIODevice(int32_t* outputDevice, char* outputName, int32_t* inputDevice, char* inputName);
