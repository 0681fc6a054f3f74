/*
 * Keeps block rates in a multimap sorted by rate, so the median is found by walking to the middle,
 * while the counter stored with each rate tells its age. Nodes circulate between the map and a
 * spare list instead of being freed. Counters must rise from call to call until Clear.
 */
#include "audio/MedianFilter.h"

#include "lib/Exception.h"

#include <utility>

clMedianFilter::clMedianFilter()
{
    // One node more than the window holds: a full window takes its 599th entry before it lets the
    // oldest go.
    vecSpare.reserve(sizeWindow + 1);
    for (size_t i = 0; i <= sizeWindow; i++)
    {
        mapWindow.emplace(0.0, 0);
        vecSpare.push_back(mapWindow.extract(mapWindow.begin()));
    }
}

clMedianFilter::~clMedianFilter() {}

double clMedianFilter::Filter(double dRate, uint64_t uCounter)
{
    if (!vecSpare.empty())
    {
        window_t::node_type Node = std::move(vecSpare.back());
        vecSpare.pop_back();
        Node.key() = dRate;
        Node.mapped() = uCounter;
        mapWindow.insert(std::move(Node));
    }
    else
        mapWindow.emplace(dRate, uCounter);
    sizeCount++;
    if (sizeCount < sizeWindow)
        return 0.0;

    // With 599 entries this is index 299, which has 299 entries on either side.
    const size_t sizeMedian = sizeCount / 2;
    double dMedian = 0.0;
    window_t::iterator iterOldest = mapWindow.end();
    size_t sizePos = 0;
    for (window_t::iterator iter = mapWindow.begin(); iter != mapWindow.end(); ++iter, ++sizePos)
    {
        if (sizePos == sizeMedian)
            dMedian = iter->first;
        // The strict comparison keeps the entry just made from being chosen as the oldest.
        if (iter->second < uCounter && (iterOldest == mapWindow.end() || iter->second < iterOldest->second))
            iterOldest = iter;
    }
    if (iterOldest == mapWindow.end())
        throw clXAudioEngine("clAudioEngine::MedianFilter(): BUG!");
    // Leaves 598 entries, so the next call fills the window again and yields a median.
    vecSpare.push_back(mapWindow.extract(iterOldest));
    sizeCount--;
    return dMedian;
}

void clMedianFilter::Clear()
{
    while (!mapWindow.empty())
        vecSpare.push_back(mapWindow.extract(mapWindow.begin()));
    sizeCount = 0;
}
