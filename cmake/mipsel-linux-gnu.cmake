# Cross build for 32-bit little-endian MIPS Linux with Debian's mipsel-linux-gnu GCC.
#
# The compiler brings its own libc and libstdc++ under /usr/mipsel-linux-gnu; the third-party
# libraries come from the sysroot that scripts/mipsel-sysroot.sh assembles. No --sysroot is
# passed to the compiler, since that would hide its own libc. Tests run under qemu-mipsel-static.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

set(_qlt507d_cross_prefix /usr/mipsel-linux-gnu)

# CMAKE_SOURCE_DIR is not yet set when CMake first reads this file, and in try_compile projects
# it names a scratch folder, so the default comes from this file's own place in the repository.
if(NOT QLT507D_MIPSEL_SYSROOT)
  if(DEFINED ENV{QLT507D_MIPSEL_SYSROOT})
    set(_qlt507d_sysroot_default "$ENV{QLT507D_MIPSEL_SYSROOT}")
  else()
    get_filename_component(_qlt507d_sysroot_default "${CMAKE_CURRENT_LIST_DIR}/../build/mipsel-sysroot" ABSOLUTE)
  endif()
  set(QLT507D_MIPSEL_SYSROOT "${_qlt507d_sysroot_default}" CACHE PATH
    "Unpacked mipsel packages of the third-party libraries (scripts/mipsel-sysroot.sh)")
endif()
# try_compile projects do not see the cache, so the setting is handed on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QLT507D_MIPSEL_SYSROOT)

set(_qlt507d_sysroot "${QLT507D_MIPSEL_SYSROOT}")
set(_qlt507d_libdir "${_qlt507d_sysroot}/usr/lib/mipsel-linux-gnu")
if(NOT EXISTS "${_qlt507d_libdir}")
  message(FATAL_ERROR
    "No mipsel sysroot at ${_qlt507d_sysroot}: run scripts/mipsel-sysroot.sh first "
    "or set QLT507D_MIPSEL_SYSROOT")
endif()

# Libraries, headers and packages come only from the target's trees; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${_qlt507d_sysroot}" "${_qlt507d_cross_prefix}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The native compiler searches /usr/include and the multiarch library folder on its own; these
# give the cross compiler the same view of the sysroot (header-only CLI11 and Boost, -lmodbus).
# -rpath-link lets the linker resolve the libraries that the sysroot's libraries need in turn.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${_qlt507d_sysroot}/usr/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${_qlt507d_sysroot}/usr/include")
set(_qlt507d_link_flags "-L${_qlt507d_libdir} -Wl,-rpath-link,${_qlt507d_libdir}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_qlt507d_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_qlt507d_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_qlt507d_link_flags}")

# pkg-config reads only the sysroot's .pc files and prefixes their paths with the sysroot.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${_qlt507d_libdir}/pkgconfig:${_qlt507d_sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_qlt507d_sysroot}")

# qemu's -L makes the program's loader (/lib/ld.so.1) and libc resolve under the cross prefix;
# -E hands the loader the sysroot's library folder. CTest and gtest_discover_tests run test
# programs through this.
find_program(QLT507D_QEMU_MIPSEL qemu-mipsel-static)
if(NOT QLT507D_QEMU_MIPSEL)
  message(FATAL_ERROR "qemu-mipsel-static not found: install qemu-user-static")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${QLT507D_QEMU_MIPSEL};-L;${_qlt507d_cross_prefix};-E;LD_LIBRARY_PATH=${_qlt507d_libdir}")
