# libfmt for the Windows cross build: Debian ships it for the build machine
# only, so the Windows programs use its headers in header-only mode (the same
# fmt version, compiled into the programs). The toolchain file points fmt_DIR
# here.
if(NOT TARGET fmt::fmt)
  set(EXM_FMT_HEADERS /usr/include/fmt)
  if(NOT EXISTS ${EXM_FMT_HEADERS}/format-inl.h)
    message(FATAL_ERROR "the Windows build takes libfmt's headers from ${EXM_FMT_HEADERS}: "
                        "install libfmt-dev")
  endif()
  # A folder of their own, so that no other header of /usr/include is seen.
  file(COPY ${EXM_FMT_HEADERS} DESTINATION ${CMAKE_BINARY_DIR}/fmt-headers)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/fmt-headers
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
set(fmt_FOUND TRUE)
