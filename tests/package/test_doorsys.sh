#!/bin/sh
# The drop-file wrapper starts the door in the door directory with --dropfile and the drop
# file's full name, and passes on the door's exit status.
#   test_doorsys.sh WRAPPER SCRATCH
wrapper=$1
scratch=$2
rm -rf "$scratch" && mkdir -p "$scratch/door" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }

# A stand-in door that records its directory and arguments, one per line.
cat > "$scratch/fakequor" <<'FAKE'
#!/bin/sh
{ pwd; for a in "$@"; do printf '<%s>\n' "$a"; done; } > "$FAKEQUOR_OUT"
exit 3
FAKE
chmod +x "$scratch/fakequor"
: > "$scratch/door32.sys"

run() {  # wrapper-arguments... ; checks the door ran in $scratch/door on $scratch/door32.sys
    out=$scratch/args
    rm -f "$out"
    (cd "$scratch" && FAKEQUOR_OUT=$out QUOR=$scratch/fakequor sh "$wrapper" "$@")
    rc=$?
    [ $rc -eq 3 ] || fail "the wrapper did not pass on the door's exit status (got $rc)"
    expected=$(printf '%s\n' "$scratch/door" "<--dropfile>" "<$scratch/door32.sys>")
    got=$(cat "$out" 2>/dev/null)
    [ "$got" = "$expected" ] || fail "door started as:
$got
expected:
$expected"
}

run door32.sys door                      # a relative name, made whole before the cd
run "$scratch/door32.sys" "$scratch/door"

# Without QUOR and without quor on PATH, the wrapper starts the quor of its own installation:
# the program folder above the examples folder it was installed in.
if command -v quor >/dev/null 2>&1; then
    echo "quor is on PATH here: the wrapper's own-folder lookup is not checked"
else
    inst=$scratch/inst/lib/quor
    mkdir -p "$inst/examples" && cp "$wrapper" "$inst/examples/quor-doorsys" && cp "$scratch/fakequor" "$inst/quor" || exit 1
    rm -f "$scratch/args"
    (cd "$scratch" && unset QUOR && FAKEQUOR_OUT=$scratch/args sh "$inst/examples/quor-doorsys" door32.sys door)
    rc=$?
    [ $rc -eq 3 ] && [ -s "$scratch/args" ] ||
        fail "the wrapper did not find quor in its installation's program folder (status $rc)"
fi

[ $status -eq 0 ] && echo "drop-file wrapper: arguments as expected"
exit $status
