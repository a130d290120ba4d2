# Build conventions shared by every target of the project.

include(GNUInstallDirs)

set(OSTREL_WARNINGS -Wall -Wextra)
# __FILE__ then reads as the path relative to the source root, which exception texts show.
set(OSTREL_PREFIX_MAP "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

if(OSTREL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # gcc's "undefined" leaves out float-to-integer conversions out of range (and so does its
  # no-recover list); clang's has them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/clang-sanitizer-ignorelist.txt)
  endif()
elseif(OSTREL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT OSTREL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OSTREL_SANITIZE must be empty, address or thread")
endif()

# The fuzz targets need every parser instrumented for coverage, not only their own files.
if(OSTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OSTREL_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Shared libraries resolve every symbol at link time, except where clang instruments them: its
# sanitizer and coverage runtimes are linked into the executable and bind at load time.
set(OSTREL_NO_UNDEFINED -Wl,--no-undefined)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (OSTREL_FUZZ OR NOT OSTREL_SANITIZE STREQUAL ""))
  set(OSTREL_NO_UNDEFINED "")
endif()

# Compile flags of every project target.
function(ostrel_target_defaults target)
  target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS} ${OSTREL_PREFIX_MAP})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

# ostrel_add_component(<name> SOURCES ... [LIBS ...]): one subsystem's object library, linked
# into libostrelrt.so and into ostrelrt_static (the tests' view of the internals).
function(ostrel_add_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  ostrel_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ostrel_headers ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY OSTREL_COMPONENTS ${name})
endfunction()

# ostrel_avx512_sources(<files...>): vector kernels get AVX-512 flags per file, never globally;
# callers dispatch on the processor flags before any of this code runs.
# In the test-only emulated build they get no ISA flags: a stand-in <immintrin.h> from
# tests/simd_emulation takes their intrinsics from SIMDe, so their vector paths run on any
# x86-64 processor.
set(OSTREL_AVX512_FLAGS -mavx512f -mavx512vl -mavx512bw -mavx512dq -mavx512bf16 -mavx512vbmi -mavx512vbmi2 -mavx2 -mfma -mf16c -mbmi2)
function(ostrel_avx512_sources)
  if(OSTREL_SIMD_EMULATION)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/tests/simd_emulation/include"
                 COMPILE_DEFINITIONS OSTREL_SIMD_EMULATION
                 COMPILE_OPTIONS -Wno-psabi)
  else()
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES COMPILE_OPTIONS "${OSTREL_AVX512_FLAGS}")
  endif()
endfunction()

function(ostrel_finish_library)
  get_property(components GLOBAL PROPERTY OSTREL_COMPONENTS)
  # Directly linked object libraries contribute their objects; the empty file only gives
  # CMake a source to hang each library on.
  add_library(ostrelrt SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(ostrelrt PUBLIC $<BUILD_INTERFACE:ostrel_headers> PRIVATE ${components})
  # Only the exports leave the shared library, and its own calls bind to its own functions
  # (roundevenf must never resolve to libm's).
  target_link_options(ostrelrt PRIVATE ${OSTREL_NO_UNDEFINED} -Wl,--exclude-libs,ALL -Wl,-Bsymbolic-functions
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/ostrelrt.map)
  set_property(TARGET ostrelrt APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/ostrelrt.map)
  add_library(ostrelrt::ostrelrt ALIAS ostrelrt)
  add_library(ostrelrt_static STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(ostrelrt_static PUBLIC ostrel_headers ${components})
  target_include_directories(ostrelrt_static PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# The public headers, with the version header generated beside them in the build tree.
set(OSTREL_GENERATED_INCLUDE ${PROJECT_BINARY_DIR}/generated/include)
set(OSTREL_VERSION_HEADER ${OSTREL_GENERATED_INCLUDE}/ostrelrt/version.h)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${OSTREL_VERSION_HEADER} @ONLY)
add_library(ostrel_headers INTERFACE)
target_include_directories(ostrel_headers INTERFACE ${PROJECT_SOURCE_DIR}/include ${OSTREL_GENERATED_INCLUDE})
