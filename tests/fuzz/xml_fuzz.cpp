// The XML reader on any text, then the writer on whatever it read: what was written reads back, and
// from then on reading and writing change nothing (the first pass may drop white space around element
// text). An element with an empty name is left out of that check: it is written as "</>".

#include "lib/XmlElement.h"

#include <cstdlib>
#include <string>

namespace
{
bool AllNamed(const clXmlElement& El)
{
    if (El.GetName().Length() == 0)
        return false;
    for (const auto& pChild : El.GetChildren())
        if (!AllNamed(*pChild))
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData)
{
    const std::string strText(reinterpret_cast<const char*>(pData), sizeData);
    clXmlElement Doc;
    try
    {
        // Every element the text holds in turn, as the configuration and control readers go.
        const char* cpCursor = strText.c_str();
        for (int i = 0; i < 64 && *cpCursor != '\0' && Doc.Parse(cpCursor); i++)
        {
        }
    }
    catch (const clXXml&)
    {
        return 0;
    }
    const bool bCheck = AllNamed(Doc);
    clString strOut;
    Doc.WriteDocument(strOut);
    clString strPrevious;
    for (int i = 0; i < 2; i++)
    {
        clXmlElement Again;
        try
        {
            Again.ParseString(strOut);
        }
        catch (const clXXml&)
        {
            if (bCheck)
                std::abort();
            return 0;
        }
        strPrevious = strOut;
        strOut.Clear();
        Again.WriteDocument(strOut);
    }
    if (bCheck && !(strOut == strPrevious))
        std::abort();
    return 0;
}
