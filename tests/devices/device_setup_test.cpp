// The engine's device layer through its exports, on the virtual devices of
// every family and a real JACK server: defaults and the report file at
// start, switching families with a tone in the output mixer reaching the
// device each time, failed opens, the catalogue listings, KE_CheckIODevice,
// the private ASIO driver and a MIDI input playing into the output.
#include "core/runtime_api.h"
#include "devices/device_setup.h"
#include "devices/device_state.h"
#include "kestrune.h"
#include "sound_servers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

void Wait(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A half-scale 441 Hz sine in the output mixer's sample format (a sine, so
// that resampling to another mix rate keeps its peak).
DWORD WINAPI TonePro(HSTREAM, void* buffer, DWORD length, void* user) {
    // The caller's counter carries the position from one block to the next, so the sine has no
    // jump at block borders.
    auto* phase = static_cast<uint64_t*>(user);
    bool isFloat = gDevices.sampleFormatFlag & BASS_SAMPLE_FLOAT;
    // The length is in bytes: a stereo frame takes 8 as float and 4 as 16-bit.
    DWORD frames = length / (isFloat ? 8 : 4);
    for (DWORD f = 0; f < frames; ++f, ++*phase) {
        // One period is 44100 / 441 = 100 frames, so frame 25 lands exactly on the crest and the
        // measured peak can reach the full 0.5.
        double v = 0.5 * std::sin(2 * M_PI * 441.0 * static_cast<double>(*phase) / 44100.0);
        for (int c = 0; c < 2; ++c) {
            if (isFloat) static_cast<float*>(buffer)[f * 2 + c] = static_cast<float>(v);
            else static_cast<int16_t*>(buffer)[f * 2 + c] = static_cast<int16_t>(v * 32767);
        }
    }
    // A full block without an end flag keeps the stream running until it is freed.
    return length;
}

// Adds a tone source to the current output mixer, as the playback code adds
// its streams: a decoding stream on the no-sound device in the mixer's format.
HSTREAM AddTone() {
    // The counters are static because the streams keep pointers to them after this function
    // returns. Slots are reused after sixteen tones, and two live tones on one slot would advance
    // each other's phase.
    static uint64_t phases[16];
    static int next = 0;
    // BASS_StreamCreate uses the calling thread's current device, which opening an output can
    // change, so device 0 is selected each time.
    BASS_SetDevice(0);
    HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | gDevices.sampleFormatFlag, TonePro,
                                  &phases[next++ % 16]);
    EXPECT_NE(s, 0u) << BASS_ErrorGetCode();
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(gDevices.outputMixer, s, 0)) << BASS_ErrorGetCode();
    return s;
}

// The peak the open output device plays now, 0..1, whatever its family.
double OutputPeak() {
    // The code holds the family in its high bits and the device number below them: 0x10000 marks
    // WASAPI and 0x20000 ASIO. A normal output falls through to 0 here, which is why the tests
    // measure it with CapturedPeak instead.
    int32_t code = gDevices.outputDevice;
    if (code < 0) return 0;
    if (code & 0x10000) {
        BASS_WASAPI_SetDevice(static_cast<DWORD>(code - 0x10000));
        DWORD level = BASS_WASAPI_GetLevel();
        // The level packs left in the low word and right in the high word, with 32768 as full
        // scale. Only the left is read, as the tone is the same on both sides: 16384 gives 0.5. A
        // failed call returns -1 and counts as silence.
        return level == static_cast<DWORD>(-1) ? 0 : (level & 0xFFFF) / 32768.0;
    }
    if (code & 0x20000) {
        float l = BASS_ASIO_ChannelGetLevel(FALSE, static_cast<DWORD>(gDevices.outputChannel));
        return l < 0 ? 0 : l;
    }
    return 0;
}

// The peak of what the null output wrote to its capture file so far.
double CapturedPeak(const std::string& wav) {
    std::string data = ReadFile(wav);
    // The first 44 bytes are the WAV header. A file that is missing or has no samples yet gives 0,
    // so WaitForPeak simply asks again.
    if (data.size() <= 44) return 0;
    int peak = 0;
    for (size_t i = 44; i + 1 < data.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, &data[i], 2);
        // Widening to int first matters for -32768, whose absolute value does not fit in 16 bits.
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    return peak / 32768.0;
}

// Polls up to 100 times with 20 ms between readings, so about two seconds at most. It returns the
// last reading even when that is below the wanted value, so that the caller's check fails with the
// real number.
double WaitForPeak(const std::function<double()>& peak, double want) {
    double p = 0;
    for (int i = 0; i < 100 && (p = peak()) < want; ++i) Wait(20);
    return p;
}

// Before the engine's first start: the machine's sound servers hidden from
// this process, and the run-time libraries loaded by their paths (see
// LoadRuntimeLibrariesByPath).
void PreloadRuntimeLibraries() {
    // The libraries stay loaded for the whole process, so only the first test to get here does the
    // work.
    static bool done = false;
    if (done) return;
    done = true;
    IsolateFromSystemServers();
    LoadRuntimeLibrariesByPath();
}

// Runs the engine for the length of one test. The directory and the log capture are members, so
// they exist before the constructor body starts the engine and outlive the destructor body that
// stops it; start and stop lines are both captured. A test must check result before using the
// engine: 0 means it started.
struct Engine {
    explicit Engine(const char* wasapiFormat = nullptr) {
        PreloadRuntimeLibraries();
        // The format has to be in the environment before KE_InitialObjects opens the default
        // endpoint. Without one the variable is removed, so that a value left in the environment
        // cannot change the expected 44,100 Hz.
        if (wasapiFormat) setenv("KESTRUNE_WASAPI_FORMAT", wasapiFormat, 1);
        else unsetenv("KESTRUNE_WASAPI_FORMAT");
        result = KE_InitialObjects(nullptr, dir.path.c_str());
    }
    ~Engine() {
        // Some tests call KE_DestroyObjects themselves to check its log lines, so this can be the
        // second call and has to be harmless then.
        KE_DestroyObjects();
        unsetenv("KESTRUNE_WASAPI_FORMAT");
        unsetenv("KESTRUNE_NULL_OUTPUT_WAV");
    }
    // KE_SetIODevice takes pointers and writes back what is really open, so the request is copied
    // into the members and the tests read the outcome from them. A request of -1 for a device
    // keeps that side as it is.
    uint32_t Set(int32_t out, int32_t outCh, int32_t in, int32_t inCh) {
        o = out, oc = outCh, i = in, ic = inCh;
        return KE_SetIODevice(&o, &oc, &i, &ic);
    }
    TempDir dir;
    LogCapture log;
    uint32_t result = 1;
    int32_t o = -1, oc = -1, i = -1, ic = -1;
};

// Without a mixer the check fails and the zeroed structure is returned, so the caller's own
// comparisons fail too instead of reading garbage.
BASS_CHANNELINFO MixerInfo() {
    BASS_CHANNELINFO info{};
    EXPECT_TRUE(BASS_ChannelGetInfo(gDevices.outputMixer, &info));
    return info;
}

TEST(DeviceStart, OpensTheDefaultsAndWritesTheReportFile) {
    Engine e;
    ASSERT_EQ(e.result, 0u);
    EXPECT_EQ(gDevices.outputDevice, 0x10000) << "an enabled WASAPI output makes WASAPI the default family";
    EXPECT_EQ(gDevices.inputDevice, 0x10001);
    EXPECT_STREQ(gDevices.outputDeviceName, "Virtual output");
    EXPECT_EQ(gDevices.sampleFormatFlag, static_cast<uint32_t>(BASS_SAMPLE_FLOAT));
    EXPECT_EQ(gDevices.wasapiAvailable, 1);
    BASS_CHANNELINFO mix = MixerInfo();
    EXPECT_EQ(mix.freq, 44100u);
    EXPECT_EQ(mix.chans, 2u);
    EXPECT_TRUE(mix.flags & BASS_STREAM_DECODE);

    std::string exe(512, '\0');
    // GetModuleFileNameA returns the length it wrote, and the resize cuts the 512-byte buffer down
    // to it.
    exe.resize(GetModuleFileNameA(nullptr, exe.data(), 512));
    std::string privatePath = exe.substr(0, exe.rfind('/')) + "/asio4all.dll";
    // The report is compared byte for byte, including the engine's spelling "devive". Its last
    // lines print the codes in decimal: 65536 is 0x10000 and 65537 is 0x10001. The flags are those
    // from before the devices were opened, so the output shows 3 here and 7 in a listing made
    // later.
    const std::string expected =
        "WASAPI dev 0: Virtual output\n"
        "\tflags: output default (3)\n"
        "WASAPI dev 1: Virtual input\n"
        "\tflags: input default (19)\n"
        "Playback device 1 name: Null output, flags: 0x3\n"
        "Record device 0 name: Virtual capture, flags: 0x3\n"
        "ASIO devive 0 name: Virtual multichannel driver, driver: vindeck:virtual\n"
        "\n\nTotal common playback device num = 1.\n"
        "Total common record device num = 1.\n"
        "Total asio device num = 1.\n"
        "Total WASAPI output device num = 1.\n"
        "Total WASAPI input device num = 1.\n"
        "\nDefault playback device: 65536 (-1), vol: 1.00.\n"
        "Default record device: 65537 (-1), vol: 1.00.\n";
    EXPECT_EQ(ReadFile(e.dir.path + "temp/rdInfo.txt"), expected);
    // The log is not a copy of the report: here the line starts with a newline that the file
    // lacks, and the private driver's error below appears in the log alone.
    EXPECT_TRUE(e.log.HasLine("\nPlayback device 1 name: Null output, flags: 0x3\n"));
    EXPECT_TRUE(e.log.HasLine("\tflags: output default (3)\n"));
    EXPECT_TRUE(e.log.HasLine("\nInit ASIO private device -1 asio4all error 3\n")) << "no driver file beside " << privatePath;
    EXPECT_TRUE(e.log.HasLine("Total asio device num = 1.\n"));
    EXPECT_TRUE(e.log.HasLine("Default playback device: 65536 (-1), vol: 1.00.\n"));

    HSTREAM tone = AddTone();
    EXPECT_NEAR(WaitForPeak(OutputPeak, 0.45), 0.5, 0.01) << "the WASAPI callback pulls the output mixer";
    BASS_StreamFree(tone);
    // Stopping here, while the log capture and the directory still exist, lets the test check the
    // release lines and the file left behind.
    KE_DestroyObjects();
    EXPECT_TRUE(e.log.HasLine("Free WASAPI output.\n"));
    EXPECT_TRUE(e.log.HasLine("Free WASAPI input.\n"));
    EXPECT_TRUE(e.log.HasLine("IO device released.\n"));
    EXPECT_TRUE(fs::exists(e.dir.path + "temp/rdInfo.txt")) << "the report stays";
}

TEST(DeviceStart, AnUnwritableReportIsSkipped) {
    // The Engine helper creates its directory and starts at once, which leaves no moment to put
    // the obstacle in place, so this test does those steps by hand.
    PreloadRuntimeLibraries();
    TempDir dir;
    fs::create_directories(dir.path + "temp/rdInfo.txt");  // a directory where the file would go
    LogCapture log;
    ASSERT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 0u);
    EXPECT_TRUE(log.HasLine("Total asio device num = 1.\n")) << "the log still gets everything";
    EXPECT_GE(gDevices.outputDevice, 0);
    KE_DestroyObjects();
}

TEST(DeviceSwitch, EveryFamilyInTurnWithTheToneReachingTheDevice) {
    // The server runs before the engine starts, so that its driver is in the catalogue as 0x20001.
    // Being declared first, it is also destroyed after the engine.
    JackServer jack(44100, 256);
    ASSERT_TRUE(jack.running());
    // A rate other than 44,100 Hz makes it visible in the steps below when the mixer is re-created
    // and when it is kept.
    Engine e("48000x2");
    ASSERT_EQ(e.result, 0u);
    EXPECT_EQ(MixerInfo().freq, 48000u) << "the default endpoint's mix format";

    // Normal output: the null device plays the pull stream.
    std::string wav = e.dir.path + "null.wav";
    // Set ahead of the switch that opens the null output, whose capture file CapturedPeak reads.
    setenv("KESTRUNE_NULL_OUTPUT_WAV", wav.c_str(), 1);
    ASSERT_EQ(e.Set(1, -1, 0, -1), 0u);
    EXPECT_EQ(e.o, 1);
    EXPECT_EQ(e.i, 0);
    EXPECT_EQ(e.ic, 0) << "the microphone input";
    EXPECT_EQ(MixerInfo().freq, 44100u) << "the mixer is re-created at 44,100 Hz";
    EXPECT_TRUE(e.log.HasLine("Free WASAPI output.\n"));
    EXPECT_TRUE(e.log.HasLine("Config buffer: 100\n"));
    // A re-created mixer is empty, so each step that changes the format adds its own tone. The two
    // steps after the JACK server dies add none: they must be heard through the tone added on
    // ASIO.
    AddTone();
    EXPECT_NEAR(WaitForPeak([&] { return CapturedPeak(wav); }, 0.45), 0.5, 0.01);
    unsetenv("KESTRUNE_NULL_OUTPUT_WAV");

    // WASAPI endpoint at 48 kHz: a new, empty mixer in that format.
    DWORD oldMixer = gDevices.outputMixer;
    ASSERT_EQ(e.Set(0x10000, -1, 0x10001, -1), 0u);
    EXPECT_EQ(e.o, 0x10000);
    EXPECT_EQ(MixerInfo().freq, 48000u);
    EXPECT_NE(gDevices.outputMixer, oldMixer);
    EXPECT_EQ(gDevices.sampleFormatFlag, static_cast<uint32_t>(BASS_SAMPLE_FLOAT));
    AddTone();
    EXPECT_NEAR(WaitForPeak(OutputPeak, 0.45), 0.5, 0.01);

    // ASIO on the JACK server: pair 0, its own input, float format.
    ASSERT_EQ(e.Set(0x20001, -1, -1, -1), 0u);
    EXPECT_EQ(e.o, 0x20001);
    EXPECT_EQ(e.oc, 0);
    EXPECT_EQ(e.i, 0x20001) << "an ASIO output brings its own input";
    EXPECT_EQ(e.ic, 0) << "no microphone channel on the server: channel 0";
    EXPECT_STREQ(gDevices.outputDeviceName, "JACK Audio Connection Kit");
    EXPECT_EQ(MixerInfo().freq, 44100u);
    DWORD asioMixer = gDevices.outputMixer;
    HSTREAM tone = AddTone();
    EXPECT_NEAR(WaitForPeak(OutputPeak, 0.45), 0.5, 0.01);
    KE_ChannelRecord outputs[KE_MAX_CHANNEL_RECORDS];
    ASSERT_EQ(KE_GetPlaybackOutputInfo(outputs, 0), 2u);
    EXPECT_STREQ(outputs[0].name, "playback_1");

    // The server dies under the running driver: the engine goes on, and the
    // next setup opens another driver.
    jack.Kill();
    // The pause leaves the driver running for a while against the dead server before the switch
    // closes it.
    Wait(100);
    ASSERT_EQ(e.Set(0x20000, -1, -1, -1), 0u);
    EXPECT_TRUE(e.log.HasLine("Free ASIO device.\n"));
    EXPECT_EQ(e.o, 0x20000);
    EXPECT_EQ(e.oc, 0);
    EXPECT_EQ(e.ic, 2) << "the first channel named like a microphone";
    EXPECT_EQ(gDevices.outputMixer, asioMixer) << "same format: the mixer and its tone stay";
    EXPECT_NEAR(WaitForPeak(OutputPeak, 0.45), 0.5, 0.01);

    // Back to normal: same format, so the mixer and its sources stay.
    setenv("KESTRUNE_NULL_OUTPUT_WAV", wav.c_str(), 1);
    ASSERT_EQ(e.Set(1, -1, 0, -1), 0u);
    EXPECT_EQ(e.o, 1);
    EXPECT_EQ(e.i, 0);
    EXPECT_EQ(e.ic, 0) << "the microphone input";
    EXPECT_EQ(gDevices.outputMixer, asioMixer);
    // An unchanged mixer handle alone would not show that the sources stayed, so the tone is asked
    // which mixer it is in.
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(tone), asioMixer);
    EXPECT_NEAR(WaitForPeak([&] { return CapturedPeak(wav); }, 0.45), 0.5, 0.01);
}

TEST(DeviceSwitch, APulseAudioSinkIsTheDefaultEndpointAndPlays) {
    // Like the JACK server, this one has to be up before the engine starts and builds its device
    // list.
    PulseServer pulse("kestrune_null", 48000);
    if (!pulse.running()) GTEST_SKIP() << "pulseaudio could not start here";
    Engine e;
    ASSERT_EQ(e.result, 0u);
    KE_DeviceRecord play[KE_MAX_DEVICE_RECORDS];
    uint32_t n = KE_GetPlaybackDeviceInfo(play, 0);
    int32_t sink = -1;
    // Looks for the WASAPI entry flagged as default. Endpoint 0 is the virtual output, so the
    // server's sink must have a higher code; if nothing matches, sink stays -1 and the assertion
    // below stops the test.
    for (uint32_t k = 0; k < n; ++k)
        if ((play[k].code & 0x10000) && (play[k].flags & BASS_DEVICE_DEFAULT)) sink = play[k].code;
    ASSERT_GT(sink, 0x10000) << "the server's sink is listed as the default endpoint";
    EXPECT_EQ(gDevices.outputDevice, sink) << "and opened at start";
    EXPECT_EQ(MixerInfo().freq, 48000u) << "the mixer takes the sink's rate";
    AddTone();
    EXPECT_NEAR(WaitForPeak(OutputPeak, 0.45), 0.5, 0.01);
    ASSERT_EQ(e.Set(0x10000, -1, 0x10001, -1), 0u) << "then the virtual endpoint";
    EXPECT_EQ(MixerInfo().freq, 44100u);
}

TEST(DeviceSwitch, SameCodesAndKeptSidesTouchNothing) {
    Engine e;
    ASSERT_EQ(e.result, 0u);
    // The input channel takes two calls. This one asks for channel 3 but opens the input, so the
    // automatic choice 2 wins; the next names the input that is already open, and 3 is accepted.
    ASSERT_EQ(e.Set(0x20000, 4, 0, 3), 0u);
    EXPECT_EQ(e.oc, 4);
    EXPECT_EQ(e.i, 0x20000) << "an ASIO output takes its own input, whatever plain code was asked";
    EXPECT_EQ(e.ic, 2) << "a newly taken ASIO input gets the automatic choice";
    ASSERT_EQ(e.Set(0x20000, 4, 0x20000, 3), 0u);
    EXPECT_EQ(e.ic, 3) << "a later call sets the channel";
    DWORD mixer = gDevices.outputMixer;
    // Opening and closing devices writes log lines, so an unchanged line count shows that nothing
    // was reopened behind equal codes.
    size_t lines = e.log.Lines().size();
    EXPECT_EQ(e.Set(0x20000, 4, 0x20000, 3), 0u);
    EXPECT_EQ(e.log.Lines().size(), lines) << "the same codes do nothing";
    // The helper stores -1 in its members before the call, so the values checked next can only
    // have been filled in by the engine.
    EXPECT_EQ(e.Set(-1, -1, -1, -1), 0u);
    EXPECT_EQ(e.o, 0x20000);
    EXPECT_EQ(e.oc, 4);
    EXPECT_EQ(e.i, 0x20000);
    EXPECT_EQ(e.ic, 3);
    EXPECT_EQ(gDevices.outputMixer, mixer);
    EXPECT_EQ(e.log.Lines().size(), lines);

    // A pair past the last channel is not a pair: the search takes the first that works.
    ASSERT_EQ(e.Set(0x20000, 7, 0x20000, 3), 0u);
    EXPECT_EQ(e.oc, 0);
    EXPECT_EQ(KE_ShowAsioPanel(), static_cast<uint32_t>(BASS_ASIO_ERROR_NOTAVAIL));
    EXPECT_EQ(KE_RestartAsioDevice(), 0u);
    AddTone();
    EXPECT_NEAR(WaitForPeak(OutputPeak, 0.45), 0.5, 0.01) << "the restarted driver plays";
}

TEST(DeviceSwitch, FailedOpensReportTheLibraryErrorAndLeaveThatSideClosed) {
    // The result carries an output error in its upper 16 bits and an input error in its lower 16:
    // a missing output gives 23 << 16, a missing recording device plain 23. Unknown kind bits are
    // reported as a normal output that does not exist.
    struct Case {
        const char* what;
        int32_t out, in;
        uint32_t result;
        const char* line;
    } cases[] = {
        {"no such normal output", 5, -1, BASS_ERROR_DEVICE << 16, "Init normal output error = 23\n"},
        {"no such WASAPI endpoint", 0x10009, -1, BASS_ERROR_DEVICE << 16, "Init WASAPI ouput error = 23\n"},
        {"no such ASIO driver", 0x20009, -1, BASS_ASIO_ERROR_DEVICE << 16, "Init ASIO device error = 23\n"},
        {"WASAPI output endpoint as input", 0x10000, 0x10000, BASS_ERROR_ALREADY, "Init WASAPI input error = 14\n"},
        {"no such MIDI input", 1, 0x40009, BASS_ERROR_DEVICE, "Init MIDI input error = 23\n"},
        {"no such recording device", 1, 7, BASS_ERROR_DEVICE, "Init normal input error = 23\n"},
        {"WASAPI input beside a normal output", 1, 0x10001, BASS_ERROR_NOTAVAIL,
         "Input device 65537 does not go with output device 1\n"},
        {"unknown kind bits", 0x80000, -1, BASS_ERROR_DEVICE << 16, "Init normal output error = 23\n"},
    };
    Engine e;
    ASSERT_EQ(e.result, 0u);
    HSTREAM tone = AddTone();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a working normal pair, so a side left closed by the case before
        // cannot pass for this one's failure.
        ASSERT_EQ(e.Set(1, -1, 0, -1), 0u);
        EXPECT_EQ(e.Set(c.out, -1, c.in, -1), c.result);
        EXPECT_TRUE(e.log.HasLine(c.line));
        // The upper half tells which side failed. A failed output also takes the mixer away; a
        // failed input leaves the output and its mixer in place.
        if (c.result >> 16) {
            EXPECT_EQ(e.o, -1);
            EXPECT_EQ(gDevices.outputDevice, -1);
            EXPECT_EQ(gDevices.outputMixer, 0u) << "no mixer without an output";
            EXPECT_EQ(KE_ShowAsioPanel(), static_cast<uint32_t>(BASS_ASIO_ERROR_INIT))
                << "-1 counts as ASIO: the panel call fails";
        } else {
            EXPECT_EQ(e.i, -1);
            EXPECT_GE(gDevices.outputDevice, 0);
            EXPECT_NE(gDevices.outputMixer, 0u);
        }
    }
    BASS_StreamFree(tone);  // a source of a freed mixer is still a stream of its own
    ASSERT_EQ(e.Set(1, -1, 0, -1), 0u);
    EXPECT_NE(gDevices.outputMixer, 0u) << "the next good setup makes a mixer again";
}

TEST(DeviceSwitch, WasapiCodesWithoutEndpointsAndChannelsOutOfRange) {
    Engine e;
    ASSERT_EQ(e.result, 0u);
    ASSERT_EQ(e.Set(1, -1, 0, 9), 0u);
    EXPECT_EQ(e.ic, 0) << "input 9 does not exist: the microphone is chosen";
    // Clearing the field makes the engine treat WASAPI as absent although the virtual endpoints
    // are still there.
    gDevices.wasapiAvailable = 0;  // as on a system without endpoints
    EXPECT_EQ(e.Set(0x10000, -1, -1, -1), static_cast<uint32_t>(BASS_ERROR_DEVICE) << 16);
    EXPECT_EQ(e.o, -1) << "nothing opened, and the code says so";
    EXPECT_TRUE(e.log.HasLine("Init WASAPI ouput error = 23\n"));
    EXPECT_EQ(gDevices.outputMixer, 0u);
    ASSERT_EQ(e.Set(1, -1, 0, -1), 0u);
}

// The WASAPI input path converts into a fixed 88,200-byte buffer in pieces
// of at most 50,000 bytes: a callback with more converted data than fits
// hands over a full buffer and leaves the rest for the next callback.
std::atomic<uint64_t> g_recorded{0};
// Atomic, so that a callback on an audio thread can write it while the test reads.
std::atomic<DWORD> g_lastRecord{0};
// Keeps only the size of the latest block; returning TRUE tells the caller to go on recording.
BOOL WINAPI CountRecord(DWORD, const void*, DWORD length, void*) {
    g_recorded += length;
    g_lastRecord = length;
    return TRUE;
}

TEST(DeviceCallbacks, WasapiInputNeverOverrunsItsConversionBuffer) {
    Engine e;
    ASSERT_EQ(e.result, 0u);
    BASS_SetDevice(0);
    // A push stream stands for both the input's push stream and the converter
    // (44,100 Hz mono 16-bit passes through unchanged).
    HSTREAM push = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    ASSERT_NE(push, 0u) << BASS_ErrorGetCode();
    // Larger than the 88,200-byte buffer and equal to three full pieces of 50,000, so the call has
    // to stop in the middle of the data.
    std::vector<uint8_t> block(150000, 0x11);
    gDevices.recordProc = CountRecord;
    // With one stream in both roles, the bytes WasapiProc pushes in are the ones it pulls out
    // again, so the sizes can be predicted exactly.
    gDevices.wasapiInputConverter = push;
    gDevices.wasapiInputPushStream = push;
    // The user value 1 selects the input side of the callback. Of the 150,000 bytes, 88,200 are
    // handed over now and 61,800 stay queued in the push stream.
    EXPECT_EQ(WasapiProc(block.data(), static_cast<DWORD>(block.size()), reinterpret_cast<void*>(1)), 1u);
    EXPECT_EQ(g_lastRecord.load(), kWasapiConversionBufferSize) << "a full buffer, not an overrun";
    // A call without new data still drains what is queued, which brings the remaining 61,800
    // bytes.
    EXPECT_EQ(WasapiProc(block.data(), 0, reinterpret_cast<void*>(1)), 1u);
    EXPECT_EQ(g_lastRecord.load(), 150000u - kWasapiConversionBufferSize) << "the rest came next time";
    // The engine must let go of the handles before the stream is freed, or a later callback or the
    // shutdown would use a dead stream.
    gDevices.wasapiInputConverter = 0;
    gDevices.wasapiInputPushStream = 0;
    gDevices.recordProc = nullptr;
    BASS_StreamFree(push);
}

TEST(DeviceCatalogue, ListingsAndChannelRecords) {
    // The variable is needed only while the engine starts and lists the devices. Removing it right
    // after keeps it from reaching other tests if an assertion ends this one early.
    setenv("KESTRUNE_WASAPI_UNPLUGGED", "1", 1);
    Engine e;
    unsetenv("KESTRUNE_WASAPI_UNPLUGGED");
    ASSERT_EQ(e.result, 0u);
    EXPECT_TRUE(e.log.HasLine("\tflags: output unplugged (33)\n")) << "reported with its state";

    KE_DeviceRecord play[KE_MAX_DEVICE_RECORDS];
    ASSERT_EQ(KE_GetPlaybackDeviceInfo(play, 12345), 4u);
    struct Row {
        int32_t code;
        const char* name;
        uint32_t flags;
    } wantPlay[] = {{1, "Null output", 0x3},
                    {0x10000, "Virtual output", 0x10000 | 0x7},
                    {0x10003, "Virtual headphones", 0x10000 | 0x21},
                    {0x20000, "Virtual multichannel driver", 0x20000}};
    // WASAPI and ASIO entries have their family bit added to the flags as well as to the code.
    // Codes keep the library's own endpoint numbers, so they can skip: 0x10000 is followed by
    // 0x10003. The headphones' 0x21 is the 33 seen in the log.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(play[k].code, wantPlay[k].code) << k;
        EXPECT_STREQ(play[k].name, wantPlay[k].name);
        EXPECT_EQ(play[k].flags, wantPlay[k].flags) << wantPlay[k].name;
    }
    KE_DeviceRecord rec[KE_MAX_DEVICE_RECORDS];
    uint32_t n = KE_GetRecordDeviceInfo(rec, 0);
    // The number of MIDI inputs depends on the machine, so only the first two entries are fixed
    // and the rest are checked by kind.
    ASSERT_GE(n, 2u);
    EXPECT_EQ(rec[0].code, 0);
    EXPECT_STREQ(rec[0].name, "Virtual capture");
    EXPECT_EQ(rec[1].code, 0x10001);
    EXPECT_EQ(rec[1].flags, 0x10000u | 0x17) << "enabled, default, init, input; the loopback is not listed";
    for (uint32_t k = 2; k < n; ++k) EXPECT_EQ(rec[k].code & 0x40000, 0x40000) << "then MIDI inputs";

    KE_ChannelRecord ch[KE_MAX_CHANNEL_RECORDS];
    EXPECT_EQ(KE_GetPlaybackOutputInfo(ch, 0), 0u) << "not an ASIO output";
    EXPECT_EQ(KE_GetRecordInputInfo(ch, 0), 0) << "a WASAPI input has no channel list";
    ASSERT_EQ(e.Set(1, -1, 0, -1), 0u);
    ASSERT_EQ(KE_GetRecordInputInfo(ch, 0), 2);
    EXPECT_STREQ(ch[0].name, "Microphone");
    // For a recording device the value holds BASS's input type and state bits together, so the
    // type has to be masked out. ASIO channels have no such state and give 0.
    EXPECT_EQ(ch[0].value & BASS_INPUT_TYPE_MASK, static_cast<uint32_t>(BASS_INPUT_TYPE_MIC));
    EXPECT_STREQ(ch[1].name, "Line In");
    EXPECT_TRUE(ch[1].value & BASS_INPUT_OFF);
    ASSERT_EQ(e.Set(0x20000, -1, 0x20000, -1), 0u);
    ASSERT_EQ(KE_GetPlaybackOutputInfo(ch, 0), 8u);
    EXPECT_STREQ(ch[3].name, "Output 3") << "an unnamed channel gets its number";
    EXPECT_STREQ(ch[0].name, "Main Out L");
    // The log keeps the empty name the driver gave; the number is filled in only in the record
    // handed to the caller.
    EXPECT_TRUE(e.log.HasLine("\tOutput 3 name: , group: 1, format: 19\n"));
    ASSERT_EQ(KE_GetRecordInputInfo(ch, 0), 8);
    EXPECT_STREQ(ch[2].name, "Mic 3");
    EXPECT_EQ(ch[2].value, 0u);
}

TEST(DeviceCatalogue, CheckIODeviceCorrectsStaleCodesByName) {
    Engine e;
    ASSERT_EQ(e.result, 0u);
    // Codes and names are both input and output. In the rows with 0x10101 both devices are found,
    // and a stale code is replaced: 0x10007 with "Virtual output" becomes 0x10000. In the rows
    // with 0x10000 the request is dropped and the pair that is open now comes back with its names.
    struct Case {
        const char* what;
        int32_t out;
        const char* outName;
        int32_t in;
        const char* inName;
        uint32_t result;
        int32_t outAfter, inAfter;
        const char* outNameAfter;
        const char* inNameAfter;
    } cases[] = {
        {"stale WASAPI codes, right names", 0x10007, "Virtual output", 0x10009, "Virtual input", 0x10101, 0x10000,
         0x10001, "Virtual output", "Virtual input"},
        {"empty names accept present codes", 0x10000, "", 0x10001, "", 0x10101, 0x10000, 0x10001, "Virtual output",
         "Virtual input"},
        {"stale normal codes", 9, "Null output", 4, "Virtual capture", 0x10101, 1, 0, "Null output", "Virtual capture"},
        {"ASIO output finds its input", 0x20004, "Virtual multichannel driver", 0x20000, "x", 0x10101, 0x20000,
         0x20000, "Virtual multichannel driver", "x"},
        {"unknown names", 0x10000, "Gone", 0x10001, "Gone too", 0x10000, 0x10000, 0x10001, "Virtual output",
         "Virtual input"},
        {"no output: only a MIDI input is looked at", -1, "", 0, "Virtual capture", 0x10000, 0x10000, 0x10001,
         "Virtual output", "Virtual input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t out = c.out, in = c.in;
        // The call writes names back, so it gets writable copies with room for a longer name than
        // the one passed in.
        char outName[256], inName[256];
        std::snprintf(outName, sizeof outName, "%s", c.outName);
        std::snprintf(inName, sizeof inName, "%s", c.inName);
        EXPECT_EQ(KE_CheckIODevice(&out, outName, &in, inName), c.result);
        EXPECT_EQ(out, c.outAfter);
        EXPECT_EQ(in, c.inAfter);
        EXPECT_STREQ(outName, c.outNameAfter);
        EXPECT_STREQ(inName, c.inNameAfter);
    }
    // The codes are valid and the engine is running, so the refusal comes from the missing name
    // buffers alone.
    int32_t out = 0x10000, in = 0x10001;
    EXPECT_EQ(KE_CheckIODevice(&out, nullptr, &in, nullptr), KE_NOT_READY);
}

// The private ASIO driver is looked for beside the host executable, so this
// runs in a copy of the test program placed beside a driver file.
TEST(PrivateAsio, RegisteredFromBesideTheHostAndUsedLikeAnyDriver) {
    // The variable tells two runs of this test apart. Without it, the test copies its own program
    // beside a driver file, runs the copy with the variable set and returns. With it, the code
    // below the block runs inside the copy, where the host's directory holds the driver.
    if (!std::getenv("KESTRUNE_PRIVATE_ASIO_CHILD")) {
        TempDir host;
        std::string exe(512, '\0');
        exe.resize(GetModuleFileNameA(nullptr, exe.data(), 512));
        std::string copy = host.path + "device_host";
        fs::copy_file(exe, copy);
        std::ofstream(host.path + "asio4all.dll") << "vindeck-driver\ninputs=2\noutputs=4\nfloat=0\n";
        std::string output;
        // The filter repeats this test's full name and has to change with it.
        int status = RunCommand("KESTRUNE_PRIVATE_ASIO_CHILD=1 " + copy +
                                    " --gtest_filter=PrivateAsio.RegisteredFromBesideTheHostAndUsedLikeAnyDriver",
                                &output);
        EXPECT_EQ(status, 0) << output;
        // The exit status is not enough: a filter that matches no test also ends with 0.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    Engine e;
    ASSERT_EQ(e.result, 0u);
    std::string exe(512, '\0');
    exe.resize(GetModuleFileNameA(nullptr, exe.data(), 512));
    std::string driver = exe.substr(0, exe.rfind('/')) + "/asio4all.dll";
    std::string line = "ASIO devive 1 name: ASIO4ALL v2, driver: " + driver + "\n";
    std::string report = ReadFile(e.dir.path + "temp/rdInfo.txt");
    EXPECT_NE(report.find(line), std::string::npos) << report;
    EXPECT_NE(report.find("Total asio device num = 2.\n"), std::string::npos);
    // The report and the log spell this line differently, so the string built for the report
    // cannot serve here.
    EXPECT_TRUE(e.log.HasLine("\nASIO device 1 name: ASIO4ALL v2, driver: " + driver + "\n"));

    KE_DeviceRecord play[KE_MAX_DEVICE_RECORDS];
    uint32_t n = KE_GetPlaybackDeviceInfo(play, 0);
    ASSERT_GE(n, 1u);
    // ASIO drivers come last in the listing, and the private one is registered after the virtual
    // driver.
    EXPECT_EQ(play[n - 1].code, 0x20001);
    EXPECT_STREQ(play[n - 1].name, "ASIO4ALL v2 built-in") << "listed under its registration name";

    // Its pairs refuse the float format: the output mixer is 16-bit.
    ASSERT_EQ(e.Set(0x20001, -1, -1, -1), 0u);
    EXPECT_EQ(gDevices.sampleFormatFlag, 0u);
    EXPECT_FALSE(MixerInfo().flags & BASS_SAMPLE_FLOAT);
    EXPECT_EQ(e.ic, 0) << "no microphone: channel 0";
    AddTone();
    EXPECT_NEAR(WaitForPeak(OutputPeak, 0.45), 0.5, 0.01);
}

TEST(PrivateAsio, NotRegisteredWhenTheDriverIsInstalled) {
    PreloadRuntimeLibraries();
    TempDir drivers;
    std::string installed = drivers.path + "asio4all.dll";
    std::ofstream(installed) << "vindeck-driver\n";
    // Installed the way the system would list it: under its own name.
    void* lib = dlopen((BuildLibDir() + "/vindeck.bin").c_str(), RTLD_NOW | RTLD_LOCAL);
    // Opening a library that is already loaded returns the same instance, so a driver added
    // through this handle is in the list the engine reads when it starts. That is why the preload
    // comes first and Engine last.
    ASSERT_NE(lib, nullptr);
    auto add = reinterpret_cast<BASS_ASIO_AddDevice_fn>(dlsym(lib, "BASS_ASIO_AddDevice"));
    ASSERT_NE(add, nullptr);
    BASS_ASIO_GUID clsid{0x232685C6, 0x6548, 0x49D8, {0x84, 0x6D, 0x41, 0x41, 0xA3, 0xEF, 0x75, 0x60}};
    ASSERT_NE(add(&clsid, installed.c_str(), "ASIO4ALL v2"), static_cast<DWORD>(-1));
    Engine e;
    ASSERT_EQ(e.result, 0u);
    std::string report = ReadFile(e.dir.path + "temp/rdInfo.txt");
    EXPECT_NE(report.find("ASIO devive 1 name: ASIO4ALL v2, driver: " + installed + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Total asio device num = 2.\n"), std::string::npos) << "no private copy beside it";
    // No line at all means registration was not even tried; a failed attempt would have logged its
    // error.
    EXPECT_EQ(e.log.CountStartingWith("\nInit ASIO private device"), 0);
    dlclose(lib);
}

TEST(MidiInput, PlaysTheInputFileThroughTheSynthIntoTheOutput) {
    std::string font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!fs::exists(font)) GTEST_SKIP() << "TimGM6mb soundfont not installed";
    TempDir files;
    // Notes every 100 ms for two seconds on channel 0.
    std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    // The tempo event sets 500,000 microseconds per quarter of 192 ticks, so the 0x26 = 38 ticks
    // before each note-off last about 99 ms. Keys run from 60 to 71 and start again at 60.
    for (int k = 0; k < 20; ++k) {
        uint8_t note = static_cast<uint8_t>(60 + k % 12);
        track.insert(track.end(), {0x00, 0x90, note, 110, 0x26, 0x80, note, 0});
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    // A format 0 header with one track and 192 ticks per quarter. The track length fills only the
    // two low bytes, which is ample for its 7 + 20 * 8 + 4 = 171 bytes.
    std::vector<uint8_t> smf = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192, 'M', 'T', 'r', 'k', 0, 0,
                                static_cast<uint8_t>(track.size() >> 8), static_cast<uint8_t>(track.size())};
    smf.insert(smf.end(), track.begin(), track.end());
    std::string mid = files.path + "in.mid";
    std::ofstream(mid, std::ios::binary).write(reinterpret_cast<const char*>(smf.data()), smf.size());
    setenv("KESTRUNE_MIDI_IN_FILE", mid.c_str(), 1);

    Engine e;
    ASSERT_EQ(e.result, 0u);
    char path[256] = {};
    std::snprintf(path, sizeof path, "%s", font.c_str());
    // The font is set before the MIDI input is opened, so the synth has sounds by the time the
    // first notes arrive.
    ASSERT_EQ(KE_SetDefaultFont(1, path), 0u);
    ASSERT_EQ(e.Set(0x10000, -1, 0x40000, -1), 0u);
    EXPECT_EQ(e.i, 0x40000);
    EXPECT_EQ(e.ic, 0) << "a fresh MIDI input plays program 0";
    EXPECT_NE(gDevices.midiInputSynth, 0u);
    // How loud the notes are depends on the soundfont, so the test asks only for clear sound, not
    // for an exact peak as with the tone.
    EXPECT_GT(WaitForPeak(OutputPeak, 0.02), 0.02) << "notes from the input sound in the output";
    // For a MIDI input the channel argument is the program to play, and it can be changed with the
    // same device still open.
    ASSERT_EQ(e.Set(0x10000, -1, 0x40000, 5), 0u);
    EXPECT_EQ(gDevices.inputChannel, 5);
    unsetenv("KESTRUNE_MIDI_IN_FILE");
    KE_DestroyObjects();
    EXPECT_TRUE(e.log.HasLine("Free MIDI input.\n"));
}

}  // namespace
