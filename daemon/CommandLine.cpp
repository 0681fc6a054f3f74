/*
 * Turns the command line into environment variables and carries out help, version and device list
 * itself. One table drives the options handed to getopt_long, the help text and the variable that
 * each setting writes. Parsing comes first and actions last, so the device list sees a backend
 * named anywhere on the line. Variables are written as their options are met, so a refused line
 * can leave the earlier ones set.
 */
#include "daemon/CommandLine.h"

#include "daemon/DeviceList.h"
#include "daemon/OrvaneDaemon.h"
#include "lib/LogFile.h"
#include "lib/System.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

namespace
{

// A new row is enough to have a setting parsed, stored and shown in the help. Its letter must
// differ from the other rows' letters and from h, V and l, because all of them come back from
// getopt_long in one range of numbers.
struct stSettingOption
{
    const char* cpLong;
    char cShort; // 0: long form only
    const char* cpVariable;
    const char* cpValue; // null: a switch that sets the variable to 1
    const char* cpHelp;
};

// One per setting; the order is the help text's.
constexpr stSettingOption SettingOptions[] = {
    {"port", 'p', "ORVANE_PORT", "PORT", "TCP and discovery port, 1..65535 (43210)"},
    {"backend", 'b', "ORVANE_BACKEND", "NAME", "audio backend: asio, wasapi, alsa or null (asio)"},
    {"config", 'c', "ORVANE_CONFIG", "FILE", "configuration file (orvane.xml, if present)"},
    {"keydir", 'k', "ORVANE_KEYDIR", "DIR", "directory of the key set (keys)"},
    {"log-file", 'L', "ORVANE_LOGFILE", "FILE", "log file, appended to (standard error)"},
    {"syslog", 0, "ORVANE_SYSLOG", nullptr, "log to syslog instead of standard error"},
    {"name", 'n', "ORVANE_NAME", "NAME", "name announced to hosts (host name)"},
    {"ipv6", 0, "ORVANE_IPV6", "0|1", "0 serves IPv4 only (1)"},
    {"mcast-if", 'm', "ORVANE_MCASTIF", "IF", "network interface for discovery, or * (all)"},
    {"virtual-hw", 0, "ORVANE_VIRTUAL_HW", "FILE", "virtual hardware description (none)"},
    {"trace", 0, "ORVANE_TRACE", "0|1", "print discovery and control messages (0)"},
    {"position", 0, "ORVANE_POSITION", "0|1", "report the play position switch to hosts (0)"},
    {"metadata", 0, "ORVANE_METADATA", "0|1", "report the metadata switch to hosts (0)"},
    {"picture", 0, "ORVANE_PICTURE", "0|1", "report the picture switch to hosts (0)"},
};
constexpr int iSettingCount = static_cast<int>(sizeof(SettingOptions) / sizeof(SettingOptions[0]));

// getopt_long's values for the long-only options and the actions.
constexpr int iLongBase = 256;
// Case matters here: 'l' lists the devices while the table's 'L' names the log file.
constexpr int iOptHelp = 'h';
constexpr int iOptVersion = 'V';
constexpr int iOptList = 'l';

const char* ProgramName(int iArgC, char* cpArgV[])
{
    // A caller may pass no arguments at all, or an empty first one; messages then use a fixed
    // name.
    return (iArgC > 0 && cpArgV[0] != nullptr && cpArgV[0][0] != '\0') ? cpArgV[0] : "orvane";
}

void PrintUsageLine(FILE* fpOut, const char* cpProg)
{
    std::fprintf(fpOut, "usage: %s [options]\n", cpProg);
}

void PrintHelp(const char* cpProg)
{
    PrintUsageLine(stdout, cpProg);
    std::printf("Network audio endpoint: serves the audio devices of this computer to host players.\n\n"
                "  -h, --help            this text\n"
                "  -V, --version         the version\n"
                "  -l, --list-devices    list the devices of every backend (or of --backend) and end\n");
    for (const stSettingOption& Opt : SettingOptions)
    {
        // A row without a letter gets four spaces instead, so that the long names line up.
        // snprintf cuts a longer text to 63 characters rather than overrun the buffer.
        char cpLeft[64];
        if (Opt.cShort)
            std::snprintf(cpLeft, sizeof(cpLeft), "-%c, --%s%s%s", Opt.cShort, Opt.cpLong,
                          Opt.cpValue ? " " : "", Opt.cpValue ? Opt.cpValue : "");
        else
            std::snprintf(cpLeft, sizeof(cpLeft), "    --%s%s%s", Opt.cpLong, Opt.cpValue ? " " : "",
                          Opt.cpValue ? Opt.cpValue : "");
        // "-p, --port PORT" has 15 characters and is padded to 22; a longer text would push its
        // help to the right.
        std::printf("  %-22s %s [%s]\n", cpLeft, Opt.cpHelp, Opt.cpVariable);
    }
    std::printf("\nEvery option sets the environment variable in brackets and wins over it.\n"
                "See orvane(8) for the settings, the log, the exit codes and the key files.\n");
}

int Refuse(const char* cpProg)
{
    PrintUsageLine(stderr, cpProg);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", cpProg);
    return iExitUsage;
}

} // namespace

// Builds both of getopt_long's tables from SettingOptions, reads the whole line, then acts on it.
// An unknown option, a missing value or a stray argument ends in Refuse before any action runs.
int CommandLine_Apply(int iArgC, char* cpArgV[])
{
    const char* cpProg = ProgramName(iArgC, cpArgV);

    // The 14 settings and 3 actions fill 17 entries; the last stays zero, the end mark that
    // getopt_long looks for.
    option Long[iSettingCount + 4] = {};
    // The leading colon makes getopt return ':' for a missing value; without it that case would
    // look like an unknown option, '?'.
    std::string strShort = ":hVl";
    int i = 0;
    Long[i++] = {"help", no_argument, nullptr, iOptHelp};
    Long[i++] = {"version", no_argument, nullptr, iOptVersion};
    Long[i++] = {"list-devices", no_argument, nullptr, iOptList};
    for (int iSetting = 0; iSetting < iSettingCount; iSetting++)
    {
        const stSettingOption& Opt = SettingOptions[iSetting];
        // "port" gives 'p'; "syslog", at index 5 and without a letter, gives 256 + 5 = 261, which
        // no letter can equal.
        const int iVal = Opt.cShort ? Opt.cShort : iLongBase + iSetting;
        Long[i++] = {Opt.cpLong, Opt.cpValue ? required_argument : no_argument, nullptr, iVal};
        if (Opt.cShort)
        {
            strShort += Opt.cShort;
            if (Opt.cpValue)
                strShort += ':';
        }
    }

    bool bHelp = false, bVersion = false, bList = false;
    // From the start: the entry point may be called more than once in one process (tests).
    optind = 0;
    // Silences getopt's own messages, which the ones below replace.
    opterr = 0;
    int iOpt;
    while ((iOpt = getopt_long(iArgC, cpArgV, strShort.c_str(), Long, nullptr)) != -1)
    {
        if (iOpt == iOptHelp)
            bHelp = true;
        else if (iOpt == iOptVersion)
            bVersion = true;
        else if (iOpt == iOptList)
            bList = true;
        else if (iOpt == '?' || iOpt == ':')
        {
            // For "--help=yes" glibc sets optopt to 'h', so optopt alone does not show that a
            // short option was typed; the argument's second character has to be looked at too.
            const char* cpArg = cpArgV[optind - 1];
            // A value given to a switch ("--help=yes") is reported as missing by BSD getopt (the
            // Windows run-time's) and as unknown by glibc's: it is the unknown option here.
            if (iOpt == ':' && std::strchr(cpArg, '=') == nullptr)
                std::fprintf(stderr, "%s: option '%s' needs a value\n", cpProg, cpArg);
            else if (optopt != 0 && cpArg[1] != '-')
                std::fprintf(stderr, "%s: unknown option '-%c'\n", cpProg, optopt);
            else
                std::fprintf(stderr, "%s: unknown option '%s'\n", cpProg, cpArg);
            return Refuse(cpProg);
        }
        else
        {
            // Written at once, so of "-p 5000 -p 6000" the later value stays.
            for (const stSettingOption& Opt : SettingOptions)
            {
                // Must give the number that was put into Long: the pointer difference is the row's
                // index, so "syslog" yields 261 again. Opt has to be a reference for this; a copy
                // would have an unrelated address.
                const int iVal =
                    Opt.cShort ? Opt.cShort : iLongBase + static_cast<int>(&Opt - SettingOptions);
                if (iVal == iOpt)
                    clSystem::WriteEnvironment(Opt.cpVariable, Opt.cpValue ? optarg : "1");
            }
        }
    }
    // Tested before the actions, so "--help extra" is refused as well.
    if (optind < iArgC)
    {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", cpProg, cpArgV[optind]);
        return Refuse(cpProg);
    }
    // When several actions are given, help goes before version and version before the list.
    if (bHelp)
    {
        PrintHelp(cpProg);
        return 0;
    }
    if (bVersion)
    {
        std::printf("%s\n", clOrvaneDaemon::BannerText());
        return 0;
    }
    if (bList)
    {
        // The engines' own lines (a hardware description that cannot be read, for one) go to
        // standard error; the list itself to standard output.
        g_Log.OpenStdErr(cpProg, clSystem::ProcessId());
        // Takes the backend from ORVANE_BACKEND, which the loop above has set if --backend was
        // given.
        const int iResult = DeviceList_Print(stdout, stderr);
        g_Log.Close();
        return iResult;
    }
    // The finished actions and refusals above return 0 or 64, so -1 cannot be mistaken for one of
    // them.
    return -1;
}
