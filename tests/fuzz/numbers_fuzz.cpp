// Number conversions and Base64 on any text: the readers throw only their own error, and Base64 of any
// bytes decodes back to the same bytes.

#include "lib/Alloc.h"
#include "lib/String.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData)
{
    const std::string strText(reinterpret_cast<const char*>(pData), sizeData);
    const clString strValue(strText.c_str());
    try
    {
        (void)strValue.ToInt();
    }
    catch (const clXString&)
    {
    }
    try
    {
        (void)strValue.ToUInt();
    }
    catch (const clXString&)
    {
    }
    try
    {
        (void)strValue.ToDouble();
    }
    catch (const clXString&)
    {
    }
    try
    {
        std::vector<unsigned char> Decoded;
        strValue.FromBase64(Decoded);
        clAlloc Block;
        strValue.FromBase64(Block);
        if (static_cast<size_t>(Block.GetSize()) < Decoded.size() ||
            (!Decoded.empty() && std::memcmp(Block.GetBuffer(), Decoded.data(), Decoded.size()) != 0))
            std::abort();
    }
    catch (const clXString&)
    {
    }

    const std::vector<unsigned char> Raw(pData, pData + sizeData);
    std::vector<unsigned char> Back;
    clString::ToBase64(Raw).FromBase64(Back);
    if (Back != Raw)
        std::abort();

    // The writers on values taken from the input, and the readers on what they wrote.
    if (sizeData >= 8)
    {
        int64_t iValue;
        double dValue;
        std::memcpy(&iValue, pData, sizeof(iValue));
        std::memcpy(&dValue, pData, sizeof(dValue));
        clString strNum;
        if (iValue >= INT32_MIN && iValue <= INT32_MAX && strNum.FromInt(iValue).ToInt() != iValue)
            std::abort();
        if (uint64_t(iValue) <= UINT32_MAX && strNum.FromUInt(uint64_t(iValue)).ToUInt() != uint64_t(iValue))
            std::abort();
        (void)strNum.FromReal(dValue);
        (void)strNum.FromFloat(dValue);
        try
        {
            (void)strNum.ToDouble();
        }
        catch (const clXString&)
        {
        }
    }
    return 0;
}
