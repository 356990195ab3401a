#!/usr/bin/env bash
# Set up a fresh Debian machine, build, and run the engine once: write a
# demo model file with the project's own writer and print the next-token
# logits for a few token ids. Missing packages are installed as root, or
# through sudo when run by another user.
set -euo pipefail
cd "$(dirname "$0")"

need=()
for pkg in cmake ninja-build gcc g++ libgtest-dev libbenchmark-dev; do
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
