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
set(QLT507D_PLUGIN_PACKAGE qlt507d-plugin-${QLT507D_STRING_ABI})

include(${CMAKE_CURRENT_LIST_DIR}/PackageDocs.cmake)
set(CPACK_PACKAGE_CONTACT "${QLT507D_PACKAGE_MAINTAINER}")
qlt507d_package_docs(${QLT507D_PLUGIN_PACKAGE} plugin-doc)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/${QLT507D_PLUGIN_PACKAGE}
        COMPONENT plugin-doc EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME ${QLT507D_PLUGIN_PACKAGE})
# Both install the same file: one at a time.
set(CPACK_DEBIAN_PACKAGE_CONFLICTS qlt507d-plugin-${_qlt507d_other_abi})
set(CPACK_DEBIAN_PACKAGE_REPLACES qlt507d-plugin-${_qlt507d_other_abi})
set(CPACK_DEBIAN_PACKAGE_PROVIDES qlt507d-plugin)
set(CPACK_DEBIAN_PACKAGE_SOURCE qlt507d)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_PACKAGE_VENDOR "qlt507d developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QLT507D power meter plug-in for the monitoring controller")
set(CPACK_PACKAGE_DESCRIPTION "The device-driver plug-in qlt507d.so, which a monitoring and data-collection
controller on 32-bit little-endian MIPS Linux loads from /usr/lib/qor/plugins/
to poll and control QLT507D three-phase power meters over Modbus RTU. This
one is for a controller framework built with the ${QLT507D_STRING_ABI} std::string
ABI; its README says how to tell which one a controller needs.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the plug-in and its documents: the controller and simulator stay on the bench.
set(CPACK_COMPONENTS_ALL plugin plugin-doc)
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

# cpack packages what the build made: its preinstall step does not build every target first
# (package_host builds what the host package holds; the tests are not among it).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
