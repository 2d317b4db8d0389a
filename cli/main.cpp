// kestrune: the command-line host of the engine.  It drives the engine only
// through its exports, as any host would.
#include "cli_habits.h"
#include "commands.h"
#include "interrupts.h"
#include "kestrune.h"

#include <cstdio>
#include <malloc.h>

int main(int argc, char** argv) {
    // One malloc arena for every thread: the engine's threads allocate little
    // and never in real time, and what one of them frees (the synthesizer an
    // export replaces, say) is then there for the next, where an arena per
    // thread kept both resident (3 MB of a render's 36 MB peak).
    mallopt(M_ARENA_MAX, 1);
    InstallInterruptHandlers();
    CLI::App app{"kestrune: render, record and transcribe songs with the Kestrune audio engine"};
    app.require_subcommand(0, 1);
    bool show_version = false;
    app.add_flag("--version", show_version, "Print the engine version and exit");
    app.footer("Exit codes: 0 success, 1 run-time failure, 2 usage error, 3 input file missing or unreadable, "
               "130 interrupted (Ctrl-C).\n");

    CommandAction action;
    AddInfoCommand(app, action);
    AddRenderCommand(app, action);
    AddPlayCommand(app, action);
    AddDevicesCommand(app, action);
    AddTranscribeCommand(app, action);
    AddMelodyCommand(app, action);
    AddRecordCommand(app, action);
    AddLatencyCommand(app, action);
    AddFxCommand(app, action);
    AddProjectCommand(app, action);
    AddDemoCommand(app, action);
    AddExportMidiCommand(app, action);
    AddKeysCommand(app, action);
    AddPluginsCommand(app, action);
    // Every command, those added above and any added later, takes -q and -v
    // (before the command's name too).
    AddCommonOptions(&app);
    for (CLI::App* cmd : app.get_subcommands([](CLI::App*) { return true; })) AddCommonOptions(cmd);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --help-all are answers (0); every other parser error,
        // whatever CLI11's own number for it, is a usage error.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    if (show_version) {
        uint32_t v = KE_GetVersion();
        std::printf("kestrune %u.%u\n", v >> 16, v & 0xFFFF);
        return kExitOk;
    }
    if (!action) {
        // No command: nothing asked was done, which a script must not take
        // for success; the help goes to stderr, as a usage error's text does.
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    const int code = action();
    // A failure that follows a Ctrl-C is the interrupt's doing.
    if (Interrupted() && code != kExitInterrupted) return ReportInterrupted("the command stopped early");
    return code;
}
