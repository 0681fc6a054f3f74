// Configuration of one test PCM, read from its ALSA configuration node.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

struct sRefusal
{
    int format = -1; // -1: any format
    unsigned rate = 0;
    unsigned channels = 0; // 0: any channel count
};

struct sDeviceConfig
{
    bool playback = true;
    bool capture = false;
    std::vector<unsigned> rates{44100, 48000, 88200, 96000, 176400, 192000};
    std::vector<unsigned> formats{SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S32_LE};
    unsigned channelsMin = 2;
    unsigned channelsMax = 2;
    std::vector<unsigned> channels; // when set, replaces the range
    std::vector<sRefusal> refuse;
    std::string output;
    std::string input;
    bool paceMax = false;
    double speed = 1.0;
    bool mmap = true;
    unsigned pointerStep = 1; // 0: the period size
    int64_t underrunAt = -1;
    int64_t vanishAt = -1;
    int64_t suspendAt = -1;
    std::string presentFile;
    std::string busyFile;
    std::string lockFile;
    std::string log;
    unsigned periodsMin = 2;
    unsigned periodsMax = 1024;
    unsigned periodBytesMin = 64;
    unsigned periodBytesMax = 4u << 20;
    unsigned bufferBytesMax = 16u << 20;

    bool Refused(snd_pcm_format_t format, unsigned rate, unsigned channels) const;
};

// Returns 0, or -EINVAL with the reason in error.
int ParseDeviceConfig(snd_config_t* conf, sDeviceConfig& out, std::string& error);
