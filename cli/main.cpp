// kestrune: the command-line host of the engine.  It drives the engine only
// through its exports, as any host would.
#include "commands.h"
#include "kestrune.h"

#include <cstdio>

int main(int argc, char** argv) {
    CLI::App app{"kestrune: render, record and transcribe songs with the Kestrune audio engine"};
    app.require_subcommand(0, 1);
    bool show_version = false;
    app.add_flag("--version", show_version, "Print the engine version and exit");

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
    AddPluginsCommand(app, action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (show_version) {
        uint32_t v = KE_GetVersion();
        std::printf("kestrune %u.%u\n", v >> 16, v & 0xFFFF);
        return 0;
    }
    if (!action) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    return action();
}
