# BLAKE3 comes from the official C implementation that Debian installs with
# librust-blake3-dev; it is compiled from that installed path, never copied.
file(GLOB VARLO_BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT VARLO_BLAKE3_DIRS)
list(POP_BACK VARLO_BLAKE3_DIRS VARLO_BLAKE3_DIR)
if(NOT VARLO_BLAKE3_DIR OR NOT EXISTS "${VARLO_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/install-deps)")
endif()
set(VARLO_BLAKE3_SOURCES
    ${VARLO_BLAKE3_DIR}/blake3.c
    ${VARLO_BLAKE3_DIR}/blake3_dispatch.c
    ${VARLO_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND VARLO_BLAKE3_SOURCES
       ${VARLO_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
       ${VARLO_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
       ${VARLO_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
       ${VARLO_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
else()
  set(VARLO_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(varlo_blake3 STATIC ${VARLO_BLAKE3_SOURCES})
target_include_directories(varlo_blake3 SYSTEM PUBLIC ${VARLO_BLAKE3_DIR})
target_compile_definitions(varlo_blake3 PRIVATE ${VARLO_BLAKE3_DEFS})
# The assembly objects carry no sanitizer instrumentation; keep the C side plain too.
set_target_properties(varlo_blake3 PROPERTIES C_STANDARD 11)
