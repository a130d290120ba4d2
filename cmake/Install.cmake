# What `cmake --install` puts under a prefix: the two shared libraries, the public headers, the
# files find_package(ostrelrt) and pkg-config read, and the example host. The installed
# libraries find each other beside themselves, and the host finds them from bin/, wherever the
# prefix is moved.

include(CMakePackageConfigHelpers)

# The emulated kernels are for tests only: such a build never installs, so that no shipped
# library holds SIMDe code in place of AVX-512. The install test alone overrides it.
if(OSTREL_SIMD_EMULATION)
  install(CODE [[
    if(NOT "$ENV{OSTREL_INSTALL_EMULATED_FOR_TESTS}" STREQUAL "1")
      message(FATAL_ERROR "This build has OSTREL_SIMD_EMULATION=ON: its AVX-512 kernels run "
        "through SIMDe and it is for tests only. Install a release build instead: "
        "scripts/install <prefix>, or configure a build directory without OSTREL_SIMD_EMULATION.")
    endif()
  ]])
endif()

set_target_properties(ostrelrt PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME ostrelrt
  INSTALL_RPATH "$ORIGIN")
set_target_properties(vexa_coreutil PROPERTIES INSTALL_RPATH "$ORIGIN")
target_include_directories(ostrelrt INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The public headers need C++17 (std::any in Options): a host compiling them gets it too.
target_compile_features(ostrelrt INTERFACE cxx_std_17)

install(TARGETS ostrelrt EXPORT ostrelrtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vexa_coreutil LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET ostrel_run_model)
  file(RELATIVE_PATH ostrel_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(ostrel_run_model PROPERTIES INSTALL_RPATH "$ORIGIN/${ostrel_bin_to_lib}")
  install(TARGETS ostrel_run_model RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The public headers, named one by one: the device runtime's inspection header is for tests.
file(GLOB ostrel_public_headers ${PROJECT_SOURCE_DIR}/include/ostrelrt/*.h)
install(FILES ${ostrel_public_headers} ${OSTREL_VERSION_HEADER}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrelrt)
install(FILES ${PROJECT_SOURCE_DIR}/platform/vexa/include/vexa/vexa.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexa)

set(ostrel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ostrelrt)
install(EXPORT ostrelrtTargets NAMESPACE ostrelrt:: DESTINATION ${ostrel_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ostrelrtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ostrelrtConfig.cmake INSTALL_DESTINATION ${ostrel_cmake_dir})
# A host built for 3.x works with any later 3.y: the major number is the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrelrtConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrelrtConfig.cmake ${PROJECT_BINARY_DIR}/ostrelrtConfigVersion.cmake
  DESTINATION ${ostrel_cmake_dir})

# The .pc file finds the prefix from its own place, so `--install --prefix` anywhere works.
string(REGEX REPLACE "[^/]+" ".." OSTREL_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ostrelrt.pc.in ${PROJECT_BINARY_DIR}/ostrelrt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrelrt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
