// Turns the frame pitches of a run into notes.
//
// Voicing: a frame's voicing probability combines its harmonicity with its
// level relative to the run's own loud voiced frames, so no absolute level is
// tuned.  The singer's overall detuning is the circular mean of the voiced
// frames' deviations from the semitone grid and is taken out before notes are
// chosen.  A Viterbi pass over one silence state and one state per semitone
// (MIDI 36..86) picks the note sequence: a change of note costs more than a
// vibrato excursion of +-80 cents can earn in its half period, a glide into a
// note stays with the note it arrives at, and onsets make a change cheaper:
// half the broadband spectral flux, half the rise of the new note's own first
// partials.  A held pitch is split where the level dips deeply and
// rises again (a breath or a re-attack between repeated notes), and where the
// colour of its partials changes for good beyond their own unsteadiness (the
// same pitch re-sung on a new syllable), and on a half beat of the take's
// grid where its vibrato stops while its level holds (a singer's vibrato
// sets in anew after each attack).  Onsets and
// offsets next to silence are placed from the level ramp inside the
// rectangular 4096-sample window; between notes from the rise of the new
// note's own partials (those clear of the old note's), which starts when the
// window's end meets the new note even while the old one rings on.  Under a
// voice that sways (most loud notes carry vibrato or drift), a note held still
// (without a singer's sway) far below the run's level is the accompaniment
// and is left out.
// A note's pitch is its frames' amplitude-weighted centre (a reverberation
// tail counts less than the direct sound), and a note far under both its
// neighbours takes a candidate an octave, a twelfth or two octaves higher,
// near them, that runs through its frames (a bass that won the frames).
#pragma once

#include "frame_pitch.h"

#include <vector>

namespace nolvari {

struct RunNote {
    double start;  // ticks from the run's frame 0
    double end;
    int pitch;
};

struct RunGrid {
    int tempo;
    int frames_per_beat;
};

// `frames` sorted by index.  Also fills `frame_pitch` (one value per frame of
// `frames`: the voiced pitch in MIDI or 0) when not null.
std::vector<RunNote> TrackNotes(const std::vector<FramePitch>& frames, const RunGrid& grid,
                                std::vector<float>* frame_pitch);

}  // namespace nolvari
