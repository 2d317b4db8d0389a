// Initialisation, tear-down and the project reset.
#pragma once

#include "core/platform.h"

#include <cstdint>

uint32_t InitialiseModule(HWND mainWindow, const char* workingDir);
uint32_t DestroyModule();
// Empties the song and the tracks; deletes the workspace's audio files when asked.
void ClearProject(bool deleteFiles);
// True once KE_InitialObjects succeeded and until KE_DestroyObjects.
bool ModuleReady();
