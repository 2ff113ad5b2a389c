// What the USB entry, enumeration and notification sources share among themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Device-interface classes of the maker's USB drivers.
constexpr const char* kUsbCamInterfaceGuid = "{CC881AAE-9030-40C1-9CC3-2E515D68065E}";      // kind 4
constexpr const char* kUsbCamGen3InterfaceGuid = "{E0A56CDB-FBD5-491F-B514-AC6F1C9A9341}";  // kind 6
constexpr const char* kUsbBusInterfaceGuid = "{F999B6C3-3879-4165-879E-0DF4FB7C3485}";      // kind 5
// The third-generation camera class as device paths spell it; camera paths are told apart by it.
constexpr const char* kUsbCamGen3InterfaceText = "{e0a56cdb-fbd5-491f-b514-ac6f1c9a9341}";

// The text of a device path from the "{" of its first "#{" to the end (a device-interface path's
// class GUID as the path spells it); empty when the path has no "#{".
std::string GetInterfaceClassText(const std::string& devicePath);

// Copies a text into a camera record's text field; a text that does not fit becomes "Unknown".
// Returns false when it did not fit.
bool CopyUsbRecordText(char (&field)[1024], const std::string& text);

// The device instance id of a camera's device-interface path: "USB\" + the path's second and
// third "#"-separated parts joined by "\"; empty for a path of fewer than three parts.
std::string UsbPathToInstanceId(const std::string& devicePath);
// Reads the serial number of a camera that just arrived at the path; 0 when none was read.
uint64_t ProbeArrivedUsbCamera(const std::string& devicePath, const std::string& instanceId);

// The non-empty runs of characters that are not delimiters, in order.
std::vector<std::string> SplitText(const std::string& text, const std::string& delimiters);

// Moves size bytes at address in requests of at most max bytes (max > 0): one request when the
// size fits, else full pieces in address order and then the remainder. The first failing request
// ends it with its status. transfer(address, bytes, count) makes one request.
template <class Byte, class Transfer>
uint32_t UsbInPieces(uint64_t address, Byte* buffer, uint32_t size, uint32_t max, Transfer transfer)
{
    if (size <= max)
        return transfer(address, buffer, size);
    uint32_t done = 0;
    while (size - done >= max) {
        const uint32_t status = transfer(address + done, buffer + done, max);
        if (status != 0)
            return status;
        done += max;
    }
    return done < size ? transfer(address + done, buffer + done, size - done) : 0;
}
