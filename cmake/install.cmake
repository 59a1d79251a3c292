# Installation: the library, its header, a CMake package (target
# orvex_extra::orvex_extra) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS orvex_extra LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/orvex_extra.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Where the host's CUDA installation is: cuFile and the driver's link stub.
set(ORVEX_CUDA_DIR /usr/local/cuda CACHE PATH "The CUDA installation the installed package points hosts to")

# The package describes the imported target itself: an exported target
# would drag the build's stand-in cuFile along as a dependency.
set(ORVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvex_extra)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvex_extraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvex_extraConfig.cmake INSTALL_DESTINATION ${ORVEX_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvex_extraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvex_extraConfig.cmake
  ${PROJECT_BINARY_DIR}/orvex_extraConfigVersion.cmake DESTINATION ${ORVEX_CMAKE_DIR})

# Relative to the pkg-config file, so that an installed tree can move.
file(RELATIVE_PATH ORVEX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ORVEX_PC_TO_PREFIX "${ORVEX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvex_extra.pc.in ${PROJECT_BINARY_DIR}/orvex_extra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvex_extra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
