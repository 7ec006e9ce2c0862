# Libraries of the Windows build, all linked statically so that both programs import only
# system DLLs. They come from the prefix that scripts/windows-deps.sh builds (OpenSSL,
# nghttp2, libcurl, RE2, fmt, GoogleTest, libzip for the tests, nlohmann-json's headers) and
# from Debian's libz-mingw-w64-dev.
if(NOT QN_WINDOWS_PREFIX OR NOT EXISTS ${QN_WINDOWS_PREFIX}/.complete)
  message(FATAL_ERROR "QN_WINDOWS_PREFIX must name the prefix that scripts/windows-deps.sh built")
endif()
set(CMAKE_PREFIX_PATH ${QN_WINDOWS_PREFIX})
set(P ${QN_WINDOWS_PREFIX})

# Test programs built without the optimiser keep one COFF section per inline function, more
# than the 32767 a plain object may hold.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Wa,-mbig-obj>)
# Resources (the programs' manifest and the adapter DLL they carry) through windres.
enable_language(RC)
# The C++ runtime, winpthreads and libgcc go into each program.
add_link_options(-static -static-libgcc -static-libstdc++)
# Unicode Win32 entry points, and no min/max macros from windows.h.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
# GCC 12's libstdc++ builds std::binary_semaphore on its own atomic wait where the system
# has no futex, and that wait can miss a wake-up: std::stop_callback (every scope's
# cancellation) then hangs now and then. The POSIX semaphores of winpthreads do not.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${P}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${P}/include INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${P}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(PkgConfig::NGHTTP2 STATIC IMPORTED)
set_target_properties(PkgConfig::NGHTTP2 PROPERTIES IMPORTED_LOCATION ${P}/lib/libnghttp2.a
  INTERFACE_INCLUDE_DIRECTORIES ${P}/include INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)

add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a)
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR /usr/x86_64-w64-mingw32/include CACHE PATH "")

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${P}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${P}/include INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;PkgConfig::NGHTTP2;ZLIB::ZLIB;ws2_32;crypt32;bcrypt;advapi32")

# Only the tests link libzip, to read the archives of the zip writer back.
add_library(PkgConfig::LIBZIP STATIC IMPORTED)
set_target_properties(PkgConfig::LIBZIP PROPERTIES IMPORTED_LOCATION ${P}/lib/libzip.a
  INTERFACE_INCLUDE_DIRECTORIES ${P}/include INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;advapi32")

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${P}/include)

find_package(fmt REQUIRED)
find_package(re2 REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES re2::re2)

# Test programs that the Windows build leaves out, with the reason. The in-process test server,
# the fake control plane, the fake broker and the fake relay of tests/ run inside the Windows
# test programs too (their sockets through tests/support/test_socket_windows.cpp), so what
# needs only them runs under Wine.
set(QN_LINUX_ONLY_TESTS
  # What Wine cannot do: network namespaces (a Linux kernel facility the tests put their
  # devices in), dig, and PowerShell, which Wine does not have (on Linux these tests answer
  # PowerShell through the stand-in table of tests/support).
  ping_test routing_test provider_test dns_test
  adfs_test posture_test info_test clientos_test
  # What Wine cannot do: the options store's "selected_config" link, which its cases make and
  # follow (Wine 8.0's CreateSymbolicLinkW reports success and makes no link).
  options_test
)

# Test programs that load the filter engine stand-in (internal/platform/fwpuclnt_standin_windows.c)
# in place of the system's fwpuclnt.dll: built into the stand-in's folder, where no other program
# lies to pick it up, and run with Wine told to take the DLL found there.
set(QN_FWP_STANDIN_DIR ${CMAKE_BINARY_DIR}/bin/fwp-standin)
function(qn_with_fwp_standin target)
  if(NOT TARGET ${target})
    return()
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QN_FWP_STANDIN_DIR})
  target_link_libraries(${target} PRIVATE qn_fwp_standin_support)
  add_dependencies(${target} qn_fwpuclnt_standin)
  set_tests_properties(${target} PROPERTIES ENVIRONMENT "WINEDLLOVERRIDES=mscoree,mshtml=\\;fwpuclnt=n")
endfunction()
