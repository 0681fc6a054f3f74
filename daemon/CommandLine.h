#pragma once
// The daemon's command line. Every setting option sets its environment variable, so an option wins
// over the variable and the rest of the daemon reads settings in one way only.

// Exit code of a command line that cannot be used (sysexits' EX_USAGE).
constexpr int iExitUsage = 64;
// Exit code when the listening sockets could not be set up after every retry.
constexpr int iExitNoListen = 3;

// Applies the options. Returns -1 when the daemon is to serve, otherwise the process exit code of
// an action already done (help, version, device list) or of a refused command line.
int CommandLine_Apply(int iArgC, char* cpArgV[]);
