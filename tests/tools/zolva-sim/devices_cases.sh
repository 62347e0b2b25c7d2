#!/usr/bin/env bash
# The devices subcommand over runs that share a registry file.
#
# usage: devices_cases.sh CASE ZOLVA_SIM
#
# Each case runs zolva-sim one or more times in a directory of its own, with HOME pointing
# into it, and checks the exit statuses, the output and the file.
set -uo pipefail

# shellcheck source=cases_common.sh
. "$(dirname "$0")/cases_common.sh"

# The instance identifier of row N of the last listing.
row_id() { sed -nE "s/^[* ] $1 +[^ ]+ +(USB[^ ]+) .*/\1/p" "$work/out"; }

served='USB\\VID_7A1F&PID_51B7&MI_00\\6&[0-9a-f]{8}&0&0000'
range='2 ch, 16-24 bit, 44100-192000 Hz +2 ch, 16-24 bit, 44100-192000 Hz$'

case $case_name in
ListsTheServedUnitsNotTheForeignDevice)
    run 0 --registry "$registry" devices
    has '^  USB\\VID_7B20&PID_0A10&MI_00\\7&1f2e3d4c&0&0000 +a foreign audio device'
    has '^the device finder sees 2 devices; \* the current one: the stored "selected" \(empty\) is not among them'
    has "^\* 0  MV-K72RT +$served +$range"
    has "^  1  MV-K72RT +$served +$range"
    lacks '^[* ] [0-9] +.*VID_7B20'
    lacks 'LEFT AT EXIT'
    [ "$(row_id 0)" != "$(row_id 1)" ] || fail "both rows name one device"
    ;;
ASelectionIsStoredAndSeenByTheNextRuns)
    run 0 --registry "$registry" devices
    second=$(row_id 1)
    [ -n "$second" ] || fail "no row 1"
    run 0 --registry "$registry" devices --select "$second"
    has '^selected .* and stored it as "selected"'
    has "^\* 1  MV-K72RT"
    run 0 --registry "$registry" devices
    has '^the device finder sees 2 devices; \* the current one, the stored "selected"$'
    has "^\* 1  MV-K72RT"
    has "^  0  MV-K72RT"
    run 0 --registry "$registry" settings
    has "^  selected +REG_SZ +\"$(printf '%s' "$second" | sed 's/[\\&.]/\\&/g')\"$"
    # By the row's index: the first again.
    run 0 --registry "$registry" devices --select 0
    has "^\* 0  MV-K72RT"
    run 0 --registry "$registry" devices
    has "^\* 0  MV-K72RT"
    ;;
ASelectionMatchesTheIdentifierExactly)
    run 0 --registry "$registry" devices
    first=$(row_id 0)
    cp "$registry" "$work/before"
    run 1 --registry "$registry" devices --select "$(printf '%s' "$first" | tr 'A-Z' 'a-z')"
    has "^zolva-sim: devices: no record is '.*'.*nothing stored$"
    run 1 --registry "$registry" devices --select 2
    has "^zolva-sim: devices: no record is '2'"
    run 0 --registry "$registry" settings
    has '^  selected +REG_SZ +"?(not readable|"")'
    ;;
TheMachinesDeviceComesFromTheMachineOptions)
    run 0 --registry "$registry" --model uac1-duplex devices
    has '^  USB\\VID_7A1F&PID_51A0.* +the model uac1-duplex$'
    has '^the device finder sees 1 device;'
    has "^\* 0  MV-K72RT +$served "
    lacks '^  1 '
    ;;
OtherRunsOptionsAreRefused)
    for option in "--format 2x16@48000" "--set-rate 48000" "--unplug-at 5" "--trace" "--json"; do
        # shellcheck disable=SC2086
        run 2 --registry "$registry" $option devices
        has "^zolva-sim: devices: takes no ${option%% *}$"
        lacks 'booted|registry (loaded|made)'
    done
    [ ! -e "$registry" ] || fail "a refused run made the registry file"
    ;;
DamagedFileIsLeftAsItWas)
    printf 'not a registry' >"$registry"
    cp "$registry" "$work/before"
    run 1 --registry "$registry" devices
    has 'refused, not a registry file of the machine'
    cmp -s "$registry" "$work/before" || fail "the damaged file changed"
    ;;
*)
    echo "devices_cases.sh: no case '$case_name'" >&2
    exit 2
    ;;
esac
exit $failed
