#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) into build-fuzz/
# and runs each for SECONDS seconds (default 5), all at once, starting from
# its seed corpus. New inputs go to a scratch corpus, never into the tree.
#   bash scripts/fuzz.sh            smoke run of every target
#   bash scripts/fuzz.sh 3600 xlsx_file   one target for an hour
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
shift || true
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  if [ -n "${CI:-}" ]; then echo "fuzz: clang with libFuzzer is missing" >&2; exit 1; fi
  echo "fuzz: clang with libFuzzer is not installed; skipped"
  exit 0
fi
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON >/dev/null
fi
cmake --build build-fuzz -- -j"$(nproc)" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build-fuzz/fuzz/*_fuzz; do targets+=("$(basename "$f" _fuzz)"); done
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  ( cd "$scratch/$t" && exec "$OLDPWD/build-fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "$scratch/$t" "$OLDPWD/fuzz/corpus/$t" ) >"$scratch/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz $t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$t.log" | grep -o '[0-9]*$') runs, clean"
  else
    echo "fuzz $t: FAILED" >&2
    tail -40 "$scratch/$t.log" >&2
    mkdir -p fuzz-failures && cp "$scratch/$t"/crash-* "$scratch/$t"/leak-* "$scratch/$t"/timeout-* fuzz-failures/ 2>/dev/null || true
    status=1
  fi
done
exit $status
