#!/bin/sh
# The DOOR.SYS wrapper starts the door in the door directory with the five arguments taken from
# the drop file: CR LF line ends stripped, spaces in the name made underscores, GR as colour.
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

# Writes a 31-line DOOR.SYS: port, speed, name, level and graphics mode as given, CR LF ends.
doorsys() {
    i=1
    while [ $i -le 31 ]; do
        case $i in
            1) v=$1 ;; 2) v=$2 ;; 10) v=$3 ;; 15) v=$4 ;; 20) v=$5 ;; *) v=X ;;
        esac
        printf '%s\r\n' "$v"
        i=$((i + 1))
    done
}

run() {  # expected-lines... ; the drop file is $scratch/DOOR.SYS
    out=$scratch/args
    rm -f "$out"
    (cd "$scratch" && FAKEQUOR_OUT=$out QUOR=$scratch/fakequor sh "$wrapper" DOOR.SYS door)
    rc=$?
    [ $rc -eq 3 ] || fail "the wrapper did not pass on the door's exit status (got $rc)"
    expected=$(printf '%s\n' "$@")
    got=$(cat "$out" 2>/dev/null)
    [ "$got" = "$expected" ] || fail "door started as:
$got
expected:
$expected"
}

doorsys COM2: 2400 "Rick Greer" 110 GR > "$scratch/DOOR.SYS"
run "$scratch/door" "<c>" "<Rick_Greer>" "<110>" "<2>" "<2400>"

doorsys COM1: 19200 "Night Owl " 5 NG > "$scratch/DOOR.SYS"
run "$scratch/door" "<m>" "<Night_Owl>" "<5>" "<1>" "<19200>"

# A drop file without a name is refused before the door is started.
doorsys COM1: 2400 "" 5 GR > "$scratch/DOOR.SYS"
rm -f "$scratch/args"
(cd "$scratch" && FAKEQUOR_OUT=$scratch/args QUOR=$scratch/fakequor sh "$wrapper" DOOR.SYS door 2>/dev/null)
[ $? -eq 1 ] || fail "a drop file without a name did not give status 1"
[ ! -e "$scratch/args" ] || fail "the door was started without a name"

# Without QUOR and without quor on PATH, the wrapper starts the quor of its own installation:
# the program folder above the examples folder it was installed in.
if command -v quor >/dev/null 2>&1; then
    echo "quor is on PATH here: the wrapper's own-folder lookup is not checked"
else
    inst=$scratch/inst/lib/quor
    mkdir -p "$inst/examples" && cp "$wrapper" "$inst/examples/quor-doorsys" && cp "$scratch/fakequor" "$inst/quor" || exit 1
    doorsys COM1: 2400 "Night Owl" 5 GR > "$scratch/DOOR.SYS"
    rm -f "$scratch/args"
    (cd "$scratch" && unset QUOR && FAKEQUOR_OUT=$scratch/args sh "$inst/examples/quor-doorsys" DOOR.SYS door)
    rc=$?
    [ $rc -eq 3 ] && [ -s "$scratch/args" ] ||
        fail "the wrapper did not find quor in its installation's program folder (status $rc)"
fi

[ $status -eq 0 ] && echo "DOOR.SYS wrapper: arguments as expected"
exit $status
