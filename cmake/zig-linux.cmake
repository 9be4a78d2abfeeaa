# Toolchain for the portable Linux release builds with Zig's clang, which brings glibc 2.28's
# headers and stubs and links libc++ in: the binary asks for no newer glibc and loads nothing at
# start but the C library's own parts. scripts/release.sh sets it up:
#   TOLVEX_ZIG_WRAPPERS  a folder with `c++-<arch>-linux`, `ar` and `ranlib`, each running zig
#   TOLVEX_LINUX_ARCH    aarch64 or x86_64
set(CMAKE_SYSTEM_NAME Linux)
if(NOT TOLVEX_LINUX_ARCH MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "TOLVEX_LINUX_ARCH must be aarch64 or x86_64")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${TOLVEX_LINUX_ARCH})
# try_compile projects read this file again and need the same two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVEX_ZIG_WRAPPERS TOLVEX_LINUX_ARCH)

set(CMAKE_CXX_COMPILER ${TOLVEX_ZIG_WRAPPERS}/c++-${TOLVEX_LINUX_ARCH}-linux)
set(CMAKE_AR ${TOLVEX_ZIG_WRAPPERS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOLVEX_ZIG_WRAPPERS}/ranlib CACHE FILEPATH "")
# Before 2.34 the threads and dlopen live in libraries of their own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-lpthread -ldl")

# Nothing of this machine's own libraries or headers is looked up for the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
