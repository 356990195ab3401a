#!/usr/bin/env bash
# Instruction-set files (x86/*_avx2.cpp, *_avx512.cpp, *_avx512vbmi.cpp; arm/*_neon.cpp,
# *_dotprod.cpp) must not define weak symbols: the linker may pick such a
# copy, compiled for the wider instruction set, for baseline callers too, and
# a machine without the feature would then fault in code that never checked
# the capability. (DW.ref.* entries are unwinding data references, not
# code.) NM names the symbol lister for the build's target (default nm).
set -euo pipefail
build="${1:?usage: check_isa_symbols.sh BUILD_DIR [NM]}"
nm_tool="${2:-nm}"
status=0
checked=0
while IFS= read -r obj; do
  checked=$((checked + 1))
  weak=$("$nm_tool" -C "$obj" | awk '$2 ~ /^[WV]$/ && $3 !~ /^DW\.ref\./' || true)
  if [[ -n "$weak" ]]; then
    echo "weak symbols in $obj:"
    echo "$weak"
    status=1
  fi
done < <(find "$build" \( -name '*_avx2.cpp.o' -o -name '*_avx512.cpp.o' -o -name '*_avx512vbmi.cpp.o' -o -name '*_neon.cpp.o' \
                          -o -name '*_dotprod.cpp.o' \))
if ((checked == 0)); then
  echo "no instruction-set objects under $build"
  exit 1
fi
echo "$checked instruction-set objects checked"
exit $status
