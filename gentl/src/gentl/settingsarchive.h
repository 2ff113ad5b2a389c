// Settings archives: the files through which the device and interface register spaces keep their
// settings between runs.
//
// An archive is a Boost.Serialization text archive of one settings map, written with archive
// library version 14 whatever the installed Boost writes by itself, for example
//   22 serialization::archive 14 0 0 1 0 0 0 4096 0 0 0 0
// (signature, library version, class information of the map, entry count, item version, then per
// entry the key and the value, the first entry with the class information of the pair and of the
// value). A stored library version above 14 is refused.
//
// Four archive files exist, each shared by every register space of its kind; a space loads its
// file when it is created and saves its whole map when it is destroyed, so the file holds the map
// of the space destroyed last.
#pragma once

#include <boost/serialization/tracking.hpp>
#include <boost/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace GenTL {

// The value of a saved setting. The index of the alternative is the stored tag ("which"):
// 0 unsigned 64-bit integer, 1 double, 2 text. A new value holds the unsigned integer 0.
using SettingsValue = boost::variant<uint64_t, double, std::string>;

// A settings map by register address (the value of the space's register enumerator), ascending.
using SettingsMap = std::map<int32_t, SettingsValue>;

// The archive text of a map: the exact bytes a settings file holds, line end included.
std::string WriteSettingsArchive(const SettingsMap& map);

enum class SettingsReadStatus {
    Complete,  // the whole map was read
    Truncated, // the text ended inside the map; entries holds the entries read before the end
    Refused,   // bad signature, library version above 14, malformed text, unknown value tag
};

// Reads archive text (LF line ends) of at most length bytes. entries receives the entries read,
// in file order (of two entries with one key the first is kept); error receives the reader's
// failure text when the status is not Complete.
SettingsReadStatus ReadSettingsArchive(const char* data, size_t length, SettingsMap& entries,
                                       std::string& error);

// One of the four archive files: its name, its defaults and its load fix-up.
class SettingsArchive {
public:
    // A loaded unsigned value at key below minimum is replaced by replacement.
    struct Floor {
        int32_t key;
        uint64_t minimum;
        uint64_t replacement;
    };

    // Settings files are read only up to this size; a larger file is refused.
    static constexpr size_t kMaxFileBytes = 1 << 20;

    SettingsArchive(std::string fileName, SettingsMap defaults, std::vector<Floor> floors = {});

    // The four archives of the library.
    static const SettingsArchive& GevDevice();    // "GenTLGevReg.ini"
    static const SettingsArchive& UsbDevice();    // "GenTLUsbReg.ini"
    static const SettingsArchive& Interface();    // "IfReg.ini"
    static const SettingsArchive& GevInterface(); // "GenTLIfGevReg.ini"

    const std::string& GetFileName() const { return fileName; }
    const SettingsMap& GetDefaults() const { return defaults; }

    // The archive's path in the product folder under the common application-data folder.
    std::string GetPath() const;

    // LoadFrom and SaveTo on GetPath(), logging their texts at 700; Save first creates the product
    // folder when it is missing. Neither reports a failure: a
    // space that cannot load starts from its defaults, and one that cannot save keeps its settings
    // for its own life only.
    bool Load(SettingsMap& map) const;
    void Save(const SettingsMap& map) const;

    // Fills map from the archive at path, or with the defaults when the file is missing,
    // unreadable or refused; returns true when the file's map was taken. Texts that the load
    // logs go to notes. A complete file gives exactly its keys; a file cut short keeps the entries
    // read before the cut and takes the defaults for the keys it lost. A value whose kind differs
    // from its key's default is replaced by the default, so one bad value costs no other key.
    bool LoadFrom(const std::string& path, SettingsMap& map, std::vector<std::string>& notes) const;

    // Writes the whole map to path: first to a temporary file in the same folder, then renamed
    // over path, so a save that fails halfway leaves the earlier file as it was. Saves of this
    // process are serialised. Returns the failure text, empty on success and when the folder
    // cannot take the file (skipped silently).
    std::string SaveTo(const std::string& path, const SettingsMap& map) const;

private:
    void ApplyFixUps(SettingsMap& map, const std::string& path,
                     std::vector<std::string>& notes) const;

    const std::string fileName;
    const SettingsMap defaults;
    const std::vector<Floor> floors;
};

// Conversions between a register space's enum-keyed map and a SettingsMap.
template <class Key>
SettingsMap ToSettingsMap(const std::map<Key, SettingsValue>& map) {
    SettingsMap out;
    for (const auto& entry : map)
        out.emplace_hint(out.end(), static_cast<int32_t>(entry.first), entry.second);
    return out;
}

template <class Key>
std::map<Key, SettingsValue> FromSettingsMap(const SettingsMap& map) {
    std::map<Key, SettingsValue> out;
    for (const auto& entry : map)
        out.emplace_hint(out.end(), static_cast<Key>(entry.first), entry.second);
    return out;
}

} // namespace GenTL

// The archives carry no object tracking for the values (class information "0 0"); this Boost
// tracks variants by default, which would add object ids to the text. Declared here so that every
// source that serialises a SettingsValue agrees.
BOOST_CLASS_TRACKING(GenTL::SettingsValue, boost::serialization::track_never)
