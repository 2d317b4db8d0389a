// One effect of a track: a built-in effect, a pitch shift through a tempo
// stream (type 0x100) or a plug-in effect (type 0x10000 and above).
#pragma once

#include <cstdint>

constexpr int32_t kPitchShiftFxType = 0x100;
constexpr int32_t kFirstVstFxType = 0x10000;

struct FxSlot {
    int32_t type = 0;
    uint32_t handle = 0;  // 0 while not applied
    int32_t priority = 0;
};
