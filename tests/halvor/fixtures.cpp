/*
 * Generates test signals, encodes them to real audio files, reads decoded channels back and
 * measures how pure a tone is. Samples travel as interleaved vectors: a sine or ramp goes through
 * a writer to disk or straight into a stream, and the drain helpers collect what a channel returns
 * until it gives no more. The measuring half takes a single channel, finds the tone's frequency
 * first, then compares the fitted sine's energy with what is left over. The only state kept
 * between calls is the one-time device and plug-in set-up.
 */
#include "fixtures.h"

#include "test_support.h"

#include <FLAC/stream_encoder.h>
#include <lame/lame.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

void EnsureNoSound() {
    // The static initialiser runs once per process, but the selection below runs on every call, so
    // device 0 is chosen again even if another was selected in between.
    static bool done = [] {
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        return true;
    }();
    (void)done;
    BASS_SetDevice(0);
}

HPLUGIN EnsureFlacPlugin() {
    // The first call's result is kept, failure included, so a failed load is not retried.
    static HPLUGIN plugin = BASS_PluginLoad((BuildLibDir() + "/yelbrin.bin").c_str(), 0);
    return plugin;
}

std::vector<float> Sine(double hz, DWORD rate, DWORD chans, size_t frames, float amp) {
    std::vector<float> out(frames * chans);
    for (size_t i = 0; i < frames; ++i) {
        float v = amp * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
        for (DWORD c = 0; c < chans; ++c) out[i * chans + c] = v;
    }
    return out;
}

std::vector<int16_t> Ramp16(DWORD chans, size_t frames) {
    std::vector<int16_t> out(frames * chans);
    // The remainder, 0 to 19999, becomes signed before 10000 is taken away; subtracting while
    // unsigned would wrap. Frame 1 of channel 1 gives 1007 - 10000 = -8993.
    for (size_t i = 0; i < frames; ++i)
        for (DWORD c = 0; c < chans; ++c) out[i * chans + c] = static_cast<int16_t>((i * 7 + c * 1000) % 20000) - 10000;
    return out;
}

std::vector<int16_t> ToS16(const std::vector<float>& f) {
    std::vector<int16_t> out(f.size());
    // Nothing clamps here, so input must stay within -1 to 1. A value of 0.5 scales to 16383.5 and
    // rounds to 16384.
    for (size_t i = 0; i < f.size(); ++i) out[i] = static_cast<int16_t>(std::lrint(f[i] * 32767.0f));
    return out;
}

namespace {
bool WriteSnd16(const std::string& path, const std::vector<int16_t>& samples, DWORD rate, DWORD chans, int major) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(chans);
    info.format = major | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    // This call counts single values, not frames, so the whole vector size is both passed and
    // checked.
    sf_count_t n = sf_write_short(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(sf);
    return n == static_cast<sf_count_t>(samples.size());
}
}  // namespace

bool WriteWav16(const std::string& path, const std::vector<int16_t>& samples, DWORD rate, DWORD chans) {
    return WriteSnd16(path, samples, rate, chans, SF_FORMAT_WAV);
}

bool WriteAiff16(const std::string& path, const std::vector<int16_t>& samples, DWORD rate, DWORD chans) {
    return WriteSnd16(path, samples, rate, chans, SF_FORMAT_AIFF);
}

bool WriteFlac16(const std::string& path, const std::vector<int16_t>& samples, DWORD rate, DWORD chans) {
    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(enc, chans);
    FLAC__stream_encoder_set_bits_per_sample(enc, 16);
    FLAC__stream_encoder_set_sample_rate(enc, rate);
    FLAC__stream_encoder_set_compression_level(enc, 5);
    // libFLAC counts samples per channel here and in the process call: 200 interleaved stereo
    // values are 100.
    FLAC__stream_encoder_set_total_samples_estimate(enc, samples.size() / chans);
    bool ok = FLAC__stream_encoder_init_file(enc, path.c_str(), nullptr, nullptr) == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    std::vector<FLAC__int32> wide(samples.begin(), samples.end());
    ok = ok && FLAC__stream_encoder_process_interleaved(enc, wide.data(), static_cast<unsigned>(samples.size() / chans));
    // Finish comes first in the expression so that it still runs when an earlier step failed.
    ok = FLAC__stream_encoder_finish(enc) && ok;
    FLAC__stream_encoder_delete(enc);
    return ok;
}

bool WriteMp3(const std::string& path, const std::vector<int16_t>& samples, DWORD rate, DWORD chans) {
    lame_t lame = lame_init();
    lame_set_in_samplerate(lame, static_cast<int>(rate));
    lame_set_num_channels(lame, static_cast<int>(chans));
    lame_set_brate(lame, 192);
    lame_set_quality(lame, 2);
    if (lame_init_params(lame) < 0) return false;
    std::vector<unsigned char> out(samples.size() * 2 + 8192);
    int frames = static_cast<int>(samples.size() / chans);
    // The interleaved call takes exactly two channels; mono passes its one buffer as both left and
    // right.
    int n = chans == 2 ? lame_encode_buffer_interleaved(lame, const_cast<short*>(samples.data()), frames, out.data(),
                                                        static_cast<int>(out.size()))
                       : lame_encode_buffer(lame, samples.data(), samples.data(), frames, out.data(),
                                            static_cast<int>(out.size()));
    int m = lame_encode_flush(lame, out.data() + n, static_cast<int>(out.size()) - n);
    // The LAME tag frame (delay and padding, for gapless decoding) replaces
    // the placeholder frame the encoder put first.
    unsigned char tag[4096];
    // Asked for after the flush, when the totals are known, and before the encoder is freed.
    size_t tag_size = n >= 0 && m >= 0 ? lame_get_lametag_frame(lame, tag, sizeof tag) : 0;
    lame_close(lame);
    if (n < 0 || m < 0) return false;
    if (tag_size > 0 && tag_size <= static_cast<size_t>(n + m)) std::memcpy(out.data(), tag, tag_size);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fwrite(out.data(), 1, static_cast<size_t>(n + m), f);
    fclose(f);
    return true;
}

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<int16_t> DrainS16(DWORD handle, DWORD piece) {
    std::vector<int16_t> out;
    std::vector<int16_t> buf(piece / 2);
    for (;;) {
        DWORD n = BASS_ChannelGetData(handle, buf.data(), piece);
        // An error ends the loop just like the end of data, so callers should check the size they
        // get.
        if (n == 0 || n == static_cast<DWORD>(-1)) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n / 2);
    }
    return out;
}

std::vector<float> DrainFloat(DWORD handle, DWORD piece) {
    std::vector<float> out;
    std::vector<float> buf(piece / 4);
    for (;;) {
        DWORD n = BASS_ChannelGetData(handle, buf.data(), piece | BASS_DATA_FLOAT);
        if (n == 0 || n == static_cast<DWORD>(-1)) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n / 4);
    }
    return out;
}

namespace {
// Least-squares fit of a*sin + b*cos + c at frequency hz; returns the residual power.
double Residual(const std::vector<float>& x, double rate, double hz, double* signal_power) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    const double w = 2 * M_PI * hz / rate;
    for (size_t i = 0; i < x.size(); ++i) {
        double s = std::sin(w * i), c = std::cos(w * i);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    // Solves the two normal equations for a and b. No constant is fitted, so a DC offset counts as
    // residual, and hz must lie strictly between 0 and half the rate or det vanishes.
    double det = ss * cc - sc * sc;
    double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double res = 0, sig = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        double fit = a * std::sin(w * i) + b * std::cos(w * i);
        sig += fit * fit;
        res += (x[i] - fit) * (x[i] - fit);
    }
    if (signal_power) *signal_power = sig;
    return res;
}
}  // namespace

double FitFrequency(const std::vector<float>& mono, double rate, double hz) {
    double lo = hz - 2, hi = hz + 2;
    const double g = (std::sqrt(5.0) - 1) / 2;
    // Each round keeps 0.618 of the bracket, on the side of the smaller residual, so 4 Hz shrinks
    // to about 1e-12 Hz. The answer cannot leave hz +- 2, and the search relies on a single dip
    // there.
    for (int i = 0; i < 60; ++i) {
        double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
        if (Residual(mono, rate, a, nullptr) < Residual(mono, rate, b, nullptr)) hi = b;
        else lo = a;
    }
    return (lo + hi) / 2;
}

double ThdPlusNoiseDb(const std::vector<float>& mono, double rate, double hz) {
    // Even a slight frequency error would leave part of the tone in the residual and read as
    // noise.
    double f = FitFrequency(mono, rate, hz);
    double sig = 0;
    double res = Residual(mono, rate, f, &sig);
    // Both are summed squares, hence 10 and not 20: a residual of 1/1000 of the signal gives -30
    // dB.
    return 10 * std::log10(res / sig);
}
