// The SDK's interface, class and property identifiers that no import library defines, defined once here.
#include <initguid.h>

#include <windows.h>

#include <audioclient.h>
#include <devicetopology.h>
#include <devpkey.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <usbiodef.h>
