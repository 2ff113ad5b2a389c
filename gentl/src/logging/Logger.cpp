// The process-wide logger: configuration from the property file, the seven categories, the three
// callback appenders and the event hook list.
#include "gentl/src/logging/Logger.h"

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/Configurator.hh>
#include <log4cpp/Layout.hh>
#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

#include "gentl/src/logging/LoggingCallbacks.h"
#include "gentl/src/logging/PropertyText.h"

namespace CPPLogger {

// Hands every event it takes to the functions of the event hook list. It has no output of its own.
class KDXAppender : public log4cpp::AppenderSkeleton {
public:
    KDXAppender() : log4cpp::AppenderSkeleton("KDXAppender") {}
    explicit KDXAppender(const std::string& name) : log4cpp::AppenderSkeleton(name) {}
    ~KDXAppender() override = default;

    // There is nothing to release, as the appender opens no output.
    void close() override {}
    bool requiresLayout() const override { return true; }
    void setLayout(log4cpp::Layout* layout) override { layout_ = layout; }

protected:
    void _append(const log4cpp::LoggingEvent& event) override;

private:
    log4cpp::Layout* layout_ = nullptr;  // borrowed; never read or deleted here
};

}  // namespace CPPLogger

namespace {

// The order is part of the logic: the first three values equal the module numbers 0 to 2, and
// kGenTLFile + module gives the module's file category. Module 1 thus uses index 1 for callbacks
// and index 5 for the file.
enum CategoryIndex { kGenTL, kTessarine, kTessarineNET, kRoot, kGenTLFile, kTessarineFile, kTessarineNETFile };
// Indexed by CategoryIndex, so both lists must change together.
const char* const kCategoryNames[7] = {"GenTL",         "Tessarine",         "TessarineNET",        "rootCategory",
                                       "GenTLCategory", "TessarineCategory", "TessarineNETCategory"};
// Indexed by module number and relative to the process's current directory, not to the library's
// folder.
const char* const kPropertyFiles[3] = {"./log4cpp.gentl.property", "./log4cpp.tessarine.property",
                                       "./log4cpp.tessarinenet.property"};
constexpr const char* kAccessDenied = "Problem accessing log file. Access is Denied.";

// The event hook list. Built at load, destroyed at unload after the logger.
struct HookList {
    std::mutex mutex;  // guards hooks
    std::vector<LoggingEventHook> hooks;
    // Lets Write skip the callback category without taking the mutex; changed only while the mutex
    // is held, together with hooks.
    std::atomic<bool> nonEmpty{false};
};
HookList g_hooks;

std::atomic<bool> g_logFileUsable{true};     // cleared once when an existing log file cannot be opened
std::atomic<bool> g_accessMessageDone{false};  // set once the access message has been handled
std::atomic<bool> g_loggerAlive{false};        // true from the build of the logger to its teardown

// Guards each use of a module number as an array index.
bool IsModule(int32_t module) { return module >= 0 && module <= 2; }

// An unset variable throws, which abandons the whole property file; ConfigureFromPropertyFile
// catches it. A variable set to empty text is accepted.
std::string GetEnvironmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        throw log4cpp::ConfigureFailure("Environment variable not found.");
    }
    return value;
}

void TestLogFileAccess(const std::string& path) {
    // Mode "r+" asks for reading and writing but neither creates nor truncates the file, so
    // existing log content survives the check.
    FILE* file = std::fopen(path.c_str(), "r+");
    if (file == nullptr) {
        g_logFileUsable = false;
        return;
    }
    std::fclose(file);
}

// Strips spaces and tabs only; text made up of nothing else becomes empty.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The folder of a log file named through a reference is created, and an existing file is checked
// for read and write access.
void PrepareLogFile(const std::string& path) {
    // With "/a.log" the slash is at 0 and the folder is the root, so there is nothing to create.
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos && slash > 0) {
        boost::system::error_code error;
        // Creates one level only: a missing parent folder gives an error and so ends the
        // configuration. A folder that already exists is no error.
        boost::filesystem::create_directory(path.substr(0, slash), error);
        if (error) {
            throw log4cpp::ConfigureFailure(error.message());
        }
    }
    // With the error argument a failed lookup reads as "does not exist" and does not throw.
    boost::system::error_code error;
    if (!path.empty() && boost::filesystem::exists(path, error)) {
        TestLogFileAccess(path);
    }
}

// Replaces every "$(NAME)" by the variable's value; a line with a reference names a log file.
void ExpandPropertyLine(std::string& line, const CPPLogger::LogFileHook& logFile) {
    bool replaced = false;
    size_t pos = line.find("$(");
    while (pos != std::string::npos) {
        const size_t close = line.find(')', pos);
        // A reference without a closing bracket stays in the line as it is; replacements made
        // before it are kept.
        if (close == std::string::npos) {
            break;
        }
        // For "f=$(D)/a.log" with D set to "/tmp", pos is 2 and close is 5, so the name is the 1
        // character at 4. Four characters are replaced, which gives "f=/tmp/a.log".
        const std::string value = GetEnvironmentValue(line.substr(pos + 2, close - pos - 2));
        line.replace(pos, close - pos + 1, value);
        replaced = true;
        // The search goes on behind the inserted value, at 6 in that example. A value that itself
        // contains "$(" is therefore not expanded again and cannot cause an endless loop.
        pos = line.find("$(", pos + value.size());
    }
    if (!replaced) {
        return;
    }
    // The file name is what follows the last equals sign, or the whole line if there is none.
    const size_t equals = line.rfind('=');
    logFile(Trim(equals == std::string::npos ? line : line.substr(equals + 1)));
}

}  // namespace

// Returns the text with references expanded and each line ended by a newline. Comment lines are
// copied unexpanded, so an unset variable named in a comment does no harm. Exceptions from the
// expansion or from logFile pass through to the caller.
std::string CPPLogger::ReadPropertyLines(std::istream& in, const LogFileHook& logFile) {
    std::ostringstream text;
    std::string line;
    while (in.good() && std::getline(in, line)) {
        // Drops the carriage return of Windows line ends, which would otherwise become part of a
        // value or file name.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line[0] != '#') {
            ExpandPropertyLine(line, logFile);
        }
        text << line << '\n';
        if (!text) {
            return {};
        }
    }
    return text.str();
}

namespace {

// log4cpp's property configurator reads only named files: the text goes through a private
// temporary file that is removed again at once.
void ConfigureFromText(const std::string& text) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tess-log4cpp-XXXXXX";
    // mkstemp writes the final name over the X characters, so it needs a writable, null-terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        throw log4cpp::ConfigureFailure("Cannot write the logging configuration to a temporary file.");
    }
    // Removes the file on every way out, also when configure throws. It is declared after name and
    // so destroyed before it, which keeps the borrowed path valid.
    struct Remove {
        const char* path;
        ~Remove() { unlink(path); }
    } remove{name.data()};
    size_t written = 0;
    while (written < text.size()) {
        // write may take only part of the data, so the loop continues from the count written so
        // far.
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            // The guard only unlinks the path; the descriptor has to be closed here before the
            // throw.
            close(fd);
            throw log4cpp::ConfigureFailure("Cannot write the logging configuration to a temporary file.");
        }
        written += static_cast<size_t>(n);
    }
    close(fd);
    log4cpp::PropertyConfigurator::configure(name.data());
}

// A missing file is normal and leaves log4cpp's configuration untouched. A configuration failure
// goes to standard output, because the logger is still being built at this point, and construction
// then continues.
void ConfigureFromPropertyFile(int32_t module) {
    if (!IsModule(module)) {
        return;
    }
    std::ifstream in(kPropertyFiles[module]);
    if (!in.is_open()) {
        return;
    }
    try {
        const std::string text = CPPLogger::ReadPropertyLines(in, PrepareLogFile);
        if (!text.empty()) {
            ConfigureFromText(text);
        }
    } catch (const log4cpp::ConfigureFailure& failure) {
        std::cout << "Configure Problem!!! " << failure.what() << std::endl;
    }
}

}  // namespace

void CPPLogger::KDXAppender::_append(const log4cpp::LoggingEvent& event) {
    std::vector<LoggingEventHook> hooks;
    {
        // The list is copied under the lock and the hooks run without it, so a hook may add or
        // remove hooks without a deadlock. The price is that a hook can still be called once
        // shortly after its removal.
        std::lock_guard<std::mutex> lock(g_hooks.mutex);
        hooks = g_hooks.hooks;
    }
    for (LoggingEventHook hook : hooks) {
        hook(event);
    }
}

// The property file is applied first, so the priorities and additivity set below win over what it
// says for these categories. The alive flag comes last, since Log drops lines until it is set.
Logger::Logger(int32_t module) {
    ConfigureFromPropertyFile(module);
    for (auto& appender : appenders_) {
        appender = std::make_unique<CPPLogger::KDXAppender>();
    }
    for (int i = 0; i < 7; ++i) {
        categories_[i] = &log4cpp::Category::getInstance(kCategoryNames[i]);
    }
    // Write sends one line to several categories. Without this, each of them would also pass it up
    // to the root's appenders and the line would appear there repeatedly. The kRoot category is
    // left out, so its lines do travel up.
    for (int i : {kGenTLFile, kTessarineFile, kTessarineNETFile, kGenTL, kTessarine, kTessarineNET}) {
        categories_[i]->setAdditivity(false);
    }
    for (int i = 0; i < 3; ++i) {
        categories_[i]->setPriority(LogPriority::Debug);
        appenders_[i]->setThreshold(LogPriority::Debug);
        // Passing a reference leaves ownership with appenders_; the category does not delete the
        // appender.
        categories_[i]->addAppender(*appenders_[i]);
    }
    g_loggerAlive = true;
}

Logger::~Logger() {
    // Cleared first, so that a Log call starting from here on returns before it touches the
    // categories.
    g_loggerAlive = false;
    StopLibraryThreadLines();
    try {
        // Must run in the destructor body, while appenders_ still exists, because the categories
        // refer to those appenders.
        log4cpp::Category::shutdown();
        RemoveAllLoggingCallbacks();
    } catch (const std::exception& e) {
        char text[512];
        std::snprintf(text, sizeof text, "Problem shutting down logging service. error = '%s'", e.what());
        log4cpp::Category::getRoot().log(LogPriority::Error, text);
    }
}

// Adding the same function twice has no effect, so a hook gets each event once.
void Logger::AddLoggingCallback(LoggingEventHook hook) {
    std::lock_guard<std::mutex> lock(g_hooks.mutex);
    for (LoggingEventHook h : g_hooks.hooks) {
        if (h == hook) {
            return;
        }
    }
    g_hooks.hooks.push_back(hook);
    g_hooks.nonEmpty = true;
}

void Logger::RemoveAllLoggingCallbacks() {
    std::lock_guard<std::mutex> lock(g_hooks.mutex);
    g_hooks.hooks.clear();
    g_hooks.nonEmpty = false;
}

// Changes the three callback categories only; the root and file categories keep their levels. In
// log4cpp a larger number is less severe, so level 300 passes errors but drops debug lines at 700.
void Logger::SetCallbackPriority(int32_t level) {
    for (int i = 0; i < 3; ++i) {
        categories_[i]->setPriority(level);
    }
}

// One category is enough to ask, because the constructor and SetCallbackPriority give all three
// the same level.
int32_t Logger::GetCallbackPriority() const { return categories_[kGenTL]->getPriority(); }

// A line goes to kRoot, then to the module's callback category if hooks exist, then to its file
// category while the log file is usable. A module number outside 0 to 2 reaches kRoot only.
void Logger::Write(int32_t priority, int32_t module, const std::string& text) {
    categories_[kRoot]->log(priority, text);
    if (g_hooks.nonEmpty && IsModule(module)) {
        categories_[module]->log(priority, text);
    }
    if (g_logFileUsable) {
        if (IsModule(module)) {
            categories_[kGenTLFile + module]->log(priority, text);
        }
    } else if (!g_accessMessageDone.exchange(true) && IsModule(module)) {
        // The exchange lets a single thread in, so the message is sent at most once per process.
        categories_[module]->log(LogPriority::Error, kAccessDenied);
    }
}

Logger& GetLogger(int32_t module) {
    // Only the first call's module selects the property file: after GetLogger(0), GetLogger(1)
    // returns the same logger, configured for module 0. Initialization of the static is
    // thread-safe.
    static Logger logger(module);
    return logger;
}

void Log(Logger& logger, int32_t priority, int32_t module, const std::string& text) {
    // Static objects destroyed after the logger may still log; their lines are dropped here.
    if (!g_loggerAlive) {
        return;
    }
    try {
        logger.Write(priority, module, text);
        RouteLoggedLines();
    } catch (...) {
        // Logging never fails toward its caller.
    }
}

// The number overloads turn the value into decimal text and hand it to the text overload, so the
// alive check and the catch apply to them too.
void Log(Logger& logger, int32_t priority, int32_t module, int32_t value) {
    Log(logger, priority, module, std::to_string(value));
}

void Log(Logger& logger, int32_t priority, int32_t module, uint32_t value) {
    Log(logger, priority, module, std::to_string(value));
}

void Log(Logger& logger, int32_t priority, int32_t module, uint64_t value) {
    Log(logger, priority, module, std::to_string(value));
}
