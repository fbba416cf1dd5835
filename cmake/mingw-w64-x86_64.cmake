# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model: the win32 one has no std::thread). Programs are linked statically, so
# they run under wine or on Windows without the compiler's DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRELON_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRELON_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRELON_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRELON_MINGW_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Unicode APIs only, and Windows 10 as the oldest system (the manifest's
# oldest entry is 8.1, whose APIs are a subset of what is used here).
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# GCC 12's atomic wait, without a futex to build on, can lose a wake-up
# (GCC bug 106183); std::stop_callback waits on such a semaphore when it is
# destroyed while its callback runs on another thread, and then hangs for
# good. Semaphores on winpthreads' sem_t do not have that fault.
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -D_GLIBCXX_USE_POSIX_SEMAPHORE=1")

# Libraries and headers come from the mingw sysroot and the folders the
# Windows build prepares (GoogleTest, nlohmann/json), never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRELON_MINGW_TRIPLE})
if(DEFINED ENV{KESTRELON_WINDOWS_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{KESTRELON_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# nlohmann/json is header-only: the host's headers serve, but through a
# folder that holds nothing else (see windows/nlohmann_json).
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/windows/nlohmann_json CACHE PATH "")

# pkg-config must not hand out the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${KESTRELON_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs run under wine; wine64 directly, so no 32-bit wine is needed,
# and through windows/wine-run, which keeps wine's helper processes away
# from CTest's output pipe.
find_program(KESTRELON_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT KESTRELON_WINE64)
  find_program(KESTRELON_WINE64 NAMES wine64 wine)
endif()
if(KESTRELON_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/windows/wine-run ${KESTRELON_WINE64})
endif()
