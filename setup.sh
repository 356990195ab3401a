#!/usr/bin/env bash
# Set up a fresh Debian machine, build, and run the engine once: write a
# demo model file with the project's own writer and print the next-token
# logits for a few token ids.
set -euo pipefail
cd "$(dirname "$0")"

need=()
for pkg in cmake ninja-build g++ libgtest-dev libbenchmark-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"

mkdir -p out
build/tools/write_model --out out/demo.zelk --preset tiny
build/tools/logits --model out/demo.zelk --ids 1,20,30,40 --top 5
