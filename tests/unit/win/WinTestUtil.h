#pragma once
// Shared pieces of the WASAPI engine tests: the engine fixture (WinFixture.h) and the engine with its
// protected parts opened.

#include "lib/LogFile.h"
#include "lib/XmlElement.h"
#include "platform/PlatformTestUtil.h"
#include "platform/virtual/VirtualHardware.h"
#include "win/WinEngine.h"
#include "win/WinFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The engine with its protected parts opened for tests.
class clTestWinEngine : public clWinEngine
{
public:
    using clWinEngine::InitAudioBase;
    using clWinEngine::uDeviceBits;
    using clWinEngine::uDeviceRate;
};
