# Cross build of a self-contained Windows x64 program with MinGW-w64 (posix
# thread model), run through Wine where CMake or CTest needs to execute it.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# One .exe that needs no MinGW runtime DLLs on the target machine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Boost is header-only for this program. The host's headers are reached
# through a folder that holds nothing but the boost tree, so that no other
# header of the host system is mixed into the Windows build.
get_property(_quorvel_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _quorvel_in_try_compile)
  set(_quorvel_boost_dir "${CMAKE_BINARY_DIR}/boost-include")
  if(NOT EXISTS "${_quorvel_boost_dir}/boost")
    file(MAKE_DIRECTORY "${_quorvel_boost_dir}")
    file(CREATE_LINK /usr/include/boost "${_quorvel_boost_dir}/boost" SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR "${_quorvel_boost_dir}" CACHE PATH "Boost headers for the Windows build")
  set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "The host's Boost package files describe host paths")
  set(Boost_NO_SYSTEM_PATHS ON CACHE BOOL "")
endif()
