#!/usr/bin/env bash
# Set up a fresh Debian machine, build, and run the engine once: write a
# demo model file with the project's own writer and print the next-token
# logits for a few token ids. Missing packages are installed as root, or
# through sudo when run by another user.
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
build/tools/write_model --out out/demo.zelk --preset tiny
echo
echo "Demo: out/demo.zelk is the model writer's 'tiny' preset with random weights,"
echo "so the ids below mean nothing; it shows the engine loading a model file and"
echo "running the forward pass over the token ids 1, 20, 30, 40."
build/tools/logits --model out/demo.zelk --ids 1,20,30,40 --top 5
