// The preprocessing of the log4cpp property file: "$(NAME)" references replaced by environment
// variables, and the log files that such lines name.
//
// Invariants: the text keeps its lines (one output line per input line, LF-ended); comment lines
// and lines without a reference are kept as they are (less a CR at the end); a reference to a
// variable that is not set refuses the text with log4cpp's configuration failure and nothing
// else; every other line with a reference names exactly one log file, the trimmed text behind
// its last "=".
#include <log4cpp/Configurator.hh>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "gentl/src/logging/PropertyText.h"

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("TESS_FUZZ_DIR", "logs", 1);
    setenv("TESS_FUZZ_REF", "a$(TESS_FUZZ_DIR)b", 1);  // a value that looks like a reference
    setenv("TESS_FUZZ_EMPTY", "", 1);
    unsetenv("TESS_FUZZ_UNSET");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::istringstream in(input);
    std::vector<std::string> logFiles;
    std::string output;
    bool refused = false;
    try {
        output = CPPLogger::ReadPropertyLines(in, [&](const std::string& path) { logFiles.push_back(path); });
    } catch (const log4cpp::ConfigureFailure&) {
        refused = true;
    }
    const std::vector<std::string> lines = Lines(input);
    if (refused) {
        bool unset = false;
        for (const std::string& line : lines)
            unset = unset || (line.find("$(") != std::string::npos && line[0] != '#');
        FUZZ_CHECK(unset);
        return 0;
    }
    const std::vector<std::string> out = Lines(output);
    FUZZ_CHECK(out.size() == lines.size());
    FUZZ_CHECK(output.empty() || output.back() == '\n');
    size_t withReference = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t open = line.find("$(");
        const bool reference = !line.empty() && line[0] != '#' && open != std::string::npos &&
                               line.find(')', open) != std::string::npos;
        if (!reference) {
            FUZZ_CHECK(out[i] == line);
            continue;
        }
        FUZZ_CHECK(withReference < logFiles.size());
        const std::string& path = logFiles[withReference++];
        const size_t equals = out[i].rfind('=');
        const std::string tail = equals == std::string::npos ? out[i] : out[i].substr(equals + 1);
        FUZZ_CHECK(tail.find(path) != std::string::npos);
        FUZZ_CHECK(path.empty() || (path.front() != ' ' && path.front() != '\t' && path.back() != ' ' && path.back() != '\t'));
    }
    FUZZ_CHECK(withReference == logFiles.size());
    return 0;
}
