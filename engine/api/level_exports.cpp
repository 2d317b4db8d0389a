// Level exports: volumes, meters, balance, latency and two switches.
#include "kestrune.h"

#include "api/export_guard.h"
#include "devices/levels.h"

// Levels and switches go directly to the device code once the module is ready. The two readers
// return plain numbers, so 0 may also mean an early call or an exception.
KE_API int32_t KE_CALL KE_GetStreamVolume(int32_t type) {
    return ReadyExport("KE_GetStreamVolume", 0, 0, [&] { return GetStreamVolume(type); });
}

KE_API uint32_t KE_CALL KE_SetStreamVolume(int32_t type, float volume) {
    // Both volume setters use KE_NOT_READY for an exception too, unlike the switches below, which
    // return 1.
    return ReadyExport("KE_SetStreamVolume", KE_NOT_READY, KE_NOT_READY, [&] { return SetStreamVolume(type, volume); });
}

KE_API uint32_t KE_CALL KE_SetVolumeBanlance(float balance) {
    return ReadyExport("KE_SetVolumeBanlance", KE_NOT_READY, KE_NOT_READY, [&] { return SetVolumeBalance(balance); });
}

KE_API float KE_CALL KE_GetLatency(uint8_t remeasure) {
    // Any nonzero byte asks for a new measurement: 2 counts the same as 1.
    return ReadyExport("KE_GetLatency", 0.0f, 0.0f, [&] { return GetLatency(remeasure != 0); });
}

KE_API uint32_t KE_CALL KE_ActiveAPR(int32_t enable) {
    return ReadyExport("KE_ActiveAPR", KE_NOT_READY, 1u, [&] { return ActiveApr(enable); });
}

KE_API uint32_t KE_CALL KE_EnableSpeaker(int32_t enable) {
    return ReadyExport("KE_EnableSpeaker", KE_NOT_READY, 1u, [&] { return EnableSpeaker(enable); });
}
