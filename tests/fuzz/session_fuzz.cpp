// One control session from its first line: either an unauthenticated first line, or a real
// authenticate (plain or sealed) followed by pieces that are control messages (lines, or frames sealed
// with the right key and counter) or raw bytes (broken frames, partial lines).
//
// Input: one byte of flags (bit 0 sealed session, bit 1 no authenticate: the rest goes out as it is),
// then pieces of one kind byte (bit 0: a proper message), a 16-bit length and the bytes.

#include "FuzzHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData)
{
    fuzzhost::clReader Input(pData, sizeData);
    const uint8_t uFlags = Input.Byte();
    fuzzhost::clFuzzHost Host;
    if (uFlags & 2)
    {
        Host.Pump(Input.Rest(), true, 500);
        return 0;
    }
    if (!Host.Authenticate(uFlags & 1))
        std::abort();
    fuzzhost::Bytes Stream;
    uint8_t uKind = 0;
    fuzzhost::Bytes Body;
    while (Input.Piece(uKind, Body))
    {
        const fuzzhost::Bytes Piece = (uKind & 1) ? Host.Message(Body) : Body;
        Stream.insert(Stream.end(), Piece.begin(), Piece.end());
    }
    Host.Pump(Stream, true, 500);
    return 0;
}
