// Where this layer keeps things on the host: folders in place of the Windows folders, the file
// of the configuration store, and the prefix of cross-process object names.
//
// Every location has a default and an environment variable that moves it (read on every call, so
// a test that sets the variables before it starts the code under test moves everything):
//
//   TESSARINE_APPDATA_DIR    the common application-data folder            /var/lib
//   TESS_FIXED_FILES_DIR     the folder that stands for the drive root "C:\" /etc/tessarine
//   TESS_SYSTEM_DIR          the system folder (drivers in its "drivers")   /usr/lib/tessarine/system32
//   TESS_REGISTRY_FILE       the configuration store (in place of the registry)
//                                                                           /etc/tessarine/registry.ini
//   TESS_OBJECT_PREFIX       prefix of named cross-process objects          tessarine.
//
// Paths are handed out with "/" separators and without a trailing separator.
#pragma once

#include <string>
#include <string_view>

namespace tess::platform {

inline constexpr const char* kEnvCommonAppDataDir = "TESSARINE_APPDATA_DIR";
inline constexpr const char* kEnvFixedFilesDir = "TESS_FIXED_FILES_DIR";
inline constexpr const char* kEnvSystemDir = "TESS_SYSTEM_DIR";
inline constexpr const char* kEnvRegistryFile = "TESS_REGISTRY_FILE";
inline constexpr const char* kEnvObjectPrefix = "TESS_OBJECT_PREFIX";

inline constexpr const char* kDefaultCommonAppDataDir = "/var/lib";
inline constexpr const char* kDefaultFixedFilesDir = "/etc/tessarine";
inline constexpr const char* kDefaultSystemDir = "/usr/lib/tessarine/system32";
inline constexpr const char* kDefaultRegistryFile = "/etc/tessarine/registry.ini";
inline constexpr const char* kDefaultObjectPrefix = "tessarine.";

// The common application-data folder, created (with its parents) when missing; empty when it does
// not exist and cannot be created.
std::string CommonAppDataFolder();

// The system folder. It is not created; on a host without the maker's drivers it holds nothing.
std::string SystemFolder();

// The host file that stands for a fixed Windows path on drive C ("C:\om2IpConfig.ini" gives
// <fixed files folder>/om2IpConfig.ini; "\" become "/"). Empty for a path that is not on drive C or
// that names "." or ".." in it, so that no such path reaches outside the folder.
std::string FixedFilePath(std::string_view windowsPath);

// The file of the configuration store.
std::string RegistryFilePath();

// The prefix that names of cross-process objects get.
std::string ObjectNamePrefix();

// The folder of the running program's executable file; empty when it cannot be had.
std::string HostExecutableFolder();
// The folder of the file that holds this layer's code (the producer library, or the program it is
// linked into); empty when it cannot be had.
std::string LibraryFolder();
// The current directory; empty when it cannot be had.
std::string CurrentFolder();

}  // namespace tess::platform
