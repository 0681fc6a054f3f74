#pragma once
// The SDK's USB hub request structures and control codes.

#include <windows.h>

#include <winioctl.h>

#include <usbioctl.h>
#include <usbspec.h>
