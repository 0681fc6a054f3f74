#pragma once
// Sliding median over the rates of the last 599 measured device blocks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class clMedianFilter
{
public:
    static constexpr size_t sizeWindow = 599;

    // Every node the window will ever hold is made here, so that filtering on the device thread never
    // touches the heap.
    clMedianFilter();
    clMedianFilter(const clMedianFilter&) = delete;
    clMedianFilter& operator=(const clMedianFilter&) = delete;
    virtual ~clMedianFilter();

    // Enters (rate, counter); 0 while the window holds fewer than 599 entries, else the median of the
    // window, after which its oldest entry (smallest counter below uCounter) leaves. Throws
    // clXAudioEngine when no entry is older than uCounter.
    double Filter(double dRate, uint64_t uCounter);
    // Empties the window; its nodes are kept for reuse.
    void Clear();
    size_t GetCount() const { return sizeCount; }

private:
    using window_t = std::multimap<double, uint64_t>;

    // Ordered by rate; an equal rate goes after the ones present.
    window_t mapWindow;
    size_t sizeCount = 0;
    // Nodes taken out of the window, waiting to be entered again.
    std::vector<window_t::node_type> vecSpare;
};
