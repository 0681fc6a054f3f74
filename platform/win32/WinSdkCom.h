#pragma once
// The SDK's component-object basics, property keys and property values.

#include <objbase.h>
#include <propidl.h>
#include <propkeydef.h>
