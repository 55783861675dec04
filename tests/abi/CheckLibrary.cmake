cmake_minimum_required(VERSION 3.25)
# Fails unless the built plug-in is what a controller can load as it is: no RPATH or RUNPATH,
# DT_NEEDED only the C and C++ runtime and jsoncpp, and no code of the controller framework of
# its own beyond the inline defaults of the framework's headers; the framework's out-of-line
# operations stay references that the controller's binary resolves. With SANITIZED, the
# sanitizers' runtimes may be needed too.
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()
set(failures "")
if(dynamic MATCHES "\\((RPATH|RUNPATH)\\)")
  list(APPEND failures "has a ${CMAKE_MATCH_1} entry")
endif()
string(REPLACE "\n" ";" dynamic_lines "${dynamic}")
set(needed "")
foreach(line IN LISTS dynamic_lines)
  if(NOT line MATCHES "\\(NEEDED\\).*Shared library: \\[(.*)\\]")
    continue()
  endif()
  set(lib "${CMAKE_MATCH_1}")
  list(APPEND needed "${lib}")
  if(SANITIZED AND lib MATCHES "^lib(a|ub|t)san\\.so\\.[0-9]+$")
    continue()
  endif()
  if(NOT lib MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|libgcc_s\\.so\\.1|libstdc\\+\\+\\.so\\.6|libjsoncpp\\.so\\.25)$")
    list(APPEND failures "needs ${lib}")
  endif()
endforeach()
if(NOT "libjsoncpp.so.25" IN_LIST needed OR NOT "libstdc++.so.6" IN_LIST needed)
  list(APPEND failures "does not name jsoncpp and the C++ runtime among its needs: '${needed}'")
endif()

# Every symbol the library defines (local ones included), demangled.
execute_process(COMMAND ${NM} -C --defined-only ${LIBRARY} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
if(defined STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} has no symbol table to check")
endif()
# The framework's inline defaults, and the provider bases the headers define whole.
# Written as plain text; "STRING" stands for the std::string of either ABI.
set(inline_defaults
  "VDeviceInterface::Get_Value(unsigned int, STRING const&) const"
  "VDeviceInterface::LoadFromCache(STRING const&)"
  "VDeviceInterface::DataId() const"
  "VDeviceInterface::DeviceType[abi:cxx11]() const"
  "VDeviceInterface::DeviceType() const"
  "VDeviceInterface::UseControllerDb()"
  "QORVDevice::GetChildVDevice(unsigned int)"
  "QORVDevice::GetAllChildVDevices()"
  "SPModbus::on_error()"
  "Provider::Provider()"
  "Provider::~Provider()"
  "QORSPDeviceProvider::QORSPDeviceProvider()"
  "QORSPDeviceProvider::~QORSPDeviceProvider()"
  "vtable for Provider"
  "typeinfo for Provider"
  "typeinfo name for Provider"
  "vtable for QORSPDeviceProvider"
  "typeinfo for QORSPDeviceProvider"
  "typeinfo name for QORSPDeviceProvider"
)
string(REPLACE "\n" ";" lines "${defined}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(NOT name MATCHES "(^|[ :])(VDeviceInterface|QORVDevice|QORSPDevice|SPModbus|Provider|QORSPDeviceProvider|QORController|ModbusLink)(::|$)"
     AND NOT name MATCHES "(^| )get_ttime\\(")
    continue()
  endif()
  string(REGEX REPLACE "std::(__cxx11::)?basic_string<char, std::char_traits<char>, std::allocator<char> >|std::string"
         "STRING" plain "${name}")
  if(NOT plain IN_LIST inline_defaults)
    list(APPEND failures "defines framework code '${name}'")
  endif()
endforeach()

# What the controller's binary must supply, among them the operations a round calls.
execute_process(COMMAND ${NM} -C -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined)
foreach(ref "QORVDevice::SendSP(int, void const*, int, bool)" "QORVDevice::SaveDeviceHistory("
            "QORVDevice::DoBatchCheckThreshold(" "get_ttime(" "SPModbus::SPModbus()")
  string(FIND "${undefined}" "${ref}" at)
  if(at EQUAL -1)
    list(APPEND failures "does not leave ${ref} to the controller")
  endif()
endforeach()

if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "${LIBRARY}:\n  ${text}")
endif()
message(STATUS "${LIBRARY}: needs ${needed}; no RPATH; framework code only the headers' inline defaults")
