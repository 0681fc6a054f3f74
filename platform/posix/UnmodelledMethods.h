#pragma once
// The look-alike interfaces hold only the methods the simulator models, so a simulator class derives
// from the interface itself (on Windows, clUnmodelled<Interface> answers the SDK's other methods).

template <class I> using clUnmodelled = I;
