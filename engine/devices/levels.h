// Volumes, peak levels, the accompaniment balance and the latency of the open
// devices.  Host thread only (MeasureLatency takes device and core locks: a
// take measures when it is armed).
#pragma once

#include <cstdint>

// Percent form of a volume: trunc((v + 0.005) x 100).
int32_t VolumePercent(float v);
// Level form x scaled by f, per 16-bit half.
uint32_t ScaleLevel(uint32_t x, float f);

int32_t GetStreamVolume(int32_t type);
uint32_t SetStreamVolume(int32_t type, float volume);
uint32_t SetVolumeBalance(float balance);
// Milliseconds of the output (and input) buffered in the open devices,
// averaged with weight 1/4 per measurement.
float MeasureLatency(bool withInput);
float GetLatency(bool remeasure);
uint32_t ActiveApr(int32_t enable);
uint32_t EnableSpeaker(int32_t enable);
