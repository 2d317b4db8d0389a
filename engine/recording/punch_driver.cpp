// Placing the punch-in for the ASIO driver (output and input channels).
//
// The punch sync fires on the driver's thread, inside the output callback
// of the buffer that holds the punch; the driver hands every buffer's
// inputs before its outputs, so RecordProc's count already holds this
// buffer's input frames.  On the driver's frame count output frame o
// sounds at o + Lout and input frame j was taken in at j - Lin (Lout, Lin:
// the latencies it reports), so the punch's sound reaches the input at
// driver frame o + Lout + Lin.  The driver's positions tie its frames to
// RecordProc's count: the input frames handed so far end at the input
// position, and RecordProc has counted `capturedFrames` by then.
#include "recording/punch_placement.h"

#include "core/runtime_api.h"
#include "devices/device_state.h"
#include "recording/take_state.h"

#include <cmath>

int64_t PlaceDriverPunch(DWORD channel) {
    // Without the driver's positions the take keeps the armed latency.
    if (!IsBound(BASS_ASIO_GetPosition) || !IsBound(BASS_ASIO_GetLatency)) return -1;
    double into = 0;
    if (!PunchIntoBlock(channel, &into)) return -1;
    const QWORD output = BASS_ASIO_GetPosition(FALSE), input = BASS_ASIO_GetPosition(TRUE);
    if (output == QWORD(-1) || input == QWORD(-1)) return -1;
    const double outLatency = BASS_ASIO_GetLatency(FALSE), inLatency = BASS_ASIO_GetLatency(TRUE);
    // The driver runs at the take's 44,100 Hz: its frames are RecordProc's.
    const double heardAt = double(output) + into + outLatency + inLatency;  // driver input frame
    const double frame = double(gTake.capturedFrames) + heardAt - double(input);
    gDevices.recordLatency = static_cast<float>((outLatency + inLatency) * 1000.0 / 44100.0);
    return frame < 0 ? -1 : std::llround(frame);
}
