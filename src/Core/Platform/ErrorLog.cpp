#include "Core/Platform/ErrorLog.hpp"

#include <cstring>
#include <iostream>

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
    std::cerr << source_file_name(file) << ' ' << line << ' ' << function << ' ' << message << std::endl;
}

} // namespace Zorvath
