// The register space of every data stream: the registers its XML description declares that all
// streams have (its ID, stored buffer settings, grab mode and buffer-count mode) and its XML text.
//
// Ownership: the stream holds its register space through a shared pointer from its Open to its
// Close, and the register space holds the stream through a shared pointer; the stream's Close
// breaks the cycle. A register space is never saved: each new one starts from the defaults. Reads
// and writes run under the stream handle's lock (the module's port calls), so it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "gentl/src/gentl/registers.h"

namespace GenTL {

class DataStream;

// Register addresses of the stream spaces (the GigE and USB spaces add theirs).
enum class StreamRegisterSpace : uint64_t {
    StreamId = 0x0,
    AnnounceBufferMinimum = 0x1000,
    ChunkCountMaximum = 0x1008,
    BufferHandlingMode = 0x1010,
    BufferCountManual = 0x2000,
    BufferCountMax = 0x2008,
    BufferCountMode = 0x2010,
    BufferAlignment = 0x3000,
    XmlText = 70000000,
};

class StreamRegisters : public Registers {
public:
    ~StreamRegisters() override;

    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;

    // The default of BufferCountMax: how many 5 MiB buffers fit in 80 % of the available
    // physical memory.
    static uint64_t BufferCountMaxDefault(uint64_t availablePhysicalBytes);

protected:
    // An empty stream pointer and the defaults; the derived constructor stores the stream.
    StreamRegisters();

    // The pointer checks every Read and Write starts with (error records at 400); 0 when both are
    // set.
    static int32_t CheckRead(const void* pBuffer, const size_t* piSize, const char* function);
    static int32_t CheckWrite(const void* pBuffer, const size_t* piSize, const char* function);
    // The size message of a value that needs `needed` bytes.
    static int32_t SizeError(int32_t code, size_t size, uint32_t needed, const char* function);

    std::shared_ptr<DataStream> stream;

private:
    void SetDefaults();

    std::map<StreamRegisterSpace, uint64_t> settings;
};

}  // namespace GenTL
