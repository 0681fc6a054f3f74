// Input streaming: the host asks for captured audio, the connection answers from the engine's queue.

#include "protocol/OrvaneConnection.h"

#include "lib/Exception.h"
#include "lib/LogFile.h"
#include "protocol/StreamHeader.h"

#include <algorithm>

// Handles one request per round: header in, reply out, then the volume if flagged. It returns when
// the run flag clears, the mode or direction no longer fits, the host sends a request of size 0 or
// a reply fails. A short header throws.
void clOrvaneConnection::StreamSend()
{
    m_uBlockCount = 0;
    g_Log.Write(' ', Printf("input enter streaming mode, version=%u", m_uStreamVersion));

    while (true)
    {
        if (!m_bRun.load())
            return;
        if (m_iDirection != clAudioEngine::iDirInput || m_uStreamMode == 0)
            return;

        stStreamHeader Header;
        if (!ReceiveHeader(Header))
            throw clXOrvaneConnection("header receive failure");

        if (Header.uFlags & STREAM_FLAG_DATA)
        {
            const uint32_t uRequest = Header.uDataSize;
            // Size 0 is the host's end mark, as in the output direction, and resets the mode in
            // the same way.
            if (uRequest == 0)
            {
                m_uStreamMode = 0;
                g_Log.Write(' ', Printf("input leave streaming mode, version=%u", m_uStreamVersion));
                return;
            }
            bool bSent;
            switch (m_uStreamMode)
            {
            case 1:
                bSent = SendPcm5(uRequest);
                break;
            case 2:
                bSent = SendSdm5(uRequest);
                break;
            case 3:
            case 4:
                // In modes 3 and 4 the request alone does not tell the element size, so the
                // engine's current mode decides between SDM bytes and PCM words.
                bSent = m_pEngine->IsSDM() ? SendSdm5(uRequest) : SendPcm5(uRequest);
                break;
            default:
                throw clXOrvaneConnection("invalid stream mode");
            }
            // SendReply() has already logged the reason, so leaving the loop is enough.
            if (!bSent)
                return;
            m_uBlockCount++;
        }
        if (Header.uFlags & STREAM_FLAG_VOLUME)
            m_pEngine->SetVolume(static_cast<double>(Header.fVolume));
    }
}

bool clOrvaneConnection::SendPcm5(uint32_t uRequest)
{
    return SendReply(uRequest, false);
}

bool clOrvaneConnection::SendSdm5(uint32_t uRequest)
{
    return SendReply(uRequest, true);
}

bool clOrvaneConnection::SendReply(uint32_t uRequest, bool bSDM)
{
    try
    {
        const size_t sizeElement = bSDM ? 1 : 4;
        const size_t sizeData = static_cast<size_t>(uRequest) * sizeElement;
        // Checked before the header goes out, so that the host never gets a header without data.
        if (sizeData > uMaxQueueBytes)
            throw clXOrvaneConnection(Printf("clOrvaneConnection::%s(): request of %llu bytes, more than any "
                                             "queue holds",
                                             bSDM ? "SendSdm5" : "SendPcm5",
                                             static_cast<unsigned long long>(sizeData)));

        uint8_t Header[INPUT_REPLY_HEADER_SIZE] = {};
        const uint32_t uStatus = m_pEngine->TakePendingRate();
        StoreLE32(Header, uStatus);
        StoreFloat(Header + 4, m_pEngine->GetQueueFill());
        const int64_t iHeaderSent = m_Socket.Send(Header, sizeof(Header));
        if (iHeaderSent < static_cast<int64_t>(sizeof(Header)))
        {
            g_Log.Write('#',
                        Printf("header send was short (%lld < %lld)!", static_cast<long long>(iHeaderSent),
                               static_cast<long long>(sizeof(Header))));
            return false;
        }

        const uint32_t uChannels = m_pEngine->GetChannels();
        const size_t sizeFrames = uChannels ? uRequest / uChannels : 0;
        // A request larger than the input queue is pulled and sent in pieces of half the queue, which
        // the queue gives whole while the device goes on filling it: the host gets all the data its
        // header promises.
        const size_t sizeQueueFrames = uChannels ? m_pEngine->GetQueueSize(bSDM) / uChannels : 0;
        const size_t sizePieceElements =
            uChannels ? std::min<size_t>(uRequest, std::max<size_t>(sizeQueueFrames / 2, 1) * uChannels)
                      : uRequest;
        // An allocation failure here is not an engine failure: it ends the session.
        auto* pData =
            static_cast<uint8_t*>(m_BlockBuf.SetSize(static_cast<int64_t>(sizePieceElements * sizeElement)));
        const uint8_t uFill = bSDM ? clAudioEngine::ucSilenceSDM : 0;

        // Rate changed, nothing captured in time or no queue to pull from: the host gets the idle
        // pattern for the rest of the request.
        bool bPull = uStatus == 0 && sizeQueueFrames > 0;
        size_t sizeDone = 0;
        while (sizeDone < uRequest)
        {
            const size_t sizeElements = std::min<size_t>(uRequest - sizeDone, sizePieceElements);
            const size_t sizePieceFrames =
                uChannels ? std::min(sizeElements / uChannels, sizeFrames - sizeDone / uChannels) : 0;
            size_t sizeFromEngine = 0;
            if (bPull && sizePieceFrames > 0)
            {
                try
                {
                    bPull = bSDM ? m_pEngine->PullSDM(pData, sizePieceFrames)
                                 : m_pEngine->PullPCM(reinterpret_cast<int*>(pData), sizePieceFrames);
                }
                catch (const clException& e)
                {
                    // The header is out: the reply is completed with fill rather than left short.
                    g_Log.Write('!', clString(bSDM ? "audio data send error (sdm5): "
                                                   : "audio data send error (pcm5): ") +
                                         e.what());
                    bPull = false;
                }
                if (bPull)
                    sizeFromEngine = sizePieceFrames * uChannels * sizeElement;
            }
            // Also the tail of a request that is not a whole number of frames.
            const size_t sizeBytes = sizeElements * sizeElement;
            std::fill(pData + sizeFromEngine, pData + sizeBytes, uFill);

            const int64_t iDataSent = m_Socket.Send(pData, sizeBytes);
            if (iDataSent < static_cast<int64_t>(sizeBytes))
            {
                g_Log.Write('#', Printf("data send was short (%lld < %lld)!",
                                        static_cast<long long>(sizeDone * sizeElement +
                                                               std::max<int64_t>(iDataSent, 0)),
                                        static_cast<long long>(sizeData)));
                return false;
            }
            sizeDone += sizeElements;
        }
        return true;
    }
    catch (const clException& e)
    {
        g_Log.Write('!',
                    clString(bSDM ? "audio data send error (sdm5): " : "audio data send error (pcm5): ") +
                        e.what());
        return false;
    }
}
