# Cross-compiles exemusic for Windows x86-64 with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64-posix: the posix thread model, which std::thread needs).
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DEXM_HOST_TOOLS=build-release/song_format
# EXM_HOST_TOOLS is the folder of a Linux build's exm_songc, which compiles the
# embedded song at build time (it must run on the build machine). The Linux
# build does all this itself when mingw-w64 is installed (platform/windows/).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Built for size, every program and library at once (the sound is the same to
# the bit at any optimisation level): -Os, unused functions dropped, symbols
# stripped. At -Os GCC 12 reports -Wmaybe-uninitialized and -Wrestrict inside
# the standard library where -O3 does not (see player/player_program.cmake).
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "")
# (CMake adds -Os -DNDEBUG.)
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT
    "-ffunction-sections -fdata-sections -Wno-maybe-uninitialized -Wno-restrict")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-Wl,--gc-sections -s")

# Static: the programs need none of mingw's DLLs (the C++ runtime, winpthread),
# only the system's own. Building a graph recurses through it deeper than
# Windows' default stack of 1 MiB allows: every thread (the main thread,
# std::thread's) reserves 8 MiB of address space, as on Linux, committed as it
# is used.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--stack,8388608")

# libfmt: header-only, from the build machine's headers (windows/fmt-config.cmake).
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/windows CACHE PATH "libfmt for the Windows build")
