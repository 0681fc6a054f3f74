#pragma once
// The basic types, identifiers and result codes of the Windows audio facilities: the SDK's own on
// Windows, look-alikes of the same shapes elsewhere (WinSdkTypes.h of platform/<os>/).

#include "WinSdkTypes.h"

// Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, either case).
bool GuidFromString(const char* pszText, GUID& Guid) noexcept;
// Writes the braced upper-case form into a buffer of at least 39 bytes.
void GuidToString(const GUID& Guid, char* pszOut) noexcept;
