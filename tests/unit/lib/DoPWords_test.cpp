#include "lib/DoPWords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace
{
// Four different markers, so that a marker taken from the wrong frame of a step shows.
constexpr uint32_t aMarkers[4] = {0x05u << 24, 0xFAu << 24, 0x06u << 24, 0xF9u << 24};

// The stereo words by definition; bGrouped: each input frame is e0 l0 e1 l1 instead of e0 e1 l0 l1.
std::vector<uint32_t> Definition(const std::vector<uint8_t>& In, size_t sizeFrames, bool bGrouped)
{
    std::vector<uint32_t> Words;
    for (size_t f = 0; f < sizeFrames; f++)
        for (size_t c = 0; c < 2; c++)
        {
            const uint8_t* p = In.data() + 4 * f;
            const uint32_t uEarlier = bGrouped ? p[2 * c] : p[c];
            const uint32_t uLater = bGrouped ? p[2 * c + 1] : p[2 + c];
            Words.push_back(aMarkers[f & 3] | uEarlier << 16 | uLater << 8);
        }
    return Words;
}
} // namespace

// Each stereo fast form, and the dispatching packers over it, against the definition: the vector
// steps cover whole groups of four frames and the rest is left to (or done by) the plain loop.
TEST(DoPWordsTest, StereoFastFormsMatchTheDefinition)
{
    using fnPack = std::function<size_t(const uint8_t*, int32_t*, size_t)>;
    struct stForm
    {
        const char* pszName;
        bool bGrouped;
        bool bWhole; // packs every frame, not only whole steps
        fnPack fn;
    };
    std::vector<stForm> Forms = {
        {"PackDoPWords", false, true,
         [](const uint8_t* i, int32_t* o, size_t n)
         {
             PackDoPWords(i, o, n, 2, aMarkers);
             return n;
         }},
        {"PackDoPWordsGrouped", true, true,
         [](const uint8_t* i, int32_t* o, size_t n)
         {
             PackDoPWordsGrouped(i, o, n, 2, aMarkers);
             return n;
         }},
#if defined(__SSE2__)
        {"PackDoPStereoSSE2", false, false,
         [](const uint8_t* i, int32_t* o, size_t n) { return PackDoPStereoSSE2(i, o, n, aMarkers); }},
#endif
    };
#if defined(ORVANE_DOP_SHUFFLE)
    if (HasByteShuffle())
        for (const bool bGrouped : {false, true})
            Forms.push_back({bGrouped ? "shuffled, grouped" : "shuffled", bGrouped, false,
                             [bGrouped](const uint8_t* i, int32_t* o, size_t n)
                             { return PackDoPStereoShuffled(i, o, n, aMarkers, bGrouped); }});
#endif
    for (const stForm& Form : Forms)
        for (const size_t sizeFrames : {size_t(0), size_t(3), size_t(4), size_t(5), size_t(8), size_t(1003)})
        {
            SCOPED_TRACE(testing::Message() << Form.pszName << ", " << sizeFrames << " frames");
            std::vector<uint8_t> In(4 * sizeFrames);
            for (size_t i = 0; i < In.size(); i++)
                In[i] = static_cast<uint8_t>(i * 37 + 11);
            std::vector<int32_t> Out(2 * sizeFrames + 1, 0x7F7F7F7F);
            const size_t sizeDone = Form.fn(In.data(), Out.data(), sizeFrames);
            EXPECT_EQ(sizeDone, Form.bWhole ? sizeFrames : sizeFrames / 4 * 4);
            const std::vector<uint32_t> Got(Out.begin(), Out.begin() + static_cast<ptrdiff_t>(2 * sizeDone));
            EXPECT_EQ(Got, Definition(In, sizeDone, Form.bGrouped));
            // Nothing past the frames it reports.
            for (size_t i = 2 * sizeDone; i < Out.size(); i++)
                EXPECT_EQ(Out[i], 0x7F7F7F7F) << "word " << i;
        }
}
