# The Windows programs, built beside the Linux ones when mingw-w64 is
# installed (Debian package g++-mingw-w64-x86-64-posix): a cross build of this
# same source tree into BUILD/windows (cmake/mingw-w64.cmake), whose song is
# compiled by this build's exm_songc. exemusic.exe and exemusic-player.exe are
# then copied to BUILD/tools/, beside exemusic, where
# `exemusic bundle --target windows` finds the player. Included by the
# top-level CMakeLists.txt of a Linux build.
find_program(EXM_MINGW_CXX x86_64-w64-mingw32-g++-posix)
set(EXM_WINDOWS_DEFAULT OFF)
# Not by default in a Debug build: the Windows programs are built for size
# whatever the build type, and their tests run from the Release build's.
if(EXM_MINGW_CXX AND NOT EXM_SANITIZE AND NOT EXM_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(EXM_WINDOWS_DEFAULT ON)
endif()
option(EXM_WINDOWS "Also cross-build the Windows programs with mingw-w64" ${EXM_WINDOWS_DEFAULT})
if(NOT EXM_WINDOWS)
  message(STATUS "The Windows programs are not built (EXM_WINDOWS=OFF; mingw-w64: "
                 "apt-get install g++-mingw-w64-x86-64-posix)")
  return()
endif()
if(NOT EXM_MINGW_CXX)
  message(FATAL_ERROR "EXM_WINDOWS needs x86_64-w64-mingw32-g++-posix "
                      "(apt-get install g++-mingw-w64-x86-64-posix)")
endif()

include(ExternalProject)
set(EXM_WINDOWS_BUILD ${CMAKE_BINARY_DIR}/windows CACHE PATH
    "The folder of the Windows cross build (one configured by hand with cmake/mingw-w64.cmake will do)")
set(EXM_WINDOWS_PROGRAMS ${CMAKE_BINARY_DIR}/tools/exemusic.exe
                         ${CMAKE_BINARY_DIR}/tools/exemusic-player.exe)
ExternalProject_Add(exm_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${EXM_WINDOWS_BUILD}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
             # Built for size (the toolchain's MinSizeRel), whatever this build
             # is: the bytes are the same at every optimisation level.
             -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
             -DEXM_WERROR=${EXM_WERROR}
             -DEXM_BUILD_TESTS=OFF -DEXM_BUILD_BENCH=OFF
             -DEXM_HOST_TOOLS=$<TARGET_FILE_DIR:exm_songc>
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${EXM_WINDOWS_BUILD} --target exemusic exemusic-player
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy ${EXM_WINDOWS_BUILD}/tools/exemusic.exe
                  ${EXM_WINDOWS_BUILD}/tools/exemusic-player.exe ${CMAKE_BINARY_DIR}/tools/
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${EXM_WINDOWS_PROGRAMS}
  DEPENDS exm_songc
  EXCLUDE_FROM_ALL OFF)
