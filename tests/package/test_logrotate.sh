#!/bin/sh
# The example logrotate file, with its paths and user set as its comments say, rotates the
# door's logs as the door needs: activity.log.1 plain text, older logs compressed, no new
# log made for the door, user.dat left alone.
#   test_logrotate.sh EXAMPLE SCRATCH
example=$1
scratch=$2
command -v logrotate >/dev/null 2>&1 || { echo "SKIP: logrotate is not installed (Debian: logrotate)"; exit 77; }
rm -rf "$scratch" && mkdir -p "$scratch/door" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }

sed -e "s#/home/bbs/doors/quor#$scratch/door#g" -e "s#su bbs bbs#su $(id -un) $(id -gn)#" "$example" > "$scratch/quor"
chmod 644 "$scratch/quor"
grep -q "$scratch/door/activity.log" "$scratch/quor" || fail "the example does not name /home/bbs/doors/quor/activity.log"
log() { printf '%s\r\n' "$@" > "$scratch/door/$1"; }
rotate() { logrotate -f -s "$scratch/state" "$scratch/quor" 2> "$scratch/err" || fail "logrotate: $(cat "$scratch/err")"; }

log activity.log "first week"
log validate.log "validated"
log user.dat "5550188 Night_Owl 1/1/2026 00:00:00"
rotate
grep -q "first week" "$scratch/door/activity.log.1" 2>/dev/null || fail "activity.log.1 is not the plain old log"
[ ! -e "$scratch/door/activity.log" ] || fail "logrotate made a new activity.log; the door makes its own"
[ -e "$scratch/door/validate.log.1" ] || fail "validate.log was not rotated"
[ "$(ls "$scratch/door" | grep -c user.dat)" -eq 1 ] || fail "user.dat was rotated: $(ls "$scratch/door")"

log activity.log "second week"
rotate
grep -q "second week" "$scratch/door/activity.log.1" 2>/dev/null || fail "activity.log.1 is not the last rotated log"
gzip -dc "$scratch/door/activity.log.2.gz" 2>/dev/null | grep -q "first week" || fail "activity.log.2.gz is not the older log, compressed"

[ $status -eq 0 ] && echo "logrotate example: rotates as the door needs"
exit $status
