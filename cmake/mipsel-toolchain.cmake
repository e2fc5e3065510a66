# Cross build for 32-bit little-endian MIPS with Debian's mipsel-linux-gnu toolchain, linking the
# libraries unpacked by scripts/mipsel-sysroot.sh. Tests run under qemu-mipsel.
#
#   scripts/mipsel-sysroot.sh
#   cmake -S . -B build/mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-toolchain.cmake \
#         -DCMAKE_BUILD_TYPE=Release
#
# The sysroot holds only the -dev packages and their libraries; glibc, libstdc++ and the gcc
# runtime come from the toolchain's own /usr/mipsel-linux-gnu. That is why this is not a
# --sysroot: the compiler keeps its own C library and only the library search paths change.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT KAVRO_MIPSEL_SYSROOT)
  if(DEFINED ENV{KAVRO_SYSROOT})
    set(KAVRO_MIPSEL_SYSROOT "$ENV{KAVRO_SYSROOT}")
  else()
    get_filename_component(KAVRO_MIPSEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../.sysroot/mipsel"
                           ABSOLUTE)
  endif()
endif()
set(KAVRO_MIPSEL_SYSROOT "${KAVRO_MIPSEL_SYSROOT}" CACHE PATH "Unpacked mipsel -dev packages")
# try_compile projects read this file again; they need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVRO_MIPSEL_SYSROOT)
if(NOT EXISTS "${KAVRO_MIPSEL_SYSROOT}/usr/include")
  message(FATAL_ERROR "No mipsel sysroot at ${KAVRO_MIPSEL_SYSROOT}: run scripts/mipsel-sysroot.sh")
endif()

set(_root "${KAVRO_MIPSEL_SYSROOT}")
set(_libs "${_root}/usr/lib/mipsel-linux-gnu;${_root}/lib/mipsel-linux-gnu")

set(_include "-isystem ${_root}/usr/include/mipsel-linux-gnu -isystem ${_root}/usr/include")
# Sections per function and data object let --gc-sections drop what the binary never calls.
set(CMAKE_C_FLAGS_INIT "${_include} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${_include} -ffunction-sections -fdata-sections")
# The router's flash is small: release builds are optimised for size (kavrod itself is stripped
# after the link, see the top CMakeLists).
set(CMAKE_C_FLAGS_RELEASE_INIT "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Os -DNDEBUG")

set(_link "")
foreach(_dir IN LISTS _libs)
  string(APPEND _link " -L${_dir} -Wl,-rpath-link,${_dir}")
endforeach()
string(APPEND _link " -Wl,--gc-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link}")

# Packages, headers and libraries come only from the sysroot; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (libraries without a CMake package, e.g. libqrencode) reads only the sysroot's .pc files
# and prefixes their paths with the sysroot. Configure time is the only time it runs.
set(ENV{PKG_CONFIG_LIBDIR} "${_root}/usr/lib/mipsel-linux-gnu/pkgconfig:${_root}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_root}")
unset(ENV{PKG_CONFIG_PATH})

# Test executables (and gtest_discover_tests, which lists the tests by running them) go through
# user-mode qemu: the toolchain's loader and libstdc++ come from -L, the sysroot's shared libraries
# from LD_LIBRARY_PATH, which -E sets for the guest only. G_SLICE is for qemu itself: it forks its
# whole self for a guest's fork or posix_spawn, and if another of its threads holds the lock of
# glib's slice allocator at that moment, the child waits for that lock for ever as soon as it
# translates code. Set so, glib allocates with malloc, which glibc keeps usable across a fork.
# The stack limit of 128 KiB is for the guest: its C library takes the default stack of new
# threads from it, so every thread gets what musl gives one on the router when the executable asks
# for nothing more, and the tests prove the code fits even without kavrod's stack-size note. The
# guest's main thread keeps qemu's own 8 MiB.
string(REPLACE ";" ":" _ld_path "${_libs}")
set(CMAKE_CROSSCOMPILING_EMULATOR
    "env;G_SLICE=always-malloc;prlimit;--stack=131072;qemu-mipsel;-L;/usr/mipsel-linux-gnu;-E;LD_LIBRARY_PATH=${_ld_path}")
