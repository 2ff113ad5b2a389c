// Points every host folder and name of the producer (Windows' fixed places, moved by environment
// variables) below one temporary folder, so that a suite which loads the producer, or runs a
// program that does, touches nothing of this machine's own and shares nothing with other runs.
#pragma once

#include <stdlib.h>

#include <string>

namespace tess::test {

inline void UseHostFoldersBelow(const std::string& root, const std::string& objectPrefix)
{
    setenv("TESSARINE_APPDATA_DIR", (root + "/appdata").c_str(), 1);
    setenv("TESS_FIXED_FILES_DIR", (root + "/fixed").c_str(), 1);
    setenv("TESS_SYSTEM_DIR", (root + "/system32").c_str(), 1);
    setenv("TESS_REGISTRY_FILE", (root + "/registry.ini").c_str(), 1);
    setenv("TESS_OBJECT_PREFIX", objectPrefix.c_str(), 1);
}

}  // namespace tess::test
