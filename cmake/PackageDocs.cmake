# The Debian changelog and copyright of every package, the plug-in's (cmake/Packaging.cmake) and
# the host's (packaging/). Sets QLT507D_PACKAGE_MAINTAINER and
# QLT507D_PACKAGE_DATE and defines qlt507d_package_docs(PACKAGE COMPONENT).
#
# The changelog gives the packages their maintainer; its newest entry must be this version.
set(_qlt507d_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qlt507d_debian}/changelog)
file(STRINGS ${_qlt507d_debian}/changelog _qlt507d_changelog)
list(GET _qlt507d_changelog 0 _qlt507d_newest)
if(NOT _qlt507d_newest MATCHES "^qlt507d \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with '${_qlt507d_newest}', not version ${PROJECT_VERSION}")
endif()
list(FILTER _qlt507d_changelog INCLUDE REGEX "^ -- ")
list(GET _qlt507d_changelog 0 _qlt507d_signature)
if(NOT _qlt507d_signature MATCHES "^ -- ([^<]+ <[^>]+>)  (.+)$")
  message(FATAL_ERROR "packaging/debian/changelog: no maintainer and date in '${_qlt507d_signature}'")
endif()
set(QLT507D_PACKAGE_MAINTAINER "${CMAKE_MATCH_1}")
# The entry's date, as seconds since 1970, for what is generated from it.
execute_process(COMMAND date -d "${CMAKE_MATCH_2}" +%s OUTPUT_VARIABLE QLT507D_PACKAGE_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _qlt507d_rc)
if(NOT _qlt507d_rc EQUAL 0)
  message(FATAL_ERROR "packaging/debian/changelog: '${CMAKE_MATCH_2}' is not a date")
endif()

# What Debian wants beside every package's files: its copyright, and its changelog compressed
# without a time stamp, in /usr/share/doc/PACKAGE. COMPONENT is installed only when named, so
# that a plain `cmake --install` leaves them out.
execute_process(COMMAND gzip -9nc ${_qlt507d_debian}/changelog OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
                RESULT_VARIABLE _qlt507d_rc)
if(NOT _qlt507d_rc EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/debian/changelog failed")
endif()
function(qlt507d_package_docs package component)
  install(FILES ${_qlt507d_debian}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

