// What every command of the CLI shares with the tools its users know (sox,
// flac, fluidsynth): -q/-v, one table of exit codes, progress drawn only on a
// terminal, JSON for the listings, and "-" for standard input or output.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

// The exit codes of every command (the README's table).
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;      // the work failed at run time
constexpr int kExitUsage = 2;        // the command line is wrong (the parser's own errors too)
constexpr int kExitInput = 3;        // an input file named on the command line is missing or unreadable
constexpr int kExitInterrupted = 130;  // Ctrl-C or SIGTERM

// An error of a command: "kestrune: TEXT" on standard error; returns
// kExitFailure for the command to return.
int Fail(const std::string& text);

// -q/--quiet and -v/--verbose on `cmd` (idempotent: main gives them to every
// command after all are registered, so a new command needs no call of its own).
void AddCommonOptions(CLI::App* cmd);
// Adds --json to a listing command; *json is set when given.
void AddJsonOption(CLI::App* cmd, bool* json);
bool Quiet();
bool Verbose();

// A status line ("wrote ...", "end of song"): on standard output, or on
// standard error when standard output carries the command's data ("-o -");
// nothing under --quiet.  Errors and warnings go to stderr directly.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Standard output carries data from now on (a "-" output): status lines move to stderr.
void MarkStdoutAsData();

// A progress display on `stream`: a line redrawn with a carriage return on
// a terminal; elsewhere (a log file, a pipe) one line as the work passes
// 25 %, 50 % and 75 %, and one at the end, so a log holds at most five.
struct Progress {
    std::FILE* stream = stderr;
    bool terminal = false;
    bool quiet = false;
    int quartersShown = 0;  // off a terminal: the quarters already printed (4 = the end)
    bool drawn = false;     // on a terminal: a line is open
};
Progress StartProgress(std::FILE* stream);
// `text` is what the line says at `fraction` (0 to 1) of the work.
void ShowProgress(Progress& p, double fraction, const std::string& text);
// Closes the terminal's line; off a terminal prints `text` as the end line
// when the work completed and the end was not yet shown.
void EndProgress(Progress& p, bool completed, const std::string& text);

// The engine's debug lines on stderr under --verbose: those not shown yet.
void ShowEngineLog(const std::vector<std::string>& lines, size_t* shown);

// JSON text of a string (quoted, escaped) and of a number.
std::string JsonText(const std::string& s);
std::string JsonNumber(double v, int decimals = 2);

// Inputs and outputs named on the command line.
bool IsStdio(const std::string& path);  // "-"
// An error text when `path` (not "-") is missing or cannot be read; empty otherwise.
std::string InputProblem(const std::string& path);
// Prints "kestrune: <text>" and returns kExitInput.
int FailInput(const std::string& text);
// The first of `paths` (empty ones skipped) that InputProblem refuses, told
// as FailInput does: kExitInput; 0 when all can be read.
int CheckInputs(const std::vector<std::string>& paths);

// A temporary file removed when the record goes (a "-" input spooled to a
// file for an export that reads paths, or an export written before it is
// copied to standard output).
struct TempFile {
    std::string path;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
};
// Makes an empty temporary file with the suffix (".wav"); false on failure.
bool MakeTempFile(const std::string& suffix, TempFile* file);
// Standard input into a temporary file; an error text, empty on success.
std::string SpoolStdin(const std::string& suffix, TempFile* file);
// Reads all of standard input, at most `limit` bytes; false when larger or unreadable.
bool ReadStdin(std::vector<uint8_t>* data, size_t limit);
// Copies the file to standard output; false on a write error.
bool CopyToStdout(const std::string& path);
