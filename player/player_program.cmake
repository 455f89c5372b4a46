# The player-only program, exemusic-player: the player, the engine and the
# kinds, the platform's audio, keys, files, bank and speech, and the embedded
# song; none of the song toolchain, the audio file formats or the authoring
# commands. Included at the end of the top-level CMakeLists.txt, once every
# library it takes its sources from is defined.
#
# Every bundled song is a copy of it, so it is built for size: its sources are
# compiled once more with -Os, unused functions are dropped and it is not
# position-independent. The sound is the same to the bit at any optimisation
# level (the arithmetic is fixed by the compile flags every build shares), and
# it still renders many times faster than it plays. Debug and sanitized builds
# link the libraries exemusic links instead. It goes beside exemusic, where
# `exemusic bundle` looks for it.
set(EXM_PLAYER_PROGRAM_LIBRARIES
    exm_player
    exm_sound
    exm_platform
    exm_files
    exm_core
    exm_engine
    exm_dsp
    exm_sources
    exm_effects
    exm_voices
    exm_song)
# What those libraries hold for exemusic alone: preparing a bundle, audio file
# formats, loudness and file watching.
set(EXM_NOT_IN_PLAYER_PROGRAM bundle_image.cpp audio_file.cpp loudness.cpp file_watch.cpp)
# The engine's files that throw or catch an exception.
set(EXM_PLAYER_PROGRAM_EXCEPTIONS sample_bank.cpp parallel_render.cpp)

add_executable(exemusic-player ${PROJECT_SOURCE_DIR}/player/player_program_main.cpp
                               ${PROJECT_SOURCE_DIR}/player/player_program.cpp)
# main() checks the processor before any code built for SSE4.1 runs.
set_source_files_properties(${PROJECT_SOURCE_DIR}/player/player_program_main.cpp
                            PROPERTIES COMPILE_OPTIONS -mno-sse4.1)

# `cmake --install` puts the two programs side by side, where bundle looks.
include(GNUInstallDirs)
install(TARGETS exemusic exemusic-player RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set_target_properties(exemusic-player PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR EXM_SANITIZE OR EXM_FUZZ)
  # Built for checking, not for size: the libraries exemusic links.
  target_link_libraries(exemusic-player PRIVATE ${EXM_PLAYER_PROGRAM_LIBRARIES})
  return()
endif()
if(WIN32)
  # The Windows build is made for size as a whole (cmake/mingw-w64.cmake), so
  # the player links the libraries exemusic.exe links.
  target_link_libraries(exemusic-player PRIVATE ${EXM_PLAYER_PROGRAM_LIBRARIES})
  return()
endif()

foreach(library IN LISTS EXM_PLAYER_PROGRAM_LIBRARIES)
  get_target_property(sources ${library} SOURCES)
  get_target_property(folder ${library} SOURCE_DIR)
  if(NOT sources)
    set(sources "")  # a header library
  endif()
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<TARGET_OBJECTS:")
      # The kernels for wider instruction sets: the player keeps the baseline
      # ones (its copies of the sources are compiled without EXM_WIDE_KERNELS).
      continue()
    endif()
    cmake_path(GET source FILENAME name)
    if(name IN_LIST EXM_NOT_IN_PLAYER_PROGRAM)
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder})
    # A source's own options (the processor check's -mno-sse4.1) come along.
    get_source_file_property(options ${source} TARGET_DIRECTORY ${library} COMPILE_OPTIONS)
    if(options)
      set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${options}")
    endif()
    # The node kinds and the render loop catch no exception and call nothing that
    # does: built without exceptions they need no unwind tables (a third of the
    # tables' bytes). An exception that reached them would end the program as an
    # uncaught one does. The files that throw or catch keep them, and so do all
    # of the platform and the player, which come first in the link, so that a
    # template both kinds of file use is linked in its form with unwind tables.
    cmake_path(GET source PARENT_PATH parent)
    cmake_path(GET parent FILENAME family)
    if(family MATCHES "^(engine|sources|effects|voices|kinds)$" AND NOT name IN_LIST
                                                                 EXM_PLAYER_PROGRAM_EXCEPTIONS)
      set_property(
        SOURCE ${source} APPEND
        PROPERTY COMPILE_OPTIONS
                 "$<$<STREQUAL:$<TARGET_PROPERTY:NAME>,exemusic-player>:-fno-exceptions;-fno-asynchronous-unwind-tables>"
      )
    endif()
    target_sources(exemusic-player PRIVATE ${source})
  endforeach()
  get_target_property(includes ${library} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(exemusic-player PRIVATE ${includes})
  endif()
  get_target_property(includes ${library} INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(exemusic-player PRIVATE ${includes})
  endif()
endforeach()
find_package(Threads REQUIRED)
# The embedded song is generated in song/ first.
add_dependencies(exemusic-player exm_song)
target_link_libraries(exemusic-player PRIVATE fmt::fmt Threads::Threads ${CMAKE_DL_LIBS})

# At -Os GCC 12 reports -Wmaybe-uninitialized and -Wrestrict inside the
# standard library (std::optional, string concatenation) where -O3 does not;
# these same sources are built with every warning at -O3 and in Debug.
# It asks no object for its type at run time (-fno-rtti: no type names); its
# segments are not each padded to a page of the file (-z noseparate-code).
target_compile_options(exemusic-player PRIVATE -Os -ffunction-sections -fdata-sections -fno-rtti
                                               -Wno-maybe-uninitialized -Wno-restrict)
target_link_options(exemusic-player PRIVATE -no-pie -Wl,--gc-sections -Wl,-z,noseparate-code -s)
