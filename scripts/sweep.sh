#!/usr/bin/env bash
# A sweep of the random band recipe tests (tests/cpp/image/banded_recipes_test.cpp) over
# many seeds: the seeds from --first, --count of them, in chunks of --chunk seeds, --jobs
# chunks at a time, each chunk one run of the test program with DL_BANDED_RECIPE_FIRST_SEED
# and DL_BANDED_RECIPE_SEEDS set (every random test takes its draws from them). It prints
# each failing test with its failing seeds (one runs again alone with
# DL_BANDED_RECIPE_FIRST_SEED=<seed> DL_BANDED_RECIPE_SEEDS=1), the chunks whose program
# crashed or failed without naming a seed, and the seeds swept a minute; it fails when
# anything failed. The logs of failed chunks are kept in --logs.
#
#   bash scripts/sweep.sh [--first N] [--count N] [--chunk N] [--jobs N] [--program PATH] [--logs DIR]
#
#   bash scripts/sweep.sh --first 41 --count 20000
#   bash scripts/sweep.sh --first 10993 --count 1 --chunk 1
#
# The defaults: the 2 000 seeds after the test command's 40, in chunks of 40 on every
# processor, with build/dev's test_image (bash scripts/dev.sh --target test_image builds it).
# The two tests that draw nothing from the seeds are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

usage() {
  sed -n '11,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

first=41 count=2000 chunk=40 jobs=$(nproc) program=$ROOT/build/dev/src/image/test_image logs=
while (($#)); do
  (($# >= 2)) || usage
  case "$1" in
    --first) first=$2 ;;
    --count) count=$2 ;;
    --chunk) chunk=$2 ;;
    --jobs) jobs=$2 ;;
    --program) program=$2 ;;
    --logs) logs=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for n in "$first" "$count" "$chunk" "$jobs"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "sweep: '$n' is not a whole number from 1" >&2; usage; }
done
[ -x "$program" ] || { echo "sweep: no test program $program (bash scripts/dev.sh --target test_image)" >&2; exit 1; }
[ -n "$logs" ] || logs=$(mktemp -d "${TMPDIR:-/tmp}/sweep.XXXXXX")
mkdir -p "$logs"

export SWEEP_PROGRAM=$program SWEEP_LOGS=$logs
export SWEEP_FILTER='BandedRecipes.*-BandedRecipes.EveryKindOfTheKindsTableHasBuildersOfItsKind:BandedRecipes.DerivativesAtTheEdgesOfBandsAndCropsAreTheWholeRenders'

# One chunk: <first seed> <count>. Its log, its exit status and its processor time (user
# and system seconds) go to files named by its first seed.
run_chunk() {
  local from=$1 n=$2 status=0 log=$SWEEP_LOGS/chunk-$1
  /usr/bin/time -f '%U %S' -o "$log.time" env DL_BANDED_RECIPE_FIRST_SEED="$from" DL_BANDED_RECIPE_SEEDS="$n" \
    "$SWEEP_PROGRAM" --gtest_filter="$SWEEP_FILTER" >"$log.log" 2>&1 || status=$?
  echo "$status" >"$log.status"
  ((status == 0)) && echo "sweep: seeds $from to $((from + n - 1)) passed" >&2 ||
    echo "sweep: seeds $from to $((from + n - 1)) FAILED (exit status $status): $log.log" >&2
}
export -f run_chunk

echo "sweep: seeds $first to $((first + count - 1)) in chunks of $chunk, $jobs at a time; logs in $logs" >&2
start=$(date +%s.%N)
for ((from = first; from < first + count; from += chunk)); do
  echo "$from $((first + count - from < chunk ? first + count - from : chunk))"
done | xargs -P "$jobs" -L 1 bash -c 'run_chunk "$@"' _
wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')

# The failing seeds of each test, from the traces of its failures ("seed <n>", the last
# on a trace line), and the chunks that failed without naming one or ended early.
failed=0
declare -A seeds_of
for status_file in "$logs"/chunk-*.status; do
  log=${status_file%.status}.log
  status=$(cat "$status_file")
  found=0
  while read -r test seed; do
    seeds_of[$test]+=" $seed"
    found=1
  done < <(awk '
    /^\[ RUN      \] / { test = $4 }
    /^[^ ]*banded_recipes_test\.cpp:[0-9]+: .*seed [0-9]+/ {
      line = $0
      while (match(line, /seed [0-9]+/)) { seed = substr(line, RSTART + 5, RLENGTH - 5); line = substr(line, RSTART + RLENGTH) }
      print test, seed
    }' "$log" | sort -u)
  if [ "$status" != 0 ]; then
    failed=1
    if ((!found)) || ! grep -q '^\[==========\] .* ran\.' "$log"; then
      running=$(sed -n 's/^\[ RUN      \] \([^ ]*\).*/\1/p' "$log" | tail -n 1)
      echo "sweep: the chunk of $log ended with exit status $status in ${running:-no test}" \
        "(a crash, or a failure that names no seed): see its log"
    fi
  fi
done
for test in "${!seeds_of[@]}"; do
  echo "FAILED $test: seeds$(tr ' ' '\n' <<<"${seeds_of[$test]}" | sort -n -u | tr '\n' ' ' | sed 's/ $//')"
done | sort

cpu=$(cat "$logs"/chunk-*.time | awk '{ s += $1 + $2 } END { printf "%.1f", s }')
awk -v n="$count" -v wall="$wall" -v cpu="$cpu" -v jobs="$jobs" 'BEGIN {
  printf "sweep: %d seeds in %.0f s on %d jobs: %.1f seeds a minute; %.1f processor-seconds a seed, %.1f seeds a minute per processor\n",
    n, wall, jobs, n * 60 / wall, cpu / n, n * 60 / cpu }' >&2
if ((failed)); then
  echo "sweep: FAILED; the logs are in $logs" >&2
  exit 1
fi
# The logs of a sweep that passed are of no further use.
rm -f "$logs"/chunk-*
rmdir "$logs" 2>/dev/null || true
echo "sweep: passed" >&2
