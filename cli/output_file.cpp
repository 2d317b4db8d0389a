/*
 * Turns output options into a checked plan, and then the engine's mix into the file that plan
 * describes. PlanOutput fills the OutputPlan that the later calls share; its convert flag says
 * whether the engine's file is already final or a mix to work on. EngineFileFor and
 * EngineFormatFor derive from it where and in which format the engine must write, and FinishOutput
 * may run only once that file is complete. When converting, samples pass as interleaved floats
 * through ReadMix, Resample, the loudness step and one of two writers. Errors travel as text,
 * empty for success, and the first one ends the chain.
 */
#include "output_file.h"

#include "cli_habits.h"
#include "interrupts.h"
#include "loudness.h"
#include "mp3_output.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

// PlanOutput compares the planned rate with this to decide on a conversion, so it must agree with
// the default rate in OutputPlan.
constexpr int kEngineRate = 44100;

// The cast matters for bytes above 127: where char is signed they would reach tolower as negative
// values, which it does not accept.
std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower((unsigned char)c));
    return text;
}

const char* KindName(OutputKind kind) {
    switch (kind) {
    case OutputKind::Wav: return "WAV";
    case OutputKind::Flac: return "FLAC";
    case OutputKind::Ogg: return "Ogg Vorbis";
    case OutputKind::Mp3: return "MP3";
    }
    return "";
}

// Results longer than 31 characters are cut off by snprintf, not written past the buffer.
std::string Number(const char* format, double v) {
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// status follows symbolic links, so a link to a device counts as a device. A failed query counts
// as regular, which leaves it to the later open to report the problem.
bool IsRegularOrAbsent(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status);
}

// The engine's mix as float samples at full scale 1.0.
std::string ReadMix(const std::string& path, std::vector<float>* samples, int* channels, int* rate) {
    // libsndfile expects the format field to be zero when it opens a file for reading, hence the
    // braces.
    SF_INFO info{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    // No handle exists after a failed open; a null one makes sf_strerror report that last failure.
    if (!in) return std::string("the engine's mix could not be read: ") + sf_strerror(nullptr);
    *channels = info.channels;
    *rate = info.samplerate;
    std::vector<short> pcm(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_short(in, pcm.data(), info.frames);
    sf_close(in);
    if (got != info.frames) return "the engine's mix is shorter than its header says";
    samples->resize(pcm.size());
    // Dividing by a power of two is exact in float: -32768 becomes -1.0 and 16384 becomes 0.5.
    // WriteWithSndfile multiplies by the same 32768 at 16 bits, which is what makes the round trip
    // lossless.
    for (size_t i = 0; i < pcm.size(); ++i) (*samples)[i] = float(pcm[i]) / 32768.0f;
    return {};
}

// Replaces *samples only after the whole run succeeded, by the swap at the end; on an error the
// caller's samples are unchanged.
std::string Resample(std::vector<float>* samples, int channels, int from, int to, bool deep) {
    const size_t frames = samples->size() / size_t(channels);
    // The product is taken in double before the division, then rounded: 1000 frames from 44100 to
    // 48000 Hz give 1088.4, so 1088.
    const size_t outFrames = size_t(std::llround(double(frames) * to / from));
    std::vector<float> out(outFrames * size_t(channels));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // 20-bit precision is past what 16 bits and the lossy codecs keep; the
    // deeper outputs get 28 bits.
    const soxr_quality_spec_t quality = soxr_quality_spec(deep ? SOXR_VHQ : SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(from, to, unsigned(channels), &error, &io, &quality, nullptr);
    if (!resampler) return std::string("resampling failed: ") + error;
    // Fed in blocks: the resampler then holds one block's state, not the song.
    constexpr size_t kBlockFrames = 65536;
    size_t read = 0, written = 0;
    while (!error && written < outFrames) {
        const size_t n = std::min(kBlockFrames, frames - read);
        size_t used = 0, made = 0;
        const float* in = n ? samples->data() + read * size_t(channels) : nullptr;  // none left: flush
        error = soxr_process(resampler, in, n, &used, out.data() + written * size_t(channels), outFrames - written, &made);
        // soxr may take fewer frames than offered. Advancing by what it used offers the rest again
        // on the next turn.
        read += used, written += made;
        // With no input left and nothing more coming out the resampler is drained; without this
        // exit the loop would spin whenever it yields fewer than outFrames.
        if (!n && !made) break;
    }
    soxr_delete(resampler);
    if (error) return std::string("resampling failed: ") + error;
    // Cuts off the zeros that were allocated but not filled.
    out.resize(written * size_t(channels));
    samples->swap(out);
    return {};
}

int SndfileFormat(const OutputPlan& plan) {
    switch (plan.kind) {
    case OutputKind::Flac: return SF_FORMAT_FLAC | (plan.bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    case OutputKind::Ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    default: break;
    }
    // Float has to be tested before the bit depth: its plan carries bits = 32, which the line
    // below would turn into 16-bit PCM.
    if (plan.floatSamples) return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    return SF_FORMAT_WAV | (plan.bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
}

// Integer samples are rounded from full scale 32768 (or 2^23), so a 16-bit
// mix written at 16 bits again keeps every sample as the engine made it.
std::string WriteWithSndfile(const OutputPlan& plan, const std::string& path, const std::vector<float>& samples,
                             int channels) {
    SF_INFO info{};
    info.samplerate = plan.rate;
    info.channels = channels;
    info.format = SndfileFormat(plan);
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!out) return std::string("could not write ") + plan.output + ": " + sf_strerror(nullptr);
    if (plan.kind == OutputKind::Ogg) {
        // Has to be set before the first samples are written, as the encoder is configured by
        // then.
        double quality = 0.6;  // on libsndfile's 0..1 scale: Vorbis quality 6
        sf_command(out, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    // Tags go in before the audio (FLAC and Ogg write them in their headers).
    const std::pair<int, const std::optional<std::string>*> fields[] = {
        {SF_STR_TITLE, &plan.title}, {SF_STR_ARTIST, &plan.artist}, {SF_STR_ALBUM, &plan.album}, {SF_STR_COMMENT, &plan.comment}};
    // Each value points to an optional, so the first test asks whether the tag was given and the
    // second whether it has text; an empty tag is not written.
    for (const auto& [id, value] : fields)
        if (*value && !(*value)->empty()) sf_set_string(out, id, (*value)->c_str());
    const size_t frames = samples.size() / size_t(channels);
    constexpr size_t kBlockFrames = 8192;
    std::vector<int> pcm(kBlockFrames * size_t(channels));
    std::string error;
    for (size_t at = 0; at < frames && error.empty(); at += kBlockFrames) {
        // Polled once per block of 8192 frames, about 0.17 s of sound at 48000 Hz, so Ctrl-C takes
        // effect within one block.
        if (Interrupted()) {
            error = "cancelled";
            break;
        }
        const size_t n = std::min(kBlockFrames, frames - at);
        const float* block = samples.data() + at * size_t(channels);
        sf_count_t written = 0;
        // These two take the floats as they are; the integer formats are rounded and clamped
        // below.
        if (plan.floatSamples || plan.kind == OutputKind::Ogg) {
            written = sf_writef_float(out, block, sf_count_t(n));
        } else {
            // sf_writef_int takes the top bits of a 32-bit integer
            const double scale = plan.bits == 24 ? 8388608.0 : 32768.0;
            // The positive end has one step less than the negative one. At 16 bits 1.0 scales to
            // 32768 and is clamped to 32767, while -1.0 gives -32768 and stays. Multiplying by 1
            // << 16 then moves the value into the top bits: 0.5 becomes 16384 and then 1073741824.
            const long top = long(scale) - 1;
            const int shift = plan.bits == 24 ? 8 : 16;
            for (size_t k = 0; k < n * size_t(channels); ++k)
                pcm[k] = int(std::clamp(std::lrint(block[k] * scale), -top - 1, top) * (1L << shift));
            written = sf_writef_int(out, pcm.data(), sf_count_t(n));
        }
        if (written != sf_count_t(n)) error = std::string("could not write ") + plan.output + ": " + sf_strerror(out);
    }
    // Reached on errors and cancellation too, so the handle is closed on each path. A failing
    // close is reported only when no earlier error explains more.
    if (sf_close(out) != 0 && error.empty()) error = "could not finish " + plan.output;
    return error;
}

std::string WriteMp3File(const OutputPlan& plan, const std::string& path, const std::vector<float>& samples,
                         int channels) {
    // LAME reads its info frame back to fill it in: a file is opened for both
    const bool seekable = IsRegularOrAbsent(path);
    std::FILE* out = std::fopen(path.c_str(), seekable ? "w+b" : "wb");
    if (!out) return "could not write " + plan.output;
    Mp3Tag tag;
    // The title comes from plan.output, not from path, which may carry the .part suffix: for
    // song.mp3.part the stem would be "song.mp3" instead of "song". value_or replaces only tags
    // that were not given, so an explicitly empty one stays empty and is left out of the tag.
    tag.title = plan.title.value_or(std::filesystem::path(plan.output).stem().string());
    tag.artist = plan.artist.value_or("");
    tag.album = plan.album.value_or(kEngineMp3Album);
    tag.comment = plan.comment.value_or(kEngineMp3Comment);
    std::string error = WriteMp3(out, seekable, samples, channels, plan.rate, tag, Interrupted);
    // fclose writes out what stdio still buffers, so a full disk may show up only here.
    if (std::fclose(out) != 0 && error.empty()) error = "could not finish " + plan.output;
    return error;
}

// Gives for example "FLAC 24-bit, 48000 Hz" or "MP3, 44100 Hz"; a bit depth means nothing for the
// lossy kinds.
std::string Describe(const OutputPlan& plan) {
    std::string text = KindName(plan.kind);
    if (plan.kind == OutputKind::Wav || plan.kind == OutputKind::Flac)
        text += plan.floatSamples ? " 32-bit float" : " " + std::to_string(plan.bits) + "-bit";
    return text + ", " + std::to_string(plan.rate) + " Hz";
}

std::string DescribeLoudness(const OutputPlan& plan, const LoudnessChange& change) {
    if (change.silent) return "; silent, so not normalized";
    std::string text = plan.normalizeLufs ? "; normalized to " + Number("%.1f", change.loudness) + " LUFS (gain " +
                                                Number("%+.1f", change.gainDb) + " dB)"
                                          : "; gain " + Number("%+.1f", change.gainDb) + " dB";
    if (change.limited) text += ", true peak limited to " + Number("%.1f", kTruePeakCeilingDb) + " dBTP";
    // Half a LUFS of deviation passes without remark: with a target of -14, -14.4 adds nothing and
    // -15.2 adds the note.
    if (plan.normalizeLufs && std::fabs(change.loudness - *plan.normalizeLufs) > 0.5)
        text += " (short of " + Number("%.1f", *plan.normalizeLufs) + " LUFS: the limiter allows no more)";
    return text;
}

}  // namespace

// CLI11 keeps references to the fields and fills them while parsing, so *request must outlive the
// parse. Values are not checked here; that is PlanOutput's part, which tells a missing option from
// a given one by the empty optional.
void AddOutputOptions(CLI::App* cmd, OutputRequest* request) {
    cmd->add_option("--bits", request->bits, "Sample format: 16, 24 or 32f (32-bit float) for WAV, 16 or 24 for FLAC (default 16)");
    cmd->add_option("--rate", request->rate, "Sample rate: 44100 (the engine's own), or 48000 or 96000 (resampled after the mix)");
    cmd->add_option("--gain", request->gainDb, "Gain in dB for the written file (-60..60), true peaks limited to -1 dBTP");
    cmd->add_option("--normalize", request->normalizeLufs,
                    "Integrated loudness to reach in LUFS (EBU R 128, -70..-5, e.g. -16), true peaks limited to -1 dBTP");
    cmd->add_option("--title", request->title, "Title tag (MP3 default: the output's name)");
    cmd->add_option("--artist", request->artist, "Artist tag");
    cmd->add_option("--album", request->album, "Album tag (MP3 default: the engine's)");
    cmd->add_option("--comment", request->comment, "Comment tag (MP3 default: the engine's)");
}

std::string OutputFormatsHelp() {
    return "Output formats by extension: .wav (--bits 16, 24 or 32f), .flac (--bits 16 or 24), .ogg (Vorbis), .mp3 "
           "(320 kbit/s, ID3v2 tag; --rate 44100 or 48000).\n";
}

// Expects a freshly constructed *plan, since defaults are relied on and not set again. After an
// error the plan may be half filled and must not be used.
std::string PlanOutput(const std::string& output, const OutputRequest& request, OutputPlan* plan) {
    // Only the last extension counts, in either case: Song.WAV is accepted, while a file named
    // just ".wav" has no extension and is refused.
    const std::string ext = Lower(std::filesystem::path(output).extension().string());
    if (ext == ".wav") plan->kind = OutputKind::Wav;
    else if (ext == ".flac") plan->kind = OutputKind::Flac;
    else if (ext == ".ogg" || ext == ".oga") plan->kind = OutputKind::Ogg;
    else if (ext == ".mp3") plan->kind = OutputKind::Mp3;
    else return "the output must end in .wav, .flac, .ogg or .mp3: " + output;
    const bool pcm = plan->kind == OutputKind::Wav || plan->kind == OutputKind::Flac;
    if (!request.bits.empty()) {
        if (!pcm) return std::string("--bits applies to WAV and FLAC output, not to ") + KindName(plan->kind);
        // "16" matches neither branch and passes the last test, leaving the default depth in
        // place.
        if (request.bits == "24") plan->bits = 24;
        else if (request.bits == "32f" && plan->kind == OutputKind::Wav) plan->bits = 32, plan->floatSamples = true;
        else if (request.bits != "16")
            return "--bits " + request.bits + ": " +
                   (plan->kind == OutputKind::Wav ? "WAV takes 16, 24 or 32f (32-bit float)" : "FLAC takes 16 or 24");
    }
    if (request.rate) {
        const int rate = *request.rate;
        if (rate != 44100 && rate != 48000 && rate != 96000)
            return "--rate " + std::to_string(rate) + ": the rate must be 44100 (the engine's own), 48000 or 96000";
        if (rate == 96000 && plan->kind == OutputKind::Mp3) return "--rate 96000: MP3 takes 44100 or 48000";
        plan->rate = rate;
    }
    if (request.gainDb && request.normalizeLufs) return "--gain and --normalize exclude each other: give one";
    // Written as a negated range test so that NaN, for which each comparison is false, is refused
    // as well. The loudness check below works the same way.
    if (request.gainDb && !(std::fabs(*request.gainDb) <= kMaxGainDb))
        return "--gain " + Number("%g", *request.gainDb) + ": the gain must be from -60 to 60 dB";
    if (request.normalizeLufs && !(*request.normalizeLufs >= -70 && *request.normalizeLufs <= -5))
        return "--normalize " + Number("%g", *request.normalizeLufs) + ": the loudness must be from -70 to -5 LUFS";
    plan->gainDb = request.gainDb;
    plan->normalizeLufs = request.normalizeLufs;
    plan->title = request.title;
    plan->artist = request.artist;
    plan->album = request.album;
    plan->comment = request.comment;
    plan->output = std::filesystem::absolute(output).string();
    const bool tagged = request.title || request.artist || request.album || request.comment;
    const bool engineOwn = (plan->kind == OutputKind::Wav && plan->bits == 16) || plan->kind == OutputKind::Mp3;
    // The options' presence counts, not their effect: song.wav with --rate 44100 is still left to
    // the engine, but --gain 0 or an empty --title brings a conversion.
    plan->convert = !engineOwn || plan->rate != kEngineRate || plan->gainDb || plan->normalizeLufs || tagged;
    return {};
}

// The name of the mix is fixed, so conversions running at the same time need separate working
// directories.
std::string EngineFileFor(const OutputPlan& plan, const std::string& workingDir) {
    if (!plan.convert) return plan.output;
    return (std::filesystem::path(workingDir) / "cli-mix.wav").string();
}

// A converted MP3 also starts from the WAV mix, so it is encoded only once. Format 1 remains for
// an MP3 the engine writes itself, as FLAC and Ogg plans are always converted.
uint32_t EngineFormatFor(const OutputPlan& plan) {
    return plan.convert || plan.kind == OutputKind::Wav ? 2 : 1;
}

std::string FinishOutput(const OutputPlan& plan, const std::string& engineFile, std::string* note) {
    note->clear();
    if (!plan.convert) return {};
    // Removes the mix on each return below, errors included. It must stay after the early return:
    // without a conversion engineFile is the user's output itself.
    struct RemoveMix {
        const std::string& path;
        ~RemoveMix() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } removeMix{engineFile};

    std::vector<float> samples;
    int channels = 2, rate = kEngineRate;
    std::string error = ReadMix(engineFile, &samples, &channels, &rate);
    if (!error.empty()) return error;
    // Comes before the loudness step because resampling can raise peaks; the limiter then sees the
    // samples at the rate they are written at.
    if (rate != plan.rate) error = Resample(&samples, channels, rate, plan.rate, plan.bits > 16);
    if (!error.empty()) return error;
    LoudnessChange change;
    if (plan.normalizeLufs) error = Normalize(samples, channels, plan.rate, *plan.normalizeLufs, &change);
    else if (plan.gainDb) error = ApplyGain(samples, channels, plan.rate, *plan.gainDb, &change);
    if (!error.empty()) return error;
    // Last chance to stop before an output file is touched.
    if (Interrupted()) return "cancelled";

    // Written beside its name first, as the engine writes its own files,
    // unless the name is a pipe or device, which is written in place.
    const bool inPlace = !IsRegularOrAbsent(plan.output);
    // The suffix does not affect the format, which comes from plan.kind. Lying in the same
    // directory, the file can be renamed into place without copying.
    const std::string target = inPlace ? plan.output : plan.output + ".part";
    error = plan.kind == OutputKind::Mp3 ? WriteMp3File(plan, target, samples, channels)
                                         : WriteWithSndfile(plan, target, samples, channels);
    std::error_code ec;
    if (error.empty() && !inPlace) {
        // An existing output keeps its old content until this point, and is replaced only by a
        // completely written file.
        std::filesystem::rename(target, plan.output, ec);
        if (ec) error = "could not rename " + target + " to " + plan.output + ": " + ec.message();
    }
    if (!error.empty()) {
        // In place, target is the pipe or device itself and must not be deleted.
        if (!inPlace) std::filesystem::remove(target, ec);
        return error;
    }
    *note = Describe(plan);
    if (plan.normalizeLufs || plan.gainDb) *note += DescribeLoudness(plan, change);
    return {};
}

int PlanOutputOrStdout(const std::string& output, const OutputRequest& request, TempFile* piped, OutputPlan* plan) {
    std::string target = output;
    if (IsStdio(output)) {
        MarkStdoutAsData();
        // The suffix matters: PlanOutput picks the kind from it, so standard output becomes a WAV
        // and the other options are checked against that.
        if (!MakeTempFile(".wav", piped)) {
            std::fprintf(stderr, "kestrune: no temporary file for the output to standard output\n");
            return kExitFailure;
        }
        target = piped->path;
    }
    if (std::string error = PlanOutput(target, request, plan); !error.empty()) {
        std::fprintf(stderr, "kestrune: %s\n", error.c_str());
        return kExitUsage;
    }
    return 0;
}
