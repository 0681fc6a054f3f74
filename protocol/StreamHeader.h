#pragma once
// The binary records of the streaming directions; every field is little-endian.

#include <cstddef>
#include <cstdint>
#include <cstring>

// Endpoint to host before every output stream header: status, queue fill, 8 zero bytes.
constexpr size_t TRIGGER_PACKET_SIZE = 16;
// Host to endpoint in both directions.
constexpr size_t STREAM_HEADER_SIZE = 32;
// Endpoint to host before every input reply's data: status, queue fill, 24 zero bytes.
constexpr size_t INPUT_REPLY_HEADER_SIZE = 32;

constexpr uint32_t STREAM_FLAG_DATA = 1u << 0;
constexpr uint32_t STREAM_FLAG_VOLUME = 1u << 1;
constexpr uint32_t STREAM_FLAG_POSITION = 1u << 2;
constexpr uint32_t STREAM_FLAG_METADATA = 1u << 3;
constexpr uint32_t STREAM_FLAG_PICTURE = 1u << 4;

struct stStreamHeader
{
    uint32_t uFlags = 0;
    // Samples over all channels for PCM, bytes otherwise; in the input direction the request size.
    uint32_t uDataSize = 0;
    uint32_t uPositionSize = 0;
    uint32_t uMetadataSize = 0;
    uint32_t uPictureSize = 0;
    float fVolume = 0.0f;
};

inline uint32_t LoadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLE32(uint8_t* p, uint32_t u)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// IEEE 754 single precision.
inline void StoreFloat(uint8_t* p, float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    StoreLE32(p, u);
}

inline float LoadFloat(const uint8_t* p)
{
    const uint32_t u = LoadLE32(p);
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// Offsets 0 flags, 4 data size, 8 position, 12 metadata, 16 picture size, 20 reserved, 28 volume.
inline stStreamHeader ParseStreamHeader(const uint8_t* pRaw)
{
    stStreamHeader Header;
    Header.uFlags = LoadLE32(pRaw);
    Header.uDataSize = LoadLE32(pRaw + 4);
    Header.uPositionSize = LoadLE32(pRaw + 8);
    Header.uMetadataSize = LoadLE32(pRaw + 12);
    Header.uPictureSize = LoadLE32(pRaw + 16);
    Header.fVolume = LoadFloat(pRaw + 28);
    return Header;
}
