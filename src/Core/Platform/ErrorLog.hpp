#pragma once
// The core library's one-line error log: "<file base name> <line> <function> <message>"
// on the process's standard error, written just before a failing check throws.
#include <stdexcept>
#include <string>

namespace Zorvath {

// Text after the last '/', else after the last '\', else the whole path.
std::string source_file_name(const char* path);

// Writes the log line (flushed) and returns; the caller throws.
void error_log_line(const char* file, int line, const char* function, const std::string& message);

// Writes the log line, then throws Exc(message).
template <class Exc = std::runtime_error>
[[noreturn]] void log_and_throw(const char* file, int line, const char* function, const std::string& message)
{
    error_log_line(file, line, function, message);
    throw Exc(message);
}

} // namespace Zorvath

// Logs with this source file and line; `function` is the qualified name as a literal.
#define ZV_LOG_THROW(function, message) \
    ::Zorvath::log_and_throw<std::runtime_error>(__FILE__, __LINE__, function, message)
#define ZV_LOG_THROW_AS(Exc, function, message) \
    ::Zorvath::log_and_throw<Exc>(__FILE__, __LINE__, function, message)
// For checks whose reported source position is fixed (file base name and line given
// as literals, so the log line stays the same when the code around it moves).
#define ZV_LOG_THROW_AT(file, line, function, message) \
    ::Zorvath::log_and_throw<std::runtime_error>(file, line, function, message)
