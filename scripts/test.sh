#!/usr/bin/env bash
# Set up, build, and run every test: the C++ unit tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer), the kit, GPU layer and engine tests
# under ThreadSanitizer, and the Python tests. The builds run one after another, each on
# every processor; the test runs, which keep about one processor busy, run beside the
# next build, and print their reports once they are done.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# Warnings are errors in every build here, the package's included.
export DAUBLINE_WERROR=ON
echo "== Set-up"
time bash scripts/setup.sh
PY=$ROOT/.venv/bin/python
export CCACHE_DIR=${CCACHE_DIR:-$ROOT/build/ccache}
# Paths inside the checkout are hashed relative to it, so the Release objects of the
# package build are reused by the unit-test build below.
export CCACHE_BASEDIR=$ROOT
# The compiler cache tells compilers apart by the name they are called by: every build
# calls the same one (as setup.sh does for the package).
export CC=${CC:-gcc} CXX=${CXX:-g++}
# The compiler cache takes the headers a file read from the compiler's dependency file
# instead of running the preprocessor once more for every file it has not seen.
export CCACHE_DEPEND=${CCACHE_DEPEND:-true}
jobs=$(nproc)
# Each stage reports its wall and CPU time (the CPU time of all its processes).
TIMEFORMAT='   %R s wall, %U s user, %S s system'

echo "== C++ format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

echo "== File-local names"
# Two file-local functions of one name in one unity-built target collide once their files
# share a unity source.
"$PY" tools/check_local_names.py

# Stages that run beside the ones after them: each writes its report to a log, printed by
# finish_beside once the stage is done; a failed stage fails the run there. A run that stops
# early still waits for them and prints their reports.
beside_pids=() beside_logs=()
beside() {  # <log> <command...>
  local log=$1
  shift
  ("$@") >"$log" 2>&1 &
  beside_pids+=("$!")
  beside_logs+=("$log")
}
finish_beside() {
  local i failed=0
  for i in "${!beside_pids[@]}"; do
    wait "${beside_pids[$i]}" || failed=1
    cat "${beside_logs[$i]}"
  done
  beside_pids=() beside_logs=()
  return "$failed"
}
trap 'finish_beside || true' EXIT

# Configures and builds <build folder> (the targets given after --target, else all).
cpp_build() {  # <build folder> [--target <targets>...] [-- <extra cmake args...>]
  local dir=$1 targets=()
  shift
  if [ "${1:-}" = --target ]; then
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
  fi
  [ "${1:-}" = -- ] && shift
  cmake -S . -B "$dir" -G Ninja -DDAUBLINE_TESTS=ON -DDAUBLINE_PYTHON=OFF -DDAUBLINE_WERROR=ON \
    -DPython_EXECUTABLE="$PY" "$@" >/dev/null
  echo "-- build $dir"
  time cmake --build "$dir" -j "$jobs" ${targets[@]:+--target "${targets[@]}"}
}

# Runs the tests of <build folder> (those labelled <label> when given).
cpp_run() {  # <build folder> [<label>]
  echo "-- run the tests of $1"
  time ctest --test-dir "$1" ${2:+-L "$2"} --output-on-failure -j 2
}

# Runs the Python stress test against the extension module of a sanitizer build, with
# the sanitizer's runtime preloaded into the (uninstrumented) interpreter.
sanitized_python_stress() {  # <build folder> <sanitizer runtime library>
  local dir=$1 runtime
  runtime=$(${CXX:-c++} -print-file-name="$2")
  rm -rf "$dir/package" && mkdir -p "$dir/package/daubline"
  cp python/daubline/*.py "$dir/package/daubline/"
  ln -s "$ROOT/$dir"/src/py/_py*.so "$dir/package/daubline/"
  LD_PRELOAD=$runtime PYTHONPATH=$ROOT/$dir/package \
    "$PY" -m pytest -q -p no:cacheprovider tests/py/test_runtime_stress.py
}

python_tests() {
  echo "== Python tests"
  # CI set: a test whose driver program is missing fails instead of being skipped.
  time CI=${CI:-1} "$PY" -m pytest -q tests/py
}

# The GPU driver and wgpu-native are not built with the sanitizers; leaks inside them are
# not ours to report. Stack frames outlive their return in a fake stack, so a thread that
# touches another thread's returned frame (an event loop gone, say) is caught. The image
# engine is not instrumented here, so its bytes are the plain build's: the random band
# recipes run on their first 8 seeds (every kind of source, and recipes that bands planned
# short of an input placed off the pixel grid fail), the plain build on all of them.
asan_tests() {
  echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export DL_BANDED_RECIPE_SEEDS=8
  cpp_run build/asan
  time sanitized_python_stress build/asan libasan.so
}

echo "== C++ unit tests"
# Everything, the benchmark programs and the Python tests' driver programs included.
cpp_build build/tests -- -DCMAKE_BUILD_TYPE=Release
# The Python tests need the package and the driver programs built above.
beside build/python-tests.log python_tests
cpp_run build/tests

echo "== C++ build under AddressSanitizer and UndefinedBehaviorSanitizer"
# Only what runs is built: the programs ctest runs and the extension module, for the
# Python stress test.
cpp_build build/asan --target unit_tests _py -- -DCMAKE_BUILD_TYPE=Release -DDAUBLINE_SANITIZE=ON \
  -DDAUBLINE_PYTHON=ON
beside build/asan-tests.log asan_tests

echo "== Kit, GPU layer and engine tests under ThreadSanitizer"
# The kit, the GPU layer, the image codecs, the engine and the module are instrumented;
# the other libraries come from the plain build's compiler cache. The test files labelled
# `tsan` run: the async kit, the context and its parts, the PNG writer's threads, and the
# engine's scheduler, generic nodes and stress tests (the
# GPU tests drive an uninstrumented driver; the tests of very deep graphs only take time
# there); so does the image-file fuzz target, whose PNG rows are inflated ahead on a pool.
cmake -S . -B build/tsan -G Ninja -DDAUBLINE_TESTS=ON -DDAUBLINE_PYTHON=ON -DDAUBLINE_TSAN=ON \
  -DDAUBLINE_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" >/dev/null
echo "-- build build/tsan"
time cmake --build build/tsan -j "$jobs" --target tsan_tests _py
# The suppressions name a false report of glibc's loader freeing a finished thread's TLS.
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp
cpp_run build/tsan tsan
time sanitized_python_stress build/tsan libtsan.so
unset TSAN_OPTIONS

# The reports of the stages run beside: the Python tests, the sanitizer tests.
finish_beside
echo "== All stages done in ${SECONDS} s"
