#pragma once
// Audio clients: the stream of one endpoint (format support, device period, mix format, exclusive or
// shared initialisation, the period event, buffer size, start, stop, reset) and its render and capture
// services with their buffer protocol.
//
// An exclusive stream moves one whole buffer per period: the device consumes (render) or delivers
// (capture) buffer-size frames and then signals the event. A shared stream moves one device period of
// frames per event. Every call of a stream whose endpoint has vanished answers
// AUDCLNT_E_DEVICE_INVALIDATED.

#include "platform/Com.h"

#pragma pack(push, 1)
struct WAVEFORMATEX
{
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};

struct WAVEFORMATEXTENSIBLE
{
    WAVEFORMATEX Format;
    union
    {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

extern const GUID KSDATAFORMAT_SUBTYPE_PCM;
extern const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

enum AUDCLNT_SHAREMODE
{
    AUDCLNT_SHAREMODE_SHARED = 0,
    AUDCLNT_SHAREMODE_EXCLUSIVE = 1
};

constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;

constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

extern const IID IID_IAudioClient;
extern const IID IID_IAudioRenderClient;
extern const IID IID_IAudioCaptureClient;

class IAudioClient : public IUnknown
{
public:
    // Exclusive: the format must be one IsFormatSupported accepts; with the event callback the duration
    // equals the periodicity (AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL), which must lie between the
    // device minimum (AUDCLNT_E_INVALID_DEVICE_PERIOD) and 500 ms (AUDCLNT_E_BUFFER_SIZE_ERROR); the
    // buffer holds one period of frames. Shared: the mix format (channel counts as the endpoint allows),
    // periodicity 0. Also AUDCLNT_E_ALREADY_INITIALIZED, AUDCLNT_E_UNSUPPORTED_FORMAT,
    // AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED, AUDCLNT_E_DEVICE_IN_USE.
    virtual HRESULT Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags,
                               REFERENCE_TIME hnsBufferDuration, REFERENCE_TIME hnsPeriodicity,
                               const WAVEFORMATEX* pFormat, LPCGUID AudioSessionGuid) = 0;
    virtual HRESULT GetBufferSize(UINT32* pNumBufferFrames) = 0;
    virtual HRESULT GetStreamLatency(REFERENCE_TIME* phnsLatency) = 0;
    virtual HRESULT GetCurrentPadding(UINT32* pNumPaddingFrames) = 0;
    // Exclusive: S_OK for a listed format, AUDCLNT_E_UNSUPPORTED_FORMAT otherwise. Shared: S_OK for the
    // mix format, S_FALSE with the mix format as closest match, or AUDCLNT_E_UNSUPPORTED_FORMAT.
    virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                                      WAVEFORMATEX** ppClosestMatch) = 0;
    // A WAVEFORMATEXTENSIBLE in task memory (CoTaskMemFree).
    virtual HRESULT GetMixFormat(WAVEFORMATEX** ppDeviceFormat) = 0;
    virtual HRESULT GetDevicePeriod(REFERENCE_TIME* phnsDefaultDevicePeriod,
                                    REFERENCE_TIME* phnsMinimumDevicePeriod) = 0;
    // AUDCLNT_E_NOT_STOPPED when running, AUDCLNT_E_EVENTHANDLE_NOT_SET for an event stream without event.
    virtual HRESULT Start() = 0;
    // S_FALSE when already stopped.
    virtual HRESULT Stop() = 0;
    // AUDCLNT_E_NOT_STOPPED when running.
    virtual HRESULT Reset() = 0;
    // AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED without the event callback flag.
    virtual HRESULT SetEventHandle(HANDLE eventHandle) = 0;
    // IID_IAudioRenderClient or IID_IAudioCaptureClient, by the endpoint's flow
    // (AUDCLNT_E_WRONG_ENDPOINT_TYPE otherwise).
    virtual HRESULT GetService(REFIID riid, void** ppv) = 0;
};

class IAudioRenderClient : public IUnknown
{
public:
    // At most the free frames of the buffer (AUDCLNT_E_BUFFER_TOO_LARGE); one buffer at a time
    // (AUDCLNT_E_OUT_OF_ORDER).
    virtual HRESULT GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) = 0;
    // At most the frames asked for (AUDCLNT_E_INVALID_SIZE); AUDCLNT_BUFFERFLAGS_SILENT plays silence.
    virtual HRESULT ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) = 0;
};

class IAudioCaptureClient : public IUnknown
{
public:
    // S_OK with the next packet, or AUDCLNT_S_BUFFER_EMPTY with no frames and no data.
    virtual HRESULT GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags,
                              UINT64* pu64DevicePosition, UINT64* pu64QPCPosition) = 0;
    // The frame count GetBuffer reported releases the packet, 0 keeps it (anything else:
    // AUDCLNT_E_INVALID_SIZE).
    virtual HRESULT ReleaseBuffer(UINT32 NumFramesRead) = 0;
    virtual HRESULT GetNextPacketSize(UINT32* pNumFramesInNextPacket) = 0;
};
