#pragma once

#include <stdexcept>
#include <string>

namespace matkit
{

/** A failed toolkit check. The report has already been printed when this is thrown;
    the caller decides what the failure means (a set that fails to load is simply not used). */
class Error : public std::runtime_error
{
public:
    Error(std::string file, int line, std::string function, const std::string& message);

    const std::string& file() const noexcept { return sourceFile; }
    int line() const noexcept { return sourceLine; }
    const std::string& function() const noexcept { return functionName; }
    std::string message() const { return what(); }

private:
    std::string sourceFile;
    int sourceLine;
    std::string functionName;
};

/** Reports a failed check on standard output ("Error in <file> at line <n> with function '<f>':"
    and the message), then throws matkit::Error so the operation never completes. */
[[noreturn]] void error(const char* file, int line, const std::string& function, const std::string& message);

} // namespace matkit

#define MATKIT_FAIL(function, message) ::matkit::error(__FILE__, __LINE__, (function), (message))
