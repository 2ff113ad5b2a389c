// The configuration store: a text file in place of the Windows registry.
//
// The file (RegistryFilePath(), see Settings.h) has one section per key, named by its hive and its
// path, and one line per value, typed by a prefix:
//
//   [HKEY_LOCAL_MACHINE\Software\Quillory, Inc.\Tessarine]
//   DisableDriverHandshakeExpiryDate_YYYYMMDD=dword:20250131
//   InstallDir=sz:/opt/ombrelight2/
//
// A 4-byte number is "dword:" followed by a decimal number or "0x" and hexadecimal digits; a text
// is "sz:" followed by the text (blanks at either end are not kept). Lines that begin with ";" or
// "#" are comments. Key and value names compare without regard to letter case, as registry names
// do; a key path may begin or end with "\". A file that cannot be parsed is treated as holding
// nothing for reads and is never overwritten: writes then fail. Writes replace the whole file
// (a new file renamed over the old one); writers in several processes at once are not supported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::platform {

enum class Hive { LocalMachine, CurrentUser };

namespace config {

// True when the key exists (a section of that name, or of a key below it, is in the file).
bool KeyExists(Hive hive, std::string_view key);
// Creates the key when missing; false when the file cannot be written.
bool CreateKey(Hive hive, std::string_view key);

// The value, or nothing when the key, the value or the file is missing or the value has another type.
std::optional<uint32_t> ReadDword(Hive hive, std::string_view key, std::string_view name);
std::optional<std::string> ReadString(Hive hive, std::string_view key, std::string_view name);

// Writes a value (creating the key); false when the file cannot be written.
bool WriteDword(Hive hive, std::string_view key, std::string_view name, uint32_t value);
bool WriteString(Hive hive, std::string_view key, std::string_view name, std::string_view value);
// Deletes a value; false when it did not exist or the file cannot be written.
bool DeleteValue(Hive hive, std::string_view key, std::string_view name);

// The names of the key's immediate sub-keys, in file order.
std::vector<std::string> SubKeys(Hive hive, std::string_view key);

}  // namespace config
}  // namespace tess::platform
