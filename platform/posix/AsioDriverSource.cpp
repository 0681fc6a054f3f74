#include "platform/AsioDrivers.h"

#include "platform/virtual/VirtualAsioDriver.h"

// Here the simulator is the only ASIO there is.
const clAsioDriverSource& clAsioDriverSource::Get()
{
    return VirtualAsioDriverSource();
}
