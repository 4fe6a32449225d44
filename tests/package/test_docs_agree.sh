#!/bin/sh
# What the README's quick start and the manual pages say a program prints is what it prints:
# quor-modemcheck's checks (run against quor-modemsim) in README step 5, quor-modemcheck(1)
# and its --help; the form and order of quor --check's output in the README, quor(1) and
# quor --help; and every option the quick start gives a program is one its --help knows.
#   test_docs_agree.sh README DOCS_MAN_DIR QUOR MODEMCHECK MODEMSIM SETUP SCRATCH
readme=$1
mandir=$2
quor=$3
modemcheck=$4
modemsim=$5
setup=$6
scratch=$7
if ! command -v man >/dev/null 2>&1; then
    echo "SKIP: man is not installed (Debian: man-db)"
    exit 77
fi
rm -rf "$scratch" && mkdir -p "$scratch/door" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }
render() { MANROFFSEQ= LC_ALL=C.UTF-8 MANWIDTH=2000 man -E UTF-8 -l "$1" 2>/dev/null; }
# Text as one line with single blanks, so a claim reads the same however it is wrapped.
flat() { tr '\n' ' ' | tr -s ' '; }
quick=$(sed -n '/^## Quick start for sysops/,/^## Running the door/p' "$readme")
[ -n "$quick" ] || { fail "README has no quick start"; exit 1; }

# --- quor-modemcheck: the names of its checks, as it prints them ---------------------------
printf 'caller off\nnumber 5550188 answer delay 500\n' > "$scratch/line.script"
mkfifo "$scratch/sim.err" || exit 1
"$modemsim" --listen 127.0.0.1:0 --once --script "$scratch/line.script" --log "$scratch/modem.log" \
    2> "$scratch/sim.err" &
sim=$!
exec 3< "$scratch/sim.err"
read -r first <&3
url=${first#modemsim: serving }
case $url in
    rfc2217://*) ;;
    *) kill $sim; fail "the simulator did not start: $first"; exit 1 ;;
esac
QUOR_COM1=$url timeout 300 "$modemcheck" 1 --quick --dial 5550188 > "$scratch/check.out" 2> "$scratch/check.err"
rc=$?
wait $sim
exec 3<&-
[ $rc -eq 0 ] || fail "quor-modemcheck against the simulator ended with $rc: $(cat "$scratch/check.out")"
printed=$(sed -n 's/^\([a-z][a-z]*\): \(ok\|PROBLEM\|skipped\).*/\1/p' "$scratch/check.out" | flat)
[ "$(echo "$printed" | wc -w)" -ge 3 ] || fail "quor-modemcheck printed no checks: $(cat "$scratch/check.out")"
printed=${printed% }

# README step 5: "It prints one line per check (`port`, `rates`, ...; ...)".
claim=$(printf '%s\n' "$quick" | flat | sed -n 's/.*It prints one line per check (\([^;)]*\).*/\1/p' |
    tr -d '`,' | tr -s ' ')
[ "$claim" = "$printed" ] || fail "README step 5 lists the checks as '$claim'; quor-modemcheck prints '$printed'"

# quor-modemcheck(1): one tagged paragraph per check in DESCRIPTION (not the profile's causes).
claim=$(awk '/^\.SH /{desc = ($0 == ".SH DESCRIPTION")} desc && /^\.RS/{depth++} desc && /^\.RE/{depth--}
             desc && tp && depth == 0 && /^\.B [a-z]+$/{print $2} {tp = ($0 == ".TP")}' \
    "$mandir/quor-modemcheck.1" | flat)
claim=${claim% }
[ "$claim" = "$printed" ] || fail "quor-modemcheck(1) describes the checks '$claim'; the program prints '$printed'"
# Its example output names no check the program does not print.
for name in $(render "$mandir/quor-modemcheck.1" | sed -n 's/^ *\([a-z][a-z]*\): \(ok\|PROBLEM\|skipped\).*/\1/p'); do
    case " $printed " in *" $name "*) ;; *) fail "quor-modemcheck(1) shows a check '$name' it never prints" ;; esac
done

# --help: "prints one line per check: port, rates, ...".
claim=$("$modemcheck" --help | flat | sed -n 's/.*one line per check: \([^.]*\)\..*/\1/p' | tr -d ',')
[ "$claim" = "$printed" ] || fail "quor-modemcheck --help lists '$claim'; the program prints '$printed'"

# --- quor --check: every problem as FILE:LINE: message or FILE: message, and the order -----
# setup.dat naming a BBS directory that does not exist, and a screen.cfg with an error in it.
field() { printf '%s' "$1"; head -c $(($2 - ${#1})) /dev/zero; }
# (The path is taken in the door's directory.)
{ field "Test BBS" 41; field no-such-bbs 41; field 212 4; head -c 6 /dev/zero; field /A20 41; } \
    > "$scratch/door/setup.dat" < /dev/null
printf 'block 555-678\nmax-per-number 0\n' > "$scratch/door/screen.cfg"
(cd "$scratch/door" && "$quor" --check < /dev/null > "$scratch/quor-check.out" 2>&1)
rc=$?
out=$scratch/quor-check.out
[ $rc -eq 1 ] || fail "quor --check with problems ended with $rc"
problems=$(grep -cE '^[^ :]+\.[a-z]+(:[0-9]+)?: ' "$out")
said=$(sed -n 's/^\([0-9][0-9]*\) problems\{0,1\} found\.$/\1/p' "$out")
[ -n "$said" ] && [ "$problems" -eq "$said" ] && [ "$problems" -ge 2 ] ||
    fail "quor --check counts ${said:-no} problems but prints $problems as FILE:LINE: or FILE: lines: $(cat "$out")"
grep -qE '^screen\.cfg:[0-9]+: ' "$out" || fail "quor --check gave no screen.cfg:LINE: problem: $(cat "$out")"
grep -qE '^setup\.dat: ' "$out" || fail "quor --check gave no setup.dat: problem: $(cat "$out")"
# Which comes first: the settings in effect, or the problems.
settings_at=$(grep -n '^Dial settings' "$out" | head -n 1 | cut -d: -f1)
problem_at=$(grep -nE '^[^ :]+\.[a-z]+(:[0-9]+)?: ' "$out" | head -n 1 | cut -d: -f1)
if [ "${settings_at:-0}" -lt "${problem_at:-0}" ]; then order=settings; else order=problems; fi

# Each claim: names both forms, and puts settings and problems in the program's order.
# claim_order WHERE TEXT FORM  (FORM: how WHERE spells FILE:LINE: message)
claim_order() {
    text=$(printf '%s\n' "$2" | flat)
    case $text in *"$3"*) ;; *) fail "$1 does not give the form '$3'"; return ;; esac
    before=${text%%"$3"*}
    case $before in *settings*) said=settings ;; *) said=problems ;; esac
    [ "$said" = "$order" ] || fail "$1 puts the $said first; quor --check prints the $order first"
}
# The README's paragraphs on quor --check (the quick start's and the one after screen.cfg).
n=0
for para in $(awk 'BEGIN{RS=""} /FILE:LINE: message/ && /settings/ {print NR}' "$readme"); do
    n=$((n + 1))
    claim_order "README (paragraph $para)" "$(awk -v p="$para" 'BEGIN{RS=""} NR == p' "$readme")" 'FILE:LINE: message'
done
[ $n -ge 2 ] || fail "README has $n paragraphs on quor --check's output; the quick start's and the reference's expected"
claim_order "quor(1)" "$(render "$mandir/quor.1" | flat | sed -n 's/.*\(--check alone.*otherwise\.\).*/\1/p')" \
    'file:line: message'
claim_order "quor --help" "$("$quor" --help | flat | sed -n 's/.*\(quor --check *after editing.*otherwise\).*/\1/p')" \
    'FILE:LINE: message'

# --- the quick start's commands use only options the programs know -------------------------
printf '%s\n' "$quick" | awk '/^ *```/{code = !code; next} code' > "$scratch/commands"
for pair in "quor:$quor" "quor-modemcheck:$modemcheck" "quor-modemsim:$modemsim" "quor-setup:$setup"; do
    name=${pair%%:*}
    help=$("${pair#*:}" --help)
    for opt in $(grep -oE "(^|[ &;=(])$name( +[^ ;&|]+)*" "$scratch/commands" | grep -oE ' --[a-z0-9-]+' | sort -u); do
        printf '%s\n' "$help" | grep -q -- "$opt\\b" || fail "the quick start runs $name $opt, which $name --help does not know"
    done
done
# The BBS user is made before the quick start first becomes it.
made=$(grep -n 'adduser --disabled-password' "$scratch/commands" | head -n 1 | cut -d: -f1)
used=$(grep -nE 'su - bbs|runuser -u bbs' "$scratch/commands" | head -n 1 | cut -d: -f1)
[ -n "$made" ] && [ -n "$used" ] && [ "$made" -lt "$used" ] ||
    fail "the quick start becomes the BBS user (line ${used:-none}) before it makes it (line ${made:-none})"

[ $status -eq 0 ] && echo "README, manual pages and --help agree with what the programs print"
exit $status
