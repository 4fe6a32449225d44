#!/bin/sh
# The simulator example works as documented: the door, started in a door directory made from
# the examples, verifies the scripted caller through quor-modemsim and runs the sample validate.
#   test_example_script.sh QUOR MODEMSIM EXAMPLES_DIR SCRATCH
quor=$1
modemsim=$2
examples=$3
scratch=$4
rm -rf "$scratch" && mkdir -p "$scratch/door/bbs" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }

cd "$scratch/door" || exit 1
cp "$examples/bbs/menu.txt" "$examples/bbs/newuser.txt" "$examples/bbs/olduser.txt" \
   "$examples/bbs/exit.txt" . && cp "$examples/bbs/validate" bbs/ || exit 1
# setup.dat: name, path "bbs" (relative to the door directory), area code, long distance 0,
# delay 0, disconnect 0, validation arguments "/A20".
field() { printf '%s' "$1"; head -c $(($2 - ${#1})) /dev/zero; }
{ field "Test BBS" 41; field bbs 41; field "   " 4; head -c 6 /dev/zero; field /A20 41; } > setup.dat

# The simulator prints the address it serves on its first line; read it from a fifo kept open.
mkfifo "$scratch/sim.err" || exit 1
"$modemsim" --listen 127.0.0.1:0 --once --script "$examples/verify.script" \
    --log "$scratch/modem.log" 2> "$scratch/sim.err" &
sim=$!
exec 3< "$scratch/sim.err"
read -r first <&3
url=${first#modemsim: serving }
case $url in
    rfc2217://*) ;;
    *) kill $sim; fail "the simulator did not start: $first"; exit 1 ;;
esac

QUOR_COM1=$url timeout 300 "$quor" c Night_Owl 10 1 2400 < /dev/null > "$scratch/door.out" 2>&1
rc=$?
wait $sim
exec 3<&-
[ $rc -eq 0 ] || fail "the door ended with $rc"
grep -q '^5556789 Night_Owl [0-9/]* [0-9:]* Successfully Validated' activity.log ||
    fail "no validation in activity.log: $(cat activity.log 2>/dev/null)"
grep -q '^5556789 Night_Owl ' user.dat || fail "user.dat has no line for the number"
grep -q 'validate Night Owl /A20$' bbs/validate.requests ||
    fail "the sample validate was not run as validate Night Owl /A20"
if [ $status -ne 0 ]; then
    echo "--- door console"; cat "$scratch/door.out"
    echo "--- modem log (tail)"; tail -20 "$scratch/modem.log"
else
    echo "example script: verified and validated"
fi
exit $status
