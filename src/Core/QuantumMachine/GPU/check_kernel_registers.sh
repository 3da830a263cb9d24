#!/bin/sh
# Compiler launcher of the CUDA units: runs the compile (arguments: the command), reads the
# per-kernel resource report that ptxas prints (-Xptxas=-v) and fails the build when a
# kernel needs more registers than a 1024-thread block allows (65536 / 1024 = 64), or
# spills registers to local memory at all. Every launch of the engine may use such blocks,
# and the kernels are declared with that bound, so the compiler meets it by spilling: a
# spill is the sign that a kernel has outgrown its registers. (A stack frame without
# spills, such as the ORACLE kernels' index and amplitude arrays, is not one.) The report
# itself is not echoed.
limit=64
log=$(mktemp) || exit 1
"$@" 2>"$log"
rc=$?
grep -v -e '^ptxas info' -e '^ *[0-9]* bytes stack frame' "$log" >&2
if [ $rc -eq 0 ]; then
  awk -v limit="$limit" '
    /Compiling entry function/ {
      fn = $0; sub(/.*function ./, "", fn); sub(/. for .*/, "", fn)
      arch = $0; sub(/.* for ./, "", arch); sub(/.$/, "", arch)
      next
    }
    /Function properties for / { fn = $0; sub(/.*Function properties for /, "", fn); next }
    /bytes spill stores/ {
      stores = $0; sub(/ bytes spill stores.*/, "", stores); sub(/.*, /, "", stores)
      loads = $0; sub(/ bytes spill loads.*/, "", loads); sub(/.*, /, "", loads)
      if (stores + 0 > 0 || loads + 0 > 0) {
        printf "error: kernel %s spills registers (%d bytes stored, %d bytes loaded) on %s\n", fn, stores, loads, arch > "/dev/stderr"
        bad = 1
      }
    }
    /Used [0-9]+ registers/ {
      match($0, /Used [0-9]+ registers/); n = substr($0, RSTART + 5, RLENGTH - 15) + 0
      if (fn != "" && n > limit) { printf "error: kernel %s uses %d registers, above %d for 1024-thread blocks\n", fn, n, limit > "/dev/stderr"; bad = 1 }
    }
    END { exit bad }' "$log" || rc=1
fi
rm -f "$log"
exit $rc
