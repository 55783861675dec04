# Read by cpack when it packages: the Depends field from the library as built.
include(${CMAKE_CURRENT_LIST_DIR}/PluginDepends.cmake)
if(CPACK_GENERATOR STREQUAL "DEB")
  qlt507d_plugin_depends("${CPACK_QLT507D_OBJDUMP}" "${CPACK_QLT507D_LIBRARY}" /var/lib/dpkg/info
                         "${CPACK_QLT507D_BUILD_ARCH}" depends)
  qlt507d_depends_field("${depends}" CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
