# Install: the engine, the platform library and the twelve run-time files
# under one lib/ directory, the public headers, a pkg-config file and a CMake
# package for hosts.
get_property(runtime_targets GLOBAL PROPERTY KESTRUNE_RUNTIME_TARGETS)
install(TARGETS kestrune kplatform ${runtime_targets}
  EXPORT KestruneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kestrune_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES engine/include/kestrune.h platform/include/kestrune_host.h platform/include/kplatform.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrune)

configure_file(cmake/kestrune.pc.in ${CMAKE_BINARY_DIR}/kestrune.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kestrune.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(CMakePackageConfigHelpers)
install(EXPORT KestruneTargets NAMESPACE Kestrune:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)
configure_package_config_file(cmake/KestruneConfig.cmake.in ${CMAKE_BINARY_DIR}/KestruneConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KestruneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KestruneConfig.cmake ${CMAKE_BINARY_DIR}/KestruneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)
