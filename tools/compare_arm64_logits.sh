#!/usr/bin/env bash
# The forward pass on Arm64 against the portable code on x86-64, bit for bit.
#
#   tools/compare_arm64_logits.sh HOST_BUILD AARCH64_BUILD
#
# Writes models with the host's model writer, runs the host's logits program
# with the portable code (the reference; and with the 8-bit dot-product
# kernels when the host has them) and the Arm64 logits program under the
# user-mode emulator, on its default processor (with the dot-product
# instructions) and on a Cortex-A53 (without), and compares the raw logits
# files. The ids are fed in calls of 6, 6 and 1 tokens, so the many-token
# and the one-token kernels both produce what is compared.
#
# With the dot-product instructions the int8 cache takes the single-token
# attention, whose softmax weights are 21-bit fixed-point numbers: those
# logits differ from the flag-clear ones by design, so that run is compared
# with the host's own dot-product run (when the host has one). Over the coded
# cache the attention does not depend on the flag, and every run must give
# the reference bits.
set -euo pipefail
host="${1:?usage: compare_arm64_logits.sh HOST_BUILD AARCH64_BUILD}"
target="${2:?usage: compare_arm64_logits.sh HOST_BUILD AARCH64_BUILD}"
emulator=(qemu-aarch64 -L "${VARNEL_AARCH64_ROOT:-/usr/aarch64-linux-gnu}")
ids=1,20,30,40,50,60,70,80,90,100,110,120,130
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# logits PROGRAM_PREFIX... -- MODEL OUT EXPECTED_KERNELS [OPTION]: one run,
# checking that it used the expected kernels.
run() {
  local -a program=()
  while [[ "$1" != "--" ]]; do program+=("$1"); shift; done
  shift
  local model="$1" out="$2" expect="$3"
  shift 3
  local text
  text=$("${program[@]}" --model "$model" --ids "$ids" --chunk 6 --top 0 --raw "$out" "$@")
  if ! grep -q "^kernels: $expect" <<<"$text"; then
    echo "$(basename "$model"): ${program[*]} $* ran $(grep '^kernels:' <<<"$text"), expected $expect" >&2
    return 1
  fi
}

host_dot=0
"$host/tools/write_model" --out "$work/probe.zelk" --preset minimal >/dev/null
if "$host/tools/logits" --model "$work/probe.zelk" --ids 1 --top 0 | grep -q '^kernels: 8-bit'; then host_dot=1; fi

# name preset [--set FIELD=VALUE]...
models=(
  "tiny tiny" "bits1 bits1" "bits2 bits2" "bits3 bits3" "ternary ternary"
  "ffn1024 ffn1024" "streams4 streams4" "local_window local_window" "memory3 memory3"
  "tiny_kv3 tiny --set kv_code_bits=3" "bits1_kv3 bits1 --set kv_code_bits=3"
  "bits2_kv3 bits2 --set kv_code_bits=3" "bits3_kv4 bits3 --set kv_code_bits=4"
  "ternary_kv2 ternary --set kv_code_bits=2"
)
failures=0
for entry in "${models[@]}"; do
  read -r name preset sets <<<"$entry"
  m="$work/$name.zelk"
  # shellcheck disable=SC2086
  "$host/tools/write_model" --out "$m" --preset "$preset" $sets >/dev/null
  run "$host/tools/logits" -- "$m" "$work/$name.ref" "portable" --portable
  compare=("$work/$name.ref")
  run "${emulator[@]}" "$target/tools/logits" -- "$m" "$work/$name.portable" "portable" --portable
  run "${emulator[@]}" "$target/tools/logits" -- "$m" "$work/$name.neon" "widening" --no-dot
  QEMU_CPU=cortex-a53 run "${emulator[@]}" "$target/tools/logits" -- "$m" "$work/$name.a53" "widening"
  run "${emulator[@]}" "$target/tools/logits" -- "$m" "$work/$name.sdot" "8-bit"
  dot_ref="$work/$name.ref"
  if [[ -z "$sets" ]]; then  # the int8 cache
    dot_ref=""
    if ((host_dot)); then
      run "$host/tools/logits" -- "$m" "$work/$name.vnni" "8-bit"
      dot_ref="$work/$name.vnni"
    fi
  fi
  result="$name:"
  for run_name in portable neon a53 sdot; do
    ref="$work/$name.ref"
    if [[ $run_name == sdot ]]; then
      if [[ -z "$dot_ref" ]]; then
        result+=" sdot unchecked (the host has no dot-product instructions)"
        continue
      fi
      ref="$dot_ref"
    fi
    if cmp -s "$ref" "$work/$name.$run_name"; then
      result+=" $run_name ok"
    else
      result+=" $run_name DIFFERS from $(basename "$ref")"
      failures=$((failures + 1))
    fi
  done
  echo "$result"
done
if ((failures)); then
  echo "$failures Arm64 logits files differ from the x86-64 ones" >&2
  exit 1
fi
echo "every Arm64 logits file has the x86-64 bits"
