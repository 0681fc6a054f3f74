/*
 * Converts GUIDs between text and the binary structure. Parsing walks one pointer through the
 * text, group by group, and fills a local GUID that reaches the caller only after the whole string
 * has matched. Formatting emits the braced form, which the parser accepts back.
 */
#include "platform/WinTypes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{
// The terminating zero also gives -1, which is what stops ReadHex at the end of a short string.
int HexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads exactly uDigits hex digits.
bool ReadHex(const char*& p, unsigned uDigits, uint32_t& uValue) noexcept
{
    uValue = 0;
    for (unsigned i = 0; i < uDigits; ++i)
    {
        const int d = HexDigit(p[i]);
        if (d < 0)
            return false;
        // Eight digits fill the 32 bits exactly; "1F" gives 0x1, then 0x1F.
        uValue = (uValue << 4) | static_cast<uint32_t>(d);
    }
    p += uDigits;
    return true;
}
} // namespace

bool GuidFromString(const char* pszText, GUID& Guid) noexcept
{
    if (pszText == nullptr)
        return false;
    const char* p = pszText;
    const bool bBrace = *p == '{';
    if (bBrace)
        ++p;
    uint32_t v = 0;
    GUID g{};
    if (!ReadHex(p, 8, v) || *p++ != '-')
        return false;
    g.Data1 = v;
    if (!ReadHex(p, 4, v) || *p++ != '-')
        return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!ReadHex(p, 4, v) || *p++ != '-')
        return false;
    g.Data3 = static_cast<uint16_t>(v);
    for (unsigned i = 0; i < 8; ++i)
    {
        // The fourth group is the first two bytes of Data4, so the last dash comes before byte 2.
        if (i == 2 && *p++ != '-')
            return false;
        if (!ReadHex(p, 2, v))
            return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    if (bBrace && *p++ != '}')
        return false;
    // Trailing text, including a closing brace without an opening one, is rejected.
    if (*p != '\0')
        return false;
    Guid = g;
    return true;
}

void GuidToString(const GUID& Guid, char* pszOut) noexcept
{
    std::snprintf(pszOut, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(Guid.Data1), Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1],
                  Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
}
