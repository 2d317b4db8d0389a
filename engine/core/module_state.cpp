/*
 * Holds the one ModuleState and fills the settings that InitialiseModule sets on each start.
 */
#include "core/module_state.h"

#include "halvor.h"
#include "saltrup.h"

ModuleState g;

void SetStartValues() {
    g.demoProgram = -1;
    g.demoChannel = -1;
    g.tempo = 75;
    g.meterCode = 0;
    g.beatsPerBar = 4;
    // Four beats of 192 ticks make 768; at tempo 75 they last 4 * 60 / 75 = 3.2 seconds.
    g.ticksPerBar = 768;
    g.secondsPerBar = 3.2;
    g.minimumLength = 12;
    g.aprFlag = 1;
}

void FillEffectTypeTable() {
    static constexpr int32_t kTable[kEffectTypeCount] = {
        BASS_FX_DX8_ECHO,   BASS_FX_DX8_DISTORTION, BASS_FX_BFX_ROTATE, BASS_FX_DX8_REVERB, BASS_FX_BFX_COMPRESSOR2,
        BASS_FX_BFX_AUTOWAH, BASS_FX_DX8_CHORUS,    BASS_FX_DX8_PARAMEQ, BASS_FX_BFX_PHASER, -1,
    };
    for (int i = 0; i < kEffectTypeCount; ++i) g.effectTypeTable[i] = kTable[i];
}
