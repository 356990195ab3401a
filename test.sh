#!/usr/bin/env bash
# Configure, build and run the tests.
#   bash test.sh              release build in build/
#   bash test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
#   bash test.sh --aarch64    Arm64 cross build in build-aarch64/, its tests
#                             run under the user-mode emulator on a processor
#                             with the 8-bit dot-product instructions and one
#                             without, then its forward pass compared bit for
#                             bit with the portable code of build/ (built
#                             first when missing)
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

if [[ "${1:-}" == "--aarch64" ]]; then
  if [[ ! -x build/tools/logits || ! -x build/tools/write_model ]]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build -j "$jobs" --target logits write_model
  fi
  dir=build-aarch64
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVARNEL_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== Arm64 tests, emulated processor with the dot-product instructions"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  # The engine is what depends on the processor.
  echo "== Arm64 engine tests, emulated Cortex-A53 (no dot-product instructions)"
  QEMU_CPU=cortex-a53 ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L engine
  echo "== Arm64 forward pass against the x86-64 portable code"
  bash tools/compare_arm64_logits.sh build "$dir"
  exit 0
fi

dir=build
flags=(-DCMAKE_BUILD_TYPE=Release)
if [[ "${1:-}" == "--sanitize" ]]; then
  dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_SANITIZE=ON)
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
