// Output streaming: the host sends headers and payloads, the connection feeds the engine's queue.

#include "protocol/OrvaneConnection.h"

#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "protocol/DoPPack.h"
#include "protocol/StreamHeader.h"

#include <algorithm>
#include <vector>

// Runs rounds of one trigger, one header and the records its flags announce. A cleared run flag,
// mode 0 or a failed block ends the loop by returning, while a short trigger, header or discarded
// record throws.
void clOrvaneConnection::StreamReceive()
{
    m_uBlockCount = 0;
    g_Log.Write(' ', Printf("output enter streaming mode, version=%u", m_uStreamVersion));

    while (true)
    {
        if (!m_bRun.load())
            return;
        // Checked before the trigger goes out, because the input direction has none: there the
        // connection reads a header first and then replies.
        if (m_iDirection == clAudioEngine::iDirInput)
        {
            StreamSend();
            return;
        }
        if (m_uStreamMode == 0)
            return;

        // The host sends its next block only after this packet: that paces it to the device.
        uint8_t Trigger[TRIGGER_PACKET_SIZE] = {};
        StoreLE32(Trigger, m_pEngine->TakePendingRate());
        StoreFloat(Trigger + 4, m_pEngine->GetQueueFill());
        if (m_Socket.Send(Trigger, sizeof(Trigger)) < static_cast<int64_t>(sizeof(Trigger)))
            throw clXOrvaneConnection("trigger send failure");

        stStreamHeader Header;
        if (!ReceiveHeader(Header))
            throw clXOrvaneConnection("header receive failure");

        // Payloads follow the header in this fixed order: data, position, metadata, picture.
        // Volume has no payload, its value sits in the header itself. Leaving a flagged record
        // unread would make its bytes pass for the next header.
        if (Header.uFlags & STREAM_FLAG_DATA)
        {
            if (!ReceiveBlock(Header.uDataSize))
                return;
        }
        if (Header.uFlags & STREAM_FLAG_VOLUME)
            m_pEngine->SetVolume(static_cast<double>(Header.fVolume));
        if (Header.uFlags & STREAM_FLAG_POSITION)
            DiscardRecord(Header.uPositionSize, "position receive failure");
        if (Header.uFlags & STREAM_FLAG_METADATA)
            DiscardRecord(Header.uMetadataSize, "metadata receive failure");
        if (Header.uFlags & STREAM_FLAG_PICTURE)
            DiscardRecord(Header.uPictureSize, "picture receive failure");
    }
}

// Shared by both streaming loops. Fewer than 32 bytes leave Header untouched and return false,
// which the loops turn into an exception.
bool clOrvaneConnection::ReceiveHeader(stStreamHeader& Header)
{
    uint8_t Raw[STREAM_HEADER_SIZE];
    size_t sizeGot = 0;
    RecvAll(Raw, sizeof(Raw), sizeGot);
    if (sizeGot < sizeof(Raw))
        return false;
    Header = ParseStreamHeader(Raw);
    return true;
}

bool clOrvaneConnection::ReceiveBlock(uint32_t uDataSize)
{
    if (uDataSize == 0)
    {
        m_uStreamMode = 0;
        // A stream shorter than the queue has not started the device yet: it would never play.
        if (m_bPreFill && m_pEngine->GetQueueFill() > 0.0f)
        {
            m_bPreFill = false;
            try
            {
                m_pEngine->StartOnDemand();
            }
            catch (const clException& e)
            {
                g_Log.Write('!', clString("audio data receive error: ") + e.what());
            }
        }
        g_Log.Write(' ', Printf("output leave streaming mode, version=%u", m_uStreamVersion));
        return false;
    }
    const uint32_t uMode = m_uStreamMode;
    // The engine's queues move frames of the format it was started with; sizing the block by any
    // other count would copy past the end of it.
    const uint32_t uChannels = m_pEngine->GetChannels();
    if (uMode < 1 || uMode > 4 || uChannels == 0)
        throw clXOrvaneConnection("invalid stream mode");

    try
    {
        const uint64_t uFrameBytes = 2 * static_cast<uint64_t>(uChannels);
        if (uMode != 1 && uDataSize % uFrameBytes != 0)
        {
            g_Log.Write('#', Printf("invalid packet size (%lld)!", static_cast<long long>(uDataSize)));
            return false;
        }
        const uint64_t uBytes = uMode == 1 ? static_cast<uint64_t>(uDataSize) * 4 : uDataSize;
        // The bytes go into the queue unchanged, also those of a DoP stream that the engine packs
        // on the device side; otherwise DoP is packed here, two SDM bytes to a 4-byte word.
        const bool bUnchanged = uMode <= 2 || m_pEngine->IsDoPStream();
        // DoP is measured in the words it stands for, whichever form the queue holds.
        const uint64_t uPushBytes = uMode >= 3 ? static_cast<uint64_t>(uDataSize) * 2 : uBytes;
        // Refused before anything is allocated or read: a block the queue cannot take whole could
        // never be pushed.
        const bool bSDMQueue = uMode >= 2 && bUnchanged;
        const uint64_t uElementSize = uMode >= 3 && bUnchanged ? 2 : bSDMQueue ? 1 : sizeof(int);
        const uint64_t uQueueBytes = m_pEngine->GetQueueSize(bSDMQueue) * uElementSize;
        if (uPushBytes > uQueueBytes)
            throw clXOrvaneConnection(Printf("clOrvaneConnection::ReceiveBlock(): block of %llu queue bytes, "
                                             "larger than the queue of %llu bytes",
                                             static_cast<unsigned long long>(uPushBytes),
                                             static_cast<unsigned long long>(uQueueBytes)));
        size_t sizeGot = 0;
        bool bPushed = false;
        if (bUnchanged)
        {
            // Received straight into the queue's room: the bytes go in unchanged.
            struct stReceiver
            {
                clOrvaneConnection* pConnection;
                size_t sizeGot;
                bool bShort;
            } Receiver{this, 0, false};
            auto fnReceive = [](void* pContext, void* pDest, size_t sizeBytes)
            {
                auto* pReceiver = static_cast<stReceiver*>(pContext);
                size_t sizePart = 0;
                pReceiver->pConnection->RecvAll(pDest, sizeBytes, sizePart);
                pReceiver->sizeGot += sizePart;
                pReceiver->bShort = sizePart < sizeBytes;
                return !pReceiver->bShort;
            };
            // A block the queue did not take is still read whole, as if it had been received first,
            // so that the next bytes are read as what they are.
            auto fnSkipRest = [&]
            {
                if (!Receiver.bShort && Receiver.sizeGot < uBytes)
                    Receiver.sizeGot += SkipBytes(uBytes - Receiver.sizeGot);
            };
            const size_t sizeFrames = uDataSize / uChannels;
            try
            {
                bPushed = uMode == 1 ? m_pEngine->ReceivePCM(sizeFrames, m_bPreFill, fnReceive, &Receiver)
                                     : m_pEngine->ReceiveSDM(sizeFrames, m_bPreFill, fnReceive, &Receiver);
            }
            catch (...)
            {
                fnSkipRest();
                throw;
            }
            fnSkipRest();
            sizeGot = Receiver.sizeGot;
            if (sizeGot < uBytes)
            {
                LogShortReceive(sizeGot, uBytes);
                return false;
            }
        }
        else
        {
            void* pBlock = m_BlockBuf.SetSize(static_cast<int64_t>(uBytes), clAlignedAlloc::DefaultAlign);
            RecvAll(pBlock, uBytes, sizeGot);
            if (sizeGot < uBytes)
            {
                LogShortReceive(sizeGot, uBytes);
                return false;
            }
            const uint64_t uFrames = uDataSize / uFrameBytes;
            auto* piWords = static_cast<int32_t*>(
                m_DoPBuf.SetSize(static_cast<int64_t>(uPushBytes), clAlignedAlloc::DefaultAlign));
            if (uMode == 3)
                PackDoP(static_cast<const uint8_t*>(pBlock), piWords, uFrames, uChannels, m_uDoPPhase);
            else
                PackDoP2(static_cast<const uint8_t*>(pBlock), piWords, uFrames, uChannels, m_uDoPPhase);
            bPushed = m_pEngine->PushPCM(piWords, uFrames, m_bPreFill);
        }
        if (!bPushed)
        {
            g_Log.Write('#', "push to queue timed out!");
            return false;
        }
        m_uBlockCount++;
        return true;
    }
    catch (const clException& e)
    {
        g_Log.Write('!', clString("audio data receive error: ") + e.what());
        return false;
    }
}

void clOrvaneConnection::LogShortReceive(size_t sizeGot, uint64_t uBytes)
{
    g_Log.Write('#',
                Printf("data receive was short (%lld < %lld) on block %llu", static_cast<long long>(sizeGot),
                       static_cast<long long>(uBytes), static_cast<unsigned long long>(m_uBlockCount)));
}

size_t clOrvaneConnection::SkipBytes(uint64_t uSize)
{
    // Read in pieces: the size is the host's, and the content is not looked at.
    std::vector<uint8_t> Scratch(static_cast<size_t>(std::min<uint64_t>(uSize, 65536)));
    size_t sizeDone = 0;
    while (sizeDone < uSize)
    {
        const size_t sizePart = static_cast<size_t>(std::min<uint64_t>(uSize - sizeDone, Scratch.size()));
        size_t sizeGot = 0;
        RecvAll(Scratch.data(), sizePart, sizeGot);
        sizeDone += sizeGot;
        if (sizeGot < sizePart)
            break;
    }
    return sizeDone;
}

void clOrvaneConnection::DiscardRecord(uint32_t uSize, const char* cpFailure)
{
    if (SkipBytes(uSize) < uSize)
        throw clXOrvaneConnection(cpFailure);
}
