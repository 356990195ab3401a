#!/usr/bin/env bash
# Instruction-set files (*_avx2.cpp, *_avx512.cpp) must not define weak
# symbols: the linker may pick such a copy, compiled for the wider
# instruction set, for baseline callers too, and a machine without the
# feature would then fault in code that never checked the capability.
# (DW.ref.* entries are unwinding data references, not code.)
set -euo pipefail
build="${1:?usage: check_isa_symbols.sh BUILD_DIR}"
status=0
while IFS= read -r obj; do
  weak=$(nm -C "$obj" | awk '$2 ~ /^[WV]$/ && $3 !~ /^DW\.ref\./' || true)
  if [[ -n "$weak" ]]; then
    echo "weak symbols in $obj:"
    echo "$weak"
    status=1
  fi
done < <(find "$build" -name '*_avx2.cpp.o' -o -name '*_avx512.cpp.o')
exit $status
