#pragma once
// The Windows audio platform as the device engines see it.
//
// clWinEngine (WASAPI) and clASIOEngine talk to these facilities exactly as they would to Windows: the
// endpoint enumerator, its collections and endpoints with their property stores and device topology
// (MMDevice.h); audio clients with their render and capture services (AudioClient.h); the device-node
// tree (DeviceNode.h) and USB hub requests (UsbHub.h) that give an endpoint its USB identity; events
// with time-outs (Event.h), kernel handles and the thread's last error (Handle.h); component creation,
// task memory and property values (Com.h); the multimedia class scheduler (Avrt.h) and timer
// (MMTimer.h); and for ASIO the driver registry and loader (AsioDrivers.h), the driver interface, host
// calls and callbacks (Asio.h). Calls answer the result codes the real facilities answer (HRESULTs,
// CONFIGRETs, Win32 errors, ASIOErrors), so every failure branch of the engines is reachable.
//
// On Windows the types and interfaces are the SDK's own; elsewhere platform/posix/ holds look-alikes of
// the same shapes. The free functions the WASAPI engine calls (enumerator creation, device nodes, hubs,
// events, the multimedia class) are reached through AudioSystem() (AudioSystem.h) on both.
//
// Underneath is virtual hardware (platform/virtual/), read from the XML file that ORVANE_VIRTUAL_HW
// names (examples/virtual-hw.md): endpoints that play to a recording file and capture from a signal,
// a node tree with hubs and string descriptors, and ASIO drivers that call back on their own thread,
// each on a clock that runs in real time, faster, or as fast as the engine serves, with scripted events
// and faults. The engines never see that layer; tests load descriptions into it directly.

#include "platform/Asio.h"
#include "platform/AsioDrivers.h"
#include "platform/AudioClient.h"
#include "platform/AudioSystem.h"
#include "platform/Avrt.h"
#include "platform/Com.h"
#include "platform/DeviceNode.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/MMDevice.h"
#include "platform/MMTimer.h"
#include "platform/UsbHub.h"
#include "platform/WinTypes.h"
