# Toolchain file for building for the appliance's i386 target on an x86_64
# Debian host with the host's multilib compiler (g++-multilib), for instance
# a consumer of an i386 installation of libvexousb:
#   cmake -S . -B build --toolchain /path/to/libvexousb/cmake/i386-linux-gnu.cmake -DCMAKE_PREFIX_PATH=PREFIX
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
