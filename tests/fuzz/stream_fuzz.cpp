// The output stream receive path after a real plain authenticate, initialize and start: stream headers,
// data blocks and records as the fuzzer writes them, in every stream mode.
//
// Input: mode (pcm, dsd, dop, dop2 by its low two bits), bits, channels (1..8), pre-fill and trigger
// flags, then the raw stream bytes.

#include "FuzzHost.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData)
{
    fuzzhost::clReader Input(pData, sizeData);
    static const char* const apModes[] = {"pcm", "dsd", "dop", "dop2"};
    static const char* const apRates[] = {"44100", "2822400", "176400", "352800"};
    static const char* const apBits[] = {"32", "1", "24", "16"};
    const uint8_t uMode = Input.Byte() & 3;
    const uint8_t uBits = Input.Byte() & 3;
    const unsigned uChannels = 1 + (Input.Byte() & 7);
    const uint8_t uFlags = Input.Byte();

    fuzzhost::clFuzzHost Host;
    if (!Host.Authenticate(false))
        std::abort();
    const std::string strDecl = clXmlElement::cpDeclaration;
    std::string strInit = strDecl + "<orvane><operation type=\"initialize\" version_req=\"6\"";
    if (uFlags & 1)
        strInit += " low_delay=\"1\"";
    strInit += "/></orvane>";
    // A short queue, so that a full one is reached (and a blocked push is stopped) within the input.
    std::string strStart = strDecl + "<orvane><operation type=\"start\" rate=\"" + apRates[uMode] +
                           "\" bits=\"" + apBits[uBits] + "\" channels=\"" + std::to_string(uChannels) +
                           "\" netbuftime=\"0.05\" stream=\"" + apModes[uMode] + "\"";
    if (uFlags & 2)
        strStart += " trigger=\"1\"";
    strStart += "/></orvane>";
    fuzzhost::Bytes Stream = Host.Message(strInit);
    const fuzzhost::Bytes Start = Host.Message(strStart);
    Stream.insert(Stream.end(), Start.begin(), Start.end());
    const fuzzhost::Bytes Rest = Input.Rest();
    Stream.insert(Stream.end(), Rest.begin(), Rest.end());
    Host.Pump(Stream, true, 500);
    return 0;
}
