// Loads and stores of multi-byte fields at any byte position of a packet, a driver block or an
// image payload, in a fixed byte order. They work byte by byte, so they never make unaligned
// accesses and never depend on the host's byte order. The caller checks the buffer length first.
#pragma once

#include <cstdint>

inline uint16_t hal_load_be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t hal_load_be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t hal_load_be64(const uint8_t* p)
{
    return (static_cast<uint64_t>(hal_load_be32(p)) << 32) | hal_load_be32(p + 4);
}

inline uint16_t hal_load_le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t hal_load_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t hal_load_le64(const uint8_t* p)
{
    return static_cast<uint64_t>(hal_load_le32(p)) | (static_cast<uint64_t>(hal_load_le32(p + 4)) << 32);
}

inline void hal_store_be16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void hal_store_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void hal_store_be64(uint8_t* p, uint64_t v)
{
    hal_store_be32(p, static_cast<uint32_t>(v >> 32));
    hal_store_be32(p + 4, static_cast<uint32_t>(v));
}

inline void hal_store_le16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void hal_store_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void hal_store_le64(uint8_t* p, uint64_t v)
{
    hal_store_le32(p, static_cast<uint32_t>(v));
    hal_store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
