#!/usr/bin/env bash
# Instruction count of a fixed workload: the synthetic 1,000-zone x 10-table
# stack written to memory and read back, as fixed point "2" and as "D"
# (bench/callgrind_workload.cpp). Builds the core in Release (baseline x86-64,
# as shipped), runs the workload under callgrind with collection on only
# around the four phases, and prints instructions per phase and per value.
#
#   bash bench/callgrind.sh [zones]          default 1000
#   ANNOTATE=1 bash bench/callgrind.sh       also the top functions per phase
#
# Needs valgrind (with its headers: Debian's valgrind package) and a C++23
# compiler. The figures go to stdout and to bench/results/callgrind.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
zones=${1:-1000}
build=${TESSERA_CALLGRIND_BUILD:-build/callgrind}
cxx=${CXX:-c++}

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSERA_BUILD_PYTHON=OFF \
      -DTESSERA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tessera_core -j2 >/dev/null
"$cxx" -std=c++23 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Icore bench/callgrind_workload.cpp "$build/libtessera_core.a" \
       -o "$build/callgrind_workload"

out="$build/callgrind-out"
rm -rf "$out" && mkdir -p "$out"
# Uncompressed names, so that each phase's dump can be annotated on its own.
valgrind --tool=callgrind --collect-atstart=no --compress-strings=no --compress-pos=no \
         --callgrind-out-file="$out/callgrind.%p" \
         "$build/callgrind_workload" "$zones" 2>"$out/valgrind.log" | tee "$out/workload.txt"

values=$((zones * zones * 10))
mkdir -p bench/results
{
  echo "callgrind, $(valgrind --version), $("$cxx" --version | head -1)"
  echo "workload: $zones zones x 10 tables ($values values), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  printf '%-10s %16s %12s\n' phase instructions "per value"
  for dump in "$out"/callgrind.*.*; do
    label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
    total=$(sed -n 's/^totals: //p' "$dump" | awk '{print $1}')
    [ -n "$label" ] && [ -n "$total" ] || continue
    printf '%-10s %16s %12.2f\n' "$label" "$total" "$(echo "$total / $values" | bc -l)"
  done
} | tee bench/results/callgrind.txt

if [ "${ANNOTATE:-0}" = 1 ]; then
  for dump in "$out"/callgrind.*.*; do
    echo
    sed -n 's/^desc: Trigger: Client Request: /== /p' "$dump"
    # Self cost per function: every cost line except the one after "calls=",
    # which is the inclusive cost of that call.
    awk '/^fn=/ { fn = substr($0, 4); next }
         /^calls=/ { skip = 1; next }
         /^[0-9+-]+ [0-9]+$/ { if (skip) { skip = 0; next } cost[fn] += $2 }
         END { for (f in cost) printf "%14d  %s\n", cost[f], f }' "$dump" | sort -rn | head -8 | cut -c1-160
  done
fi
