// The configuration store: an INI-style text file read with Boost.PropertyTree.
//
// Sections are keys ("HKEY_LOCAL_MACHINE\Software\..."), entries are values typed by "dword:" or
// "sz:". A key without values keeps the entry "@=" (its default value, unset), because an empty
// section would not survive being read back.
#include "platform/ConfigStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/Settings.h"

namespace tess::platform::config {

namespace {

namespace pt = boost::property_tree;

constexpr const char* kKeyMarker = "@";
constexpr const char* kDwordPrefix = "dword:";
constexpr const char* kStringPrefix = "sz:";

// Serialises the read-modify-write cycles of this process.
std::mutex gStoreMutex;

// The characters the file's reader trims from both ends of a section name, a value name and a value.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "HKEY_LOCAL_MACHINE\Software\A" from the hive and a key path with any leading, trailing or
// doubled "\" removed; empty when the path holds a character the file cannot carry.
std::string SectionName(Hive hive, std::string_view key) {
    std::string name = hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
    std::string part;
    auto flush = [&] {
        if (!part.empty()) name += "\\" + part;
        part.clear();
    };
    for (char c : key) {
        if (c == '\n' || c == '\r' || c == '[' || c == ']' || c == '\0') return std::string();
        if (c == '\\') {
            flush();
        } else {
            part += c;
        }
    }
    flush();
    // The reader trims a section name: one that ends in a blank would not be found again.
    if (IsBlank(name.back())) return std::string();
    return name;
}

bool ValidValueName(std::string_view name) {
    if (name.empty() || name == kKeyMarker) return false;
    if (IsBlank(name.front()) || IsBlank(name.back())) return false;
    if (name.front() == ';' || name.front() == '#' || name.front() == '[') return false;
    for (char c : name) {
        if (c == '=' || c == '\n' || c == '\r' || c == '\0') return false;
    }
    return true;
}

// Reads the file; a missing file is an empty store. False when the file cannot be parsed.
bool Load(pt::ptree* tree) {
    tree->clear();
    const std::string path = RegistryFilePath();
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    std::ifstream in(path);
    if (!in) return false;
    try {
        pt::read_ini(in, *tree);
    } catch (const pt::ptree_error&) {
        tree->clear();
        return false;
    }
    // Value lines before the first section are no part of the format: a rewrite would turn them
    // into sections, changing the file or making it unreadable.
    for (const auto& [name, values] : *tree) {
        if (!values.data().empty() || name.find(']') != std::string::npos) {
            tree->clear();
            return false;
        }
    }
    return true;
}

// Writes the whole store: a new file next to the old one, renamed over it.
bool Save(const pt::ptree& tree) {
    const boost::filesystem::path path(RegistryFilePath());
    boost::system::error_code ec;
    if (path.has_parent_path()) boost::filesystem::create_directories(path.parent_path(), ec);
    const std::string temp = path.string() + ".new" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) return false;
        out << "; Tessarine configuration store\n";
        for (const auto& [section, values] : tree) {
            out << "\n[" << section << "]\n";
            if (values.empty()) out << kKeyMarker << "=\n";
            for (const auto& [name, value] : values) out << name << "=" << value.data() << "\n";
        }
        out.flush();
        if (!out) {
            out.close();
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// The key a section of the file stands for: a hand-written "[HKEY_LOCAL_MACHINE\Software\A\]" or
// "[HKEY_LOCAL_MACHINE\\Software\A]" is the key "Software\A", as the same path given by a caller is.
// The file keeps the section's name as it was written.
std::string KeyOfSection(const std::string& section) {
    std::string key;
    for (char c : section) {
        if (c == '\\' && (key.empty() || key.back() == '\\')) continue;
        key += c;
    }
    if (!key.empty() && key.back() == '\\') key.pop_back();
    return key;
}

pt::ptree* FindSection(pt::ptree& tree, const std::string& section) {
    for (auto& [name, values] : tree) {
        if (boost::algorithm::iequals(KeyOfSection(name), section)) return &values;
    }
    return nullptr;
}

pt::ptree& SectionOf(pt::ptree& tree, const std::string& section) {
    if (pt::ptree* s = FindSection(tree, section)) return *s;
    return tree.push_back(std::make_pair(section, pt::ptree()))->second;
}

pt::ptree::iterator FindValue(pt::ptree& section, std::string_view name) {
    for (auto it = section.begin(); it != section.end(); ++it) {
        if (boost::algorithm::iequals(it->first, name)) return it;
    }
    return section.end();
}

std::optional<std::string> ReadTyped(Hive hive, std::string_view key, std::string_view name, const char* prefix) {
    const std::string section = SectionName(hive, key);
    if (section.empty() || !ValidValueName(name)) return std::nullopt;
    std::lock_guard<std::mutex> lock(gStoreMutex);
    pt::ptree tree;
    if (!Load(&tree)) return std::nullopt;
    pt::ptree* s = FindSection(tree, section);
    if (s == nullptr) return std::nullopt;
    auto it = FindValue(*s, name);
    if (it == s->end()) return std::nullopt;
    const std::string& data = it->second.data();
    if (data.compare(0, std::strlen(prefix), prefix) != 0) return std::nullopt;
    return data.substr(std::strlen(prefix));
}

bool WriteTyped(Hive hive, std::string_view key, std::string_view name, const std::string& data) {
    const std::string section = SectionName(hive, key);
    if (section.empty() || !ValidValueName(name)) return false;
    std::lock_guard<std::mutex> lock(gStoreMutex);
    pt::ptree tree;
    if (!Load(&tree)) return false;
    pt::ptree& s = SectionOf(tree, section);
    auto marker = FindValue(s, kKeyMarker);
    if (marker != s.end()) s.erase(marker);
    auto it = FindValue(s, name);
    if (it != s.end()) {
        it->second.data() = data;
    } else {
        s.push_back(std::make_pair(std::string(name), pt::ptree(data)));
    }
    return Save(tree);
}

// Whether the key `section` (one given by a caller or one of the file's, as KeyOfSection gives it)
// lies below `parent`.
bool IsBelow(const std::string& section, const std::string& parent) {
    return section.size() > parent.size() + 1 && section[parent.size()] == '\\' &&
           boost::algorithm::istarts_with(section, parent);
}

}  // namespace

bool KeyExists(Hive hive, std::string_view key) {
    const std::string section = SectionName(hive, key);
    if (section.empty()) return false;
    std::lock_guard<std::mutex> lock(gStoreMutex);
    pt::ptree tree;
    if (!Load(&tree)) return false;
    for (const auto& entry : tree) {
        const std::string name = KeyOfSection(entry.first);
        if (boost::algorithm::iequals(name, section) || IsBelow(name, section)) return true;
    }
    return false;
}

bool CreateKey(Hive hive, std::string_view key) {
    const std::string section = SectionName(hive, key);
    if (section.empty()) return false;
    std::lock_guard<std::mutex> lock(gStoreMutex);
    pt::ptree tree;
    if (!Load(&tree)) return false;
    if (FindSection(tree, section) != nullptr) return true;
    SectionOf(tree, section);
    return Save(tree);
}

std::optional<uint32_t> ReadDword(Hive hive, std::string_view key, std::string_view name) {
    const std::optional<std::string> text = ReadTyped(hive, key, name, kDwordPrefix);
    if (!text || text->empty()) return std::nullopt;
    const bool hex = text->size() > 2 && (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X');
    const std::string digits = hex ? text->substr(2) : *text;
    if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        value = value * (hex ? 16u : 10u) + static_cast<uint64_t>(d);
    }
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<std::string> ReadString(Hive hive, std::string_view key, std::string_view name) {
    std::optional<std::string> text = ReadTyped(hive, key, name, kStringPrefix);
    if (text) {
        const size_t start = text->find_first_not_of(" \t");
        *text = start == std::string::npos ? std::string() : text->substr(start);
    }
    return text;
}

bool WriteDword(Hive hive, std::string_view key, std::string_view name, uint32_t value) {
    return WriteTyped(hive, key, name, std::string(kDwordPrefix) + std::to_string(value));
}

bool WriteString(Hive hive, std::string_view key, std::string_view name, std::string_view value) {
    for (char c : value) {
        if (c == '\n' || c == '\r' || c == '\0') return false;
    }
    return WriteTyped(hive, key, name, std::string(kStringPrefix) + std::string(value));
}

bool DeleteValue(Hive hive, std::string_view key, std::string_view name) {
    const std::string section = SectionName(hive, key);
    if (section.empty() || !ValidValueName(name)) return false;
    std::lock_guard<std::mutex> lock(gStoreMutex);
    pt::ptree tree;
    if (!Load(&tree)) return false;
    pt::ptree* s = FindSection(tree, section);
    if (s == nullptr) return false;
    auto it = FindValue(*s, name);
    if (it == s->end()) return false;
    s->erase(it);
    return Save(tree);
}

std::vector<std::string> SubKeys(Hive hive, std::string_view key) {
    std::vector<std::string> names;
    const std::string section = SectionName(hive, key);
    if (section.empty()) return names;
    std::lock_guard<std::mutex> lock(gStoreMutex);
    pt::ptree tree;
    if (!Load(&tree)) return names;
    for (const auto& entry : tree) {
        const std::string name = KeyOfSection(entry.first);
        if (!IsBelow(name, section)) continue;
        std::string child = name.substr(section.size() + 1);
        const size_t slash = child.find('\\');
        if (slash != std::string::npos) child.resize(slash);
        bool seen = false;
        for (const std::string& n : names) seen = seen || boost::algorithm::iequals(n, child);
        if (!seen) names.push_back(child);
    }
    return names;
}

}  // namespace tess::platform::config
