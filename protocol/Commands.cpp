// The control commands of a session: one XML document in, the same document with results out.

#include "protocol/OrvaneConnection.h"

#include "lib/ChildProcess.h"
#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "protocol/EngineTable.h"
#include "protocol/KeyMaterial.h"

#include <cmath>
#include <cstdlib>

namespace
{

// Anything other than iDirInput reads as output. The two words serve as element names in the
// configuration as well.
const char* DirectionName(int32_t iDir)
{
    return iDir == clAudioEngine::iDirInput ? "input" : "output";
}

clString Number(uint64_t uValue)
{
    return clString().FromUInt(uValue);
}

clString Flag(bool bValue)
{
    return clString().FromInt(bValue ? 1 : 0);
}

// A null pValue, as left behind when an attribute is missing, counts as no match, so callers need
// no check of their own.
bool IsValue(const clString* pValue, const char* cpKeyword)
{
    return pValue && *pValue == cpKeyword;
}

} // namespace

std::unique_ptr<clAudioEngine> clOrvaneConnection::CreateEngine(const clString& strType)
{
    clString strLower = strType.Length() ? strType : m_strEngineType;
    strLower.ToLower();
    g_Log.Write(' ', clString("create ") + strLower + " engine");
    std::unique_ptr<clAudioEngine> pEngine = NewEngine(strLower);
    if (!pEngine)
        throw clXOrvaneConnection("unrecognized engine type");
    return pEngine;
}

std::unique_ptr<clAudioEngine> clOrvaneConnection::NewEngine(const clString& strLowerType)
{
    for (const stEngineKind& Kind : EngineTable_Kinds())
        if (strLowerType == Kind.cpName)
            return Kind.fnNew();
    return nullptr;
}

// The swap leaves the previous engine, or null, in pNew. Because the pointer changes under
// m_EngineLock, TriggerEngine and RequestStop on other threads meet either the old engine or the
// new one.
void clOrvaneConnection::ReplaceEngine(std::unique_ptr<clAudioEngine> pNew)
{
    clSafeMutex Guard(m_EngineLock);
    Guard.Lock();
    std::swap(m_pEngine, pNew);
    Guard.Unlock();
    // The old engine goes only now, so that a trigger never waits for its destruction.
    pNew.reset();
}

// A null pName asks for the first entry of that direction, whatever its name. The result points
// into m_pConfig, so the caller must not free it; it is null without a configuration or a match.
const clXmlElement* clOrvaneConnection::FindDeviceEntry(const char* cpDirection, const clString* pName) const
{
    if (!m_pConfig)
        return nullptr;
    const clXmlElement* pEntry = nullptr;
    if (pName)
        m_pConfig->FindChild(cpDirection, pEntry, "name", pName->c_str());
    else
        m_pConfig->FindChild(cpDirection, pEntry);
    return pEntry;
}

// The return value decides the session's fate: RunSession sends the reply in either case, then
// goes on after 1 and ends after 0. A missing or unknown type gives 0, while a document without an
// operation throws and so gets no reply.
int64_t clOrvaneConnection::HandleMessage(clXmlElement& Doc)
{
    clXmlElement* pOp = nullptr;
    if (!Doc.FindChild("operation", pOp))
        throw clXOrvaneConnection("unrecognized message");
    const clString* pType = nullptr;
    if (!pOp->GetAttribute("type", pType))
        return 0;
    if (*pType == "getdevices")
        return CmdGetDevices(*pOp);
    if (*pType == "initialize")
        return CmdInitialize(*pOp);
    if (*pType == "getformats")
        return CmdGetFormats(*pOp);
    if (*pType == "start")
        return CmdStart(*pOp);
    if (*pType == "stop")
        return CmdStop(*pOp);
    // Nothing to do here: the reply with result 1 is the whole answer.
    if (*pType == "keepalive")
        return 1;
    return 0;
}

// Configured entries of the wanted direction replace the engine's own enumeration completely; the
// two lists are never mixed. It needs no earlier initialize.
int64_t clOrvaneConnection::CmdGetDevices(clXmlElement& Op)
{
    const clString* pDirection = nullptr;
    Op.GetAttribute("direction", pDirection);
    // A missing direction, or one that is not "input", means output.
    const int32_t iDir = IsValue(pDirection, "input") ? clAudioEngine::iDirInput : clAudioEngine::iDirOutput;
    const char* cpDir = DirectionName(iDir);

    if (FindDeviceEntry(cpDir, nullptr))
    {
        for (const auto& pChild : m_pConfig->GetChildren())
        {
            const clString* pName = nullptr;
            // The test above is met by an entry without a name too, but such an entry can't be
            // listed, so the answer may hold no device and still return 1.
            if (!(pChild->GetName() == cpDir) || !pChild->GetAttribute("name", pName))
                continue;
            clXmlElement* pDevice = Op.AddChild(std::make_unique<clXmlElement>("device"));
            // The name doubles as the id because initialize looks a configured device up by its
            // name.
            pDevice->SetAttribute("id", *pName);
            pDevice->SetAttribute("description", *pName);
        }
        return 1;
    }

    // A temporary engine of the connection's type does the lookup and goes at return, so m_pEngine
    // and a device it may have open are left alone.
    std::unique_ptr<clAudioEngine> pLister = CreateEngine(clString());
    pLister->DeviceLookup(iDir);
    for (const auto& Entry : pLister->GetDeviceTable())
    {
        clXmlElement* pDevice = Op.AddChild(std::make_unique<clXmlElement>("device"));
        pDevice->SetAttribute("id", Entry.first);
        pDevice->SetAttribute("description", Entry.second.strName);
        if (!m_bSecure)
            continue;
        // USB identities are only told to a host on a sealed session.
        if (Entry.second.strUsbId.Length())
            pDevice->SetAttribute("usbid", Entry.second.strUsbId);
        if (Entry.second.strManufacturer.Length())
            pDevice->SetAttribute("manufacturer", Entry.second.strManufacturer);
        if (Entry.second.strModel.Length())
            pDevice->SetAttribute("model", Entry.second.strModel);
    }
    return 1;
}

int64_t clOrvaneConnection::CmdInitialize(clXmlElement& Op)
{
    // A stream mode kept after a stream error belongs to the engine and format of its start; it
    // never outlives a new initialize, failed or not.
    m_uStreamMode = 0;
    try
    {
        uint32_t uChannels = m_uDefChannels;
        int32_t iDir = clAudioEngine::iDirOutput;
        m_uPeriodTime = m_uBasePeriodTime;
        clString strDevice;
        const clXmlElement* pEntry = nullptr;
        m_pDevSettings = std::make_unique<clXmlElement>("device");

        const clString* pValue = nullptr;
        if (Op.GetAttribute("version_req", pValue) && pValue->ToUInt() >= 5)
        {
            m_uStreamVersion = 6;
            Op.SetAttribute("version", "6");
            Op.SetAttribute("position", Flag(g_bPlayPosition));
            Op.SetAttribute("metadata", Flag(g_bMetadata));
            Op.SetAttribute("picture", Flag(g_bPicture));
        }
        if (Op.GetAttribute("direction", pValue))
            iDir = IsValue(pValue, "input") ? clAudioEngine::iDirInput : clAudioEngine::iDirOutput;
        m_iDirection = iDir;
        bool bLowDelay = false;
        if (Op.GetAttribute("low_delay", pValue))
            bLowDelay = pValue->ToUInt() != 0;

        if (Op.GetAttribute("device", pValue) && pValue->Length())
        {
            pEntry = FindDeviceEntry(DirectionName(iDir), pValue);
            if (pEntry)
            {
                // The script is the administrator's, from the configuration file; nothing the host
                // sent goes into the command line.
                const clString* pScript = nullptr;
                if (pEntry->GetAttribute("script", pScript))
                {
                    int iRet = -1;
                    try
                    {
                        iRet = clChildProcess::RunShell(pScript->c_str());
                    }
                    catch (const clException& e)
                    {
                        // As a script that failed: the device is opened all the same.
                        g_Log.Write('#', clString("device switch script not run: ") + e.what());
                    }
                    g_Log.Write(' ', clString("\trun device switch script: ") + *pScript + " (" +
                                         clString().FromInt(iRet) + ")");
                }
                const clString* pType = nullptr;
                if (pEntry->GetAttribute("type", pType))
                    ReplaceEngine(CreateEngine(*pType));
            }
            else
                strDevice = *pValue;
        }

        if (!pEntry)
        {
            if (Op.GetAttribute("channels", pValue))
                uChannels = pValue->ToUInt();
            if (Op.GetAttribute("periodtime", pValue))
            {
                const int32_t iPeriod = pValue->ToInt();
                if (iPeriod != 0)
                    m_uPeriodTime = static_cast<uint32_t>(iPeriod);
            }
            if (Op.GetAttribute("channel_offset", pValue))
                m_pDevSettings->SetAttribute("channel_offset", *pValue);
            if (iDir == clAudioEngine::iDirInput)
                m_pDevSettings->SetAttribute("pack_sdm", "1");
            m_pDevSettings->SetAttribute("any_dsd", "1");
        }

        if (!m_pEngine)
            ReplaceEngine(CreateEngine(clString()));

        m_pEngine->Initialize(strDevice, uChannels, m_uPeriodTime, iDir,
                              pEntry ? pEntry : m_pDevSettings.get());
        m_pEngine->SetLowDelay(bLowDelay);
        m_pEngine->DiscoverFormats();
        return 1;
    }
    catch (const clException& e)
    {
        Op.SetAttribute("error", e.what());
        g_Log.Write('#', clString("initialization failure: ") + clLogFile::Excerpt(e.what()));
        return 0;
    }
}

// Unlike initialize, start and stop, this command has no handler of its own: without an engine the
// exception leaves HandleMessage and the host gets no reply.
int64_t clOrvaneConnection::CmdGetFormats(clXmlElement& Op)
{
    if (!m_pEngine)
        throw clXOrvaneConnection("clOrvaneConnection::GetFormats(): no engine, initialize first");

    float fMin = 0.0f, fMax = 0.0f;
    m_pEngine->GetVolumeRange(fMin, fMax);
    clXmlElement* pRange = Op.AddChild(std::make_unique<clXmlElement>("volume_range"));
    pRange->SetAttribute("min", clString().FromFloat(fMin));
    pRange->SetAttribute("max", clString().FromFloat(fMax));

    clXmlElement* pInitial = Op.AddChild(std::make_unique<clXmlElement>("initial_format"));
    pInitial->SetAttribute("rate", Number(m_pEngine->GetSampleRate()));
    pInitial->SetAttribute("bits", Number(m_pEngine->GetBits()));
    pInitial->SetAttribute("channels", Number(m_pEngine->GetChannels()));
    pInitial->SetAttribute("dsd", Flag(m_pEngine->IsSDM()));

    // The dsd flag belongs to the single format, whereas pcm and sdm repeat the connection-wide
    // m_bPCM and m_bSDM in each element.
    auto AddFormat = [&](uint32_t uRate, uint32_t uBits, uint32_t uChannels, bool bDSD)
    {
        clXmlElement* pFormat = Op.AddChild(std::make_unique<clXmlElement>("format"));
        pFormat->SetAttribute("rate", Number(uRate));
        pFormat->SetAttribute("bits", Number(uBits));
        pFormat->SetAttribute("channels", Number(uChannels));
        pFormat->SetAttribute("dsd", Flag(bDSD));
        pFormat->SetAttribute("pcm", Flag(m_bPCM));
        pFormat->SetAttribute("sdm", Flag(m_bSDM));
    };
    // Capture goes through this table twice. A DoP word carries 16 one-bit samples, so the second
    // pass turns PCM at 176400 into an additional DSD format at 176400 * 16 = 2822400, while 96000
    // lies below the limit and adds nothing.
    const std::vector<clAudioEngine::stFormat>& Formats = m_pEngine->GetFormats();
    for (const auto& Format : Formats)
        AddFormat(Format.uRate, Format.bSDM ? 1 : Format.uBits, Format.uChannels, Format.bSDM);
    // Capture offers the DSD rates that arrive as DoP inside a fast enough PCM format.
    if (m_iDirection == clAudioEngine::iDirInput)
        for (const auto& Format : Formats)
            if (!Format.bSDM && Format.uRate >= 125000)
                AddFormat(Format.uRate * 16u, 1, Format.uChannels, true);
    return 1;
}

int64_t clOrvaneConnection::CmdStart(clXmlElement& Op)
{
    try
    {
        m_StreamFormat.bSDM = false;
        const clString *pRate = nullptr, *pBits = nullptr, *pChannels = nullptr, *pBufTime = nullptr;
        if (!Op.GetAttribute("rate", pRate) || !Op.GetAttribute("bits", pBits) ||
            !Op.GetAttribute("channels", pChannels) || !Op.GetAttribute("netbuftime", pBufTime))
            return 0;
        m_StreamFormat.uRate = pRate->ToUInt();
        m_StreamFormat.uBits = pBits->ToUInt();
        m_StreamFormat.uChannels = pChannels->ToUInt();

        const clString* pStream = nullptr;
        if (Op.GetAttribute("stream", pStream))
        {
            m_uDoPPhase = 0;
            if (*pStream == "pcm")
                m_uStreamMode = 1;
            else if (*pStream == "dsd")
            {
                m_uStreamMode = 2;
                m_StreamFormat.bSDM = true;
            }
            else if (*pStream == "sdm" || *pStream == "dop")
                m_uStreamMode = 3;
            else if (*pStream == "sdm2" || *pStream == "dop2")
                m_uStreamMode = 4;
            else
                return 0;
        }
        else
            m_uStreamMode = 0;
        const clString* pTrigger = nullptr;
        if (Op.GetAttribute("trigger", pTrigger))
            m_iTriggerWait = 0;

        g_Log.Write('+', Printf("start %u/%u/%u%s", m_StreamFormat.uRate, m_StreamFormat.uBits,
                                m_StreamFormat.uChannels, m_StreamFormat.bSDM ? " [dsd]" : " [pcm]"));

        if (!m_pEngine)
            throw clXOrvaneConnection("clOrvaneConnection::Start(): no engine, initialize first");
        if (m_StreamFormat.uChannels == 0)
            throw clXOrvaneConnection("clOrvaneConnection::Start(): channels == 0");
        const double dBufTime = pBufTime->ToDouble();
        if (!std::isfinite(dBufTime) || dBufTime <= 0.0)
            throw clXOrvaneConnection("clOrvaneConnection::Start(): netbuftime not finite and positive");
        // The engine sizes its queue from these; refuse what no host needs before it allocates.
        const double dQueueBytes =
            m_StreamFormat.bSDM
                ? std::floor(double(m_StreamFormat.uRate / 8) * dBufTime + 0.5) * m_StreamFormat.uChannels
                : std::floor(double(m_StreamFormat.uRate) * dBufTime + 0.5) * m_StreamFormat.uChannels * 4.0;
        if (dQueueBytes > static_cast<double>(uMaxQueueBytes))
            throw clXOrvaneConnection("clOrvaneConnection::Start(): netbuftime needs a queue above 1 GiB");

        // A stream left running (ended by a size-0 block, a time-out or a reset) is stopped before
        // its queues are resized under the device.
        if (m_pEngine->IsQueueRunning())
            m_pEngine->Stop();

        m_bPreFill = true;
        const bool bDoPOut = m_iDirection == clAudioEngine::iDirOutput && m_uStreamMode >= 3;
        m_pEngine->SetDoPStream(bDoPOut ? m_uStreamMode - 2 : 0);
        m_pEngine->SetWaitForTrigger(m_iTriggerWait != 0);
        try
        {
            m_pEngine->Configure(m_StreamFormat, dBufTime);
        }
        catch (const clXAudioEngine& e)
        {
            g_Log.Write('#', clString("start: ") + clLogFile::Excerpt(e.what()));
            g_Log.Write('?', "starting audio failed, attempting to reinitialize...");
            m_pEngine->Reinitialize();
            m_pEngine->Configure(m_StreamFormat, dBufTime);
        }

        Op.SetAttribute("rate", Number(m_pEngine->GetSampleRate()));
        Op.SetAttribute("bits", Number(m_pEngine->GetBits()));
        Op.SetAttribute("channels", Number(m_pEngine->GetChannels()));
        Op.SetAttribute("dsd", Flag(m_pEngine->IsSDM()));
        return 1;
    }
    catch (const clException& e)
    {
        Op.SetAttribute("error", e.what());
        g_Log.Write('#', clString("start failure: ") + clLogFile::Excerpt(e.what()));
        return 0;
    }
}

int64_t clOrvaneConnection::CmdStop(clXmlElement& Op)
{
    try
    {
        g_Log.Write('-', "stop");
        if (!m_pEngine)
            throw clXOrvaneConnection("clOrvaneConnection::Stop(): no engine, initialize first");
        m_pEngine->Stop();
        return 1;
    }
    catch (const clException& e)
    {
        Op.SetAttribute("error", e.what());
        g_Log.Write('#', clString("stop failure: ") + clLogFile::Excerpt(e.what()));
        return 0;
    }
}
