#!/bin/sh
# Every command answers --version ("NAME VERSION" first) and --help on standard output with
# status 0, like any Linux tool: with no terminal, in a directory without setup.dat, touching
# no file there.
#   test_info_options.sh VERSION SCRATCH NAME=PROGRAM...
version=$1
scratch=$2
shift 2
rm -rf "$scratch" && mkdir -p "$scratch/cwd" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }
# Without a controlling terminal where setsid is at hand.
detach=""
command -v setsid >/dev/null 2>&1 && detach="setsid -w"

for pair in "$@"; do
    name=${pair%%=*}
    prog=${pair#*=}
    for opt in --version --help; do
        out=$scratch/$name$opt.out
        err=$scratch/$name$opt.err
        (cd "$scratch/cwd" && $detach "$prog" "$opt" < /dev/null > "$out" 2> "$err")
        rc=$?
        [ $rc -eq 0 ] || fail "$name $opt ended with $rc"
        [ ! -s "$err" ] || fail "$name $opt wrote to standard error: $(cat "$err")"
        if [ "$opt" = --version ]; then
            first=$(head -n 1 "$out")
            [ "$first" = "$name $version" ] ||
                fail "$name --version: the first line is \"$first\", not \"$name $version\""
        fi
        [ -z "$(ls -A "$scratch/cwd")" ] || fail "$name $opt left files: $(ls -A "$scratch/cwd")"
    done
    # The help says what the command does and how to call it.
    help=$scratch/$name--help.out
    [ "$(wc -l < "$help")" -ge 4 ] || fail "$name --help is too short: $(cat "$help")"
    [ "$(wc -l < "$scratch/$name--version.out")" -le 3 ] || fail "$name --version says more than a version"
done
[ $status -eq 0 ] && echo "--help and --version: $*"
exit $status
