#!/usr/bin/env bash
# Set up, build, and run every test: the C++ unit tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer), the kit and engine tests under
# ThreadSanitizer, and the Python tests.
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

# Configures and builds <build folder> (the targets given after --target, else all), then
# runs its tests.
cpp_tests() {  # <build folder> [--target <targets>...] [-- <extra cmake args...>]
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
  echo "-- run the tests of $dir"
  time ctest --test-dir "$dir" --output-on-failure -j 2
}

echo "== C++ unit tests"
# Everything, the benchmark programs and the Python tests' driver programs included.
cpp_tests build/tests -- -DCMAKE_BUILD_TYPE=Release
echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The GPU driver and wgpu-native are not built with the sanitizers; leaks inside them are
# not ours to report. Stack frames outlive their return in a fake stack, so a thread that
# touches another thread's returned frame (an event loop gone, say) is caught. Only what
# runs is built: the programs ctest runs and the extension module, for the Python stress
# test below.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cpp_tests build/asan --target unit_tests _py -- -DCMAKE_BUILD_TYPE=Release -DDAUBLINE_SANITIZE=ON \
  -DDAUBLINE_PYTHON=ON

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
time sanitized_python_stress build/asan libasan.so
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== Kit and engine tests under ThreadSanitizer"
# The kit, the image codecs, the engine and the module are instrumented; the other
# libraries come from the plain build's compiler cache. The test files labelled `tsan`
# run: the async kit, the context and its parts, the PNG writer's threads, and the
# engine's scheduler, generic nodes and stress tests (the
# GPU tests drive an uninstrumented driver; the tests of very deep graphs only take time
# there); so does the image-file fuzz target, whose PNG rows are inflated ahead on a pool.
cmake -S . -B build/tsan -G Ninja -DDAUBLINE_TESTS=ON -DDAUBLINE_PYTHON=ON -DDAUBLINE_TSAN=ON \
  -DDAUBLINE_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" >/dev/null
echo "-- build build/tsan"
time cmake --build build/tsan -j "$jobs" --target tsan_tests _py
# The suppressions name a false report of glibc's loader freeing a finished thread's TLS.
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp
echo "-- run the tests of build/tsan"
time ctest --test-dir build/tsan -L tsan --output-on-failure -j 2
time sanitized_python_stress build/tsan libtsan.so
unset TSAN_OPTIONS
echo "== Python tests"
# CI set: a test whose driver program is missing fails instead of being skipped.
time CI=${CI:-1} "$PY" -m pytest -q tests/py
