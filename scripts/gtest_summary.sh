# Sourced by scripts/dev.sh. GoogleTest's own summary lists the failed tests only when the
# program runs to its end: this reads the log of a run (with every test's start in it,
# as without --gtest_brief) and says what failed, and what did not run.
#
# Adds to `failures` the failed tests of a test program's <log>, and, when the program
# ended without finishing its run (a crash, an abort: no "tests ... ran" line), the test
# it was running, since the tests after it never ran.
summarise_program() {  # <program name> <log> <exit status>
  local name=$1 log=$2 status=$3 test how
  local -a names
  mapfile -t names < <(sed -n 's/^\[  FAILED  \] \([^ ,]*\.[^ ,]*\).*/\1/p' "$log" | sort -u)
  for test in "${names[@]}"; do failures+=("$name $test"); done
  if ! grep -q '^\[==========\] .* ran\.' "$log"; then
    how="exit status $status"
    ((status > 128)) && how="signal SIG$(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))"
    test=$(sed -n 's/^\[ RUN      \] \([^ ]*\).*/\1/p' "$log" | tail -n 1)
    failures+=("$name ${test:-(before its first test)} CRASHED or ABORTED ($how): the tests after it did not run")
  elif ((${#names[@]} == 0)); then
    failures+=("$name (exit status $status)")
  fi
}
