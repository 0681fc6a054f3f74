/*
 * Compares GUIDs field by field, with the eight trailing bytes compared as one block.
 */
#include "platform/WinTypes.h"

#include <cstring>

bool operator==(const GUID& Left, const GUID& Right) noexcept
{
    return Left.Data1 == Right.Data1 && Left.Data2 == Right.Data2 && Left.Data3 == Right.Data3 &&
           std::memcmp(Left.Data4, Right.Data4, sizeof(Left.Data4)) == 0;
}
