/*
 * Turns a failed check into a printed report, then into an exception carrying the same file name,
 * line, function and text, so whoever catches it can inspect what was printed.
 */
#include "matkit/error.h"

#include <cstdio>
#include <cstring>

namespace matkit
{

namespace
{
// Only the file's own name: build paths say nothing to whoever reads the report.
std::string baseName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}
} // namespace

Error::Error(std::string file, int line, std::string function, const std::string& message)
    : std::runtime_error(message), sourceFile(std::move(file)), sourceLine(line), functionName(std::move(function))
{
}

void error(const char* file, int line, const std::string& function, const std::string& message)
{
    const auto name = baseName(file);
    std::printf("\nError in %s at line %d with function '%s':\n%s\n\n", name.c_str(), line, function.c_str(),
                message.c_str());
    // Flushed before the throw, so the report is out even if nothing catches the exception and the
    // program terminates.
    std::fflush(stdout);
    throw Error(name, line, function, message);
}

} // namespace matkit
