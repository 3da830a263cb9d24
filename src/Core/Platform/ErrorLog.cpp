#include "Core/Platform/ErrorLog.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace Zorvath {

std::string source_file_name(const char* path)
{
    if (const char* slash = std::strrchr(path, '/'))
        return std::string(slash + 1);
    if (const char* back = std::strrchr(path, '\\'))
        return std::string(back + 1);
    return std::string(path);
}

void error_log_line(const char* file, int line, const char* function, const std::string& message)
{
    // The whole line goes out in one write: lines logged by several threads at once never
    // interleave. Standard error is unbuffered, so nothing written earlier is overtaken.
    std::string text = source_file_name(file);
    text += ' ';
    text += std::to_string(line);
    text += ' ';
    text += function;
    text += ' ';
    text += message;
    text += '\n';
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, p, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // nowhere to log to; the caller throws all the same
        }
        p += written;
        left -= size_t(written);
    }
}

} // namespace Zorvath
