// An export's output file: the bytes go to "<path>.part" beside the asked
// name and reach that name only when complete, so nothing half-written is
// ever left there (an older file stays as it was until the rename).  A path
// that names an existing non-regular file (a device, a pipe) is written in
// place.  The part file is locked while it is written: a second export to
// the same name meanwhile fails with EBUSY and leaves the first one's bytes
// alone.
#pragma once

#include <cstdio>
#include <string>

struct OutputFile {
    std::string path;     // the asked name
    std::string writing;  // the name being written
    bool inPlace = false;
    std::FILE* file = nullptr;
};

// Opens the file being written ("w+b", or "wb" in place); false with errno
// set (EBUSY while another export writes the same name).
bool OpenOutput(OutputFile& out, const char* path);
// Closes the file; false (errno set) when the last buffered bytes could not be written.
bool CloseOutput(OutputFile& out);
// Closes and deletes what was written (nothing is deleted in place); errno kept.
void DiscardOutput(OutputFile& out);
// Moves the complete file to the asked name; 0 or the error number.
int CommitOutput(OutputFile& out);
// errno, or `fallback` when it is 0.
int ErrnoOr(int fallback);
