# Install rules of the SDK: libraries, headers, pkg-config files, the CMake package
# (find_package(Nuvrel): Nuvrel::nuvrel, Nuvrel::nuvrel-webkit), the hosts and the script files.
include(CMakePackageConfigHelpers)

set(NUVREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nuvrel)
set(NUVREL_SDK_TARGETS libnuvrel)
if(TARGET libnuvrel-webkit)
  list(APPEND NUVREL_SDK_TARGETS libnuvrel-webkit)
  set(NUVREL_HAS_WEBKIT TRUE)
else()
  set(NUVREL_HAS_WEBKIT FALSE)
endif()

install(TARGETS ${NUVREL_SDK_TARGETS} EXPORT NuvrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/nuvrel/nuvrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nuvrel)
if(NUVREL_HAS_WEBKIT)
  install(FILES ${PROJECT_SOURCE_DIR}/include/nuvrel/nuvrel-webkit.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nuvrel)
endif()

install(EXPORT NuvrelTargets NAMESPACE Nuvrel:: DESTINATION ${NUVREL_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/NuvrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/NuvrelConfig.cmake INSTALL_DESTINATION ${NUVREL_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NuvrelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/NuvrelConfig.cmake ${PROJECT_BINARY_DIR}/NuvrelConfigVersion.cmake
        DESTINATION ${NUVREL_PACKAGE_DIR})

# pkg-config files that find their prefix from where they lie, so that the prefix may be chosen
# at install time (cmake --install --prefix).
file(RELATIVE_PATH NUVREL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" NUVREL_PC_TO_PREFIX "${NUVREL_PC_TO_PREFIX}")
set(NUVREL_PC_FILES nuvrel)
if(NUVREL_HAS_WEBKIT)
  list(APPEND NUVREL_PC_FILES nuvrel-webkit)
endif()
foreach(pc ${NUVREL_PC_FILES})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The hosts, which find the SDK's libraries beside them once installed.
foreach(host nuvrel-host nuvrel nuvrel-shell)
  if(TARGET ${host})
    set_target_properties(${host} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${host} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The script side, for apps that serve it themselves (the npm package has the same files).
install(FILES ${PROJECT_SOURCE_DIR}/web/nuvrel.js ${PROJECT_SOURCE_DIR}/web/nuvrel.mjs
              ${PROJECT_SOURCE_DIR}/web/nuvrel.d.ts ${PROJECT_SOURCE_DIR}/web/nuvrel.d.mts
        DESTINATION ${CMAKE_INSTALL_DATADIR}/nuvrel/web)
