#pragma once
// Shared pieces of the platform tests: the virtual hardware fixture and helpers, and the endpoint
// API's objects as the tests reach them.

#include "platform/AudioSystem.h"
#include "platform/Platform.h"
#include "platform/SpeakerLayout.h"
#include "platform/VirtualHwFixture.h"
#include "platform/virtual/VirtualAudioSystem.h"
#include "win/ComRef.h"

#include <string>

inline std::wstring Wide(const std::string& s)
{
    return VirtualToWide(s);
}

// The device-node calls take identifiers as writable text, as the SDK declares them.
struct clWritableText
{
    std::wstring str;
    operator WCHAR*() { return str.data(); }
};
inline clWritableText Writable(const wchar_t* psz)
{
    return clWritableText{psz};
}

// A WAVEFORMATEXTENSIBLE as the WASAPI engine builds its probes.
inline WAVEFORMATEXTENSIBLE Extensible(unsigned uChannels, uint32_t uRate, unsigned uContainer,
                                       unsigned uValid, bool bFloat = false)
{
    WAVEFORMATEXTENSIBLE f;
    std::memset(&f, 0, sizeof(f));
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = static_cast<WORD>(uChannels);
    f.Format.nSamplesPerSec = uRate;
    f.Format.wBitsPerSample = static_cast<WORD>(uContainer);
    f.Format.nBlockAlign = static_cast<WORD>(uContainer * uChannels / 8);
    f.Format.nAvgBytesPerSec = uRate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = static_cast<WORD>(uValid);
    f.dwChannelMask = StandardChannelMask(uChannels);
    f.SubFormat = bFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

inline clComRef<IMMDeviceEnumerator> Enumerator()
{
    IMMDeviceEnumerator* p = nullptr;
    EXPECT_EQ(VirtualAudioSystem().CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                                    IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&p)),
              S_OK);
    return clComRef<IMMDeviceEnumerator>(p);
}

inline clComRef<IMMDevice> Device(const std::string& strId)
{
    IMMDevice* p = nullptr;
    EXPECT_EQ(Enumerator()->GetDevice(Wide(strId).c_str(), &p), S_OK);
    return clComRef<IMMDevice>(p);
}

// Needs an active endpoint, since activating an unplugged one fails.
inline clComRef<IAudioClient> Client(const std::string& strId)
{
    IAudioClient* p = nullptr;
    EXPECT_EQ(Device(strId)->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&p)),
              S_OK);
    return clComRef<IAudioClient>(p);
}
