// The file that render and fx write: its format by the name's extension, its
// sample format and rate, its loudness and its tags.  The engine always mixes
// to its own 16-bit 44.1 kHz WAV (or its MP3); when the user asks for more,
// the engine writes that WAV into its workspace and the CLI converts it
// (libsndfile, soxr, libebur128, LAME), so no export changes behaviour.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>

// The output options as given on the command line.
struct OutputRequest {
    std::string bits;  // "16", "24" or "32f"; empty for the format's default
    std::optional<int> rate;
    std::optional<double> gainDb;
    std::optional<double> normalizeLufs;
    std::optional<std::string> title, artist, album, comment;
};

enum class OutputKind { Wav, Flac, Ogg, Mp3 };

struct OutputPlan {
    OutputKind kind = OutputKind::Wav;
    int bits = 16;  // WAV and FLAC: 16 or 24, or 32 for float samples (WAV only)
    bool floatSamples = false;
    int rate = 44100;
    std::optional<double> gainDb, normalizeLufs;
    std::optional<std::string> title, artist, album, comment;
    std::string output;  // the absolute path the user asked for
    bool convert = false;  // false: the engine writes `output` itself
};

// Registers --bits, --rate, --gain, --normalize, --title, --artist, --album
// and --comment on a command.
void AddOutputOptions(CLI::App* cmd, OutputRequest* request);
// The help footer line on the formats and how the options apply to them.
std::string OutputFormatsHelp();

// Checks the options against the output name; a usage error text (empty on
// success) that names the bad value and what is accepted.
std::string PlanOutput(const std::string& output, const OutputRequest& request, OutputPlan* plan);

struct TempFile;
// PlanOutput for a command's -o: "-" (standard output) is planned as a WAV
// in the temporary *piped, which the command copies to standard output at
// the end.  0, or the exit code after the message was printed: a usage
// error, or a failure when no temporary file could be made.
int PlanOutputOrStdout(const std::string& output, const OutputRequest& request, TempFile* piped, OutputPlan* plan);

// Where KE_Save writes: the output itself, or the mix WAV in the engine's
// working directory when the CLI converts it.
std::string EngineFileFor(const OutputPlan& plan, const std::string& workingDir);
// KE_Save's format for that file: 1 = MP3, 2 = WAV.
uint32_t EngineFormatFor(const OutputPlan& plan);

// Turns the engine's mix at `engineFile` into the planned output (nothing to
// do when the engine wrote the output itself) and removes the mix.  `note`
// gets what was done, for the "wrote" line (empty when nothing); returns an
// error text, empty on success.  Nothing is left under the output's name on
// failure unless it is a pipe or device written in place.
std::string FinishOutput(const OutputPlan& plan, const std::string& engineFile, std::string* note);
