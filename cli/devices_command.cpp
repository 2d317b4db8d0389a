// kestrune devices: the device catalogue as a host shows it: the open output
// and input, every playback and record device with its code and flags, and
// the channels of the open devices.  Optionally opens other devices first.
#include "commands.h"
#include "engine_session.h"
#include "kestrune.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct DeviceChoice {
    std::string workdir;
    int32_t output = -1, outputChannel = -1, input = -1, inputChannel = -1;
};

std::string CodeText(int32_t code) {
    char buf[32];
    if (code < 0) std::snprintf(buf, sizeof buf, "-1");
    else if (code > 0xFFFF) std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(code));
    else std::snprintf(buf, sizeof buf, "%d", code);
    return buf;
}

std::string FlagText(uint32_t flags) {
    std::string family = flags & 0x10000 ? "wasapi" : flags & 0x20000 ? "asio" : flags & 0x40000 ? "midi" : "normal";
    struct Bit {
        uint32_t bit;
        const char* name;
    } bits[] = {{1, "enabled"}, {2, "default"}, {4, "open"}, {8, "loopback"}, {16, "input"}, {32, "unplugged"}};
    std::string text = family;
    if (!(flags & 0x20000))
        for (const Bit& b : bits)
            if (flags & b.bit) text += std::string(",") + b.name;
    return text;
}

void PrintDevices(const char* title, const std::vector<KE_DeviceRecord>& records, uint32_t count) {
    std::printf("%s (%u):\n", title, count);
    for (uint32_t k = 0; k < count; ++k)
        std::printf("  %-8s %-32s %s\n", CodeText(records[k].code).c_str(), records[k].name,
                    FlagText(records[k].flags).c_str());
}

void PrintChannels(const char* title, const std::vector<KE_ChannelRecord>& records, int32_t count, bool values) {
    std::printf("%s (%d):\n", title, count);
    for (int32_t k = 0; k < count; ++k) {
        if (values) std::printf("  %-3d %-32s 0x%08X\n", k, records[k].name, records[k].value);
        else std::printf("  %-3d %s\n", k, records[k].name);
    }
}

int RunDevices(const DeviceChoice& choice) {
    EngineSession session;
    if (!StartEngine(session, EngineWorkingDirectory(choice.workdir))) {
        StopEngine(session);
        return 1;
    }
    int32_t out = choice.output, outCh = choice.outputChannel, in = choice.input, inCh = choice.inputChannel;
    uint32_t result = KE_SetIODevice(&out, &outCh, &in, &inCh);
    // A newly taken ASIO input starts on its automatic channel; a second call sets the one asked for.
    if (result == 0 && choice.inputChannel >= 0 && inCh != choice.inputChannel && in >= 0) {
        inCh = choice.inputChannel;
        result = KE_SetIODevice(&out, &outCh, &in, &inCh);
    }
    int exitCode = 0;
    if (result != 0) {
        std::fprintf(stderr, "kestrune: opening the devices failed: output error %u, input error %u\n", result >> 16,
                     result & 0xFFFF);
        exitCode = 2;
    }
    // Codes -1 everywhere change nothing and give back what is open.
    int32_t o = -1, oc = -1, i = -1, ic = -1;
    KE_SetIODevice(&o, &oc, &i, &ic);
    char outName[256] = {}, inName[256] = {};
    int32_t co = o, ci = i;
    uint32_t check = KE_CheckIODevice(&co, outName, &ci, inName);
    std::printf("output: %s %s (channel %d)\n", CodeText(o).c_str(), o < 0 ? "none" : outName, oc);
    std::printf("input:  %s %s (channel %d)\n", CodeText(i).c_str(), i < 0 ? "none" : inName, ic);
    std::printf("wasapi endpoints: %s\n", check & 0x10000 ? "available" : "none");

    std::vector<KE_DeviceRecord> devices(KE_MAX_DEVICE_RECORDS);
    PrintDevices("playback devices", devices, KE_GetPlaybackDeviceInfo(devices.data(), 0));
    PrintDevices("record devices", devices, KE_GetRecordDeviceInfo(devices.data(), 0));
    std::vector<KE_ChannelRecord> channels(KE_MAX_CHANNEL_RECORDS);
    if (o >= 0 && (o & 0x20000) && !(o & 0x10000))
        PrintChannels("output channels", channels, static_cast<int32_t>(KE_GetPlaybackOutputInfo(channels.data(), 0)),
                      false);
    int32_t inputs = i < 0 ? 0 : KE_GetRecordInputInfo(channels.data(), 0);
    if (inputs < 0) std::printf("input channels: the recording device cannot be opened\n");
    else if (inputs > 0) PrintChannels("input channels", channels, inputs, !(i & 0x20000));
    StopEngine(session);
    return exitCode;
}

}  // namespace

void AddDevicesCommand(CLI::App& app, CommandAction& action) {
    auto* cmd = app.add_subcommand("devices", "List the output and input devices, their codes and channels");
    auto choice = std::make_shared<DeviceChoice>();
    cmd->add_option("--workdir", choice->workdir, "Working directory of the engine (default: a temporary one)");
    cmd->add_option("--output", choice->output,
                    "Open this output first: a number, 0x10000+n WASAPI, 0x20000+n ASIO (-1: keep the default)")
        ->option_text("CODE");
    cmd->add_option("--output-channel", choice->outputChannel, "ASIO output pair (first channel)");
    cmd->add_option("--input", choice->input, "Open this input first (0x40000+n: MIDI input)")->option_text("CODE");
    cmd->add_option("--input-channel", choice->inputChannel, "Recording input, ASIO input channel or MIDI program");
    cmd->callback([&action, choice] { action = [choice] { return RunDevices(*choice); }; });
}
