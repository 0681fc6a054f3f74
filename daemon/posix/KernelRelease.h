#pragma once

// The major number of a kernel release text ("6.1.0-18-amd64" -> 6); -1 when it has none.
int Process_KernelMajor(const char* cpRelease);
