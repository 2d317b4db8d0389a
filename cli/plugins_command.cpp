// kestrune plugins: the installed LV2 plug-ins as the plug-in host library
// sees them (KE_GetVSTInfo with no file lists them): kind, parameter count,
// audio inputs and outputs, URI and name.
#include "brakkel.h"
#include "cli_habits.h"
#include "commands.h"
#include "engine_session.h"
#include "kestrune.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* KindName(DWORD kind) {
    return kind == BK_KIND_INSTRUMENT ? "instrument" : kind == BK_KIND_EFFECT ? "effect" : "other";
}

// Starts an engine session just for the listing and stops it before returning. Finding no plug-ins
// is still a success with exit code 0; only a failed start gives 1.
int RunPlugins(DWORD kind, const std::string& workdir, bool json) {
    EngineSession session;
    if (!StartEngine(session, EngineWorkingDirectory(workdir))) return 1;
    // The first call passes no room for entries and only asks for the count, which sizes the
    // buffer for the second call.
    BK_PLUGINLIST list{kind, 0, nullptr};
    const uint32_t count = KE_GetVSTInfo(nullptr, &list);
    std::vector<BK_PLUGINENTRY> entries(count);
    list.capacity = count;
    list.entries = entries.data();
    const uint32_t listed = count ? KE_GetVSTInfo(nullptr, &list) : 0;
    std::string rows;
    // Bounded by both numbers, so a second answer larger than the first cannot lead past the end
    // of the buffer.
    for (uint32_t i = 0; i < listed && i < count; ++i) {
        const BK_PLUGINENTRY& e = entries[i];
        // JSON rows are gathered and printed as one array after the loop, text rows at once. A
        // comma goes before every row but the first.
        if (json)
            rows += std::string(rows.empty() ? "" : ",") + "\n    {\"kind\": " + JsonText(KindName(e.kind)) +
                    ", \"params\": " + std::to_string(e.param_count) + ", \"audio_inputs\": " +
                    std::to_string(e.audio_inputs) + ", \"audio_outputs\": " + std::to_string(e.audio_outputs) +
                    ", \"uri\": " + JsonText(e.uri) + ", \"name\": " + JsonText(e.name) + "}";
        else
            std::printf("%-10s %3u params %u in %u out  %s  %s\n", KindName(e.kind), e.param_count, e.audio_inputs,
                        e.audio_outputs, e.uri, e.name);
    }
    if (json) std::printf("{\"plugins\": [%s%s]}\n", rows.c_str(), rows.empty() ? "" : "\n  ");
    // Sent to standard error so that the JSON on standard output stays parseable; there the empty
    // list is "plugins": [].
    if (!listed) std::fprintf(stderr, "kestrune: no LV2 plug-ins found (LV2_PATH or /usr/lib/lv2)\n");
    StopEngine(session);
    return 0;
}

}  // namespace

void AddPluginsCommand(CLI::App& app, CommandAction& action) {
    auto* cmd = app.add_subcommand("plugins", "List the installed LV2 plug-ins (instruments and effects)");
    // The option values live on the heap because the parser fills them in after this function has
    // returned. The callback's copies of the pointers keep them alive.
    auto instruments = std::make_shared<bool>(false), effects = std::make_shared<bool>(false);
    auto workdir = std::make_shared<std::string>();
    auto* only = cmd->add_flag("--instruments", *instruments, "Only instruments (MIDI in, audio out)");
    cmd->add_flag("--effects", *effects, "Only effects (audio in and out)")->excludes(only);
    cmd->add_option("--workdir", *workdir, "Working directory of the engine (default: a temporary one)");
    auto json = std::make_shared<bool>(false);
    AddJsonOption(cmd, json.get());
    // Runs once the command line is parsed and only stores the work to be done. The action is held
    // by reference, so it must outlive the parser's use of this callback.
    cmd->callback([&action, instruments, effects, workdir, json] {
        // With neither flag the kind is 0; both together cannot occur, as the flags exclude each
        // other.
        const DWORD kind = *instruments ? BK_KIND_INSTRUMENT : *effects ? BK_KIND_EFFECT : 0;
        action = [kind, workdir, json] { return RunPlugins(kind, *workdir, *json); };
    });
}
