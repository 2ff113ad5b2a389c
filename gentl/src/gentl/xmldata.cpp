// Module XML descriptions.
#include "gentl/src/gentl/xmldata.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "gentl/src/gentl/gentlcommon.h"

namespace GenTL {
namespace {

// Reads `count` numbers after the first occurrence of `marker` in the text, each after the next "_".
void ReadNumbers(const std::string& text, const char* marker, uint32_t* numbers[], int count) {
    size_t pos = text.find(marker);
    if (pos == std::string::npos) {
        return;
    }
    std::string rest = text.substr(pos + std::char_traits<char>::length(marker));
    for (int i = 0; i < count; ++i) {
        const size_t underscore = rest.find('_');
        if (underscore != std::string::npos) {
            rest = rest.substr(underscore + 1);
        }
        *numbers[i] = static_cast<uint32_t>(std::strtol(rest.c_str(), nullptr, 10));
    }
}

std::string Hex(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace

XmlData::XmlData(std::string fileName) {
    if (fileName.empty()) {
        return;
    }
    fileName_ = std::move(fileName);
    const std::string folders[] = {GetHostExecutableDirectory(), GetProducerDirectory(), GetCurrentDirectoryPath()};
    std::ifstream file;
    for (const std::string& folder : folders) {
        // A folder that could not be found is not the filesystem root.
        if (folder.empty()) {
            continue;
        }
        file.open(folder + "/" + fileName_, std::ios::in | std::ios::binary);
        if (file.is_open()) {
            directory_ = folder;
            break;
        }
        file.clear();
    }
    if (!file.is_open()) {
        directory_ = kPathNotFound;
        return;
    }
    // The numbers come from the file's own name, so that a folder name cannot change them.
    uint32_t* versions[] = {&majorVersion_, &minorVersion_, &subMinorVersion_};
    ReadNumbers(fileName_, "Version", versions, 3);
    uint32_t* schemas[] = {&schemaMajorVersion_, &schemaMinorVersion_};
    ReadNumbers(fileName_, "Schema", schemas, 2);

    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    xmlText_.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            continue;
        }
        xmlText_.push_back(raw[i]);
    }
    url_ = "local:KDX_GenTL.xml;" + Hex(address_) + ";" +
           Hex(static_cast<uint32_t>(static_cast<int32_t>(xmlText_.size() + 1)));
}

}  // namespace GenTL
