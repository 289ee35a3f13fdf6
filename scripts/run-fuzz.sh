#!/usr/bin/env bash
# Runs every libFuzzer target of a build for a bounded time, starting from the seed corpus committed beside
# its source, and fails when any of them finds a crash, a sanitizer report or a broken invariant.
#
#   scripts/run-fuzz.sh [BUILD_DIR]        (default build/fuzz; `make fuzz` builds it first)
#
# Environment: FUZZ_SECONDS, the total time shared by all targets (60).
# A target fuzz/<unit>/fuzz_* uses fuzz/<unit>/corpus/ and, if present, fuzz/<unit>/<unit>.dict. Inputs the
# run discovers stay in a scratch directory; a crashing input is kept under BUILD_DIR/fuzz-artifacts/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/fuzz}
total=${FUZZ_SECONDS:-60}

mapfile -t targets < <(find "$build/fuzz" -type f -perm -u+x -name 'fuzz_*' 2>/dev/null | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets under $build/fuzz" >&2
  exit 1
fi
each=$(( total / ${#targets[@]} ))
[ "$each" -ge 1 ] || each=1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  unit=$(basename "$(dirname "$target")")
  corpus=$root/fuzz/$unit/corpus
  artifacts=$build/fuzz-artifacts/$name
  work=$scratch/$name
  mkdir -p "$work" "$artifacts"
  options=(-max_total_time="$each" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  [ -f "$root/fuzz/$unit/$unit.dict" ] && options+=(-dict="$root/fuzz/$unit/$unit.dict")
  seeds=()
  [ -d "$corpus" ] && seeds+=("$corpus")

  echo "run-fuzz: $name for ${each}s"
  if "$target" "${options[@]}" "$work" "${seeds[@]}" >"$scratch/$name.log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$scratch/$name.log" | sed "s/^/run-fuzz: $name /" || true
  else
    failed=1
    tail -n 60 "$scratch/$name.log" >&2
    echo "run-fuzz: $name FAILED; the input is in $artifacts/" >&2
  fi
done
exit "$failed"
