#!/usr/bin/env bash
# Set up, build, and run every test: the C++ unit tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer) and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/setup.sh
PY=$ROOT/.venv/bin/python
export CCACHE_DIR=${CCACHE_DIR:-$ROOT/build/ccache}
# Paths inside the checkout are hashed relative to it, so the Release objects of the
# package build are reused by the unit-test build below.
export CCACHE_BASEDIR=$ROOT
jobs=$(nproc)

cpp_tests() {  # <build folder> <extra cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DDAUBLINE_TESTS=ON -DDAUBLINE_PYTHON=OFF \
    -DPython_EXECUTABLE="$PY" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j 2
}

echo "== C++ unit tests"
cpp_tests build/tests -DCMAKE_BUILD_TYPE=Release
echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The GPU driver and wgpu-native are not built with the sanitizers; leaks inside them are
# not ours to report.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  cpp_tests build/asan -DCMAKE_BUILD_TYPE=Debug -DDAUBLINE_SANITIZE=ON
echo "== Python tests"
"$PY" -m pytest -q tests/py
