#pragma once
// Process-wide values that the daemon sets once at start and every connection reads.

#include <memory>

namespace Botan
{
class Public_Key;
class Private_Key;
} // namespace Botan

// The host players' verification key and the endpoint's identity key; owned here, loaded by the
// daemon before the first connection, released at exit.
extern std::unique_ptr<Botan::Public_Key> g_pHostKey;
extern std::unique_ptr<Botan::Private_Key> g_pEndpointKey;

// Reported to hosts by initialize.
extern bool g_bPlayPosition;
extern bool g_bMetadata;
extern bool g_bPicture;
