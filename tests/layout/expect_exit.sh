# Sourced by the checks' own tests. expect_exit WANT WHAT COMMAND...
# runs a check on a planted case and compares its exit status with the one
# expected; a mismatch shows the check's output and sets fails=1, so every
# case is tried before the test fails.
expect_exit() {
  local want=$1 what=$2
  shift 2
  "$@" >"$SCRATCH/out" 2>&1
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: exited $got, expected $want"
    sed 's/^/    /' "$SCRATCH/out"
    fails=1
  else
    echo "ok: $what"
  fi
}
