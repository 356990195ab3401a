# Cross-building for 64-bit Arm Linux on another machine with Debian's
# cross compiler (g++-aarch64-linux-gnu), the programs and tests running
# under the user-mode emulator (qemu-user):
#
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The emulator's default processor has the 8-bit dot-product instructions;
# QEMU_CPU=cortex-a53 in the environment runs the same binaries on one
# without them. GoogleTest is built from its sources (/usr/src/googletest,
# Debian's googletest package) with the same compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VARNEL_CROSS_PREFIX aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VARNEL_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${VARNEL_CROSS_PREFIX}-g++)

# Libraries and headers come from the target's root only; programs (the
# build's own tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VARNEL_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and GoogleTest's test discovery run the target's programs through
# the emulator, with the target's shared libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${VARNEL_CROSS_PREFIX})

set(VARNEL_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest sources, built with the cross compiler")
