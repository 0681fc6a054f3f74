#pragma once
// Component objects need their thread in an apartment. A thread that has none yet joins a
// single-threaded one, as audio hosts do (ASIO drivers are apartment objects without marshalling; the
// endpoint objects live in any apartment), and stays in it for its lifetime. A thread already in an
// apartment keeps its own.

#include <objbase.h>

inline void JoinApartment() noexcept
{
    static thread_local const HRESULT s_hrApartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    (void)s_hrApartment;
}
