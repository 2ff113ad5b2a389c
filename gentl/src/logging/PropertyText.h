// The text that log4cpp is configured from: the property file with its "$(NAME)" references
// replaced by environment variables.
#pragma once

#include <functional>
#include <istream>
#include <string>

namespace CPPLogger {

// Called with the path of the log file that a line names through a reference (the text behind the
// line's last "=", trimmed). The logger creates that file's folder and checks an existing file for
// access; it throws log4cpp::ConfigureFailure when the folder cannot be made.
using LogFileHook = std::function<void(const std::string& path)>;

// The property lines of `in` with every "$(NAME)" replaced by the variable's value (line ends
// made LF, "#" comment lines kept as they are), or empty when the text cannot be written out.
// Throws log4cpp::ConfigureFailure for a reference to a variable that is not set.
std::string ReadPropertyLines(std::istream& in, const LogFileHook& logFile);

}  // namespace CPPLogger
