/*
 * Defines the shared keys, null until loaded, and flags, initially false.
 */
#include "protocol/KeyMaterial.h"

#include <botan/pk_keys.h>

std::unique_ptr<Botan::Public_Key> g_pHostKey;
std::unique_ptr<Botan::Private_Key> g_pEndpointKey;

bool g_bPlayPosition = false;
bool g_bMetadata = false;
bool g_bPicture = false;
