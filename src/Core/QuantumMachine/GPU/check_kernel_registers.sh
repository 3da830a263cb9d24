#!/bin/sh
# Compiler launcher of the CUDA units: runs the compile (arguments: the command), reads the
# per-kernel resource report that ptxas prints (-Xptxas=-v) and fails the build when a
# kernel needs more registers than a 1024-thread block allows (65536 / 1024 = 64), since
# every launch of the engine may use such blocks. The report itself is not echoed.
limit=64
log=$(mktemp) || exit 1
"$@" 2>"$log"
rc=$?
grep -v -e '^ptxas info' -e '^ *[0-9]* bytes stack frame' "$log" >&2
if [ $rc -eq 0 ]; then
  awk -v limit="$limit" '
    /Compiling entry function/ { fn = $0; sub(/.*function ./, "", fn); sub(/. for .*/, "", fn); next }
    /Used [0-9]+ registers/ {
      match($0, /Used [0-9]+ registers/); n = substr($0, RSTART + 5, RLENGTH - 15) + 0
      if (fn != "" && n > limit) { printf "error: kernel %s uses %d registers, above %d for 1024-thread blocks\n", fn, n, limit > "/dev/stderr"; bad = 1 }
    }
    END { exit bad }' "$log" || rc=1
fi
rm -f "$log"
exit $rc
