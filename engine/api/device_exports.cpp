// Device exports: thin entries over device setup and the device catalogue.
#include "kestrune.h"

#include "api/export_guard.h"
#include "devices/device_catalogue.h"
#include "devices/device_setup.h"

// Device setup, the ASIO calls and the device listings are reached through guarded entries that
// test the host's pointers before the engine sees them. The listings let the engine write straight
// into the host's array by reinterpreting the public record type as the internal one. That works
// only while both types share one layout, so these assertions stop the build when a size or a
// record limit differs. They compare total sizes, not field offsets: swapping two fields of equal
// size on one side would still compile.
static_assert(sizeof(KE_DeviceRecord) == sizeof(DeviceRecord) && sizeof(KE_ChannelRecord) == sizeof(ChannelRecord));
static_assert(KE_MAX_DEVICE_RECORDS == kMaxDeviceRecords && KE_MAX_CHANNEL_RECORDS == kMaxChannelRecords);

KE_API uint32_t KE_CALL KE_SetIODevice(int32_t* outputDevice, int32_t* outputChannel, int32_t* inputDevice,
                                       int32_t* inputChannel) {
    // The explicit return type lets the lambda mix KE_NOT_READY with the setup result, since a
    // deduced type would need both returns to match exactly.
    return ReadyExport("KE_SetIODevice", KE_NOT_READY, 1u, [&]() -> uint32_t {
        // All four pointers are required. One null refuses the whole call before any device is
        // touched, with the same code as an uninitialised module but without its log line.
        if (!outputDevice || !outputChannel || !inputDevice || !inputChannel) return KE_NOT_READY;
        return SetupDevices(outputDevice, outputChannel, inputDevice, inputChannel);
    });
}

KE_API uint32_t KE_CALL KE_ShowAsioPanel(void) {
    return ReadyExport("KE_ShowAsioPanel", KE_NOT_READY, 1u, [] { return ShowAsioPanel(); });
}

KE_API uint32_t KE_CALL KE_RestartAsioDevice(void) {
    return ReadyExport("KE_RestartAsioDevice", KE_NOT_READY, 1u, [] { return RestartAsioDevice(); });
}

KE_API uint32_t KE_CALL KE_CheckIODevice(int32_t* outputDevice, char* outputName, int32_t* inputDevice,
                                         char* inputName) {
    // After an exception this returns 0, whereas KE_SetIODevice returns 1.
    return ReadyExport("KE_CheckIODevice", KE_NOT_READY, 0u, [&]() -> uint32_t {
        if (!outputDevice || !outputName || !inputDevice || !inputName) return KE_NOT_READY;
        return CheckIODevice(outputDevice, outputName, inputDevice, inputName);
    });
}

// The second argument is unnamed and not forwarded, so it does not limit how many records are
// written; the array has to be sized for the listing itself.
KE_API uint32_t KE_CALL KE_GetPlaybackDeviceInfo(KE_DeviceRecord* records, uint32_t) {
    return ReadyExport("KE_GetPlaybackDeviceInfo", 0u, 0u, [&]() -> uint32_t {
        // A null array gives 0 without running the listing, the same value as when the module is
        // not ready.
        return records ? ListPlaybackDevices(reinterpret_cast<DeviceRecord*>(records)) : 0;
    });
}

KE_API uint32_t KE_CALL KE_GetRecordDeviceInfo(KE_DeviceRecord* records, uint32_t) {
    return ReadyExport("KE_GetRecordDeviceInfo", 0u, 0u, [&]() -> uint32_t {
        return records ? ListRecordDevices(reinterpret_cast<DeviceRecord*>(records)) : 0;
    });
}

KE_API uint32_t KE_CALL KE_GetPlaybackOutputInfo(KE_ChannelRecord* records, uint32_t) {
    return ReadyExport("KE_GetPlaybackOutputInfo", 0u, 0u, [&]() -> uint32_t {
        return records ? ListPlaybackOutputs(reinterpret_cast<ChannelRecord*>(records)) : 0;
    });
}

KE_API int32_t KE_CALL KE_GetRecordInputInfo(KE_ChannelRecord* records, uint32_t) {
    // Of the four listings, this one alone is signed and returns -1 after an exception; a null
    // array or an uninitialised module still gives 0.
    return ReadyExport("KE_GetRecordInputInfo", 0, -1, [&]() -> int32_t {
        return records ? ListRecordInputs(reinterpret_cast<ChannelRecord*>(records)) : 0;
    });
}
