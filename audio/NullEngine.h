#pragma once
// The engine without a device: accepts every standard PCM and SDM rate, lists a fixed set of formats
// and captures silence. Nothing drains its output queue, so output streams only until it is full.

#include "audio/AudioEngine.h"

class clNullEngine : public clAudioEngine
{
public:
    // Each table ends with 0.
    static const uint32_t auPCMRates[];
    static const uint32_t auSDMRates[];

    clNullEngine();
    virtual ~clNullEngine() override;

    // Overrides, in the base's slot order.
    virtual void EnumerateDevices() override;
    virtual void Initialize(const clString& strDeviceName, uint32_t uChannels, uint32_t uPeriod, int32_t iDir,
                            const clXmlElement* pSettingsElement) override;
    virtual void Uninitialize() override;
    virtual void DiscoverFormats() override;
    virtual bool CanPackSDM() override;
    virtual bool SetSDM(bool bNewSDM) override;
    virtual bool PullPCM(int* piDest, size_t sizeFrames) override;
    virtual bool PullSDM(unsigned char* pucDest, size_t sizeFrames) override;

private:
    void AppendRates(const uint32_t* puRates);
};
