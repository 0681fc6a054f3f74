#include "lib/FileIO.h"

#include "lib/Exception.h"

clFileIO::~clFileIO()
{
    try
    {
        Close();
    }
    catch (...)
    {
    }
}

void clFileIO::Unmap(void* pAddress, size_t sizeLength)
{
    auto iterView = mapViews.find(pAddress);
    if (iterView == mapViews.end())
        throw clXFileIO("clFileIO::Unmap(): mapping not found");
    if (iterView->second != sizeLength)
        throw clXFileIO("clFileIO::Unmap(): mapping size mismatch");
    UnmapView(pAddress, sizeLength);
    mapViews.erase(iterView);
}

uint64_t clFileIO::Tell()
{
    return Seek(SEEKPOINT_CURRENT, 0);
}
