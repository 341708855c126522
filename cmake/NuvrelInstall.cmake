# SPDX-License-Identifier: MIT
# Install rules of the SDK: libraries, headers, pkg-config files, the CMake package
# (find_package(Nuvrel [COMPONENTS webkit glib]): Nuvrel::nuvrel, Nuvrel::nuvrel-webkit,
# Nuvrel::nuvrel-glib), the hosts,
# the script files, the licence and the changelog.
include(CMakePackageConfigHelpers)

set(NUVREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nuvrel)
if(TARGET libnuvrel-webkit)
  set(NUVREL_HAS_WEBKIT TRUE)
else()
  set(NUVREL_HAS_WEBKIT FALSE)
endif()

# Installed libraries and hosts lose their debug information to a file beside them
# (libnuvrel.so.1.1.0.debug, found by debuggers through the .gnu_debuglink the stripped file
# keeps), in every configuration but Debug. Sanitizer builds keep it in place for their reports.
if(NUVREL_SANITIZE STREQUAL "")
  set(NUVREL_SPLIT_DEBUG_DEFAULT ON)
else()
  set(NUVREL_SPLIT_DEBUG_DEFAULT OFF)
endif()
option(NUVREL_INSTALL_SPLIT_DEBUG "Install stripped binaries with their debug information in .debug files beside them (not in Debug)"
       ${NUVREL_SPLIT_DEBUG_DEFAULT})
# Splits the installed file of a target, from the install script (where CMAKE_INSTALL_CONFIG_NAME
# is the configuration being installed). "cmake --install --strip" has stripped the file already:
# there is nothing left to split then.
function(nuvrel_install_split_debug target destination)
  if(NOT NUVREL_INSTALL_SPLIT_DEBUG)
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "NUVREL_INSTALL_SPLIT_DEBUG needs objcopy")
  endif()
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
    if(NOT CMAKE_INSTALL_CONFIG_NAME STREQUAL \"Debug\" AND NOT CMAKE_INSTALL_DO_STRIP)
      message(STATUS \"Splitting debug information: \${installed}.debug\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${installed}\" \"\${installed}.debug\"
                      COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded \"--add-gnu-debuglink=\${installed}.debug\"
                              \"\${installed}\" COMMAND_ERROR_IS_FATAL ANY)
      file(CHMOD \"\${installed}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()")
endfunction()

# Two export sets, so that an app that wants the C API alone needs no WebKitGTK.
install(TARGETS libnuvrel EXPORT NuvrelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
nuvrel_install_split_debug(libnuvrel ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/nuvrel/nuvrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nuvrel)
install(EXPORT NuvrelTargets NAMESPACE Nuvrel:: DESTINATION ${NUVREL_PACKAGE_DIR})
if(NUVREL_HAS_WEBKIT)
  # libnuvrel-webkit finds libnuvrel beside it, whatever the app's own run path says (a link
  # with --as-needed leaves an app that calls only nuvrel_webkit_* without libnuvrel of its own).
  set_target_properties(libnuvrel-webkit PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS libnuvrel-webkit EXPORT NuvrelWebKitTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  nuvrel_install_split_debug(libnuvrel-webkit ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/nuvrel/nuvrel-webkit.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nuvrel)
  install(EXPORT NuvrelWebKitTargets NAMESPACE Nuvrel:: DESTINATION ${NUVREL_PACKAGE_DIR})
endif()

# libnuvrel-glib, likewise beside libnuvrel, in an export set of its own (it needs GIO).
set_target_properties(libnuvrel-glib PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS libnuvrel-glib EXPORT NuvrelGLibTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
nuvrel_install_split_debug(libnuvrel-glib ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/nuvrel/nuvrel-glib.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nuvrel)
install(EXPORT NuvrelGLibTargets NAMESPACE Nuvrel:: DESTINATION ${NUVREL_PACKAGE_DIR})
# Its introspection data where GObject introspection looks in the prefix; the typelib names the
# library by its installed path, so that GI_TYPELIB_PATH alone finds both.
if(TARGET nuvrel_introspection)
  install(FILES ${PROJECT_BINARY_DIR}/src/sdk/Nuvrel-1.0.gir DESTINATION ${CMAKE_INSTALL_DATADIR}/gir-1.0)
  install(FILES ${PROJECT_BINARY_DIR}/src/sdk/vapi/nuvrel-glib.vapi ${PROJECT_BINARY_DIR}/src/sdk/vapi/nuvrel-glib.deps
          DESTINATION ${CMAKE_INSTALL_DATADIR}/vala/vapi)
  install(CODE "
    set(typelib_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/girepository-1.0\")
    file(MAKE_DIRECTORY \"\${typelib_dir}\")
    message(STATUS \"Installing: \${typelib_dir}/Nuvrel-1.0.typelib\")
    execute_process(COMMAND \"${NUVREL_G_IR_COMPILER}\" \"${PROJECT_BINARY_DIR}/src/sdk/Nuvrel-1.0.gir\"
                            \"--output=\${typelib_dir}/Nuvrel-1.0.typelib\"
                            \"--shared-library=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:libnuvrel-glib>\"
                    COMMAND_ERROR_IS_FATAL ANY)")
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/NuvrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/NuvrelConfig.cmake INSTALL_DESTINATION ${NUVREL_PACKAGE_DIR})
# From 1.0 on a major version keeps its ABI; before it, each minor version is a release of its own.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(NUVREL_COMPATIBILITY SameMinorVersion)
else()
  set(NUVREL_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NuvrelConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY ${NUVREL_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/NuvrelConfig.cmake ${PROJECT_BINARY_DIR}/NuvrelConfigVersion.cmake
        DESTINATION ${NUVREL_PACKAGE_DIR})

# pkg-config files that find their prefix from where they lie, so that the prefix may be chosen
# at install time (cmake --install --prefix). They name the libraries libnuvrel opens at run time
# (dlopen), which no linker sees: the sonames the build found.
file(RELATIVE_PATH NUVREL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" NUVREL_PC_TO_PREFIX "${NUVREL_PC_TO_PREFIX}")
set(NUVREL_RUNTIME_LIBRARIES ${NUVREL_LIBCURL_SONAME})
foreach(module libavformat libavcodec libavutil)
  string(REGEX MATCH "^[0-9]+" major "${LIBAV_${module}_VERSION}")
  list(APPEND NUVREL_RUNTIME_LIBRARIES ${module}.so.${major})
endforeach()
string(REGEX MATCH "^[0-9]+" major "${SWSCALE_VERSION}")
list(APPEND NUVREL_RUNTIME_LIBRARIES libswscale.so.${major} ${NUVREL_LIBCRYPTO_SONAME})
list(JOIN NUVREL_RUNTIME_LIBRARIES " " NUVREL_RUNTIME_LIBRARIES)
set(NUVREL_PC_FILES nuvrel nuvrel-glib)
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
    nuvrel_install_split_debug(${host} ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The script side, for apps that serve it themselves (the npm package has the same files).
install(FILES ${PROJECT_SOURCE_DIR}/web/nuvrel.js ${PROJECT_SOURCE_DIR}/web/nuvrel.mjs
              ${PROJECT_SOURCE_DIR}/web/nuvrel.d.ts ${PROJECT_SOURCE_DIR}/web/nuvrel.d.mts
        DESTINATION ${CMAKE_INSTALL_DATADIR}/nuvrel/web)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
