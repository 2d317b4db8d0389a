// Gain and loudness normalisation of a rendered file (EBU R 128 through
// libebur128), with a true-peak limiter that holds the result at -1 dBTP
// instead of letting the raised peaks clip.
#pragma once

#include <string>
#include <vector>

// The true-peak ceiling of every gain change (dBTP).
constexpr double kTruePeakCeilingDb = -1.0;
// The most gain --gain takes and --normalize applies, either way (dB).
constexpr double kMaxGainDb = 60.0;

struct LoudnessChange {
    double gainDb = 0;      // the gain applied before the limiter
    double loudness = 0;    // integrated loudness of the result (LUFS)
    double truePeakDb = 0;  // its true peak (dBTP)
    bool limited = false;   // the limiter lowered some peaks
    bool silent = false;    // nothing to measure: left as it was
};

// Integrated loudness (LUFS, -HUGE_VAL for silence) and true peak (dBTP) of
// interleaved samples at full scale 1.0; false when libebur128 fails.
bool MeasureLoudness(const std::vector<float>& samples, int channels, int rate, double* lufs, double* truePeakDb);

// Applies `gainDb`, then limits true peaks to the ceiling.
std::string ApplyGain(std::vector<float>& samples, int channels, int rate, double gainDb, LoudnessChange* change);

// Two passes (and more while the limiter moves the loudness): measures,
// applies the gain that reaches `targetLufs`, limits, measures again and
// corrects, until the result is within 0.05 LU of the target, at most eight
// passes or kMaxGainDb (a target the limiter cannot reach ends short of it).
std::string Normalize(std::vector<float>& samples, int channels, int rate, double targetLufs, LoudnessChange* change);

// The gain reduction that keeps every inter-sample peak (estimated by 4x
// interpolation) at or below `ceilingDb`, with a 5 ms look-ahead and a
// 100 ms release; true when it lowered anything.
bool LimitTruePeaks(std::vector<float>& samples, int channels, int rate, double ceilingDb);
