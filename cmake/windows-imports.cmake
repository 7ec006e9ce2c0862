# Checks that each Windows program imports only DLLs that Windows itself ships, so that the
# two programs run from their folder alone (everything else is linked in, and the adapter
# DLL is a resource). Run as a script:
#   cmake -DOBJDUMP=<objdump> -DPROGRAMS=<exe>|<exe>... -P cmake/windows-imports.cmake
cmake_minimum_required(VERSION 3.25)
set(system_dlls
  advapi32.dll bcrypt.dll cfgmgr32.dll crypt32.dll dbghelp.dll dnsapi.dll fwpuclnt.dll gdi32.dll
  iphlpapi.dll kernel32.dll msvcrt.dll ncrypt.dll netapi32.dll ntdll.dll ole32.dll oleaut32.dll
  rpcrt4.dll secur32.dll setupapi.dll shell32.dll shlwapi.dll user32.dll userenv.dll version.dll
  wevtapi.dll winhttp.dll wintrust.dll ws2_32.dll wtsapi32.dll)

if(NOT OBJDUMP OR NOT PROGRAMS)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=<objdump> -DPROGRAMS=<exe>|<exe>... -P windows-imports.cmake")
endif()
string(REPLACE "|" ";" programs "${PROGRAMS}")
set(failed FALSE)
foreach(program IN LISTS programs)
  execute_process(COMMAND ${OBJDUMP} -p ${program} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${program} failed (${rc})")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  set(imports "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    list(APPEND imports ${dll})
    if(NOT dll IN_LIST system_dlls)
      message(SEND_ERROR "${program} imports ${dll}, which Windows does not ship")
      set(failed TRUE)
    endif()
  endforeach()
  # A dump read wrongly would find no imports at all and pass.
  if(NOT "kernel32.dll" IN_LIST imports)
    message(FATAL_ERROR "${program}: no import of kernel32.dll found in the output of ${OBJDUMP} -p")
  endif()
  list(REMOVE_DUPLICATES imports)
  message(STATUS "${program} imports ${imports}")
endforeach()
if(failed)
  message(FATAL_ERROR "a program imports a DLL that Windows does not ship")
endif()
