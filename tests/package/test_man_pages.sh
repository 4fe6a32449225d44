#!/bin/sh
# The manual pages format without a single warning from man/groff, and each has the sections a
# sysop looks for.   test_man_pages.sh DOCS_MAN_DIR
dir=$1
if ! command -v man >/dev/null 2>&1 || ! command -v groff >/dev/null 2>&1; then
    echo "SKIP: man or groff is not installed (Debian: man-db, groff-base)"
    exit 77
fi
status=0
fail() { echo "FAIL: $*"; status=1; }

for page in quor.1 quor-setup.1 quor-modemsim.1 quor-modemcheck.1; do
    f=$dir/$page
    [ -f "$f" ] || { fail "$page is missing"; continue; }
    warnings=$(MANROFFSEQ= LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$f" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
    text=$(MANROFFSEQ= LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$f" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        printf '%s\n' "$text" | grep -q "^$section\$" || fail "$page has no $section section"
    done
done

# Every page is filed under the section's usual header.
for f in "$dir"/*.1; do
    head -n 1 "$f" | grep -q '"User Commands"$' || fail "$(basename "$f"): the header is not \"User Commands\""
done

# The door's page names every port variable and every file the door reads or writes.
text=$(MANROFFSEQ= LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$dir/quor.1" 2>/dev/null)
for word in QUOR_COM1 QUOR_COM2 QUOR_COM3 QUOR_COM4 setup.dat menu.txt window.rip newuser.txt \
            olduser.txt exit.txt user.dat validate.log activity.log '\\%K' '\\%D'; do
    printf '%s\n' "$text" | grep -q -- "$word" || fail "quor.1 does not mention $word"
done
[ $status -eq 0 ] && echo "man pages: no warnings"
exit $status
