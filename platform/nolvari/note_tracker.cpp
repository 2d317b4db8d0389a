#include "note_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace nolvari {

namespace {

constexpr int kLowNote = 36, kHighNote = 86;
constexpr int kStates = kHighNote - kLowNote + 2;  // state 0 = silence
constexpr double kChangeCost = 14.0;
// A note's own onset: its first kOnsetPartials partials rise by kOnsetDb or
// more over kOnsetLag frames (the window's end meeting the note), counted in
// full kOnsetSpan dB beyond.  It weighs kOnsetShare beside the broadband flux
// in the cost of a change into that note, so that a flux peak does not make
// a change toward a pitch whose partials do not rise just as cheap.
constexpr int kOnsetPartials = 4;
constexpr size_t kOnsetLag = 3;  // frames
constexpr double kOnsetDb = 9.0;
constexpr double kOnsetSpan = 6.0;
constexpr double kOnsetShare = 0.5;
constexpr double kVoiceCost = 6.0;  // twice this plus a voiced frame's silence cost exceeds a change
// Measured timing biases (seconds): a sung attack reaches half its level a
// little after the voice starts; a legato change wins the window's pitch
// before it reaches the window's centre.
constexpr double kAttackBias = 0.015;
constexpr double kChangeBias = 0.03;
// Share of a note's early level that marks its first frame.
constexpr double kRiseShare = 0.04;
constexpr double kAttackRiseRatio = 3.0;
constexpr double kAttackReach = 0.1;  // seconds
// Unvoiced frames between two notes that still meet at one boundary while the
// level holds: under reverberation the window holds the old note's tail and
// the new note's scoop together for 0.2-0.3 s, and neither pitch wins it.
constexpr size_t kJoinGap = 20;  // frames
// A held pitch splits where its level dips this many dB under its own
// highest level on each side within kDipReach seconds.  A sampled voice's
// sustain swells and sinks by 10-12 dB (chorus, the sample's own motion), so
// a shallower dip is no re-attack; the reach keeps a release tail or the
// next note's attack, both of the same state, from setting the sides.
constexpr double kDipDepth = 13.0;
constexpr double kDipReach = 0.3;
// Voiced frames lie within this many dB of the run's loud voiced frames;
// quieter harmonic sound is the accompaniment or a reverberation tail.
constexpr double kVoicedRange = 30.0;
// The accompaniment's bass in a take's rests: a note whose frame pitches lie
// within this many semitones of their centre (median deviation: no vibrato,
// no drift), whose level is this many dB below the run's loud voiced frames
// and whose pitch lies this far under the run's median note.  Steadiness and
// level alone also catch quiet plain notes of a clean voice.
constexpr double kSteadySpread = 0.08;
constexpr double kAccompanimentRange = 10.0;
constexpr double kBassBelow = 10.0;  // semitones under the run's median note
// A singer who shows a sung contour (most of the run's loud notes sway by
// kSungSpread or more: vibrato, drift) does not hold a note still far below
// the run's level: such a note (spread under kFaintSpread, level kFaintRange
// dB down) is a chord or bass tone of the accompaniment at any pitch.  A
// band's tone in a rest does not read dead still: its frame pitch wavers by
// 0.03-0.09 semitone through 10.8 Hz bins under the band's other tones and
// hi-hats, while the singer's faint notes sway by 0.15 and more.  A tone
// that holds kLoneHarmonicity or more of the frame's power on its harmonics
// (median over its frames) sounds alone, with no band around it: a quiet
// note of the singer, left out only when dead still (under kLoneSpread).  A
// plain voice without vibrato keeps its quiet notes.
constexpr double kSungSpread = 0.1;
constexpr double kSungShare = 0.5;
constexpr double kFaintSpread = 0.1;
constexpr double kLoneSpread = 0.03;
constexpr double kLoneHarmonicity = 0.85;
constexpr double kFaintRange = 16.0;
// A re-sung syllable: the partials' levels relative to the strongest, each
// side averaged over kColourWindow seconds (a vibrato period or more) beyond
// kColourGap of the window's own smear, differ by kColourChange dB on average
// over the partials within kColourRange dB of the strongest; the change
// peaks within kColourPeakReach seconds, and both notes last kColourLeast.
constexpr double kColourWindow = 0.2;
constexpr double kColourGap = 0.05;
constexpr double kColourChange = 5.0;
constexpr double kColourRange = 30.0;
constexpr double kColourPeakReach = 0.1;
constexpr double kColourLeast = 0.25;
// A legato change's onset from the new note's own partials: the first
// kOwnPartials partials, those kOwnClearance semitones clear of every partial
// of the old note, looked for up to kOwnReach frames before the frame that
// the tracker chose; they must rise kOwnRiseRatio times, and the onset is
// where they reach kOwnShare of their rise.
constexpr int kOwnPartials = 8;
constexpr double kOwnClearance = 0.7;
constexpr int kOwnReach = 24;
constexpr double kOwnRiseRatio = 2.0;
constexpr double kOwnLowShare = 0.2;
constexpr double kOwnHighShare = 0.8;
constexpr double kOwnBias = 0.02;
// ... and by kColourSteadiness times the spread of each side's own levels.
constexpr double kColourSteadiness = 2.7;
// A repeated note under the old note's own release: on a half beat of the
// take's grid (kRepeatGrid ticks of 192 a beat) the level kRepeatSide seconds
// on rises kRepeatRise dB over the median of the kRepeatSide seconds before
// (kRepeatNear short of the half beat), kRepeatOverTop dB over their highest
// (a sustain's periodic swell reaches its top before the trough) and
// kRepeatValley dB over the lowest frame within kRepeatNear, and it is rising
// by kRepeatEarly dB kRepeatNear after the half beat (a rise that starts
// later belongs to no grid point before it); both notes last kRepeatLeast.
constexpr double kRepeatGrid = 96.0;
constexpr double kRepeatSide = 0.25;
constexpr double kRepeatNear = 0.06;
constexpr double kRepeatLeast = 0.3;
constexpr double kRepeatRise = 6.0;
constexpr double kRepeatValley = 7.0;
constexpr double kRepeatOverTop = 3.0;
constexpr double kRepeatEarly = 4.0;

// A repeat re-sung without a level cue: a singer's vibrato sets in a little
// after each attack, so a held pitch whose sway (the range of the frame
// pitches near it over the kRestartBefore seconds that end kRestartBeforeGap
// short of a half beat) of kRestartSway semitones or more shrinks under
// 1/kRestartRatio of it over the frames kRestartAfterFrom..kRestartAfterTo
// seconds after the half beat is the same pitch sung again, unless the level
// there falls kRestartFade dB or more under the level before (a release or
// reverberation tail holds still too, but fades).  The old note lasts
// kRestartLeast seconds, the new one kRestartAfterLeast.
constexpr double kRestartBefore = 0.3;
constexpr double kRestartBeforeGap = 0.05;
constexpr double kRestartAfterFrom = 0.03;
constexpr double kRestartAfterTo = 0.15;
constexpr double kRestartSway = 0.3;
constexpr double kRestartRatio = 3.0;
constexpr double kRestartLeast = 0.3;
constexpr double kRestartAfterLeast = 0.2;
constexpr double kRestartFade = 3.0;
constexpr double kRestartSkip = 0.12;
constexpr double kRestartTrim = 0.1;

// A release tail split off a note (see ReleaseOnly); its frame pitches also
// hold within kSteadySpread of their centre: a released voice keeps its
// pitch, a re-sung note of a voice that sways does not.
constexpr size_t kReleaseHead = 2;  // frames
constexpr double kReleaseRise = 1.0;
constexpr double kReleaseFall = 9.0;

// Register continuity: a note kRegisterFar semitones or more from each
// neighbour moves up by one of kRegisterMoves to within kRegisterNear of
// them where a candidate there (within kRegisterMatch) runs through
// kRegisterCover of its frames.
constexpr int kRegisterMoves[] = {12, 19, 24};
constexpr double kRegisterNear = 7.0;
constexpr double kRegisterFar = 9.0;
constexpr double kRegisterMatch = 0.6;
constexpr double kRegisterCover = 0.5;

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

double Db(float energy) { return 10.0 * std::log10(double{energy} + 1e-30); }

// Level of the run's loud voiced frames: the 90th percentile of their dB.
double ReferenceDb(const std::vector<FramePitch>& f) {
    std::vector<double> db;
    for (const FramePitch& p : f)
        if (p.valid && p.harmonicity > 0.3f && p.energy > 0) db.push_back(Db(p.energy));
    if (db.empty())
        for (const FramePitch& p : f)
            if (p.valid && p.energy > 0) db.push_back(Db(p.energy));
    if (db.empty()) return 0;
    size_t k = db.size() * 9 / 10;
    std::nth_element(db.begin(), db.begin() + k, db.end());
    return db[k];
}

// Mean of the values within a semitone of their median: the centre of a
// vibrato, whose frames gather at its two turning points.
double CentreOf(std::vector<double>& v) {
    if (v.empty()) return 0;
    size_t k = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + k, v.end());
    double med = v[k], sum = 0;
    int n = 0;
    for (double x : v)
        if (std::fabs(x - med) <= 1.0) sum += x, ++n;
    return n ? sum / n : med;
}

// CentreOf with each value weighted (the frame's amplitude): the note's
// loud direct sound sets the pitch more than the quiet frames that a
// reverberation's tail of the glide into it, or its own release, fill.
double WeightedCentreOf(const std::vector<double>& v, const std::vector<double>& weight) {
    if (v.empty()) return 0;
    std::vector<double> sorted = v;
    const size_t k = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + k, sorted.end());
    const double med = sorted[k];
    double sum = 0, total = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (std::fabs(v[i] - med) <= 1.0) sum += weight[i] * v[i], total += weight[i];
    return total > 0 ? sum / total : med;
}

// True when the level of frames [a, b] never rises kReleaseRise dB over
// the highest of its first kReleaseHead frames and ends kReleaseFall dB under
// them: a decay from the segment's start, with no attack in it.
bool ReleaseOnly(const std::vector<double>& db, size_t a, size_t b) {
    if (b < a + kReleaseHead + 1) return false;
    const double head = *std::max_element(db.begin() + static_cast<long>(a), db.begin() + static_cast<long>(a + kReleaseHead));
    const double rest = *std::max_element(db.begin() + static_cast<long>(a + kReleaseHead), db.begin() + static_cast<long>(b) + 1);
    const size_t tail = std::max<size_t>(1, (b - a + 1) / 3);
    double end = 0;
    for (size_t k = b + 1 - tail; k <= b; ++k) end += db[k];
    end /= static_cast<double>(tail);
    return rest <= head + kReleaseRise && end <= head - kReleaseFall;
}

double Median(std::vector<double>& v) {
    if (v.empty()) return 0;
    size_t k = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

}  // namespace

namespace {

// Viterbi over silence and semitone states; `tuning` (semitones) is taken
// off every frame pitch first.
void BestStates(const std::vector<FramePitch>& frames, const std::vector<double>& voiced, const std::vector<double>& onset,
                double tuning, std::vector<int>& state) {
    const size_t n = frames.size();
    state.assign(n, 0);
    std::vector<uint8_t> back(n * kStates);
    std::vector<double> cost(kStates), next(kStates), emit(kStates);
    // Spectrum bands of each state's first partials (-1: off the bands).
    int partial_band[kStates][kOnsetPartials];
    for (int s = 1; s < kStates; ++s)
        for (int h = 0; h < kOnsetPartials; ++h) {
            const long b = std::lround(kLowNote + s - 1 + tuning + 12.0 * std::log2(h + 1.0)) - kBandLow;
            partial_band[s][h] = b >= 0 && b < kBands ? static_cast<int>(b) : -1;
        }
    for (size_t i = 0; i < n; ++i) {
        const FramePitch& f = frames[i];
        emit[0] = -std::log(1 - voiced[i]);
        double lv = -std::log(voiced[i]);
        for (int s = 1; s < kStates; ++s) {
            double p = kLowNote + s - 1, best = 10.0 + 3.0;
            for (int c = 0; c < f.candidates; ++c) {
                double d = f.pitch[c] - tuning - p;
                best = std::min(best, std::min(2.0 * d * d, 10.0) + 3.0 * (1.0 - f.salience[c]));
            }
            emit[s] = lv + best;
        }
        if (i == 0) {
            for (int s = 0; s < kStates; ++s) next[s] = emit[s] + (s ? kVoiceCost : 0.0);
        } else {
            int b1 = 1, b2 = 2;
            if (cost[b2] < cost[b1]) std::swap(b1, b2);
            for (int s = 3; s < kStates; ++s) {
                if (cost[s] < cost[b1]) b2 = b1, b1 = s;
                else if (cost[s] < cost[b2]) b2 = s;
            }
            const FramePitch* earlier = i >= kOnsetLag && frames[i - kOnsetLag].index + static_cast<int32_t>(kOnsetLag) == f.index
                                            ? &frames[i - kOnsetLag]
                                            : nullptr;
            for (int s = 0; s < kStates; ++s) {
                double own_onset = 0;
                if (earlier && s > 0) {
                    double now = 0, before = 0;
                    for (int h = 0; h < kOnsetPartials; ++h)
                        if (const int b = partial_band[s][h]; b >= 0) now += f.band[b], before += earlier->band[b];
                    const double rise = 20.0 * std::log10((now + 1e-9) / (before + 1e-9));
                    own_onset = std::clamp((rise - kOnsetDb) / kOnsetSpan, 0.0, 1.0);
                }
                const double change = kChangeCost * (1.0 - 0.6 * ((1 - kOnsetShare) * onset[i] + kOnsetShare * own_onset));
                int from = s;
                double c = cost[s];
                if (s == 0) {
                    if (cost[b1] + kVoiceCost < c) c = cost[b1] + kVoiceCost, from = b1;
                } else {
                    int other = s == b1 ? b2 : b1;
                    if (cost[0] + kVoiceCost < c) c = cost[0] + kVoiceCost, from = 0;
                    if (cost[other] + change < c) c = cost[other] + change, from = other;
                }
                next[s] = c + emit[s];
                back[i * kStates + s] = static_cast<uint8_t>(from);
            }
        }
        std::swap(cost, next);
        // Keep the costs small so that long runs lose no precision.
        double m = *std::min_element(cost.begin(), cost.end());
        for (double& c : cost) c -= m;
    }
    state[n - 1] = static_cast<int>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    for (size_t i = n - 1; i > 0; --i) state[i - 1] = back[i * kStates + state[i]];

}

}  // namespace

std::vector<RunNote> TrackNotes(const std::vector<FramePitch>& frames, const RunGrid& grid,
                                std::vector<float>* frame_pitch) {
    const size_t n = frames.size();
    std::vector<RunNote> notes;
    if (frame_pitch) frame_pitch->assign(n, 0.f);
    if (n == 0 || grid.tempo <= 0 || grid.frames_per_beat <= 0) return notes;

    const double tick_per_frame = 192.0 / grid.frames_per_beat;
    const double ticks_per_second = grid.tempo / 60.0 * 192.0;
    const double window = 4096.0 / 44100.0 * ticks_per_second;
    auto start_tick = [&](size_t i) { return frames[i].index * tick_per_frame; };

    const double ref = ReferenceDb(frames);
    const double floor_db = ref - kVoicedRange;
    std::vector<double> voiced(n), db(n);
    for (size_t i = 0; i < n; ++i) {
        const FramePitch& f = frames[i];
        db[i] = f.valid && f.energy > 0 ? Db(f.energy) : -300.0;
        double v = f.valid && f.candidates ? Sigmoid((f.harmonicity - 0.30) / 0.07) * Sigmoid((db[i] - floor_db) / 3.0) : 0.0;
        voiced[i] = std::clamp(v, 0.005, 0.995);
    }

    // A dip of voicing for a few frames while the level holds is the window
    // straddling a vibrato's turn or a change of note, not a silence.
    {
        std::vector<double> filled = voiced;
        for (size_t i = 1; i + 1 < n; ++i) {
            if (voiced[i] >= 0.5) continue;
            double left = 0, right = 0, left_db = 0, right_db = 0;
            for (size_t k = i; k-- > (i >= 3 ? i - 3 : 0);)
                if (voiced[k] > 0.8) {
                    left = voiced[k], left_db = db[k];
                    break;
                }
            for (size_t k = i + 1; k < std::min(n, i + 4); ++k)
                if (voiced[k] > 0.8) {
                    right = voiced[k], right_db = db[k];
                    break;
                }
            if (left > 0 && right > 0 && db[i] >= std::min(left_db, right_db) - 6.0) filled[i] = std::min(left, right);
        }
        voiced.swap(filled);
    }

    // Onset strength from the flux, relative to the run's median flux.
    std::vector<double> fl;
    for (const FramePitch& f : frames)
        if (f.flux > 0) fl.push_back(f.flux);
    double med_flux = Median(fl);
    std::vector<double> onset(n, 0.0);
    if (med_flux > 0)
        for (size_t i = 0; i < n; ++i) onset[i] = std::clamp((frames[i].flux / med_flux - 1.5) / 2.0, 0.0, 1.0);

    // Detuning of the whole run: first notes without it, then the circular
    // mean of their median pitches' deviations from the semitone grid (a
    // note's median is its vibrato's centre), then notes again without it.
    std::vector<int> state;
    BestStates(frames, voiced, onset, 0.0, state);
    double tuning = 0;
    {
        double cs = 0, sn = 0;
        for (size_t i = 0; i < n;) {
            size_t j = i;
            while (j + 1 < n && state[j + 1] == state[i]) ++j;
            if (state[i] > 0 && j - i >= 4) {
                std::vector<double> ps;
                for (size_t k = i; k <= j; ++k)
                    if (frames[k].candidates) ps.push_back(frames[k].pitch[0]);
                double a = 2 * M_PI * CentreOf(ps), w = static_cast<double>(j - i + 1);
                cs += w * std::cos(a);
                sn += w * std::sin(a);
            }
            i = j + 1;
        }
        if (cs != 0 || sn != 0) tuning = std::atan2(sn, cs) / (2 * M_PI);
        if (std::fabs(tuning) > 0.05) BestStates(frames, voiced, onset, tuning, state);
    }

    // Contiguous blocks of frame indices (an export hands over segments with gaps).
    std::vector<size_t> block_first(n), block_last(n);
    for (size_t i = 0; i < n; ++i) block_first[i] = i > 0 && frames[i].index == frames[i - 1].index + 1 ? block_first[i - 1] : i;
    for (size_t i = n; i-- > 0;) block_last[i] = i + 1 < n && frames[i + 1].index == frames[i].index + 1 ? block_last[i + 1] : i;

    // Runs of one state, split at deep level dips.
    struct Span {
        size_t a, b;  // frames [a, b]
        int state;
        bool split_before, split_after;
        double cut_after = -1;  // ticks: a re-sung syllable follows at once
    };
    std::vector<Span> spans;
    const size_t dip_reach = std::max<size_t>(3, static_cast<size_t>(std::lround(kDipReach * ticks_per_second / tick_per_frame)));
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j + 1 < n && state[j + 1] == state[i] && frames[j + 1].index == frames[j].index + 1) ++j;
        if (state[i] > 0) {
            size_t a = i;
            for (size_t k = i + 3; k + 3 <= j; ++k) {
                if (db[k] > db[k - 1] || db[k] > db[k + 1]) continue;
                double left = *std::max_element(db.begin() + std::max(a, k > dip_reach ? k - dip_reach : size_t{0}), db.begin() + k);
                double right = *std::max_element(db.begin() + k + 1, db.begin() + std::min(j, k + dip_reach) + 1);
                if (db[k] < left - kDipDepth && db[k] < right - kDipDepth) {
                    spans.push_back({a, k, state[i], a != i, true});
                    a = k + 1;
                }
            }
            spans.push_back({a, j, state[i], a != i, false});
        }
        i = j + 1;
    }

    // A held pitch re-sung on a new syllable: the colour of its partials
    // changes for good while the pitch stays (a vibrato only sways it).
    {
        const double frames_per_second = ticks_per_second / tick_per_frame;
        const size_t wide = std::max<size_t>(3, static_cast<size_t>(std::lround(kColourWindow * frames_per_second)));
        const size_t gap = static_cast<size_t>(std::lround(kColourGap * frames_per_second));
        const size_t least = std::max<size_t>(3, static_cast<size_t>(std::lround(kColourLeast * frames_per_second)));
        const size_t reach = std::max<size_t>(1, static_cast<size_t>(std::lround(kColourPeakReach * frames_per_second)));
        std::vector<Span> cut;
        std::vector<double> change;
        for (const Span& sp : spans) {
            const double note = kLowNote + sp.state - 1;
            const size_t len = sp.b - sp.a + 1;
            if (len < 2 * least + 1) {
                cut.push_back(sp);
                continue;
            }
            change.assign(len, 0.0);
            // Mean and spread of the partials' relative levels over frames [from, to).
            auto colour = [&](size_t from, size_t to, double* mean, double* spread) {
                int used = 0;
                std::fill(mean, mean + kPartials, 0.0);
                std::fill(spread, spread + kPartials, 0.0);
                for (size_t k = from; k < to; ++k) {
                    const FramePitch& f = frames[k];
                    if (!f.candidates || std::fabs(f.pitch[0] - tuning - note) >= 1.0) continue;
                    const float top = *std::max_element(f.partial_db, f.partial_db + kPartials);
                    for (int h = 0; h < kPartials; ++h) {
                        const double x = f.partial_db[h] - top;
                        mean[h] += x;
                        spread[h] += x * x;
                    }
                    ++used;
                }
                for (int h = 0; used > 0 && h < kPartials; ++h) {
                    mean[h] /= used;
                    spread[h] = std::sqrt(std::max(0.0, spread[h] / used - mean[h] * mean[h]));
                }
                return used;
            };
            for (size_t k = sp.a + least; k + least <= sp.b; ++k) {
                double before[kPartials], after[kPartials], sb[kPartials], sa[kPartials];
                const size_t from = k >= sp.a + wide ? k - wide : sp.a;
                if (colour(from, k - std::min(gap, k - from), before, sb) < 3) continue;
                if (colour(std::min(k + gap + 1, sp.b), std::min(k + wide + 1, sp.b + 1), after, sa) < 3) continue;
                // The change counts in units of each side's own unsteadiness, so
                // that a timbre which keeps moving (a sampled choir's loops,
                // chorus, a room) does not read as a new syllable.
                double sum = 0, plain = 0;
                int used = 0;
                for (int h = 0; h < kPartials; ++h)
                    if (std::max(before[h], after[h]) > -kColourRange) {
                        const double d = std::fabs(before[h] - after[h]);
                        plain += d;
                        sum += d / (0.5 * (sb[h] + sa[h]) + 1.0);
                        ++used;
                    }
                change[k - sp.a] = used && plain / used >= kColourChange ? sum / used : 0.0;
            }
            Span rest = sp;
            for (size_t k = sp.a + least; k + least <= sp.b; ++k) {
                const double c = change[k - sp.a];
                if (c < kColourSteadiness || k < rest.a + least) continue;
                bool peak = true;
                for (size_t m = k > sp.a + reach ? k - reach : sp.a; m <= std::min(sp.b, k + reach) && peak; ++m)
                    peak = change[m - sp.a] < c || (change[m - sp.a] == c && m >= k);
                if (!peak) continue;
                Span head = rest;
                head.b = k - 1;
                head.split_after = false;
                head.cut_after = start_tick(k) + window / 2;
                cut.push_back(head);
                rest.a = k;
                rest.split_before = false;
            }
            cut.push_back(rest);
        }
        spans.swap(cut);
    }

    // Splits every span on the half beats of the take's grid where `repeat`
    // (span, the rest of it so far, frame k of the half beat) finds the same
    // pitch sung again; the old note keeps `least` frames, the new `after_least`.
    const double frames_per_second = ticks_per_second / tick_per_frame;
    auto split_on_half_beats = [&](size_t least, size_t after_least, auto&& repeat) {
        std::vector<Span> cut;
        for (const Span& sp : spans) {
            if (sp.b - sp.a + 1 < least + after_least + 1) {
                cut.push_back(sp);
                continue;
            }
            Span rest = sp;
            const double first = start_tick(sp.a) + window / 2, last = start_tick(sp.b) + window / 2;
            for (double t = std::ceil(first / kRepeatGrid) * kRepeatGrid; t <= last; t += kRepeatGrid) {
                const long idx = std::lround((t - window / 2) / tick_per_frame);
                const long off = idx - frames[sp.a].index;
                if (off < 0) continue;
                const size_t k = sp.a + static_cast<size_t>(off);
                if (k > sp.b || frames[k].index != idx || k < rest.a + least || k + after_least > sp.b) continue;
                if (!repeat(sp, rest, k)) continue;
                Span head = rest;
                head.b = k - 1;
                head.split_after = false;
                head.cut_after = t;
                cut.push_back(head);
                rest.a = k;
                rest.split_before = false;
            }
            cut.push_back(rest);
        }
        spans.swap(cut);
    };

    // A repeated note of a voice whose release fills the gap (a sampled voice
    // restarted under its own tail): no dip deep enough, but the new attack
    // lifts the level well above the decaying old note.  Looked for only
    // where the take's beat grid puts a half beat, since a swell of the
    // sustain (chorus, the sample's own motion) can rise as much elsewhere.
    {
        const size_t side = std::max<size_t>(2, static_cast<size_t>(std::lround(kRepeatSide * frames_per_second)));
        const size_t near = std::max<size_t>(1, static_cast<size_t>(std::lround(kRepeatNear * frames_per_second)));
        const size_t least = std::max<size_t>(2, static_cast<size_t>(std::lround(kRepeatLeast * frames_per_second)));
        std::vector<double> tmp;
        split_on_half_beats(least, least, [&](const Span& sp, const Span& rest, size_t k) {
            tmp.clear();
            for (size_t m = std::max(rest.a, k >= side ? k - side : size_t{0}); m + near < k; ++m) tmp.push_back(db[m]);
            if (tmp.size() < 2) return false;
            const double before = Median(tmp);
            double after = -1e300, valley = 1e300;
            for (size_t m = k; m <= std::min(sp.b, k + side); ++m) after = std::max(after, db[m]);
            for (size_t m = k - near; m <= std::min(sp.b, k + near); ++m) valley = std::min(valley, db[m]);
            const double top = *std::max_element(tmp.begin(), tmp.end());
            if (after - before < kRepeatRise || after - valley < kRepeatValley || after - top < kRepeatOverTop) return false;
            return db[std::min(sp.b, k + near)] - valley >= kRepeatEarly;
        });
    }

    // A repeat re-sung under the old note without a level cue: the vibrato
    // that swayed the held pitch stops at the new attack and sets in again.
    {
        auto frames_of = [&](double seconds) { return static_cast<size_t>(std::lround(seconds * frames_per_second)); };
        const size_t before = std::max<size_t>(4, frames_of(kRestartBefore)), before_gap = frames_of(kRestartBeforeGap);
        const size_t after_from = frames_of(kRestartAfterFrom), after_to = std::max(after_from + 2, frames_of(kRestartAfterTo));
        const size_t least = std::max<size_t>(4, frames_of(kRestartLeast)), after_least = std::max(after_to, frames_of(kRestartAfterLeast));
        const size_t skip = frames_of(kRestartSkip);
        std::vector<double> level_before, level_after, near_pitch;
        // Range of the frame pitches near `note` over frames [from, to],
        // without the outer kRestartTrim at each end; -1 with fewer than `need`.
        auto sway = [&](double note, size_t from, size_t to, size_t need) {
            near_pitch.clear();
            for (size_t m = from; m <= to; ++m) {
                const FramePitch& f = frames[m];
                double best = 1e9;
                for (int c = 0; c < f.candidates; ++c)
                    if (std::fabs(f.pitch[c] - tuning - note) < std::fabs(best - note)) best = f.pitch[c] - tuning;
                if (std::fabs(best - note) < 1.0) near_pitch.push_back(best);
            }
            const size_t used = near_pitch.size();
            if (used == 0 || used < need) return -1.0;
            std::sort(near_pitch.begin(), near_pitch.end());
            const size_t cut = static_cast<size_t>(kRestartTrim * static_cast<double>(used));
            return near_pitch[used - 1 - cut] - near_pitch[cut];
        };
        split_on_half_beats(least, after_least, [&](const Span& sp, const Span& rest, size_t k) {
            const double note = kLowNote + sp.state - 1;
            // The glide into the old note is no vibrato.
            const double swayed = sway(note, std::max(k - before, rest.a + skip), k - before_gap, before / 2);
            const double held = sway(note, k + after_from, k + after_to, 3);
            if (swayed < kRestartSway || held < 0 || swayed < kRestartRatio * held) return false;
            level_before.assign(db.begin() + static_cast<long>(k - before), db.begin() + static_cast<long>(k - before_gap) + 1);
            level_after.assign(db.begin() + static_cast<long>(k + after_from), db.begin() + static_cast<long>(k + after_least) + 1);
            return Median(level_after) >= Median(level_before) - kRestartFade;
        });
    }

    const double min_len = 0.05 * ticks_per_second;
    auto tuned = [&](size_t k) { return frames[k].pitch[0] - tuning; };
    auto span_pitch = [&](const Span& sp) { return kLowNote + sp.state - 1; };

    // Where a legato change really starts: glide frames between the two
    // pitches and the harmonicity dip of a window that holds both notes
    // (long with reverb) belong to the new note.
    // The new note's own partials (those clear of the old note's) rise from
    // the frame whose window first holds the new note: the share of their
    // later level that a frame holds is the share of its window the note
    // fills.  Negative when they do not clearly rise.
    // Where a level that rises from frame `quiet` to its peak at frame `top`
    // began to rise, as the tick where the window's end met it.  A window's
    // share of a steady note grows in step with the part of the window it
    // fills, so the rise is a line from there: extended back to none from
    // where the rise that leads to the peak (not an earlier flicker of
    // leakage) crosses two shares of it, between frames.
    auto rise_foot = [&](auto&& level, size_t quiet, size_t top) {
        const double base = level(quiet), peak = level(top);
        auto crossing = [&](double share) {
            size_t k = top;
            while (k > quiet && (level(k - 1) - base) / (peak - base) >= share) --k;
            if (k == quiet) return start_tick(k);
            const double a = (level(k - 1) - base) / (peak - base), b = (level(k) - base) / (peak - base);
            return start_tick(k - 1) + (start_tick(k) - start_tick(k - 1)) * std::clamp((share - a) / std::max(b - a, 1e-9), 0.0, 1.0);
        };
        const double low = crossing(kOwnLowShare), high = crossing(kOwnHighShare);
        const double start = low - (high - low) * kOwnLowShare / (kOwnHighShare - kOwnLowShare);
        return std::max(start, start_tick(quiet)) + window;
    };

    auto own_rise = [&](const Span& prev, const Span& sp) {
        const double from = span_pitch(prev) + tuning, to = span_pitch(sp) + tuning;
        int bands[kOwnPartials];
        int count = 0;
        for (int h = 1; h <= kOwnPartials; ++h) {
            const double m = to + 12.0 * std::log2(h);
            bool clear = true;
            for (int g = 1; g <= 2 * kOwnPartials && clear; ++g) clear = std::fabs(m - from - 12.0 * std::log2(g)) >= kOwnClearance;
            const long b = std::lround(m) - kBandLow;
            if (clear && b >= 0 && b < kBands) bands[count++] = static_cast<int>(b);
        }
        if (count < 2) return -1.0;
        auto own = [&](size_t k) {
            double e = 0;
            for (int i = 0; i < count; ++i) e += frames[k].band[bands[i]];
            return e;
        };
        const size_t reach = static_cast<size_t>(kOwnReach);
        const size_t lo = std::max({prev.a + 2, block_first[sp.a], sp.a >= reach ? sp.a - reach : size_t{0}});
        const size_t hi = std::min(sp.b, sp.a + 12);
        if (lo >= sp.a) return -1.0;
        // The rise starts after the quietest frame before the chosen one: the
        // frames before it may still hold the old note's own start.
        size_t quiet = lo;
        for (size_t k = lo; k <= sp.a; ++k)
            if (own(k) < own(quiet)) quiet = k;
        const double base = own(quiet);
        size_t top = quiet;
        for (size_t k = quiet; k <= hi; ++k)
            if (own(k) > own(top)) top = k;
        const double peak = own(top);
        if (!(peak > kOwnRiseRatio * base)) return -1.0;
        return rise_foot(own, quiet, top) - kOwnBias * ticks_per_second;
    };

    auto legato_boundary = [&](const Span& prev, const Span& sp) {
        if (const double t = own_rise(prev, sp); t >= 0) return t;
        size_t a = prev.b + 1;
        const double from = span_pitch(prev), to = span_pitch(sp);
        auto between = [&](double x) { return to > from ? x > from + 0.35 && x < to + 0.3 : x < from - 0.35 && x > to - 0.3; };
        while (a > prev.a + 2 && sp.a - a < 12 && frames[a - 1].candidates && between(tuned(a - 1))) --a;
        std::vector<float> hs;
        for (size_t k = prev.a; k <= prev.b; ++k) hs.push_back(frames[k].harmonicity);
        std::nth_element(hs.begin(), hs.begin() + hs.size() / 2, hs.end());
        const double dip = 0.75 * hs[hs.size() / 2];
        while (a > prev.a + 2 && sp.a - a < 20 && frames[a - 1].harmonicity < dip) --a;
        // Under reverberation the old note rings on over the new one, which is
        // already among the candidates: a long overlap starts where it appears.
        size_t heard = std::min(a, sp.a);
        auto has_new = [&](size_t k) {
            for (int c = 0; c < frames[k].candidates; ++c)
                if (std::fabs(frames[k].pitch[c] - tuning - to) < 0.5 && frames[k].salience[c] >= 0.6f) return true;
            return false;
        };
        while (heard > prev.a + 2 && sp.a - heard < 20 && has_new(heard - 1)) --heard;
        if (heard + 3 <= a) a = heard;
        if (a == sp.a) return start_tick(a) + window / 2 + kChangeBias * ticks_per_second;
        if (a == prev.b + 1) return 0.5 * (start_tick(a) + start_tick(sp.a)) + window / 2;  // a short gap's middle
        return start_tick(a) + window / 2;
    };

    // A slow attack after silence: the amplitude of the frames rises along a
    // line while the window fills with the note and the note swells, and the
    // line's foot (from its crossings of two shares of the peak) lies where the
    // window's end met the note's start, before the first frame that clears
    // the silence.  Negative without a clear rise.
    auto attack_foot = [&](size_t lo, size_t hi) {
        auto amp = [&](size_t k) { return std::sqrt(std::max(double{frames[k].energy}, 0.0)); };
        size_t top = lo, quiet = lo;
        for (size_t k = lo; k <= hi; ++k)
            if (amp(k) > amp(top)) top = k;
        for (size_t k = lo; k <= top; ++k)
            if (amp(k) < amp(quiet)) quiet = k;
        const double base = amp(quiet), peak = amp(top);
        if (top <= quiet + 1 || !(peak > kAttackRiseRatio * base)) return -1.0;
        return rise_foot(amp, quiet, top) - kAttackBias * ticks_per_second;
    };

    struct Draft {
        double on, off;
        int pitch;
        bool legato_next;
        size_t a, b;
        bool steady_quiet;
        double spread = -1;  // median deviation of the frame pitches from the centre; -1: too few frames
        double level = 0;    // median dB of the frames relative to the run's loud voiced frames
    };
    std::vector<Draft> drafts;
    // Notes joined by at most a few unvoiced frames (a change of note the
    // window could not resolve) meet at one boundary.
    std::vector<double> legato_on(spans.size(), 0.0);
    std::vector<char> joined(spans.size() + 1, 0);
    for (size_t si = 1; si < spans.size(); ++si) {
        const Span& prev = spans[si - 1];
        const Span& sp = spans[si];
        // A repeat's gap is a breath; between different notes a short gap, or a
        // longer one that keeps the level (a window of two ringing notes), is the change.
        size_t gap = sp.a - prev.b - 1;
        double gap_level = 1e300;
        for (size_t k = prev.b + 1; k < sp.a; ++k) gap_level = std::min(gap_level, double{frames[k].energy});
        // A real silence shorter than the window still dips the level by half.
        bool holds = gap <= kJoinGap && gap_level >= 0.5 * std::min(frames[prev.b].energy, frames[sp.a].energy);
        bool gap_ok = gap == 0 || (sp.state != prev.state && holds);
        if (prev.cut_after >= 0) {
            joined[si] = 1;
            legato_on[si] = prev.cut_after;
        } else if (!sp.split_before && gap_ok && block_first[sp.a] <= prev.b) {
            joined[si] = 1;
            legato_on[si] = legato_boundary(prev, sp);
        }
    }
    for (size_t si = 0; si < spans.size(); ++si) {
        const Span& sp = spans[si];
        bool silent_before = !joined[si];
        bool silent_after = !joined[si + 1];
        double on = silent_before ? start_tick(sp.a) + window / 2 : legato_on[si];
        double off = start_tick(sp.b) + window / 2;
        if (silent_before) {
            // The first frame whose level rises clearly above the silence before
            // the note: its window then ends just past the onset, by the share of
            // the window the note fills.  A low share keeps the estimate nearly
            // independent of the level the note builds up to (reverb, crescendo).
            size_t lo = sp.split_before ? sp.a : std::max(block_first[sp.a], sp.a >= 10 ? sp.a - 10 : 0);
            for (size_t k = sp.a; k > lo; --k)
                if (state[k - 1] != 0 && !sp.split_before) {
                    lo = k;
                    break;
                }
            size_t hi = std::min(sp.b, sp.a + 12);
            double peak = 0, floor = 1e300;
            for (size_t k = sp.a; k <= hi; ++k) peak = std::max(peak, double{frames[k].energy});
            for (size_t k = lo; k <= sp.a; ++k) floor = std::min(floor, double{frames[k].energy});
            const double level = std::max(kRiseShare * peak, 3.0 * floor);
            if (peak > 0 && level < peak) {
                const int target = span_pitch(sp);
                auto holds_note = [&](size_t k) {
                    for (int c = 0; c < frames[k].candidates; ++c)
                        if (std::fabs(frames[k].pitch[c] - tuning - target) < 0.5 && frames[k].salience[c] >= 0.5f) return true;
                    return false;
                };
                for (size_t k = lo; k <= hi; ++k) {
                    // Breath noise before a note is loud but has no harmonics; a
                    // reverberation tail or the accompaniment has other pitches.
                    if (frames[k].energy < level || frames[k].harmonicity < 0.25f) continue;
                    if (k < sp.a && !holds_note(k)) continue;
                    double x = std::min(1.0, (frames[k].energy - floor) / std::max(peak - floor, 1e-30));
                    on = start_tick(k) + window * (1 - x) - kAttackBias * ticks_per_second;
                    break;
                }
                if (const double rise = attack_foot(lo, hi); rise >= 0) on = std::min(on, std::max(rise, on - kAttackReach * ticks_per_second));
            }
        }
        if (silent_after) {
            size_t lo = std::max(sp.a, sp.b >= 12 ? sp.b - 12 : 0);
            size_t hi = sp.split_after ? sp.b : std::min(block_last[sp.b], sp.b + 12);
            for (size_t k = sp.b + 1; k <= hi; ++k)
                if (state[k] != 0) {
                    hi = k - 1;
                    break;
                }
            // The note's held level is the median of its frames: a reverberation
            // tail that the note's last frames ring in must not set it.
            double floor = 1e300;
            std::vector<double> held;
            for (size_t k = sp.a; k <= sp.b; ++k) held.push_back(frames[k].energy);
            double peak = Median(held);
            for (size_t k = sp.b; k <= hi; ++k) floor = std::min(floor, double{frames[k].energy});
            floor = std::min(floor, peak);
            // The voice's own decay, not a reverberation's tail, ends the note: the
            // last frame above half the note's level marks the window that still
            // holds half of it.
            for (size_t k = hi + 1; k-- > lo && peak > 0;) {
                double x = (frames[k].energy - floor) / std::max(peak - floor, 1e-30);
                if (x >= 0.5) {
                    off = start_tick(k) + window * std::min(x, 1.0);
                    break;
                }
            }
        } else {
            off = legato_on[si + 1];
        }
        std::vector<double> ps, amplitude;
        int target = span_pitch(sp);
        for (size_t k = sp.a; k <= sp.b; ++k) {
            const FramePitch& f = frames[k];
            double bestd = 1e9, best = 0;
            for (int c = 0; c < f.candidates; ++c) {
                double d = std::fabs(f.pitch[c] - tuning - target);
                if (d < bestd) bestd = d, best = f.pitch[c] - tuning;
            }
            if (bestd < 1.0) ps.push_back(best), amplitude.push_back(std::sqrt(std::max(double{f.energy}, 0.0)));
        }
        int pitch = ps.empty() ? target : static_cast<int>(std::lround(WeightedCentreOf(ps, amplitude)));
        // A held pitch without the singer's unsteadiness (no vibrato, no drift)
        // well below the run's level is a candidate for the accompaniment.
        bool steady_quiet = false;
        double spread = -1, level = 0;
        if (ps.size() >= 4) {
            std::vector<double> dev, lv;
            const double centre = CentreOf(ps);
            for (double x : ps) dev.push_back(std::fabs(x - centre));
            for (size_t k = sp.a; k <= sp.b; ++k) lv.push_back(db[k]);
            spread = Median(dev);
            level = Median(lv) - ref;
            steady_quiet = spread < kSteadySpread && level < -kAccompanimentRange;
        }
        drafts.push_back({on, std::max(on, off), std::clamp(pitch, 1, 127), !silent_after, sp.a, sp.b, steady_quiet, spread, level});
    }
    // The accompaniment's bass: steady, quiet and far below the run's notes.
    if (!drafts.empty()) {
        std::vector<double> pitches;
        for (const Draft& d : drafts) pitches.push_back(d.pitch);
        const double middle = Median(pitches);
        std::erase_if(drafts, [&](const Draft& d) { return d.steady_quiet && d.pitch <= middle - kBassBelow; });
        int loud = 0, swaying = 0;
        for (const Draft& d : drafts)
            if (d.spread >= 0 && d.level >= -kAccompanimentRange) ++loud, swaying += d.spread >= kSungSpread;
        // A melody does not leap an octave or more down for one note and back:
        // a note far under both its neighbours, while a candidate an octave,
        // a twelfth or two octaves higher, near them, runs through half its
        // frames, is the band's bass (or the sub-harmonic that the bass and
        // the voice share) taking the voice's place.  Judged against the
        // neighbours as tracked, so that one moved note moves no other.
        std::vector<int> tracked;
        for (const Draft& d : drafts) tracked.push_back(d.pitch);
        for (size_t i = 0; i < drafts.size(); ++i) {
            Draft& d = drafts[i];
            for (int up : kRegisterMoves) {
                const double want = tracked[i] + up;
                bool near = false, far = true;
                for (size_t j : {i - 1, i + 1}) {  // i - 1 wraps past the end for the first note
                    if (j >= drafts.size()) continue;
                    near = true;
                    far = far && std::fabs(tracked[j] - want) <= kRegisterNear && std::fabs(tracked[j] - tracked[i]) >= kRegisterFar;
                }
                if (!near || !far) continue;
                std::vector<double> alt;
                for (size_t k = d.a; k <= d.b; ++k) {
                    const FramePitch& f = frames[k];
                    for (int c = 0; c < f.candidates; ++c)
                        if (std::fabs(f.pitch[c] - tuning - want) < kRegisterMatch) {
                            alt.push_back(f.pitch[c] - tuning);
                            break;
                        }
                }
                if (alt.size() < 3 || alt.size() < kRegisterCover * static_cast<double>(d.b - d.a + 1)) continue;
                d.pitch = std::clamp(static_cast<int>(std::lround(CentreOf(alt))), 1, 127);
                break;
            }
        }
        if (loud > 0 && swaying >= kSungShare * loud)
            std::erase_if(drafts, [&](const Draft& d) {
                if (d.spread < 0 || d.level >= -kFaintRange || d.spread >= kFaintSpread) return false;
                std::vector<double> harmonicity;
                for (size_t k = d.a; k <= d.b; ++k) harmonicity.push_back(frames[k].harmonicity);
                return d.spread < kLoneSpread || Median(harmonicity) < kLoneHarmonicity;
            });
    }

    // A short note that slides into the next one is the glide of that note.
    for (size_t i = drafts.size(); i-- > 1;) {
        Draft& g = drafts[i - 1];
        const Draft& next = drafts[i];
        int step = next.pitch - g.pitch;
        if (!g.legato_next || std::abs(step) < 1 || std::abs(step) > 5) continue;
        if (g.off - g.on > 0.16 * ticks_per_second) continue;
        double slope = frames[g.b].candidates && frames[g.a].candidates ? tuned(g.b) - tuned(g.a) : 0.0;
        if (slope * step <= 0 || std::fabs(slope) < 0.3) continue;  // it must move toward the next pitch
        drafts[i].on = g.on;
        drafts.erase(drafts.begin() + static_cast<long>(i - 1));
    }

    // A note's release split off as a note of its own: a segment that follows
    // a note of the same pitch at once and whose level only falls from its
    // first frames (no attack lifts it) is that note's tail, not a repeat.
    for (size_t i = 1; i < drafts.size();) {
        const Draft& prev = drafts[i - 1];
        const Draft& d = drafts[i];
        if (prev.legato_next && d.pitch == prev.pitch && d.spread >= 0 && d.spread < kSteadySpread && ReleaseOnly(db, d.a, d.b)) {
            drafts[i - 1].legato_next = d.legato_next;
            drafts.erase(drafts.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }

    for (const Draft& d : drafts) {
        if (d.off - d.on < min_len) continue;
        if (!notes.empty() && notes.back().end > d.on) notes.back().end = d.on;
        if (!notes.empty() && notes.back().end - notes.back().start < min_len) notes.pop_back();
        notes.push_back({d.on, d.off, d.pitch});
    }
    if (frame_pitch)
        for (size_t i = 0; i < n; ++i)
            if (state[i] > 0 && frames[i].candidates) {
                // The candidate the chosen note follows, not necessarily the frame's strongest.
                const FramePitch& f = frames[i];
                int best = 0;
                for (int c = 1; c < f.candidates; ++c)
                    if (std::fabs(f.pitch[c] - tuning - (kLowNote + state[i] - 1)) < std::fabs(f.pitch[best] - tuning - (kLowNote + state[i] - 1))) best = c;
                (*frame_pitch)[i] = f.pitch[best];
            }
    return notes;
}

}  // namespace nolvari
