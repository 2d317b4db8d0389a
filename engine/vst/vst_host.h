// Plug-in instruments and effects as the host sees them: information,
// loading an instrument into the registry, its programs, its settings moved
// into and out of the host's project data (compressed), editors and the
// editor callback with the song's time.  Host thread, except the callback,
// which the plug-in library calls from its editor thread: it reads only the
// tempo and meter and writes the static time record.
#pragma once

#include "core/platform.h"

#include <cstdint>

uint32_t GetVstInfo(const char* file, void* info);
uint32_t LoadVsti(int32_t id, const char* file);
uint32_t GetVstiPrograms(int32_t id, uint32_t a, uint32_t b);
uint32_t HandleVstiPreset(int32_t id, uint32_t* size, uint32_t* block, uint8_t restore);
uint32_t ShowVstEditor(HWND notify, HWND parent, int32_t* width, int32_t* height, int32_t track, int32_t positionOrId,
                       const char* file);
uint32_t SaveVstParams(int32_t track, int32_t positionOrId, uint8_t save);

// The editor callback handed to the plug-in library.
LPARAM VstEditorCallback(DWORD handle, DWORD action, LPARAM a, LPARAM b, LPARAM c);
// Fills the time record from the tempo and meter; its address.
const uint8_t* FillHostTimeRecord();
// The meter code as numerator and denominator; false for a code that has none.
bool HostMeter(int32_t code, int32_t* numerator, int32_t* denominator);
// Tells a plug-in (instrument or effect handle), or every loaded one, the
// tempo and meter the time record gives, for plug-ins that follow the song's
// time.  Host thread.
void SendHostTime(DWORD handle);
void SendHostTimeToPlugins();
