#!/bin/sh
# The Debian package: cpack builds it from the install rules; its contents and control data are
# checked with dpkg-deb, and the door unpacked with dpkg -x runs.
#   test_deb.sh BUILD_DIR SCRATCH PROGRAMS [FORTIFIED]
#   (PROGRAMS: the built ones, comma separated; FORTIFIED: no for a build made without
#   fortified libc calls, such as the sanitizer build)
build=$1
scratch=$2
programs=$(echo "$3" | tr ',' ' ')
fortified=${4:-yes}
for tool in cpack dpkg-deb dpkg-shlibdeps dpkg file; do
    command -v $tool >/dev/null 2>&1 || { echo "SKIP: $tool is not installed (Debian: dpkg-dev, file)"; exit 77; }
done
rm -rf "$scratch" && mkdir -p "$scratch" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }
has() { case " $programs " in *" $1 "*) return 0 ;; esac; return 1; }

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" > cpack.log 2>&1) || { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$scratch"/quor_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$scratch/cpack.log"; echo "FAIL: no quor_*.deb made"; exit 1; }

# Contents.
dpkg-deb -c "$deb" > "$scratch/contents" || fail "dpkg-deb -c"
listed() { grep -q -- "$1" "$scratch/contents" || fail "the package lacks $2"; }
for prog in $programs; do
    case $prog in
        quor) link=quor ;; setup) link=quor-setup ;; modemsim) link=quor-modemsim ;;
        modemcheck) link=quor-modemcheck ;;
    esac
    listed "^-rwxr-xr-x .* \./usr/lib/quor/$prog\$" "the program /usr/lib/quor/$prog"
    listed " \./usr/bin/$link -> \.\./lib/quor/$prog\$" "the link /usr/bin/$link"
    listed " \./usr/share/man/man1/$link\.1" "the manual page of $link"
done
listed " \./usr/lib/quor/examples/menu\.txt\$" "the example menu.txt"
listed "^-rwxr-xr-x .* \./usr/lib/quor/examples/validate\$" "the sample validate program"
listed " \./usr/lib/quor/examples/quor\.logrotate\$" "the example logrotate file"
grep -q ' \./usr/bin/setup' "$scratch/contents" && fail "the package puts a bare setup in /usr/bin"
grep -q -v ' \./usr/' "$scratch/contents" && fail "the package installs outside /usr: $(grep -v ' \./usr/' "$scratch/contents")"

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quor ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"
depends=$(field Depends)
echo "Depends: $depends"
case $depends in *libc6*) ;; *) fail "Depends does not name libc6: $depends" ;; esac
if has quor; then
    case $depends in *libphonenumber8*) ;; *) fail "Depends does not name libphonenumber8 (quor): $depends" ;; esac
fi
if has setup; then
    case $depends in *libncursesw6*) ;; *) fail "Depends does not name libncursesw6 (setup): $depends" ;; esac
fi
dpkg-deb -I "$deb" > "$scratch/info" || fail "dpkg-deb -I"
grep -q '^ Description: call-back verification door' "$scratch/info" || fail "no description: $(cat "$scratch/info")"
# Nothing is a conffile: README tells the sysop to copy an example out before changing it.
if dpkg-deb -I "$deb" conffiles > "$scratch/conffiles" 2>/dev/null; then
    fail "the package marks files as the sysop's: $(cat "$scratch/conffiles")"
fi

# lintian, where installed, as Debian checks its own packages: no error, no warning, every program
# hardened and without the compiler's notes. Informational tags stay: the door's own messages keep
# their spelling, and the examples belong in the program folder.
if command -v lintian >/dev/null 2>&1; then
    lintian -I --pedantic "$deb" > "$scratch/lintian.out" 2> "$scratch/lintian.err"
    grep -v 'running with root privileges' "$scratch/lintian.err" | grep . &&
        fail "lintian could not check the package"
    bad=$(grep -E '^[EW]: |hardening-no-|binary-has-unneeded-section' "$scratch/lintian.out")
    if [ "$fortified" = no ]; then
        echo "this build is not fortified: hardening-no-fortify-functions is expected"
        bad=$(printf '%s\n' "$bad" | grep -v 'hardening-no-fortify-functions')
    fi
    [ -z "$bad" ] || fail "lintian:
$bad"
    echo "lintian: $(grep -c . "$scratch/lintian.out") informational tags, no error or warning"
else
    echo "lintian is not installed: package not checked by it (Debian: lintian)"
fi
for f in copyright changelog.gz; do
    listed " \./usr/share/doc/quor/$f\$" "/usr/share/doc/quor/$f"
done

# Unpacked, the door runs: usage text and status 1 without arguments.
dpkg -x "$deb" "$scratch/root" || fail "dpkg -x"
"$scratch/root/usr/bin/quor" > "$scratch/usage.out" 2>&1 </dev/null
rc=$?
[ $rc -eq 1 ] || fail "the unpacked quor ended with $rc, not 1"
grep -q 'Example usage: C>quor.exe %g %u %a %p %b' "$scratch/usage.out" ||
    fail "the unpacked quor did not print its usage: $(cat "$scratch/usage.out")"

[ $status -eq 0 ] && echo "package: $(basename "$deb") checked"
exit $status
