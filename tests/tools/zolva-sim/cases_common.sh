# What the zolva-sim case scripts share; sourced by them, after `set -uo pipefail`, with their
# own arguments CASE ZOLVA_SIM. Messages carry the name of the script that sources this.
#
# Sets case_name and zolva_sim from the arguments, makes the case's directory $work (removed
# at exit) and enters it, points HOME into it with XDG_STATE_HOME unset, and names the
# registry file $registry; $failed becomes 1 when a check fails.

script_name=${0##*/}
[ $# -eq 2 ] || { echo "$script_name: usage: $script_name CASE ZOLVA_SIM" >&2; exit 2; }
case_name=$1
zolva_sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
export HOME=$work/home
unset XDG_STATE_HOME
mkdir -p "$HOME"
registry=$work/registry
failed=0

fail() {
    echo "$script_name: $case_name: $*" >&2
    failed=1
}

# run STATUS ARG...: runs zolva-sim; its output (both streams) is in $work/out.
run() {
    local expected=$1
    shift
    "$zolva_sim" "$@" >"$work/out" 2>&1
    local status=$?
    cat "$work/out"
    [ "$status" -eq "$expected" ] || fail "'$*' ended with $status, expected $expected"
}
has() { grep -Eq -- "$1" "$work/out" || fail "no line matches '$1'"; }
lacks() { ! grep -Eq -- "$1" "$work/out" || fail "a line matches '$1'"; }
