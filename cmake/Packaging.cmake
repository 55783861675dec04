# A .deb and a .tar.gz holding the stripped plug-in and its README, for the build's target and
# std::string ABI: a controller whose framework was built with the pre-C++11 string ABI needs
# the oldabi package, one built with the C++11 ABI (std::__cxx11) the cxx11abi package.
if(CMAKE_CXX_FLAGS MATCHES "_GLIBCXX_USE_CXX11_ABI=0")
  set(QLT507D_STRING_ABI oldabi)
  set(_qlt507d_other_abi cxx11abi)
else()
  set(QLT507D_STRING_ABI cxx11abi)
  set(_qlt507d_other_abi oldabi)
endif()
set(CPACK_PACKAGE_NAME qlt507d-plugin-${QLT507D_STRING_ABI})
# Both install the same file: one at a time.
set(CPACK_DEBIAN_PACKAGE_CONFLICTS qlt507d-plugin-${_qlt507d_other_abi})
set(CPACK_DEBIAN_PACKAGE_REPLACES qlt507d-plugin-${_qlt507d_other_abi})
set(CPACK_DEBIAN_PACKAGE_PROVIDES qlt507d-plugin)
set(CPACK_PACKAGE_VENDOR "qlt507d developers")
set(CPACK_PACKAGE_CONTACT "qlt507d developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QLT507D three-phase power meter plug-in for the monitoring controller")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the plug-in's component: the controller and simulator stay on the bench.
set(CPACK_COMPONENTS_ALL plugin)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "mipsel")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE mipsel)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_arch})
endif()
set(CPACK_SYSTEM_NAME ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
# dpkg-shlibdeps cannot map a cross build's libraries to the target's packages: the Depends
# come from the symbol versions the built library references, when cpack runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_QLT507D_BUILD_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_QLT507D_OBJDUMP "${CMAKE_OBJDUMP}")
set(CPACK_QLT507D_LIBRARY "${CMAKE_BINARY_DIR}/plugin/qlt507d.so")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackDepends.cmake")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)

# The host package, for the build machine: qlt507d-host with its runtime, the plug-in, the
# simulator, the systemd unit and its user. Made apart from the plug-in's package, with
# `cmake --build build/default --target package_host` (cpack --config CPackHostConfig.cmake).
if(NOT CMAKE_CROSSCOMPILING AND QLT507D_BUILD_PROGRAMS)
  set(QLT507D_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackHostConfig.cmake.in ${CMAKE_BINARY_DIR}/CPackHostConfig.cmake @ONLY)
  add_custom_target(package_host
    COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackHostConfig.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "qlt507d-host package"
    VERBATIM)
  add_dependencies(package_host qlt507d-host qlt507d qlt507d-sim)
endif()
