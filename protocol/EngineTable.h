#pragma once
// The audio engines this build has, by backend name. Each platform's file (protocol/posix/,
// protocol/win32/) lists what is linked there.

#include "audio/AudioEngine.h"

#include <memory>
#include <span>

struct stEngineKind
{
    const char* cpName; // lower case, as hosts and the configuration name it
    std::unique_ptr<clAudioEngine> (*fnNew)();
};

template <class T> std::unique_ptr<clAudioEngine> EngineTable_New()
{
    return std::make_unique<T>();
}

// In listing order.
std::span<const stEngineKind> EngineTable_Kinds();
