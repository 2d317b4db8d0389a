# Install layout, as a host developer expects of a library package:
#   lib/libkestrune.so.2, lib/libkplatform.so.2 (+ .so links)  the engine and the platform library
#   lib/kestrune/                       the twelve run-time libraries, found there by the platform's loader
#   include/kestrune/                   kestrune.h, kestrune_host.h, kplatform.h (#include <kestrune/kestrune.h>)
#   lib/pkgconfig/kestrune.pc           no rpath: the host's own link decides where libraries come from
#   lib/cmake/Kestrune/                 find_package(Kestrune): Kestrune::kestrune, Kestrune::kplatform
#   bin/kestrune, share/man/man1/kestrune.1, share/bash-completion/completions/kestrune
get_property(runtime_targets GLOBAL PROPERTY KESTRUNE_RUNTIME_TARGETS)
install(TARGETS kestrune kplatform
  EXPORT KestruneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Bound by file name at run time, never linked by a host: out of the linker's
# directory, so that no host links them by accident and no other package's
# file of the same name shadows them.
install(TARGETS ${runtime_targets}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kestrune
  RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/kestrune)
install(TARGETS kestrune_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES engine/include/kestrune.h platform/include/kestrune_host.h platform/include/kplatform.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrune)

# The prefix relative to the .pc file itself, so the package moves with its
# directory: one ".." per component of the pkgconfig directory (lib/pkgconfig,
# or lib/x86_64-linux-gnu/pkgconfig on a multiarch libdir).
string(REGEX REPLACE "[^/]+" ".." KESTRUNE_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(cmake/kestrune.pc.in ${CMAKE_BINARY_DIR}/kestrune.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kestrune.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(CMakePackageConfigHelpers)
install(EXPORT KestruneTargets NAMESPACE Kestrune:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)
configure_package_config_file(cmake/KestruneConfig.cmake.in ${CMAKE_BINARY_DIR}/KestruneConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KestruneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KestruneConfig.cmake ${CMAKE_BINARY_DIR}/KestruneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)
