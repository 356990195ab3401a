#!/usr/bin/env bash
# Set up a fresh Debian machine, build, and run the main job once: write a
# demo model file with the project's own writer and answer one request
# against the example tools and facts in examples/, printing the turn's
# result JSON. Missing packages are installed as root, or through sudo when
# run by another user.
#   bash setup.sh --aarch64   also installs the Arm64 cross compiler and the
#                             user-mode emulator that `bash test.sh --aarch64`
#                             uses (GoogleTest's sources come with
#                             libgtest-dev)
#   bash setup.sh --fuzz      also installs clang and its runtime, which the
#                             fuzz targets (`bash fuzz/run.sh`) are built with
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build gcc g++ libgtest-dev libbenchmark-dev)
for option in "$@"; do
  case "$option" in
    --aarch64) packages+=(g++-aarch64-linux-gnu qemu-user) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
  esac
done
need=()
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup.sh: installing ${need[*]} needs root; run it as root or install sudo" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  "${as_root[@]}" apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"

mkdir -p out
# The writer's tiny preset, with a context long enough for the example
# tools in the prompt.
build/tools/write_model --out out/demo.zelk --preset tiny --seed 2 --set context_length=4096
echo
echo "Demo: one request answered against the tools of examples/tools.json and the"
echo "facts of examples/system.json. out/demo.zelk is the model writer's 'tiny'"
echo "preset with random weights: whatever calls it makes are well-formed and valid"
echo "against the tool schemas, but not meaningful (see README.md)."
echo
build/app/varnel --model out/demo.zelk --tools examples/tools.json --system examples/system.json \
  --max 48 --prompt "Turn on the kitchen lights"
