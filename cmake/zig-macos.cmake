# Toolchain for cross-compiling to macOS with Zig's clang, which brings the macOS headers, the
# stubs of its system library and libc++ along. scripts/build-macos.sh sets it up:
#   TOLVEX_ZIG_WRAPPERS  a folder with `c++-<arch>`, `ar` and `ranlib`, each running zig
#   TOLVEX_MACOS_ARCH    aarch64 or x86_64
set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 20 is macOS 11, the oldest release the wrappers target.
set(CMAKE_SYSTEM_VERSION 20)
if(TOLVEX_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(TOLVEX_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "TOLVEX_MACOS_ARCH must be aarch64 or x86_64")
endif()
# try_compile projects read this file again and need the same two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVEX_ZIG_WRAPPERS TOLVEX_MACOS_ARCH)

set(CMAKE_CXX_COMPILER ${TOLVEX_ZIG_WRAPPERS}/c++-${TOLVEX_MACOS_ARCH})
set(CMAKE_AR ${TOLVEX_ZIG_WRAPPERS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOLVEX_ZIG_WRAPPERS}/ranlib CACHE FILEPATH "")
# No Xcode here: the compiler knows its target and headers, so CMake must add no SDK or version.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

# Nothing of this machine's own libraries or headers is looked up for the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
