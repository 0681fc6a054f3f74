// The device table: the cards' hardware PCMs from the sound cards' proc tree, their USB identities from
// sysfs, and the PCMs of ALSA's configuration from its name hints.

#include "alsa/AlsaEngine.h"

#include "lib/LogFile.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
// Both roots can be moved, so that a test can give the engine cards of its own.
std::string Root(const char* pszVariable, const char* pszDefault)
{
    const char* p = std::getenv(pszVariable);
    // A variable that is set but empty counts as not set.
    return p != nullptr && *p != '\0' ? std::string(p) : std::string(pszDefault);
}

std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    // Without this exit, substr would be called with npos as its start and throw on a blank
    // string.
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string FirstLine(const fs::path& p)
{
    // A file that is missing or unreadable gives an empty string and no error; callers take empty
    // as "not known".
    std::ifstream In(p);
    std::string s;
    std::getline(In, s);
    return Trim(s);
}

// The index finds the card's directories, the id goes into the PCM name that is opened, and the
// long name is what the user sees.
struct stCard
{
    int iIndex = -1;
    std::string strId;
    std::string strLongName;
};

// "<index> [<id>   ]: <driver> - <short name>" and the long name on the next line.
std::vector<stCard> ReadCards(const std::string& strProc)
{
    std::vector<stCard> vec;
    std::ifstream In(fs::path(strProc) / "cards");
    std::string strLine;
    while (std::getline(In, strLine))
    {
        // A line " 0 [PCH            ]: HDA-Intel - HDA Intel PCH" yields index 0 and id "PCH".
        // Lines without both brackets are passed over.
        const size_t posOpen = strLine.find('[');
        const size_t posClose = strLine.find(']', posOpen == std::string::npos ? 0 : posOpen);
        if (posOpen == std::string::npos || posClose == std::string::npos)
            continue;
        stCard Card;
        try
        {
            // stoi skips the leading blanks and throws if no number stands before the bracket;
            // such a line is not a card entry.
            Card.iIndex = std::stoi(strLine.substr(0, posOpen));
        }
        catch (const std::exception&)
        {
            continue;
        }
        Card.strId = Trim(strLine.substr(posOpen + 1, posClose - posOpen - 1));
        std::string strNext;
        // Reading the long name here also moves the loop past it, so a bracket in that name cannot
        // be taken for another card.
        if (std::getline(In, strNext))
            Card.strLongName = Trim(strNext);
        if (Card.strLongName.empty())
        {
            // With no long name, the short name after the dash serves, and failing that the id.
            const size_t posDash = strLine.find(" - ", posClose);
            Card.strLongName = posDash == std::string::npos ? Card.strId : Trim(strLine.substr(posDash + 3));
        }
        if (Card.iIndex >= 0 && !Card.strId.empty())
            vec.push_back(Card);
    }
    return vec;
}

// The PCM device numbers of a card in one direction, ascending.
std::vector<int> ReadPcmDevices(const fs::path& Card, char cDir)
{
    std::vector<int> vec;
    std::error_code ec;
    // With the error code given, a card directory that cannot be opened yields an empty range, and
    // so an empty list, instead of an exception.
    for (const auto& Entry : fs::directory_iterator(Card, ec))
    {
        const std::string strName = Entry.path().filename().string();
        if (strName.size() < 5 || strName.compare(0, 3, "pcm") != 0 || strName.back() != cDir)
            continue;
        // Cuts the "pcm" in front and the direction letter at the end: "pcm10c" leaves "10". The
        // digit test then drops other entries that happen to end in the same letter.
        const std::string strNum = strName.substr(3, strName.size() - 4);
        if (strNum.empty() || !std::all_of(strNum.begin(), strNum.end(), ::isdigit))
            continue;
        vec.push_back(std::atoi(strNum.c_str()));
    }
    // Directory order is unspecified. Sorting makes a card's lowest device the first one in
    // vecHardware, whose front ResolveDevice may fall back to.
    std::sort(vec.begin(), vec.end());
    return vec;
}

std::string PcmName(const fs::path& Info)
{
    // Empty when the file is missing or has no "name:" line; the caller then shows the device
    // number.
    std::ifstream In(Info);
    std::string s;
    while (std::getline(In, s))
        if (s.compare(0, 5, "name:") == 0)
            return Trim(s.substr(5));
    return {};
}

// The USB device a card hangs on: the nearest ancestor of its device node that has a vendor id.
void ReadUsbIdentity(const std::string& strSys, int iCard, clAudioEngine::stDeviceDesc& Desc)
{
    std::error_code ec;
    const fs::path SysRoot = fs::weakly_canonical(fs::path(strSys), ec);
    // The sysfs entry is a symbolic link, and only its resolved path has the USB device among its
    // parents. A card without such a node leaves Desc as it was.
    fs::path Node =
        fs::canonical(fs::path(strSys) / "class" / "sound" / ("card" + std::to_string(iCard)) / "device", ec);
    if (ec)
        return;
    // The climb ends after eight levels, at the sysfs root or at the file system's root, whichever
    // comes first.
    for (int i = 0; i < 8 && !Node.empty() && Node != SysRoot && Node != Node.root_path();
         ++i, Node = Node.parent_path())
    {
        if (!fs::exists(Node / "idVendor", ec))
            continue;
        Desc.strManufacturer = FirstLine(Node / "manufacturer").c_str();
        Desc.strModel = FirstLine(Node / "product").c_str();
        // An id already taken from the proc tree stays; sysfs only fills the gap, as vendor and
        // product joined by a colon.
        if (Desc.strUsbId.Length() == 0)
            Desc.strUsbId = (FirstLine(Node / "idVendor") + ":" + FirstLine(Node / "idProduct")).c_str();
        return;
    }
}

// Names that convert, mix or resample by construction: a bit-perfect endpoint does not offer them.
bool IsConvertingName(const std::string& s)
{
    // These are prefixes, so "dmix" also covers "dmix:CARD=PCH". "hw:" is here because the
    // hardware PCMs are already entered from the proc tree.
    for (const char* p : {"plughw:", "plug:", "dmix", "dsnoop", "sysdefault", "hw:", "plughw"})
        if (s.compare(0, std::char_traits<char>::length(p), p) == 0)
            return true;
    return false;
}
} // namespace

void clAlsaEngine::DeviceLookup(int32_t iLookupDirection)
{
    vecDeviceIds.clear();
    mapDevices.clear();
    vecHardware.clear();
    strLogPrefix = iDirection == iDirInput ? "ALSA input" : "ALSA output";
    const bool bInput = iLookupDirection == iDirInput;

    vecDeviceIds.push_back("Default device");
    // The empty key stands for "no particular device"; ResolveDevice turns an empty request into a
    // real name.
    mapDevices[clString()] = stDeviceDesc{"Default device", {}, {}, {}};
    Log(' ', " found devices:");
    auto Enter = [this](const clString& strKey, const stDeviceDesc& Desc)
    {
        vecDeviceIds.push_back(Desc.strName);
        if (!mapDevices.emplace(strKey, Desc).second)
            return;
        g_Log.Write(' ', clString("\t'") + Desc.strName + "' (" + strKey + ") - " + Desc.strManufacturer +
                             " " + Desc.strModel + " [" + Desc.strUsbId + "]");
    };

    const std::string strProc = Root("ORVANE_ALSA_PROC", "/proc/asound");
    const std::string strSys = Root("ORVANE_ALSA_SYS", "/sys");
    for (const stCard& Card : ReadCards(strProc))
    {
        const fs::path CardDir = fs::path(strProc) / ("card" + std::to_string(Card.iIndex));
        const char cDir = bInput ? 'c' : 'p';
        const std::vector<int> vecDevs = ReadPcmDevices(CardDir, cDir);
        // The USB identity belongs to the card, so it is read once and copied into each of its
        // PCMs.
        stDeviceDesc Base;
        Base.strUsbId = FirstLine(CardDir / "usbid").c_str();
        if (Base.strUsbId.Length() != 0 || fs::exists(fs::path(strSys) / "class" / "sound"))
            ReadUsbIdentity(strSys, Card.iIndex, Base);
        for (const int iDev : vecDevs)
        {
            stDeviceDesc Desc = Base;
            std::string strName = Card.strLongName;
            // A card with several PCMs of a direction tells them apart by the PCM's own name.
            if (vecDevs.size() > 1)
            {
                const std::string strPcm = PcmName(CardDir / ("pcm" + std::to_string(iDev) + cDir) / "info");
                strName += " - " + (strPcm.empty() ? std::to_string(iDev) : strPcm);
            }
            Desc.strName = strName.c_str();
            // Gives for instance "hw:CARD=PCH,DEV=0". The same string is the map's key and the
            // name handed to snd_pcm_open.
            const clString strKey = ("hw:CARD=" + Card.strId + ",DEV=" + std::to_string(iDev)).c_str();
            vecHardware.push_back(strKey);
            Enter(strKey, Desc);
        }
    }

    void** ppHints = nullptr;
    if (Alsa().snd_device_name_hint(-1, "pcm", &ppHints) == 0 && ppHints != nullptr)
    {
        for (void** pp = ppHints; *pp != nullptr; ++pp)
        {
            // ALSA returns each hint as a malloc'ed string that the caller must free, or null if
            // the hint is absent.
            std::unique_ptr<char, decltype(&std::free)> pName(Alsa().snd_device_name_get_hint(*pp, "NAME"),
                                                              &std::free);
            std::unique_ptr<char, decltype(&std::free)> pDesc(Alsa().snd_device_name_get_hint(*pp, "DESC"),
                                                              &std::free);
            std::unique_ptr<char, decltype(&std::free)> pIo(Alsa().snd_device_name_get_hint(*pp, "IOID"),
                                                            &std::free);
            if (!pName || IsConvertingName(pName.get()))
                continue;
            // A missing IOID means that the PCM works in both directions, so only a present and
            // different one excludes it.
            if (pIo && std::string(pIo.get()) != (bInput ? "Input" : "Output"))
                continue;
            std::string strDesc = pDesc ? std::string(pDesc.get()) : std::string(pName.get());
            // ALSA descriptions may span several lines; the list and the log need a single one.
            std::replace(strDesc.begin(), strDesc.end(), '\n', ' ');
            Enter(pName.get(), stDeviceDesc{strDesc.c_str(), {}, {}, {}});
        }
        Alsa().snd_device_name_free_hint(ppHints);
    }
}
