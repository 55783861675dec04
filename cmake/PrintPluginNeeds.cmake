# Prints, one a line, the "package>=version" entries a built plug-in needs:
# cmake -DOBJDUMP=... -DLIBRARY=... -DARCH=<dpkg architecture of this machine> -P PrintPluginNeeds.cmake
include(${CMAKE_CURRENT_LIST_DIR}/PluginDepends.cmake)
qlt507d_plugin_depends("${OBJDUMP}" "${LIBRARY}" /var/lib/dpkg/info "${ARCH}" needs)
string(REPLACE ";" "\n" text "${needs}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${text}")
