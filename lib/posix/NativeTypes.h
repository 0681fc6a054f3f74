#pragma once
// The system objects the foundation classes hold, as POSIX names them.

#include <pthread.h>

using clNativeMutex = pthread_mutex_t;
using clNativeCondition = pthread_cond_t;
using clNativeThread = pthread_t;
using clNativeFile = int;
constexpr clNativeFile clNativeNoFile = -1;
