#!/usr/bin/env bash
# Installs the build into a fresh prefix as the README's install steps do (`cmake --install`),
# then checks the units systemd would load from there: they start the programs installed beside
# them, and systemd-analyze accepts them without a word.
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "Skipped: systemd-analyze is not installed"
  exit 77
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
units=$prefix/lib/systemd/system

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for program in quelmo quelmo-dnsproxy quelmo-contentfilter; do
  [ -x "$prefix/bin/$program" ] || fail "$program was not installed to $prefix/bin"
done
for daemon in quelmo-dnsproxy quelmo-contentfilter; do
  unit=$units/$daemon.service
  [ -f "$unit" ] || fail "$unit was not installed"
  while read -r command; do
    [ "${command%% *}" = "$prefix/bin/$daemon" ] || fail "$daemon.service runs '$command', not $prefix/bin/$daemon"
  done < <(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*//p' "$unit")
done

# After any end of the DNS proxy, crashes included, its resolved drop-in is taken away.
dnsproxy=$units/quelmo-dnsproxy.service
start=$(sed -n 's/^ExecStart=//p' "$dnsproxy")
stop=$(sed -n 's/^ExecStopPost=//p' "$dnsproxy")
[[ "$start" == *" --resolved-drop-in /run/systemd/resolved.conf.d"* ]] || fail "the DNS proxy does not point resolved at itself: $start"
[ "$stop" = "$start --release-resolver" ] || fail "ExecStopPost does not release what ExecStart places: '$stop'"

# The desktop entry goes by the application's bus name, and the bus starts the installed program.
entry=$prefix/share/applications/com.quelmo.mac.desktop
grep -qx 'DBusActivatable=true' "$entry" || fail "$entry is not D-Bus activatable"
busService=$prefix/share/dbus-1/services/com.quelmo.mac.service
grep -qx "Exec=$prefix/bin/quelmo" "$busService" || fail "$busService does not start $prefix/bin/quelmo"

# Every unit file at once, so the units they name (a slice of their own) are found.
output=$(systemd-analyze verify --man=no --generators=no "$units"/quelmo* 2>&1) || fail "systemd-analyze verify: $output"
[ -z "$output" ] || fail "systemd-analyze verify complained: $output"
echo "Installed units verified under $prefix"
