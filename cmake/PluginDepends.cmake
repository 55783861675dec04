# The Debian dependencies a built plug-in really has, read from the symbol versions it
# references (objdump -T): libc6 from the newest GLIBC_ node, libstdc++6 from the newest
# GLIBCXX_ and CXXABI_ nodes and libgcc-s1 from the newest GCC_ node, each mapped to the
# package version through Debian's own symbols file of that library; jsoncpp, whose
# symbols carry no versions, from its shlibs entry.
#
# qlt507d_plugin_depends(OBJDUMP LIBRARY INFO_DIR ARCH OUT) sets OUT to a list of
# "package>=version" entries. INFO_DIR holds the symbols and shlibs files (/var/lib/dpkg/info)
# of ARCH, the build machine's architecture: the version nodes are the same on every target.

function(_qlt507d_newest_node text prefix out)
  string(REGEX MATCHALL "${prefix}_[0-9][0-9.]*" nodes "${text}")
  set(newest "")
  foreach(node IN LISTS nodes)
    string(REPLACE "${prefix}_" "" v "${node}")
    if(newest STREQUAL "" OR v VERSION_GREATER newest)
      set(newest "${v}")
    endif()
  endforeach()
  set(${out} "${newest}" PARENT_SCOPE)
endfunction()

# The package version from which NODE is in the library, by SYMBOLS_FILE.
function(_qlt507d_node_version symbols_file node out)
  if(NOT EXISTS "${symbols_file}")
    message(FATAL_ERROR "no symbols file ${symbols_file} to map ${node} to a package version")
  endif()
  file(STRINGS "${symbols_file}" lines REGEX "^ ${node}@${node} ")
  if(NOT lines)
    message(FATAL_ERROR "${symbols_file} does not name the version node ${node}")
  endif()
  list(GET lines 0 line)
  string(REGEX REPLACE "^ [^ ]+ ([^ ]+).*$" "\\1" version "${line}")
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

function(qlt507d_plugin_depends objdump library info_dir arch out)
  execute_process(COMMAND ${objdump} -T ${library} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${objdump} -T failed on ${library}")
  endif()
  # Only what the library takes from others: its undefined symbols.
  string(REPLACE "\n" ";" lines "${table}")
  set(undefined "")
  foreach(line IN LISTS lines)
    if(line MATCHES "\\*UND\\*")
      string(APPEND undefined "${line}\n")
    endif()
  endforeach()

  set(depends "")
  _qlt507d_newest_node("${undefined}" GLIBC glibc)
  if(glibc STREQUAL "")
    message(FATAL_ERROR "${library} references no GLIBC_ version: not a glibc library?")
  endif()
  # libc6 is numbered after glibc itself.
  list(APPEND depends "libc6>=${glibc}")

  set(stdcxx "")
  foreach(prefix GLIBCXX CXXABI)
    _qlt507d_newest_node("${undefined}" ${prefix} v)
    if(NOT v STREQUAL "")
      _qlt507d_node_version("${info_dir}/libstdc++6:${arch}.symbols" "${prefix}_${v}" pv)
      if(stdcxx STREQUAL "" OR pv VERSION_GREATER stdcxx)
        set(stdcxx "${pv}")
      endif()
    endif()
  endforeach()
  if(NOT stdcxx STREQUAL "")
    list(APPEND depends "libstdc++6>=${stdcxx}")
  endif()

  _qlt507d_newest_node("${undefined}" GCC gcc)
  if(NOT gcc STREQUAL "")
    _qlt507d_node_version("${info_dir}/libgcc-s1:${arch}.symbols" "GCC_${gcc}" pv)
    list(APPEND depends "libgcc-s1>=${pv}")
  endif()

  set(shlibs "${info_dir}/libjsoncpp25:${arch}.shlibs")
  if(NOT EXISTS "${shlibs}")
    message(FATAL_ERROR "no shlibs file ${shlibs} for jsoncpp")
  endif()
  file(STRINGS "${shlibs}" entry REGEX "^libjsoncpp 25 ")
  if(NOT entry MATCHES "libjsoncpp25 \\(>= ([^)]+)\\)")
    message(FATAL_ERROR "${shlibs} gives no version for libjsoncpp25")
  endif()
  list(APPEND depends "libjsoncpp25>=${CMAKE_MATCH_1}")

  set(${out} "${depends}" PARENT_SCOPE)
endfunction()

# "a>=1, b>=2" as a Depends field: "a (>= 1), b (>= 2)".
function(qlt507d_depends_field depends out)
  set(field "")
  foreach(d IN LISTS depends)
    string(REPLACE ">=" " (>= " d "${d}")
    if(NOT field STREQUAL "")
      string(APPEND field ", ")
    endif()
    string(APPEND field "${d})")
  endforeach()
  set(${out} "${field}" PARENT_SCOPE)
endfunction()
