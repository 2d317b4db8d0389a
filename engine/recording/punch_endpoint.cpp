// Placing the punch-in for the WASAPI endpoints (output and input endpoint).
//
// The punch sync fires inside the output endpoint's WASAPIPROC, on its
// thread, with the endpoint's lock held: only the endpoint queries that take
// no lock are asked here (SetDevice, GetInfo, GetData, GetPosition), never
// BASS_WASAPI_Lock.  The output holds `ahead` (what it was given beyond the
// frame it plays now, and its latency) before the block being pulled; the
// input's position counts what its clock took in so far and its available
// data is its latency.  The input's frames reach RecordProc through the push
// stream and the converter to 44,100 Hz mono, which lose and add none: the
// capture frame j of the endpoint is frame j * 44100 / rate on RecordProc's
// count, both counted from the capture's start.
#include "recording/punch_placement.h"

#include "core/runtime_api.h"
#include "devices/device_codes.h"
#include "devices/device_state.h"

#include <cmath>

namespace {

constexpr double kRecordRate = 44100.0;  // the converter's rate

DWORD EndpointNumber(int32_t code) { return static_cast<DWORD>(DeviceNumber(code, kWasapiBit)); }

bool EndpointFormat(DWORD endpoint, BASS_WASAPI_INFO* info) {
    return BASS_WASAPI_SetDevice(endpoint) && BASS_WASAPI_GetInfo(info) && info->freq && info->chans;
}

}  // namespace

int64_t PlaceEndpointPunch(DWORD channel) {
    // Without the position query the take falls back to the armed latency.
    if (!IsBound(BASS_WASAPI_GetPosition)) return -1;
    const DWORD out = EndpointNumber(gDevices.outputDevice), in = EndpointNumber(gDevices.inputDevice);
    BASS_WASAPI_INFO outInfo{}, inInfo{};
    double into = 0;
    if (!EndpointFormat(in, &inInfo) || !EndpointFormat(out, &outInfo) || !PunchIntoBlock(channel, &into)) return -1;
    // The two clocks are read back to back, so that both describe one instant.
    const DWORD ahead = BASS_WASAPI_GetData(nullptr, BASS_DATA_AVAILABLE);
    BASS_WASAPI_SetDevice(in);
    const QWORD taken = BASS_WASAPI_GetPosition();
    const DWORD arriving = BASS_WASAPI_GetData(nullptr, BASS_DATA_AVAILABLE);
    BASS_WASAPI_SetDevice(out);  // the output's thread keeps its own endpoint current
    if (ahead == 0xFFFFFFFFu || taken == QWORD(-1) || arriving == 0xFFFFFFFFu) return -1;
    // Samples are 32-bit float on both endpoints.
    const double outFrameBytes = 4.0 * outInfo.chans, inFrameBytes = 4.0 * inInfo.chans;
    const double untilHeard = (ahead / outFrameBytes + into) / outInfo.freq;  // seconds
    const double inputLatency = arriving / inFrameBytes / inInfo.freq;
    gDevices.recordLatency = static_cast<float>((untilHeard + inputLatency) * 1000.0);
    return std::llround((double(taken) / inInfo.freq + untilHeard + inputLatency) * kRecordRate);
}
