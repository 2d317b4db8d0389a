// The one log function: a time-stamped line to the debugger output.  Safe on
// any thread; the caller's message carries its own line end.
#pragma once

int LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For the real-time threads (the mixing thread and the syncs it runs, device
// callbacks, the record procedure): the line is formatted into a fixed slot
// of a lock-free queue and stamped with the second it happened; it reaches
// the debugger output on a host thread, at the next LogLine or
// FlushRealtimeLog.  It never allocates, locks or touches a file.  A full
// queue drops the line and counts it (the count is logged with the next flush).
int LogLineRealtime(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the queued real-time lines, oldest first (host threads only): called
// by every LogLine, and before a take's end is announced, so that a host that
// waits for the take's message reads every line of the take.
void FlushRealtimeLog();
