#pragma once
// What the engines add to the audio facilities: owning references to their objects, and the endpoint
// property no SDK header names.

#include "platform/MMDevice.h"

#include <memory>

// An owning reference: Release on destruction.
struct clComRelease
{
    void operator()(IUnknown* p) const noexcept
    {
        if (p != nullptr)
            p->Release();
    }
};
template <class T> using clComRef = std::unique_ptr<T, clComRelease>;

// {1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},12: a text naming the endpoint that GetDevice accepts in place
// of its identifier.
inline const PROPERTYKEY PKEY_AudioEndpoint_Key = {
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 12};
