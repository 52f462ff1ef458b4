#!/usr/bin/env bash
# The contributor's loop: one build of the module, the C++ tests and the test driver
# programs in build/dev (configured on the first run), a package folder whose extension
# module is that build's own, and, on every run, the named targets rebuilt and the named
# tests run against them. It fails when a build fails, a test fails, a GoogleTest filter
# selects no test, or a Python test it was asked to run is skipped.
#
#   bash scripts/dev.sh [--target <target>]... [<test program>[:<gtest filter>]]... [<pytest file>[::<test>]]...
#
#   bash scripts/dev.sh test_graph:'FloatNodes.*' tests/py/test_scalar_nodes.py
#   bash scripts/dev.sh test_image:'EffectSnippets.*:ColorEffects.*'
#   bash scripts/dev.sh tests/py/test_draw_painters.py::test_fill_under_stroke_per_instance
#
# A test program is a ctest target (`test_graph`, `test_image`, ...: `test_<folder of
# src/>`), built and run with the filter (all its tests without one). A Python test file
# (paths from the checkout's root; tests/py for all of them) rebuilds the module and the
# driver programs first. The Python environment is the one scripts/setup.sh makes (.venv,
# or DAUBLINE_VENV); warnings are errors, as in CI; CMAKE_BUILD_PARALLEL_LEVEL bounds the
# build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/dev
VENV=${DAUBLINE_VENV:-$ROOT/.venv}
PY=$VENV/bin/python

usage() {
  sed -n '8,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

args=("$@")
targets=() programs=() filters=() pytests=()
while (($#)); do
  case "$1" in
    --target) (($# >= 2)) || usage; targets+=("$2"); shift 2 ;;
    -h | --help) usage ;;
    -*) echo "dev: unknown option $1" >&2; usage ;;
    *.py | *.py::* | tests/py | tests/py/)
      [ -e "${1%%::*}" ] || { echo "dev: no test file ${1%%::*}" >&2; exit 2; }
      pytests+=("$1"); shift ;;
    test_*)
      programs+=("${1%%:*}")
      if [[ $1 == *:* ]]; then filters+=("${1#*:}"); else filters+=("*"); fi
      shift ;;
    *) echo "dev: $1 is neither a test program (test_<name>[:<filter>]) nor a Python test file" >&2; usage ;;
  esac
done
if ((${#targets[@]} + ${#programs[@]} + ${#pytests[@]} == 0)); then usage; fi

if [ ! -x "$PY" ]; then
  echo "dev: $PY is missing: run 'bash scripts/setup.sh' once first (it installs the" >&2
  echo "     packages and creates the Python environment), or point DAUBLINE_VENV at one." >&2
  exit 1
fi

# The checks CI runs before it builds (the format of the changed C++ files, the file-local
# names of the targets they are in, the layer order), on what this change touches: a
# failure stops the loop here, before building.
if ! DAUBLINE_VENV=$VENV bash "$ROOT/scripts/check_changes.sh"; then
  echo "dev: stopped before building: the checks above fail in CI too" >&2
  exit 1
fi

export CCACHE_DIR=${CCACHE_DIR:-$ROOT/build/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CC=${CC:-gcc} CXX=${CXX:-g++}
export CCACHE_DEPEND=${CCACHE_DEPEND:-true}

if [ ! -f "$BUILD/build.ninja" ]; then
  echo "dev: configuring $BUILD"
  cmake -S . -B "$BUILD" -G Ninja -DDAUBLINE_TESTS=ON -DDAUBLINE_PYTHON=ON -DDAUBLINE_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" >/dev/null
fi

# The package folder: the Python files of the source tree linked, the extension module
# the build's own. Linked again on every run, so a new Python file is picked up.
package=$BUILD/package/daubline
mkdir -p "$package"
find "$package" -maxdepth 1 -type l -name '*.py' -delete
ln -sf "$ROOT"/python/daubline/*.py "$package/"
ln -sf "$BUILD/src/py/_py.abi3.so" "$package/"

build=("${targets[@]}" "${programs[@]}")
if ((${#pytests[@]})); then build+=(_py test_drivers); fi
# The build checks the shader templates before anything that makes a shader: a slip it
# finds (src/image/CMakeLists.txt leaves it in this file) is the loop's last words.
slip=$BUILD/src/image/shader_template_slip.txt
if ((${#build[@]})); then
  echo "dev: building ${build[*]}"
  rm -f "$slip"
  if ! cmake --build "$BUILD" --target "${build[@]}"; then
    if [ -s "$slip" ]; then
      echo "dev: FAILED: the build's check of the shader templates (no test ran):" >&2
      sed 's/^/     /' "$slip" >&2
      printf -v again ' %q' "${args[@]}"
      echo "     Fix it, then run again: bash scripts/dev.sh$again" >&2
    fi
    exit 1
  fi
fi

# The number of tests of <program> that the GoogleTest filter <filter> selects.
count_selected() {  # <program> <filter>
  "$1" --gtest_filter="$2" --gtest_list_tests | grep -c '^  ' || true
}

# Checks that every pattern of <filter> selects a test: each positive pattern (split at
# ':') some test, each negative one (after '-') some test that the positive ones select.
# Each pattern that selects none is said and added to `failures`.
check_filter() {  # <program> <filter>
  local program=$1 filter=$2 positive negative pattern total ok=0 name=${1##*/}
  positive=${filter%%-*}
  negative=
  [[ $filter == *-* ]] && negative=${filter#*-}
  [ -n "$positive" ] || positive='*'
  IFS=: read -r -a patterns <<<"$positive"
  for pattern in "${patterns[@]}"; do
    if [ "$(count_selected "$program" "$pattern")" = 0 ]; then
      echo "dev: the pattern '$pattern' of the filter '$filter' selects no test of $name" >&2
      failures+=("$name: the pattern '$pattern' selects no test")
      ok=1
    fi
  done
  if [ -n "$negative" ]; then
    total=$(count_selected "$program" "$positive")
    IFS=: read -r -a patterns <<<"$negative"
    for pattern in "${patterns[@]}"; do
      if [ "$(count_selected "$program" "$positive-$pattern")" = "$total" ]; then
        echo "dev: the negative pattern '-$pattern' of the filter '$filter' leaves out no test of $name" >&2
        failures+=("$name: the negative pattern '-$pattern' leaves out no test")
        ok=1
      fi
    done
  fi
  return "$ok"
}

# summarise_program: the failed tests of a test program's log, and the test it crashed in.
source "$ROOT/scripts/gtest_summary.sh"

failed=0 failures=()
for i in "${!programs[@]}"; do
  program=$(find "$BUILD/src" -name "${programs[$i]}" -type f -perm -u+x | head -n 1)
  if [ -z "$program" ]; then
    echo "dev: ${programs[$i]} was built but is not under $BUILD/src" >&2
    exit 1
  fi
  filter=${filters[$i]}
  # GoogleTest runs 0 tests and succeeds for a filter that matches none: each pattern is
  # counted first.
  if ! check_filter "$program" "$filter"; then
    echo "     the suites of ${programs[$i]}:" >&2
    "$program" --gtest_list_tests | grep -E '^[A-Za-z_][A-Za-z0-9_/]*\.' | sed 's/\..*//' | tr '\n' ' ' | fold -s -w 88 | sed 's/^/     /' >&2
    echo >&2
    failed=1
    continue
  fi
  selected=$(count_selected "$program" "$filter")
  echo "dev: ${programs[$i]} --gtest_filter='$filter' ($selected tests)"
  log=$(mktemp)
  # The log keeps every test's start, so that a program that crashes or aborts is named
  # with the test it was running; the terminal shows what --gtest_brief=1 would.
  set +e
  "$program" --gtest_filter="$filter" 2>&1 | tee "$log" | grep -v -E '^\[ +(RUN|OK) +\]|^\[-{10}\] '
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" != 0 ]; then
    failed=1
    summarise_program "${programs[$i]}" "$log" "$status"
  fi
  rm -f "$log"
done

if ((${#pytests[@]})); then
  # The driver programs are the ones just built; with CI set a missing one fails its
  # test instead of skipping it (tests/py/conftest.py), and a test skipped for any
  # other reason fails the loop below. The summary names every failed, erring and
  # skipped test.
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  echo "dev: pytest ${pytests[*]}"
  status=0
  DAUBLINE_BUILD_DIR=$BUILD CI=1 PYTHONPATH=$BUILD/package \
    "$PY" -m pytest -q -rfEs -p no:cacheprovider "${pytests[@]}" 2>&1 | tee "$log" || status=$?
  mapfile -t names < <(sed -n 's/^\(FAILED\|ERROR\) \([^ ]*\).*/\2/p' "$log")
  for name in "${names[@]}"; do failures+=("$name"); done
  if [ "$status" != 0 ]; then
    failed=1
    ((${#names[@]})) || failures+=("pytest ${pytests[*]} (exit status $status)")
  fi
  if grep -q '^SKIPPED' "$log"; then
    echo "dev: the tests above were skipped: a test that is asked for must run" >&2
    failures+=("the skipped tests above (SKIPPED)")
    failed=1
  fi
fi

if [ "$failed" != 0 ]; then
  echo "dev: FAILED:" >&2
  printf '     %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "dev: passed"
