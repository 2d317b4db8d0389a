// The one log function: a time-stamped line to the debugger output.  Safe on
// any thread; the caller's message carries its own line end.
#pragma once

int LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
