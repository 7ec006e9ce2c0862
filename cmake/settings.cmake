# The values built into the programs that a deployment sets. Each is a cache variable here and
# reaches the code only through internal/settings/settings.h, which the build makes from them
# (internal/settings), so every value is written once.
#
# Run as a script (cmake -D<setting>=<value> -P cmake/settings.cmake) it only checks the values
# given, the defaults standing in for the rest: the settings tests do that.

macro(qn_setting name default doc)
  if(CMAKE_SCRIPT_MODE_FILE)
    if(NOT DEFINED ${name})
      set(${name} "${default}")
    endif()
  else()
    set(${name} "${default}" CACHE STRING "${doc}")
  endif()
endmacro()

qn_setting(QN_LOOKUP_BASE_URI "https://qnsa.quenloft.example/"
  "The lookup service's base address, which tells the control plane of an e-mail address (https, ending in /)")
qn_setting(QN_SUPPORT_CONTACT "support@quenloft.example"
  "The support contact that the lookup's error texts name")
qn_setting(QN_DEFAULT_API "https://api.quenloft.example:443/v1.0"
  "The control plane's base address in a fresh options record (https)")
qn_setting(QN_CONSOLE_URI "https://console.quenloft.example"
  "The web console's address that the desktop program shows (https)")
qn_setting(QN_ONBOARDING_CLIENT_ID "00000000-0000-4000-8000-00000000b0a7"
  "The client identifier that a device not yet registered authenticates with (canonical UUID)")
qn_setting(QN_SERVICE_HOSTS ""
  "IPv4 addresses of the service hosts that keep their routes outside the tunnel while an exit node is in force, separated by ; or ,")
qn_setting(QN_REFERENCE_PING_ADDRESS "1.1.1.1"
  "The public IPv4 address, answering ICMP echo requests, that the reference ping measures against")
qn_setting(QN_WIREGUARD_DLL ""
  "Full path of the WireGuard adapter DLL (wireguard.dll) that both Windows programs carry as their resource WIREGUARD.DLL; empty: the test stand-in built here")

set(QN_IPV4_OCTET "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
set(QN_IPV4_REGEX "^${QN_IPV4_OCTET}\\.${QN_IPV4_OCTET}\\.${QN_IPV4_OCTET}\\.${QN_IPV4_OCTET}$")

# The values go into C++ string literals as they are.
function(qn_check_text name)
  if("${${name}}" MATCHES "[\"\\\\]" OR "${${name}}" MATCHES "[\r\n\t]")
    message(FATAL_ERROR "${name}: \"${${name}}\" holds a quote, a backslash or a control character")
  endif()
endfunction()

# Sets QN_SERVICE_HOST_LIST (the addresses, one list element each) or stops the configuration
# at the first malformed one.
function(qn_check_settings)
  foreach(name QN_LOOKUP_BASE_URI QN_SUPPORT_CONTACT QN_DEFAULT_API QN_CONSOLE_URI QN_ONBOARDING_CLIENT_ID
               QN_SERVICE_HOSTS QN_REFERENCE_PING_ADDRESS)
    qn_check_text(${name})
  endforeach()
  if(NOT QN_LOOKUP_BASE_URI MATCHES "^https://[^/]+(/.*)?/$")
    message(FATAL_ERROR "QN_LOOKUP_BASE_URI: \"${QN_LOOKUP_BASE_URI}\" is not an https address ending in /")
  endif()
  foreach(name QN_DEFAULT_API QN_CONSOLE_URI)
    if(NOT "${${name}}" MATCHES "^https://[^/]+")
      message(FATAL_ERROR "${name}: \"${${name}}\" is not an https address")
    endif()
  endforeach()
  if(NOT QN_SUPPORT_CONTACT MATCHES "[^ ]")
    message(FATAL_ERROR "QN_SUPPORT_CONTACT is empty")
  endif()
  string(REPEAT "[0-9a-f]" 4 h4)
  if(NOT QN_ONBOARDING_CLIENT_ID MATCHES "^${h4}${h4}-${h4}-${h4}-${h4}-${h4}${h4}${h4}$")
    message(FATAL_ERROR "QN_ONBOARDING_CLIENT_ID: \"${QN_ONBOARDING_CLIENT_ID}\" is not a UUID in canonical lower-case form")
  endif()
  if(NOT QN_REFERENCE_PING_ADDRESS MATCHES "${QN_IPV4_REGEX}")
    message(FATAL_ERROR "QN_REFERENCE_PING_ADDRESS: \"${QN_REFERENCE_PING_ADDRESS}\" is not an IPv4 address")
  endif()
  # It goes into a resource script between double quotes.
  qn_check_text(QN_WIREGUARD_DLL)
  if(NOT QN_WIREGUARD_DLL STREQUAL "")
    if(NOT IS_ABSOLUTE "${QN_WIREGUARD_DLL}" OR NOT EXISTS "${QN_WIREGUARD_DLL}" OR IS_DIRECTORY "${QN_WIREGUARD_DLL}")
      message(FATAL_ERROR "QN_WIREGUARD_DLL: \"${QN_WIREGUARD_DLL}\" is not the full path of a file")
    endif()
    file(READ "${QN_WIREGUARD_DLL}" magic LIMIT 2 HEX)
    if(NOT magic STREQUAL "4d5a")
      message(FATAL_ERROR "QN_WIREGUARD_DLL: \"${QN_WIREGUARD_DLL}\" is not a DLL (no MZ header)")
    endif()
  endif()
  string(REPLACE "," ";" hosts "${QN_SERVICE_HOSTS}")
  set(list "")
  foreach(host IN LISTS hosts)
    string(STRIP "${host}" host)
    if(host STREQUAL "")
      continue()
    endif()
    if(NOT host MATCHES "${QN_IPV4_REGEX}")
      message(FATAL_ERROR "QN_SERVICE_HOSTS: \"${host}\" is not an IPv4 address")
    endif()
    list(APPEND list "${host}")
  endforeach()
  set(QN_SERVICE_HOST_LIST "${list}" PARENT_SCOPE)
endfunction()

qn_check_settings()
if(CMAKE_SCRIPT_MODE_FILE)
  message(STATUS "settings: well-formed; service hosts: ${QN_SERVICE_HOST_LIST}")
endif()
