#!/usr/bin/env bash
# The settings subcommand over runs that share a registry file.
#
# usage: settings_cases.sh CASE ZOLVA_SIM
#
# Each case runs zolva-sim one or more times in a directory of its own, with HOME and
# XDG_STATE_HOME pointing into it, and checks the exit statuses, the output and the file.
set -uo pipefail

# shellcheck source=cases_common.sh
. "$(dirname "$0")/cases_common.sh"

# The default values of a fresh registry, as ReadSetting gives them.
defaults() {
    has '^  buffer_size +REG_DWORD +2048$'
    has '^  sampling_rate +REG_DWORD +44100$'
    has '^  bit_depth +REG_DWORD +16$'
    has '^  format +REG_BINARY +0$'
    has '^  selected +REG_SZ +not readable \(-4: '
    has '^  lock +REG_BINARY +0$'
    has '^  notify +REG_BINARY +0$'
    has '^  streaming +REG_DWORD +not readable \(-4: '
}

# A registry file that holds the settings, and a copy to compare with.
seeded() {
    run 0 --registry "$registry" settings --set buffer_size=512 >/dev/null
    cp "$registry" "$work/before"
}
unchanged() { cmp -s "$registry" "$work/before" || fail "the registry file changed"; }

case $case_name in
FreshFilePrintsTheDefaults)
    run 0 --registry "$registry" settings
    defaults
    has 'made with its defaults by this first read'
    has '^zolva-sim: the machine.s registry made new'
    [ "$(head -n 1 "$registry")" = "ZOLVA-REGISTRY 1" ] || fail "no registry file was written"
    ;;
ASetIsSeenByTheNextRun)
    run 0 --registry "$registry" settings --set buffer_size=512
    has '^set buffer_size to 512$'
    has '^no running ASIO driver was told'
    has '^  buffer_size +REG_DWORD +512$'
    run 0 --registry "$registry" settings --set 'selected=USB\VID_7A1F&PID_51B7\0001'
    run 0 --registry "$registry" settings --set lock=1
    run 0 --registry "$registry" settings --set streaming=4294967295
    run 0 --registry "$registry" settings
    has '^zolva-sim: the machine.s registry loaded from '
    lacks 'made with its defaults'
    has '^  buffer_size +REG_DWORD +512$'
    has '^  selected +REG_SZ +"USB\\VID_7A1F&PID_51B7\\0001"$'
    has '^  lock +REG_BINARY +1$'
    has '^  streaming +REG_DWORD +4294967295$'
    has '^  sampling_rate +REG_DWORD +44100$'
    # 63 characters read back; the empty string clears the device.
    long=$(printf 'D%.0s' $(seq 63))
    run 0 --registry "$registry" settings --set "selected=$long"
    has "^  selected +REG_SZ +\"$long\"\$"
    run 0 --registry "$registry" settings --set selected=
    has '^  selected +REG_SZ +""$'
    ;;
TheFirstRunMaySetAtOnce)
    run 0 --registry "$registry" settings --set sampling_rate=96000
    has 'made with its defaults'
    has '^  sampling_rate +REG_DWORD +96000$'
    has '^  buffer_size +REG_DWORD +2048$'
    ;;
BadNamesAndValuesAreRefused)
    seeded
    long=$(printf 'D%.0s' $(seq 64))
    for assignment in bogus=1 buffer_size buffer_size= buffer_size=-1 buffer_size=abc buffer_size=4294967296 \
        buffer_size=0x10 'buffer_size= 5' lock=256 notify=-1 format=1.5 "selected=$long" "$(printf 'selected=a\tb')" \
        Buffer_Size=512 =5; do
        run 2 --registry "$registry" settings --set "$assignment"
        has '^zolva-sim: settings: '
        has '^usage: zolva-sim '
        lacks '^set '
        unchanged
    done
    # Nor is a fresh file made.
    rm -f "$registry"
    run 2 --registry "$registry" settings --set bogus=1
    [ ! -e "$registry" ] || fail "a refused run made the registry file"
    ;;
OtherRunsOptionsAreRefused)
    for options in "--model uac1-duplex" "--set-rate 48000" "--json" "--trace" "--format 2x16@44100"; do
        # shellcheck disable=SC2086
        run 2 --registry "$registry" $options settings
        lacks 'settings of the current user'
    done
    run 2 --registry "$registry"
    has '^zolva-sim: --registry goes with the settings subcommand'
    [ ! -e "$registry" ] || fail "a refused run made the registry file"
    ;;
DamagedFileIsLeftAsItWas)
    seeded
    # Cut: the final "end" line is gone.
    head -n -1 "$work/before" >"$registry"
    cp "$registry" "$work/before"
    for set in "" "--set buffer_size=256"; do
        # shellcheck disable=SC2086
        run 1 --registry "$registry" settings $set
        has "^zolva-sim: settings: $registry: refused, not a registry file"
        lacks 'settings of the current user|^set '
        unchanged
    done
    ;;
ForeignFileIsLeftAsItWas)
    for content in 'RIFF....WAVEfmt ' '' 'ZOLVA-REGISTRY 2'; do
        printf '%s\n' "$content" >"$registry"
        cp "$registry" "$work/before"
        run 1 --registry "$registry" settings --set lock=1
        has 'refused, not a registry file of the machine'
        unchanged
    done
    mkdir "$work/folder"
    run 1 --registry "$work/folder" settings
    has 'refused'
    ;;
WithoutRegistryTheFileIsInTheStateDirectory)
    export XDG_STATE_HOME=$work/state
    run 0 settings --set buffer_size=128
    [ -f "$XDG_STATE_HOME/zolva-sim/registry" ] || fail "no file under XDG_STATE_HOME"
    run 0 settings
    has '^  buffer_size +REG_DWORD +128$'
    # A relative XDG_STATE_HOME is ignored: the file goes below HOME.
    export XDG_STATE_HOME=relative
    run 0 settings
    has 'made with its defaults'
    [ -f "$HOME/.local/state/zolva-sim/registry" ] || fail "no file under HOME/.local/state"
    [ ! -e relative ] || fail "a relative XDG_STATE_HOME was used"
    ;;
*)
    fail "no such case"
    ;;
esac
exit $failed
