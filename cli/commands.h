// The CLI's commands: each registers its options on the app and runs when chosen.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

// A command's action, run after parsing; returns the process exit code.
using CommandAction = std::function<int()>;

void AddInfoCommand(CLI::App& app, CommandAction& action);
void AddRenderCommand(CLI::App& app, CommandAction& action);
void AddPlayCommand(CLI::App& app, CommandAction& action);
void AddDevicesCommand(CLI::App& app, CommandAction& action);
void AddTranscribeCommand(CLI::App& app, CommandAction& action);
void AddMelodyCommand(CLI::App& app, CommandAction& action);
void AddRecordCommand(CLI::App& app, CommandAction& action);
void AddLatencyCommand(CLI::App& app, CommandAction& action);
void AddFxCommand(CLI::App& app, CommandAction& action);
void AddProjectCommand(CLI::App& app, CommandAction& action);
void AddDemoCommand(CLI::App& app, CommandAction& action);
void AddExportMidiCommand(CLI::App& app, CommandAction& action);
void AddKeysCommand(CLI::App& app, CommandAction& action);
void AddPluginsCommand(CLI::App& app, CommandAction& action);

// Shared by commands: a working directory for the engine (the --workdir
// option, or a fresh directory under the system's temporary directory).
std::string EngineWorkingDirectory(const std::string& requested);
