# Cross-build for Windows x86-64 with Debian's mingw-w64 (posix thread model, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW})
# Botan and GoogleTest as scripts/windows-deps.sh installs them, in the build folder by default.
if(NOT ORVANE_WIN_DEPS)
  set(ORVANE_WIN_DEPS ${CMAKE_BINARY_DIR}/deps)
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${ORVANE_WIN_DEPS})
# pkg-config's folder is set by the project itself: this file is read again for every compiler
# check, each time with another binary folder.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Self-contained executables: wine (and a Windows PC) then needs no mingw runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh)
