#pragma once
// Mode bits read off a Windows access list, for the checks written in terms of modes.

#include <windows.h>

#include <cstdint>

// The rights of the owner and of this process's account are the owner bits; those of anyone else but
// the system and the administrators (who reach every file anyway) are both the group and the others
// bits. Denying entries are not subtracted, so the answer errs on the open side. No list at all lets
// everyone do everything.
uint32_t ModeFromAccessList(PSID pOwner, PACL pDacl);
