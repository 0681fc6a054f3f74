#include "platform/AudioSystem.h"

#include "platform/virtual/VirtualAudioSystem.h"

// No system facilities here: the virtual hardware is all there is (empty without ORVANE_VIRTUAL_HW).
clAudioSystem& AudioSystem()
{
    return VirtualAudioSystem();
}
