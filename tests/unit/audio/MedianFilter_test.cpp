// The sliding median over the last 599 block rates.

#include "audio/MedianFilter.h"
#include "lib/Exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

TEST(MedianFilterTest, ZeroUntilTheWindowIsFullThenTheMedian)
{
    struct Case
    {
        const char* pszName;
        std::vector<double> vecRates;
    };
    std::vector<double> vecUp(599), vecDown(599), vecShuffled(599), vecEqual(599, 44100.0);
    for (size_t i = 0; i < 599; i++)
    {
        vecUp[i] = 1000.0 + static_cast<double>(i);
        // Mirrors the index, so vecDown runs from 1598 to 1000 while vecUp runs from 1000 to 1598.
        vecDown[598 - i] = vecUp[i];
    }
    vecShuffled = vecUp;
    // The fixed seed keeps the order the same from run to run.
    std::shuffle(vecShuffled.begin(), vecShuffled.end(), std::mt19937(7));
    const Case aCases[] = {
        {"ascending", vecUp}, {"descending", vecDown}, {"shuffled", vecShuffled}, {"equal", vecEqual}};
    for (const Case& c : aCases)
    {
        clMedianFilter Filter;
        for (size_t i = 0; i < 598; i++)
            ASSERT_EQ(Filter.Filter(c.vecRates[i], i + 1), 0.0) << c.pszName << " entry " << i;
        // The entry at position 299 of 599 in rate order.
        const double dExpected = c.vecRates == vecEqual ? 44100.0 : 1299.0;
        // The 599th entry completes the window. With 299 rates below and 299 above it, the median
        // is 1000 + 299 = 1299.
        EXPECT_EQ(Filter.Filter(c.vecRates[598], 599), dExpected) << c.pszName;
        // The filter drops the oldest entry in the same call that returns a median, so 598 remain
        // and the next entry fills the window again.
        EXPECT_EQ(Filter.GetCount(), 598u) << "the oldest left";
    }
}

TEST(MedianFilterTest, SlidesOverTheLast599Blocks)
{
    std::mt19937 Rng(3);
    std::uniform_real_distribution<double> Rate(44000.0, 44200.0);
    clMedianFilter Filter;
    // A plain model of the window, sorted afresh for each block, to compare with the filter's
    // result.
    std::deque<double> dqWindow;
    for (uint64_t uCounter = 1; uCounter <= 3000; uCounter++)
    {
        const double dRate = Rate(Rng);
        dqWindow.push_back(dRate);
        const double dMedian = Filter.Filter(dRate, uCounter);
        if (dqWindow.size() < 599)
        {
            ASSERT_EQ(dMedian, 0.0);
            continue;
        }
        std::vector<double> vecSorted(dqWindow.begin(), dqWindow.end());
        std::nth_element(vecSorted.begin(), vecSorted.begin() + 299, vecSorted.end());
        ASSERT_EQ(dMedian, vecSorted[299]) << "block " << uCounter;
        // Leaves 598 entries, just as the filter does after each median.
        dqWindow.pop_front();
    }

    // Emptied, it waits for 599 entries again.
    Filter.Clear();
    EXPECT_EQ(Filter.GetCount(), 0u);
    EXPECT_EQ(Filter.Filter(1.0, 5000), 0.0);
}

// Age is told by the counter passed with each rate. Here all entries carry 7, so the 599th call
// finds none older to drop and must throw; the first 598 must pass.
TEST(MedianFilterTest, AWindowWithNothingOlderIsABug)
{
    clMedianFilter Filter;
    for (int i = 0; i < 598; i++)
        Filter.Filter(48000.0, 7);
    try
    {
        Filter.Filter(48000.0, 7);
        FAIL() << "nothing thrown";
    }
    catch (clXAudioEngine& e)
    {
        EXPECT_STREQ(e.what(), "clAudioEngine::MedianFilter(): BUG!");
    }
}
