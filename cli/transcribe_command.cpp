// kestrune transcribe: the notes of a sung take, on the song's bar grid.
//
// The take goes through the engine as any host would load one: KE_LoadAudio
// converts it, frames it on the recognition worker's beat grid and hands the
// spectra to the melody analyser (Nolvari.dll); KE_GetMelodyNotes reads the
// notes at 192 ticks per quarter note and KE_GetMelodyInfo the frame pitch.
// The notes go out as CSV (onset and offset in seconds, MIDI pitch, bar and
// beat counted from 1), or as a melody MIDI file (KE_Save, the track-melody
// export of track 0), and a piano-roll plot of the notes over the frame pitch
// can be drawn as PNG or SVG.  --direct skips the engine: the take is framed in this
// process exactly as the worker frames it and fed to Nolvari.dll, a check
// that both paths give the same notes.
// Outside checkers read the CSV: its first columns stay onset,offset,pitch.
//
// Several takes (`kestrune transcribe A.wav B.wav ... -o DIR/ --jobs N`) go
// through one analyser in this process without starting the engine: no
// device, soundfont or workspace is opened for work that needs none.  N
// threads read, resample and frame the takes and compute their spectra (most
// of the time); the analyser holds one run at a time, so each take's frames
// go through it in one locked stretch.  Every take gets DIR/NAME.csv.
#include "cli_habits.h"
#include "commands.h"
#include "engine_session.h"
#include "interrupts.h"
#include "kestrune.h"
#include "kestrune_host.h"
#include "kplatform.h"
#include "piano_roll.h"
#include "singer.h"
#include "song_setup.h"
#include "tempo_estimate.h"


#include <functional>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TranscribeOptions {
    std::vector<std::string> takes;
    std::string take;  // the one take of a single-take run
    int jobs = 1;
    std::string workdir;
    bool direct = false;
    int tempo = 0;        // 0: from --song, else estimated from the take
    std::string meter;    // empty: from --song, else 4/4
    std::string song;     // the take's song, for its tempo and meter
    std::string output;
    std::string plot;
};

using Note = MelodyNote;

// The analyser's and the melody library's calls, bound by name as the
// engine binds them.
struct Analyser {
    HMODULE module = nullptr;
    int(WINAPI* create)(int, int, int, int) = nullptr;
    int(WINAPI* frame)(int, const float*) = nullptr;
    int(WINAPI* notes)(BYTE*, WORD*, const int*) = nullptr;
    int(WINAPI* info)(int, void*, int) = nullptr;
    int(WINAPI* destroy)() = nullptr;
    ~Analyser() {
        if (module) FreeLibrary(module);
    }
};

template <class F>
bool Bind(HMODULE m, const char* name, F& fn) {
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    return fn != nullptr;
}

int FailTranscribe(const std::string& message) {
    std::fprintf(stderr, "kestrune transcribe: %s\n", message.c_str());
    return 1;
}

int MeterCode(const std::string& m) {
    if (m == "4/4" || m == "0") return 0;
    if (m == "3/4" || m == "1") return 1;
    if (m == "2/4" || m == "2") return 2;
    if (m == "6/8" || m == "3") return 3;
    return -1;
}

bool EndsWithIgnoringCase(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    return std::equal(tail.rbegin(), tail.rend(), s.rbegin(), [](char a, char b) { return std::tolower(a) == b; });
}

// Resamples to 44.1 kHz by linear interpolation: the worker's grid and the
// analyser's frames are defined for that rate.
std::vector<int16_t> To44k(const std::vector<int16_t>& in, int rate) {
    if (rate == 44100 || in.empty()) return in;
    size_t n = static_cast<size_t>(static_cast<double>(in.size()) * 44100.0 / rate);
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        double x = static_cast<double>(i) * rate / 44100.0;
        size_t k = static_cast<size_t>(x);
        double f = x - k;
        double a = in[std::min(k, in.size() - 1)], b = in[std::min(k + 1, in.size() - 1)];
        out[i] = static_cast<int16_t>(std::lround(a + (b - a) * f));
    }
    return out;
}

struct Melody {
    std::vector<BYTE> pitches;
    std::vector<WORD> durations;
    std::vector<float> frame_pitch;
};

// The run-time libraries by bare name: the platform's loader finds them
// beside libkplatform.so (the build tree) or in its kestrune/ folder (installed).
bool LoadAnalyser(Analyser& nv) {
    nv.module = LoadLibraryA("Nolvari.dll");
    return nv.module && Bind(nv.module, "NV_CreateAnalyser", nv.create) && Bind(nv.module, "NV_FrameAnalysis", nv.frame) &&
           Bind(nv.module, "NV_GetMelodyNotes", nv.notes) && Bind(nv.module, "NV_GetMelodyInfo", nv.info) &&
           Bind(nv.module, "NV_DestroyAnalyser", nv.destroy);
}

bool ReadTake(const std::string& path, std::vector<int16_t>& pcm) {
    int rate = 0;
    if (!singer::ReadWav(path, pcm, &rate) || rate < 8000 || rate > 192000) return false;
    pcm = To44k(pcm, rate);
    return true;
}

// One run of the analyser over spectra the caller hands out through `feed`;
// the caller makes sure no other run is open meanwhile.
int AnalyseRun(const Analyser& nv, int tempo, int meter, const std::function<void(const std::function<void(const float*)>&)>& feed,
               Melody& melody) {
    int r = nv.create(tempo, meter, 4096, singer::FramesPerBeat(tempo));
    if (r != 0) return FailTranscribe("the analyser refused tempo " + std::to_string(tempo) + " (code " + std::to_string(r) + ")");
    feed([&](const float* s) { nv.frame(-1, s); });
    // The run is read before any merge: its own notes, from its frame 0.
    int n = nv.notes(nullptr, nullptr, nullptr);
    std::vector<BYTE> pitches(std::max(n, 0));
    std::vector<WORD> durations(std::max(n, 0));
    if (n > 0 && nv.notes(pitches.data(), durations.data(), nullptr) != n) n = -1;
    std::vector<float> frame_pitch;
    int frames = nv.info(1, nullptr, 0);
    if (frames > 0) {
        frame_pitch.resize(frames);
        nv.info(1, frame_pitch.data(), frames * static_cast<int>(sizeof(float)));
    }
    nv.destroy();
    if (n < 0) return FailTranscribe("the analyser gave no notes");
    melody.pitches = std::move(pitches);
    melody.durations = std::move(durations);
    melody.frame_pitch = std::move(frame_pitch);
    return 0;
}

int TranscribeDirect(const TranscribeOptions& o, int meter, Melody& melody) {
    std::vector<int16_t> pcm;
    if (!ReadTake(o.take, pcm)) return FailTranscribe("cannot read " + o.take + " as a WAV file");
    Analyser nv;
    if (!LoadAnalyser(nv)) return FailTranscribe("the melody analyser Nolvari.dll cannot be loaded");
    return AnalyseRun(nv, o.tempo, meter, [&](const std::function<void(const float*)>& frame) {
        singer::ForEachFrame(pcm.data(), pcm.size(), o.tempo, meter, frame);
    }, melody);
}

std::vector<Note> NotesOf(const Melody& melody) {
    std::vector<Note> notes;
    long tick = 0;
    for (size_t i = 0; i < melody.pitches.size(); ++i) {
        if (melody.pitches[i]) notes.push_back({tick, melody.durations[i], melody.pitches[i]});
        tick += melody.durations[i];
    }
    return notes;
}

bool WriteCsv(FILE* out, const std::vector<Note>& notes, int tempo, int meter) {
    const double sec_per_tick = 60.0 / (tempo * 192.0);
    const long tpb = 192L * singer::BeatsPerBar(meter);
    std::fprintf(out, "onset,offset,pitch,bar,beat\n");
    for (const Note& note : notes)
        std::fprintf(out, "%.4f,%.4f,%d,%ld,%.3f\n", note.tick * sec_per_tick, (note.tick + note.length) * sec_per_tick,
                     note.pitch, note.tick / tpb + 1, (note.tick % tpb) / 192.0 + 1);
    return !std::ferror(out);
}

// The take's tempo from its onsets, rounded for the analyser (which counts
// whole quarter notes a minute) and printed; 0 with an error when it has none.
int EstimatedTempo(const std::vector<int16_t>& pcm, const std::string& name) {
    const double bpm = EstimateTempo(pcm);
    if (bpm <= 0) {
        FailTranscribe("no steady beat found in " + name + " to estimate its tempo: give --tempo or --song");
        return 0;
    }
    if (!Quiet())
        std::fprintf(stderr, "%s: estimated tempo %.1f quarter notes a minute (set it with --tempo or --song)\n",
                     name.c_str(), bpm);
    return std::clamp(static_cast<int>(std::lround(bpm)), 20, 400);
}

// Several takes to DIR/NAME.csv, framed in parallel, analysed one at a time.
int TranscribeMany(const TranscribeOptions& o, int meter) {
    namespace fs = std::filesystem;
    if (o.output.empty()) return FailTranscribe("several takes need -o DIR/ for their CSV files");
    std::error_code ec;
    fs::create_directories(o.output, ec);
    if (!fs::is_directory(o.output)) return FailTranscribe("cannot make the output directory " + o.output);
    std::vector<std::string> outputs;
    std::set<std::string> names;
    for (const std::string& take : o.takes) {
        std::string name = fs::path(take).stem().string() + ".csv";
        if (!names.insert(name).second) return FailTranscribe("two takes would both write " + name + " in " + o.output);
        outputs.push_back((fs::path(o.output) / name).string());
    }
    Analyser nv;
    if (!LoadAnalyser(nv)) return FailTranscribe("the melody analyser Nolvari.dll cannot be loaded");
    std::mutex run_lock;  // the analyser holds one run at a time
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0}, missing{0};
    auto work = [&] {
        std::vector<int16_t> pcm;
        std::vector<float> spectra;
        for (size_t i; (i = next++) < o.takes.size();) {
            if (std::string problem = InputProblem(o.takes[i]); !problem.empty()) {
                FailTranscribe(problem);
                ++failed, ++missing;
                continue;
            }
            if (!ReadTake(o.takes[i], pcm)) {
                FailTranscribe("cannot read " + o.takes[i] + " as a WAV file");
                ++failed;
                continue;
            }
            if (Interrupted()) break;
            const int tempo = o.tempo ? o.tempo : EstimatedTempo(pcm, o.takes[i]);
            if (tempo == 0) {
                ++failed;
                continue;
            }
            spectra.clear();
            singer::ForEachFrame(pcm.data(), pcm.size(), tempo, meter,
                                 [&](const float* s) { spectra.insert(spectra.end(), s, s + 2048); });
            Melody melody;
            int r;
            {
                std::lock_guard<std::mutex> lock(run_lock);
                r = AnalyseRun(nv, tempo, meter, [&](const std::function<void(const float*)>& frame) {
                    for (size_t k = 0; k + 2048 <= spectra.size(); k += 2048) frame(&spectra[k]);
                }, melody);
            }
            FILE* out = r == 0 ? std::fopen(outputs[i].c_str(), "w") : nullptr;
            bool ok = out && WriteCsv(out, NotesOf(melody), tempo, meter);
            if (out && std::fclose(out) != 0) ok = false;
            if (!ok) {
                if (r == 0) FailTranscribe("cannot write " + outputs[i]);
                ++failed;
            }
        }
    };
    const int jobs = std::clamp(o.jobs, 1, static_cast<int>(std::min<size_t>(o.takes.size(), 256)));
    std::vector<std::thread> threads;
    for (int j = 1; j < jobs; ++j) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    if (!Quiet())
        std::fprintf(stderr, "%zu of %zu takes transcribed to %s\n", o.takes.size() - failed, o.takes.size(), o.output.c_str());
    return missing ? kExitInput : failed ? 1 : 0;
}

// Through the engine's exports; the session stays open for the MIDI export.
int TranscribeThroughEngine(const TranscribeOptions& o, int meter, EngineSession& session, Melody& melody) {
    if (!StartOfflineEngine(session, EngineWorkingDirectory(o.workdir))) return 1;
    uint32_t r = KE_LoadAudio(session.window, o.take.c_str(), 0, meter, o.tempo);
    if (Interrupted()) return ReportInterrupted("nothing was written");
    if (r != 0) return FailTranscribe("the engine could not load and recognise " + o.take + " (code " + std::to_string(r) + ")");
    const int32_t as_held = 0;
    int n = KE_GetMelodyNotes(nullptr, nullptr, &as_held);
    if (n < 0) return FailTranscribe("the engine gave no melody (is Nolvari.dll missing?)");
    melody.pitches.resize(n);
    melody.durations.resize(n);
    if (n > 0 && KE_GetMelodyNotes(melody.pitches.data(), melody.durations.data(), &as_held) != n)
        return FailTranscribe("the melody changed while it was read");
    int frames = KE_GetMelodyInfo(1, nullptr, 0);
    if (frames > 0) {
        melody.frame_pitch.resize(frames);
        KE_GetMelodyInfo(1, melody.frame_pitch.data(), frames * static_cast<int>(sizeof(float)));
    }
    return 0;
}

int RunTranscribe(TranscribeOptions o) {
    // Several takes are checked one by one: a missing one costs the others nothing.
    if (int code = CheckInputs({o.takes.size() == 1 ? o.takes.front() : std::string(), o.song})) return code;
    // The song's own tempo and meter, where the options leave them open.
    if (!o.song.empty()) {
        double bpm = 0;
        int numerator = 4, denominator = 4;
        if (kh_midi_file_tempo(o.song.c_str(), &bpm, &numerator, &denominator) != KH_MIDI_OK)
            return FailTranscribe(o.song + ": not a standard MIDI file");
        if (o.tempo == 0) o.tempo = static_cast<int>(std::lround(bpm));
        if (o.tempo < 20 || o.tempo > 400) return FailTranscribe(o.song + ": its tempo lies outside 20 to 400; give --tempo");
        if (o.meter.empty()) {
            const int code = ::MeterCode(numerator, denominator);
            o.meter = MeterName(code >= 0 ? code : NearestMeterCode(numerator, denominator));
        }
    }
    if (o.meter.empty()) o.meter = "4/4";
    const int meter = MeterCode(o.meter);
    if (meter < 0) return FailTranscribe("meter must be 4/4, 3/4, 2/4 or 6/8 (or 0 to 3): " + o.meter);
    if (o.jobs < 1) return FailTranscribe("--jobs takes 1 or more");
    if (o.takes.size() > 1) {
        if (!o.plot.empty()) return FailTranscribe("--plot draws one take: give one take");
        for (const std::string& take : o.takes)
            if (IsStdio(take)) return FailTranscribe("standard input is one take: give it alone");
        return TranscribeMany(o, meter);
    }
    o.take = o.takes.empty() ? std::string() : o.takes.front();
    const bool midi_out = EndsWithIgnoringCase(o.output, ".mid") || EndsWithIgnoringCase(o.output, ".midi");
    if (!o.output.empty() && !midi_out && !EndsWithIgnoringCase(o.output, ".csv") && !IsStdio(o.output))
        return FailTranscribe("-o takes NOTES.csv or MELODY.mid: " + o.output);
    if (!o.plot.empty() && !IsPlotPath(o.plot))
        return FailTranscribe("--plot takes a .png or .svg file: " + o.plot);

    if (const std::string problem = NotARegularFile(o.take); !problem.empty()) return FailTranscribe(problem);
    // The engine and the framing read paths: standard input goes through a file.
    TempFile spooled;
    if (IsStdio(o.take)) {
        if (std::string e = SpoolStdin(".wav", &spooled); !e.empty()) return FailTranscribe(e);
        o.take = spooled.path;
    }
    if (o.tempo == 0) {
        std::vector<int16_t> pcm;
        if (!ReadTake(o.take, pcm)) return FailTranscribe("cannot read " + o.take + " to estimate its tempo: give --tempo or --song");
        if ((o.tempo = EstimatedTempo(pcm, spooled.path.empty() ? o.take : "standard input")) == 0) return 1;
    }

    Melody melody;
    EngineSession session;
    bool engine = !o.direct;
    int r = engine ? TranscribeThroughEngine(o, meter, session, melody) : TranscribeDirect(o, meter, melody);
    // The engine stays up until the MIDI export is written.
    struct Stop {
        EngineSession& s;
        bool on;
        ~Stop() {
            if (on) StopEngine(s);
        }
    } stop{session, engine};
    if (r != 0) return r;
    const std::vector<BYTE>& pitches = melody.pitches;
    const std::vector<WORD>& durations = melody.durations;
    const int n = static_cast<int>(pitches.size());
    const std::vector<Note> notes = NotesOf(melody);

    if (midi_out && engine) {
        // Track 0's melody as MIDI: the analyser's notes through Dastrel.dll.
        uint32_t saved = KE_Save(session.window, 0x401, o.output.c_str(), 0);
        if (saved != 0) return FailTranscribe("cannot write " + o.output + " (code " + std::to_string(saved) + ")");
    } else if (midi_out) {
        HMODULE ds = LoadLibraryA("Dastrel.dll");
        int(WINAPI * generate)(const char*, int, int, int, int, const BYTE*, const WORD*, int) = nullptr;
        if (!ds || !Bind(ds, "DS_GenerateMidiFile", generate)) {
            if (ds) FreeLibrary(ds);
            return FailTranscribe("the melody library Dastrel.dll cannot be loaded");
        }
        r = generate(o.output.c_str(), 0, meter, o.tempo, 192, pitches.data(), durations.data(), n);
        FreeLibrary(ds);
        if (r != 0) return FailTranscribe("cannot write " + o.output + " (code " + std::to_string(r) + ")");
    } else {
        FILE* out = o.output.empty() || IsStdio(o.output) ? stdout : std::fopen(o.output.c_str(), "w");
        if (!out) return FailTranscribe("cannot write " + o.output);
        bool written = WriteCsv(out, notes, o.tempo, meter);
        if (out != stdout && std::fclose(out) != 0) written = false;
        if (!written) return FailTranscribe("cannot write " + o.output);
    }
    double seconds = notes.empty() ? 0.0 : (notes.back().tick + notes.back().length) * 60.0 / (o.tempo * 192.0);
    if (!melody.frame_pitch.empty())
        seconds = std::max(seconds, singer::FrameStartSeconds(melody.frame_pitch.size() - 1, o.tempo, meter) + 4096 / 44100.0);
    if (!o.plot.empty() && !WritePlotFile(o.plot, PianoRollPlot(notes, melody.frame_pitch, o.tempo, meter, seconds)))
        return FailTranscribe("cannot write " + o.plot);
    if (!o.output.empty() && !IsStdio(o.output) && !Quiet())
        std::fprintf(stderr, "%zu notes written to %s\n", notes.size(), o.output.c_str());
    return 0;
}

}  // namespace

void AddTranscribeCommand(CLI::App& app, CommandAction& action) {
    auto* cmd = app.add_subcommand("transcribe", "Recognise the notes of a sung take (WAV) on the bar grid of a tempo");
    auto opt = std::make_shared<TranscribeOptions>();
    cmd->add_option("takes", opt->takes,
                    "The sung take: an audio file the engine opens (WAV, FLAC, MP3); --direct reads WAV only. Several takes "
                    "(WAV) go to -o DIR/ as DIR/NAME.csv, without the engine; - reads one take from standard input")
        ->required();
    cmd->add_option("--jobs", opt->jobs, "Takes framed at once when there are several (default 1)");
    cmd->add_option("--tempo", opt->tempo, "Tempo of the song in BPM (default: the --song's, else estimated from the take and printed)")
        ->check(CLI::Range(20, 400));
    cmd->add_option("--meter", opt->meter, "Meter: 4/4, 3/4, 2/4 or 6/8 (default: the --song's, else 4/4)");
    cmd->add_option("--song", opt->song, "The take's song (SONG.mid): its first tempo and meter are the take's");
    cmd->add_option("-o,--output", opt->output,
                    "NOTES.csv (onset,offset,pitch,bar,beat; default or -: standard output) or MELODY.mid; for several takes a directory");
    cmd->add_option("--plot", opt->plot, "Draw a piano roll of the notes over the frame pitch, with time, pitch and a legend: PLOT.png or PLOT.svg");
    cmd->add_option("--workdir", opt->workdir, "Working directory of the engine (default: a temporary one)");
    cmd->add_flag("--direct", opt->direct, "Frame the take in this process and call Nolvari.dll without the engine");
    cmd->callback([&action, opt] { action = [opt] { return RunTranscribe(*opt); }; });
}
