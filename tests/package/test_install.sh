#!/bin/sh
# `cmake --install` lays out the program folder, the prefixed links in bin (never a bare "setup"),
# the manual pages and the examples, and the installed door runs from the link.
#   test_install.sh BUILD_DIR SCRATCH PROGRAMS   (PROGRAMS: the built ones, comma separated)
build=$1
scratch=$2
programs=$(echo "$3" | tr ',' ' ')
rm -rf "$scratch" && mkdir -p "$scratch" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }
has() { case " $programs " in *" $1 "*) return 0 ;; esac; return 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log" 2>&1 || {
    cat "$scratch/install.log"; echo "FAIL: cmake --install"; exit 1; }

door=$prefix/lib/quor
for prog in $programs; do
    case $prog in
        quor) link=quor ;; setup) link=quor-setup ;; modemsim) link=quor-modemsim ;;
        modemcheck) link=quor-modemcheck ;;
    esac
    [ -x "$door/$prog" ] && [ ! -L "$door/$prog" ] || fail "$door/$prog is not an installed program"
    [ -L "$prefix/bin/$link" ] || fail "bin/$link is not a link"
    [ "$(readlink "$prefix/bin/$link")" = "../lib/quor/$prog" ] ||
        fail "bin/$link points to $(readlink "$prefix/bin/$link"), not into the program folder"
    page=$prefix/share/man/man1/$link.1
    if [ -f "$page.gz" ]; then
        gzip -t "$page.gz" || fail "$link.1.gz is not a valid gzip file"
    else
        [ -f "$page" ] || fail "no manual page for $link"
    fi
done
[ ! -e "$prefix/bin/setup" ] || fail "a bare setup was installed in bin"
[ ! -e "$prefix/bin/modemsim" ] || fail "a bare modemsim was installed in bin"

for f in menu.txt menu.ans menu.rip window.rip newuser.txt newuser.ans olduser.txt \
         olduser.ans exit.txt exit.ans verify.script screen.cfg quor.logrotate README; do
    [ -f "$door/examples/$f" ] || fail "example $f is missing"
done
[ -x "$door/examples/validate" ] || fail "the sample validate is not executable"
[ -x "$door/examples/quor-doorsys" ] || fail "the drop-file wrapper is not executable"
[ -f "$prefix/share/doc/quor/README.md" ] || fail "README.md is not in share/doc/quor"

# The door through its link: the usage text and status 1 without arguments...
"$prefix/bin/quor" > "$scratch/usage.out" 2>&1 </dev/null
rc=$?
[ $rc -eq 1 ] || fail "quor without arguments ended with $rc, not 1"
grep -q 'Example usage: C>quor.exe %g %u %a %p %b' "$scratch/usage.out" ||
    fail "quor without arguments did not print its usage: $(cat "$scratch/usage.out")"
# ...and, started in a directory without setup.dat, the not-found message and status 1.
mkdir -p "$scratch/doordir"
(cd "$scratch/doordir" && "$prefix/bin/quor" c Night_Owl 10 1 2400 > ../nosetup.out 2>&1 </dev/null)
rc=$?
[ $rc -eq 1 ] || fail "quor without setup.dat ended with $rc, not 1"
grep -q 'Setup.dat file not found, run setup program!' "$scratch/nosetup.out" ||
    fail "quor without setup.dat said: $(cat "$scratch/nosetup.out")"

# A staged install (DESTDIR, as packagers do) keeps the links relative.
DESTDIR=$scratch/stage cmake --install "$build" --prefix /usr > "$scratch/stage.log" 2>&1 ||
    fail "cmake --install with DESTDIR"
if has setup; then
    [ "$(readlink "$scratch/stage/usr/bin/quor-setup")" = "../lib/quor/setup" ] ||
        fail "staged bin/quor-setup points to $(readlink "$scratch/stage/usr/bin/quor-setup")"
fi
"$scratch/stage/usr/bin/quor" >/dev/null 2>&1 </dev/null
[ $? -eq 1 ] || fail "the staged quor did not run from its link"

[ $status -eq 0 ] && echo "install layout: as documented in $prefix"
exit $status
