#include "core/logging.h"

#include "core/module_state.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

int LogLine(const char* format, ...) {
    // One line in a fixed buffer: the stamp, then the message cut to what fits.
    char line[kLogBufferSize];
    std::tm now{};
    kp_localtime(static_cast<int64_t>(std::time(nullptr)), &now);
    size_t stamp = std::strftime(line, sizeof line, "[%Y-%m-%d %H:%M:%S]", &now);
    va_list args;
    va_start(args, format);
    int wanted = std::vsnprintf(line + stamp, sizeof line - stamp, format, args);
    va_end(args);
    if (wanted >= 0 && static_cast<size_t>(wanted) >= sizeof line - stamp) {
        // Cut: keep the line end so the next line still starts on its own.
        line[sizeof line - 2] = '\n';
        line[sizeof line - 1] = 0;
    }
    OutputDebugStringA(line);
    return 1;
}
