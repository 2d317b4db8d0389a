// Recording exports: takes and the record input around them.
#include "kestrune.h"

#include "api/export_guard.h"
#include "recording/input_control.h"
#include "recording/take_recorder.h"

// Takes, the input test and the input settings are forwarded to the recording code after the
// readiness check. Times and flags pass through unchecked, and the byte switches become booleans
// here. Status entries return KE_NOT_READY for an early call and 1 for an exception.
KE_API uint32_t KE_CALL KE_AudioRecord(KE_HWND window, int32_t track, double start, double record_start,
                                       double record_end, uint32_t flags) {
    return ReadyExport("KE_AudioRecord", KE_NOT_READY, 1u, [&] {
        return AudioRecord(static_cast<HWND>(window), track, start, record_start, record_end, flags);
    });
}

KE_API uint32_t KE_CALL KE_RecordTest(KE_HWND window) {
    return ReadyExport("KE_RecordTest", KE_NOT_READY, 1u, [&] { return RecordTest(static_cast<HWND>(window)); });
}

KE_API uint32_t KE_CALL KE_SetRecordAutoAdjust(uint8_t enable) {
    // Any nonzero byte switches the adjustment on, so 255 has the same effect as 1.
    return ReadyExport("KE_SetRecordAutoAdjust", KE_NOT_READY, 1u, [&] { return SetRecordAutoAdjust(enable != 0); });
}

KE_API uint32_t KE_CALL KE_SetRecordMoniter(uint8_t enable) {
    return ReadyExport("KE_SetRecordMoniter", KE_NOT_READY, 1u, [&] { return SetRecordMonitor(enable != 0); });
}

// The channel count is not range-checked here, so zero or negative counts reach SetRecordChannels.
KE_API uint32_t KE_CALL KE_SetRecordChannels(int32_t channels) {
    return ReadyExport("KE_SetRecordChannels", KE_NOT_READY, 1u, [&] { return SetRecordChannels(channels); });
}

KE_API uint32_t KE_CALL KE_SetRecordBlank(int32_t milliseconds) {
    return ReadyExport("KE_SetRecordBlank", KE_NOT_READY, 1u, [&] { return SetRecordBlank(milliseconds); });
}

KE_API int32_t KE_CALL KE_GetMidiInBuffer(void) {
    // A result of 0 may be the stored value, an early call or an exception; the log separates the
    // last two from the first.
    return ReadyExport("KE_GetMidiInBuffer", 0, 0, [&] { return GetMidiInBuffer(); });
}

KE_API uint32_t KE_CALL KE_SetMidiInBuffer(int32_t milliseconds) {
    // Unlike the getter, the setter reports an early call as KE_NOT_READY, so its status can show
    // whether the module was ready.
    return ReadyExport("KE_SetMidiInBuffer", KE_NOT_READY, 1u, [&] { return SetMidiInBuffer(milliseconds); });
}
