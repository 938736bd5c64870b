#pragma once
// Server log lines for operators: "2026-05-01T12:00:00.123Z INFO  [server] ...",
// a UTC timestamp and a level in front of every line. Modules call logLine() (or
// keep printing "[server] ..." lines: once stampOutput() runs, every line the
// process writes to stdout gets the stamp and INFO, every stderr line ERROR).
#include <string>

namespace vrel::server {

enum class LogLevel { Info, Warn, Error };

// "2026-05-01T12:00:00.123Z" for now.
std::string utcTimestamp();
// Writes one stamped line (the text without its newline) to stdout at once.
void logLine(LogLevel level, const std::string& text);
// logLine() with printf-style formatting.
void logf(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// From here on, lines the process writes to stdout and stderr are stamped on
// their way out (by a thread of its own); call once, early in main, before any
// other thread starts. finishStampedOutput() flushes what is pending and
// restores the original streams; call it before leaving main.
bool stampOutput();
void finishStampedOutput();

}  // namespace vrel::server
