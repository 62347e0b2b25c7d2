#!/usr/bin/env bash
# Runs a command and checks its exit status and its output together, which CTest's own
# properties cannot do (a PASS_REGULAR_EXPRESSION makes CTest ignore the exit status).
#
# usage: expect.sh STATUS [--has REGEX]... [--lacks REGEX]... [--json-checker PROGRAM]
#                  [--json POINTER=VALUE]... -- COMMAND [ARG...]
#
# STATUS is the exit status the command must end with; each --has extended regular expression
# must match a line of its output (standard output and error), no --lacks one may; when there
# is a --json assertion, PROGRAM reads the standard output, which must be one JSON object, and
# checks each assertion against it.
set -uo pipefail

if [ $# -lt 3 ]; then
    echo "expect.sh: usage: expect.sh STATUS [--has RE]... [--lacks RE]... [--json-checker P [--json A]...] -- COMMAND..." >&2
    exit 2
fi
expected=$1
shift
has=()
lacks=()
checker=
assertions=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    case $1 in
    --has) has+=("$2"); shift 2 ;;
    --lacks) lacks+=("$2"); shift 2 ;;
    --json-checker) checker=$2; shift 2 ;;
    --json) assertions+=("$2"); shift 2 ;;
    *) echo "expect.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[ $# -gt 1 ] || { echo "expect.sh: no command after --" >&2; exit 2; }
shift

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$@" >"$dir/out" 2>"$dir/err"
status=$?
cat "$dir/out"
cat "$dir/err" >&2
cat "$dir/out" "$dir/err" >"$dir/all"

failed=0
if [ "$status" -ne "$expected" ]; then
    echo "expect.sh: exit status $status, expected $expected" >&2
    failed=1
fi
for re in "${has[@]+"${has[@]}"}"; do
    if ! grep -Eq -- "$re" "$dir/all"; then
        echo "expect.sh: no line matches '$re'" >&2
        failed=1
    fi
done
for re in "${lacks[@]+"${lacks[@]}"}"; do
    if grep -Eq -- "$re" "$dir/all"; then
        echo "expect.sh: a line matches '$re':" >&2
        grep -E -- "$re" "$dir/all" | head -3 >&2
        failed=1
    fi
done
if [ ${#assertions[@]} -gt 0 ]; then
    [ -n "$checker" ] || { echo "expect.sh: --json needs --json-checker" >&2; exit 2; }
    if ! "$checker" "${assertions[@]+"${assertions[@]}"}" <"$dir/out"; then
        failed=1
    fi
fi
exit $failed
