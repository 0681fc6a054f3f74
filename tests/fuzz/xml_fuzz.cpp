// The XML reader on any text, then the writer on whatever it read, and the reader and writer again on
// that. Only memory and undefined-behaviour faults count here: a written document does not always read
// back the same (an escape byte 0x1B in a value is dropped on each read, an element with an empty name
// is written as "</>").

#include "lib/XmlElement.h"

#include <string>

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
    clString strOut;
    Doc.WriteDocument(strOut);
    try
    {
        clXmlElement Again(Doc);
        Again.ParseString(strOut);
        strOut.Clear();
        Again.WriteDocument(strOut);
    }
    catch (const clXXml&)
    {
    }
    return 0;
}
