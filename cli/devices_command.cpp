// kestrune devices: the device catalogue as a host shows it: the open output
// and input, every playback and record device with its code and flags, and
// the channels of the open devices.  Optionally opens other devices first.
#include "cli_habits.h"
#include "commands.h"
#include "engine_session.h"
#include "kestrune.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// What the command line asked for. In the four device fields -1 means "not asked": RunDevices
// opens a device only when one of them differs from -1, and looks at the error of the output or
// the input only when that side was asked for.
struct DeviceChoice {
    std::string workdir;
    int32_t output = -1, outputChannel = -1, input = -1, inputChannel = -1;
    bool json = false;
};

// Gives a device code the form the user types after --output or --input: 3 stays "3", while 131073
// becomes "0x20001", so the family bits above the low 16 can be read off. Every negative code
// becomes "-1".
std::string CodeText(int32_t code) {
    char buf[32];
    if (code < 0) std::snprintf(buf, sizeof buf, "-1");
    else if (code > 0xFFFF) std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(code));
    else std::snprintf(buf, sizeof buf, "%d", code);
    return buf;
}

// Builds one comma-separated text with the family first, which JsonFlags later splits again, so no
// name in the table may contain a comma. Flags 0x10005 give "wasapi,enabled,open". With 0x20000
// set, the family stands alone and the state bits are left out.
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

// `count` is the number the engine reported, not the size of `records`, which is allocated for the
// maximum; entries past `count` are unfilled and must not be shown.
void PrintDevices(const char* title, const std::vector<KE_DeviceRecord>& records, uint32_t count) {
    std::printf("%s (%u):\n", title, count);
    for (uint32_t k = 0; k < count; ++k)
        std::printf("  %-8s %-32s %s\n", CodeText(records[k].code).c_str(), records[k].name,
                    FlagText(records[k].flags).c_str());
}

// Splits the text of FlagText at its commas, so both listings use the same names. For
// "wasapi,open" the first piece ends at 6; the next search finds no comma and is clamped to the
// length 11, and `from` becomes 12, which ends the loop.
std::string JsonFlags(uint32_t flags) {
    std::string text = FlagText(flags), out;
    for (size_t from = 0; from <= text.size();) {
        const size_t comma = std::min(text.find(',', from), text.size());
        out += std::string(out.empty() ? "" : ", ") + JsonText(text.substr(from, comma - from));
        from = comma + 1;
    }
    return "[" + out + "]";
}

// The comma goes before each entry but the first, so none trails. With no devices the result is a
// plain "[]"; otherwise the closing bracket gets its own line, indented to match the keys
// RunDevices prints.
std::string JsonDevices(const std::vector<KE_DeviceRecord>& records, uint32_t count) {
    std::string out;
    for (uint32_t k = 0; k < count; ++k)
        out += std::string(k ? "," : "") + "\n    {\"code\": " + JsonText(CodeText(records[k].code)) +
               ", \"name\": " + JsonText(records[k].name) + ", \"flags\": " + JsonFlags(records[k].flags) + "}";
    return "[" + out + (count ? "\n  ]" : "]");
}

// `values` says whether the records' value field means something for this list; when false it is
// left out instead of printed as a misleading number.
void PrintChannels(const char* title, const std::vector<KE_ChannelRecord>& records, int32_t count, bool values) {
    std::printf("%s (%d):\n", title, count);
    for (int32_t k = 0; k < count; ++k) {
        if (values) std::printf("  %-3d %-32s 0x%08X\n", k, records[k].name, records[k].value);
        else std::printf("  %-3d %s\n", k, records[k].name);
    }
}

// The value is written as a quoted string because JSON has no hexadecimal numbers. Without
// `values` the key is missing altogether, so a reader of the output must treat it as optional.
std::string JsonChannels(const std::vector<KE_ChannelRecord>& records, int32_t count, bool values) {
    std::string out;
    for (int32_t k = 0; k < count; ++k) {
        char value[16];
        std::snprintf(value, sizeof value, "0x%08X", records[k].value);
        out += std::string(k ? "," : "") + "\n    {\"index\": " + std::to_string(k) + ", \"name\": " +
               JsonText(records[k].name) + (values ? ", \"value\": " + JsonText(value) : std::string()) + "}";
    }
    return "[" + out + (count ? "\n  ]" : "]");
}

int RunDevices(const DeviceChoice& choice) {
    EngineSession session;
    if (!StartEngine(session, EngineWorkingDirectory(choice.workdir))) {
        StopEngine(session);
        return 1;
    }
    int exitCode = 0;
    // Only a device the user asked for can fail the command: without one
    // the listing is what was asked, whichever default device cannot open.
    if (choice.output != -1 || choice.input != -1 || choice.outputChannel != -1 || choice.inputChannel != -1) {
        // KE_SetIODevice writes the resulting codes back through its pointers, so it gets copies
        // and `choice` keeps the request for the comparisons below.
        int32_t out = choice.output, outCh = choice.outputChannel, in = choice.input, inCh = choice.inputChannel;
        uint32_t result = KE_SetIODevice(&out, &outCh, &in, &inCh);
        // A newly taken ASIO input starts on its automatic channel; a second call sets the one asked for.
        if (result == 0 && choice.inputChannel >= 0 && inCh != choice.inputChannel && in >= 0) {
            // Only the channel is changed; the other three still hold what the first call gave
            // back, so the second call names the devices just opened.
            inCh = choice.inputChannel;
            result = KE_SetIODevice(&out, &outCh, &in, &inCh);
        }
        // The result packs two errors, output in the high 16 bits and input in the low 16. For
        // 0x00020000 the output error is 2 and the input error 0, which fails the command only if
        // an output or its channel was asked for.
        const bool outputAsked = choice.output != -1 || choice.outputChannel != -1;
        const bool inputAsked = choice.input != -1 || choice.inputChannel != -1;
        if ((outputAsked && (result >> 16) != 0) || (inputAsked && (result & 0xFFFF) != 0)) {
            std::fprintf(stderr, "kestrune: opening the devices failed: output error %u, input error %u\n",
                         result >> 16, result & 0xFFFF);
            // The listing still follows after a failure, so the user sees which codes exist; only
            // the exit code remembers the error.
            exitCode = 1;
        }
    }
    // Codes -1 everywhere change nothing and give back what is open.
    int32_t o = -1, oc = -1, i = -1, ic = -1;
    KE_SetIODevice(&o, &oc, &i, &ic);
    char outName[256] = {}, inName[256] = {};
    // The check also takes pointers to the codes; with copies, `o` and `i` stay as reported by the
    // call above, and everything below is decided on them.
    int32_t co = o, ci = i;
    uint32_t check = KE_CheckIODevice(&co, outName, &ci, inName);
    std::vector<KE_DeviceRecord> playback(KE_MAX_DEVICE_RECORDS), record(KE_MAX_DEVICE_RECORDS);
    const uint32_t playbackCount = KE_GetPlaybackDeviceInfo(playback.data(), 0);
    const uint32_t recordCount = KE_GetRecordDeviceInfo(record.data(), 0);
    std::vector<KE_ChannelRecord> outChannels(KE_MAX_CHANNEL_RECORDS), inChannels(KE_MAX_CHANNEL_RECORDS);
    // An ASIO code has 0x20000 set and 0x10000 clear: 0x20001 qualifies, 1 and 0x10001 do not.
    // Other outputs are not asked for channels and count as having none.
    const bool asioOut = o >= 0 && (o & 0x20000) && !(o & 0x10000);
    const int32_t outputs = asioOut ? static_cast<int32_t>(KE_GetPlaybackOutputInfo(outChannels.data(), 0)) : 0;
    // Three outcomes are kept apart: 0 for no open input or no channels, a positive count, and a
    // negative number for a recording device that cannot be opened.
    const int32_t inputs = i < 0 ? 0 : KE_GetRecordInputInfo(inChannels.data(), 0);
    const bool inputValues = !(i & 0x20000);
    if (choice.json) {
        // The temporary strings live until the end of the full printf statement, so their c_str()
        // pointers are valid here but must not be stored for later. A closed device gets an
        // unquoted null as its name.
        std::printf("{\n  \"output\": {\"code\": %s, \"name\": %s, \"channel\": %d},\n",
                    JsonText(CodeText(o)).c_str(), o < 0 ? "null" : JsonText(outName).c_str(), oc);
        std::printf("  \"input\": {\"code\": %s, \"name\": %s, \"channel\": %d},\n", JsonText(CodeText(i)).c_str(),
                    i < 0 ? "null" : JsonText(inName).c_str(), ic);
        std::printf("  \"wasapi_endpoints\": %s,\n", check & 0x10000 ? "true" : "false");
        std::printf("  \"playback_devices\": %s,\n", JsonDevices(playback, playbackCount).c_str());
        std::printf("  \"record_devices\": %s,\n", JsonDevices(record, recordCount).c_str());
        std::printf("  \"output_channels\": %s,\n", JsonChannels(outChannels, asioOut ? outputs : 0, false).c_str());
        // null tells a script that the device could not be opened, whereas an empty list means
        // there is nothing to list.
        if (inputs < 0) std::printf("  \"input_channels\": null\n}\n");
        else std::printf("  \"input_channels\": %s\n}\n", JsonChannels(inChannels, inputs, inputValues).c_str());
    } else {
        std::printf("output: %s %s (channel %d)\n", CodeText(o).c_str(), o < 0 ? "none" : outName, oc);
        std::printf("input:  %s %s (channel %d)\n", CodeText(i).c_str(), i < 0 ? "none" : inName, ic);
        std::printf("wasapi endpoints: %s\n", check & 0x10000 ? "available" : "none");
        PrintDevices("playback devices", playback, playbackCount);
        PrintDevices("record devices", record, recordCount);
        if (asioOut) PrintChannels("output channels", outChannels, outputs, false);
        if (inputs < 0) std::printf("input channels: the recording device cannot be opened\n");
        else if (inputs > 0) PrintChannels("input channels", inChannels, inputs, inputValues);
    }
    // No EngineStopper guards this function, so a return added anywhere after the start must call
    // StopEngine itself.
    StopEngine(session);
    return exitCode;
}

}  // namespace

// Parsing only stores the action; the work starts when the caller runs it. The options write into
// `choice` by reference, and the lambdas' shared ownership keeps it alive after this function has
// returned.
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
    AddJsonOption(cmd, &choice->json);
    cmd->callback([&action, choice] { action = [choice] { return RunDevices(*choice); }; });
}
