# Cross build for Windows x64 with Debian's mingw-w64 (the POSIX thread model, for
# std::thread and std::mutex). The libraries come from scripts/windows-deps, whose
# prefix is VELKOR_WINDOWS_DEPS (a cache variable or the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VELKOR_WINDOWS_DEPS AND DEFINED ENV{VELKOR_WINDOWS_DEPS})
  set(VELKOR_WINDOWS_DEPS "$ENV{VELKOR_WINDOWS_DEPS}")
endif()
# try_compile reads this file again in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKOR_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VELKOR_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables carry the compiler's runtime (libstdc++, libgcc, winpthread) inside, so a
# test program runs under Wine or on Windows without DLLs beside it.
# GCC 12 defines std::type_info::operator== inline in C++23 and again in the static
# libstdc++ (GCC bug 110572): the linker is told to take the first of the two.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
