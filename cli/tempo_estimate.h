// The tempo of a take whose song is not at hand: the beat period that the
// onsets of its notes repeat at most strongly.
#pragma once

#include <cstdint>
#include <vector>

// Quarter notes a minute of mono 44.1 kHz audio, between 40 and 240; 0 when
// the take is too short or has no repeating onsets (silence, one long note).
//
// The onset strength is the spectral flux of the log spectrum (a sung note's
// onset is a change of pitch or a breath more than a jump in level); its
// autocorrelation, weighted towards the tempos songs are written in (a broad
// preference around 120, an octave wide), picks the beat period; the peaks
// at two, three and four periods then refine it, since a longer lag is
// measured with a finer relative resolution.
double EstimateTempo(const std::vector<int16_t>& pcm);
