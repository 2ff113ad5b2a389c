// The GigE filter driver's function interface: the presence probes. Each answers 1 (true) on
// success and 0 on failure and keeps the failure's code as the calling thread's last error
// (BRDLNXGetLastError): 1 when neither driver device opens.
#pragma once

#include <cstdint>

// The driver devices, tried in this order: the lightweight filter, then the other filter driver.
constexpr const char* BRDLNX_LWF_PATH = "\\\\.\\KdxLwf";
constexpr const char* BRDLNX_GIGE_PATH = "\\\\.\\KDXGIGE";

constexpr uint32_t BRDLNX_ERROR_NO_DEVICE = 1;

// 1 when a driver device opens.
uint32_t BRDLNXIsDriverPresent();
// 1 when the device that opens is the lightweight filter; 0 otherwise or when none opens.
uint32_t BRDLNXIsLwf();
// The calling thread's last error of this interface (0 when none was recorded).
uint32_t BRDLNXGetLastError();
// Records the calling thread's last error (for the stream operations of this interface).
void BRDLNXSetLastError(uint32_t code);
