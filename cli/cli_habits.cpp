/*
 * Holds the process-wide output switches that parsing and the commands set, and the helpers that
 * obey them when printing status, progress and engine log lines. Input checks return an error
 * text, empty when all is well, which the Fail functions turn into a message and an exit code. The
 * remaining helpers move whole streams between standard input or output and memory or temporary
 * files.
 */
#include "cli_habits.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {
bool g_quiet = false;
bool g_verbose = false;
bool g_stdout_data = false;
}  // namespace

void AddCommonOptions(CLI::App* cmd) {
    // CLI11 throws when an option name is added twice, so a command that already has --quiet is
    // left alone.
    if (cmd->get_option_no_throw("--quiet")) return;
    cmd->add_flag("-q,--quiet", g_quiet, "No progress, level meter or status lines (errors and the asked output stay)");
    cmd->add_flag("-v,--verbose", g_verbose, "Show the engine's log on standard error");
}

void AddJsonOption(CLI::App* cmd, bool* json) {
    cmd->add_flag("--json", *json, "Print the same fields as one JSON object on standard output");
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "kestrune: %s\n", text.c_str());
    return kExitFailure;
}

bool Quiet() { return g_quiet; }
bool Verbose() { return g_verbose; }

// Say reads this flag at each call, so it must be set before the first status line or that line
// lands in the data.
void MarkStdoutAsData() { g_stdout_data = true; }

void Say(const char* format, ...) {
    if (g_quiet) return;
    std::FILE* out = g_stdout_data ? stderr : stdout;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fflush(out);
}

Progress StartProgress(std::FILE* stream) {
    Progress p;
    p.stream = stream;
    p.terminal = isatty(fileno(stream)) != 0;
    // The quiet flag is copied, not looked up later, so a display has to be started after the
    // command line is parsed.
    p.quiet = g_quiet;
    return p;
}

void ShowProgress(Progress& p, double fraction, const std::string& text) {
    if (p.quiet) return;
    if (p.terminal) {
        // The carriage return goes back to the line's start, and the escape sequence erases what a
        // longer earlier text would leave behind.
        std::fprintf(p.stream, "\r%s\033[K", text.c_str());
        p.drawn = true;
    } else {
        // Only the last quarter passed is printed: a jump from 10 % to 80 %
        // shows one line, not three.
        const int quarter = std::clamp(int(std::floor(fraction * 4.0 + 1e-9)), 0, 4);
        // A fraction of 0.8 gives 3.2 and so quarter 3; the small addend keeps a rounding error
        // just below a boundary from delaying its line. Quarter 0 prints nothing, since the count
        // starts there, and neither does a fraction that repeats or goes back.
        if (quarter <= p.quartersShown) return;
        p.quartersShown = quarter;
        std::fprintf(p.stream, "%s\n", text.c_str());
    }
    std::fflush(p.stream);
}

void EndProgress(Progress& p, bool completed, const std::string& text) {
    if (p.quiet) return;
    if (p.terminal) {
        if (p.drawn) std::fputc('\n', p.stream);
        // With the flag cleared, a second call adds no further newline.
        p.drawn = false;
    } else if (completed && p.quartersShown < 4) {
        p.quartersShown = 4;
        std::fprintf(p.stream, "%s\n", text.c_str());
    }
    std::fflush(p.stream);
}

void ShowEngineLog(const std::vector<std::string>& lines, size_t* shown) {
    // The caller keeps *shown between calls as an index into a growing list. Without --verbose it
    // still moves to the end, so the skipped lines count as dealt with.
    if (!g_verbose) {
        *shown = lines.size();
        return;
    }
    for (; *shown < lines.size(); ++*shown) {
        const std::string& line = lines[*shown];
        std::fprintf(stderr, "engine: %s%s", line.c_str(), !line.empty() && line.back() == '\n' ? "" : "\n");
    }
}

std::string JsonText(const std::string& s) {
    std::string out = "\"";
    // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the
    // control-character test below. This way UTF-8 text goes through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

std::string JsonNumber(double v, int decimals) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(v)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

bool IsStdio(const std::string& path) { return path == "-"; }

std::string InputProblem(const std::string& path) {
    if (IsStdio(path)) return {};
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return path + ": no such file";
    // Tested before the access check, which a directory with read permission would pass.
    if (S_ISDIR(st.st_mode)) return path + ": a directory, not a file";
    if (access(path.c_str(), R_OK) != 0) return path + ": cannot be read (permission denied)";
    return {};
}

int FailInput(const std::string& text) {
    std::fprintf(stderr, "kestrune: %s\n", text.c_str());
    return kExitInput;
}

int CheckInputs(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        if (!path.empty())
            if (std::string problem = InputProblem(path); !problem.empty()) return FailInput(problem);
    return 0;
}

TempFile::~TempFile() {
    if (!path.empty()) unlink(path.c_str());
}

bool MakeTempFile(const std::string& suffix, TempFile* file) {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "kestrune-io-XXXXXX").string() + suffix;
    // mkstemps replaces the six X's inside the string itself and needs the suffix length to find
    // them. It also creates the file, so the name is already taken when the descriptor is closed.
    const int fd = mkstemps(pattern.data(), int(suffix.size()));
    if (fd < 0) return false;
    close(fd);
    // Set only once the file exists, so after a failure here the destructor has no new file to
    // remove.
    file->path = pattern;
    return true;
}

std::string SpoolStdin(const std::string& suffix, TempFile* file) {
    if (!MakeTempFile(suffix, file)) return "no temporary file for standard input";
    std::FILE* out = std::fopen(file->path.c_str(), "wb");
    if (!out) return "no temporary file for standard input";
    char buffer[65536];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        if (std::fwrite(buffer, 1, n, out) != n) ok = false;
    if (std::ferror(stdin)) ok = false;
    // fclose writes out what is still buffered, so a full disk may show up only here. On failure
    // the partial file stays with *file, whose destructor removes it.
    if (std::fclose(out) != 0) ok = false;
    return ok ? std::string() : "standard input could not be read into a temporary file";
}

bool ReadStdin(std::vector<uint8_t>* data, size_t limit) {
    data->clear();
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        // Checked before the append, so the vector never grows past the limit; on a false return
        // it still holds what was read up to then.
        if (data->size() + n > limit) return false;
        data->insert(data->end(), buffer, buffer + n);
    }
    return !std::ferror(stdin);
}

bool CopyToStdout(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    std::fflush(stdout);
    char buffer[65536];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        if (std::fwrite(buffer, 1, n, stdout) != n) ok = false;
    std::fclose(in);
    // The flush comes first in the expression, so it runs even after a failed write, and it
    // catches errors that buffering had held back.
    return std::fflush(stdout) == 0 && ok;
}
