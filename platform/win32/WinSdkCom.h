#pragma once
// The SDK's component-object basics and property values.

#include <objbase.h>
#include <propidl.h>
