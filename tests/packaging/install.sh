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
xtablesLock="/bin/sh -c 'umask 077; : >>/run/xtables.lock'"
for daemon in quelmo-dnsproxy quelmo-contentfilter; do
  unit=$units/$daemon.service
  [ -f "$unit" ] || fail "$unit was not installed"
  while read -r command; do
    [ "${command%% *}" = "$prefix/bin/$daemon" ] || fail "$daemon.service runs '$command', not $prefix/bin/$daemon"
  done < <(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*//p' "$unit" | grep -vxF "$xtablesLock")
done

# Where iptables-legacy is the back end it needs its lock file, which it cannot create inside the
# content filter's sandbox: the unit makes it, root's alone, before the daemon starts.
grep -qxF "ExecStartPre=+$xtablesLock" "$units/quelmo-contentfilter.service" ||
  fail "the content filter does not make the iptables-legacy lock file before it starts"

# The installed DNS proxy captures the machine's DNS, and after any end of it, crashes included,
# the capture is removed with full privileges.
dnsproxy=$units/quelmo-dnsproxy.service
start=$(sed -n 's/^ExecStart=//p' "$dnsproxy")
stop=$(sed -n 's/^ExecStopPost=//p' "$dnsproxy")
[ "$start" = "$prefix/bin/quelmo-dnsproxy --capture" ] || fail "the DNS proxy does not capture the machine's DNS: $start"
[ "$stop" = "+$prefix/bin/quelmo-dnsproxy --release-capture" ] || fail "ExecStopPost does not remove the capture: '$stop'"
grep -q '^CapabilityBoundingSet=.*CAP_NET_ADMIN' "$dnsproxy" || fail "the DNS proxy cannot place its capture rules"
for cap in CAP_BPF CAP_PERFMON; do
  grep -q "^CapabilityBoundingSet=.*$cap" "$dnsproxy" || fail "the DNS proxy cannot load its socket-layer capture ($cap)"
done
grep -qx 'SystemCallFilter=bpf' "$dnsproxy" || fail "the DNS proxy's system call filter refuses bpf()"

# The desktop entry goes by the application's bus name, and the bus starts the installed program.
entry=$prefix/share/applications/com.quelmo.mac.desktop
grep -qx 'DBusActivatable=true' "$entry" || fail "$entry is not D-Bus activatable"
busService=$prefix/share/dbus-1/services/com.quelmo.mac.service
grep -qx "Exec=$prefix/bin/quelmo" "$busService" || fail "$busService does not start $prefix/bin/quelmo"

# Every unit file at once, so the units they name (a slice of their own) are found.
output=$(systemd-analyze verify --man=no --generators=no "$units"/quelmo* 2>&1) || fail "systemd-analyze verify: $output"
[ -z "$output" ] || fail "systemd-analyze verify complained: $output"
# Each unit is sandboxed as far as its daemon's work allows (its comments say what stays open):
# an exposure of 2.5 at most on systemd's scale of 10, 3.0 for the DNS proxy, whose socket-layer
# capture and probe sockets made as the console user need CAP_BPF and CAP_SETUID too.
for daemon in quelmo-dnsproxy:30 quelmo-contentfilter:25; do
  threshold=${daemon#*:} daemon=${daemon%:*}
  systemd-analyze security --offline=true --threshold="$threshold" --no-pager "$units/$daemon.service" >/dev/null ||
    fail "$(systemd-analyze security --offline=true --no-pager "$units/$daemon.service" | tail -1)"
done

# The desktop entry runs the installed program, and its icon is installed.
grep -qx "Exec=$prefix/bin/quelmo %u" "$entry" || fail "$entry does not run $prefix/bin/quelmo"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the entry's icon '$icon' is not installed"

# Uninstalling as the README says: the services are stopped first (the package's prerm does the
# same; a systemctl of the test's own notes what it is asked), then every installed file goes.
tools=$prefix/test-tools
mkdir -p "$tools"
printf '#!/bin/sh\necho "$*" >> "%s/calls"\n' "$tools" > "$tools/systemctl"
chmod +x "$tools/systemctl"
PATH="$tools:$PATH" sh "$prefix/share/quelmo/prerm" upgrade
[ ! -e "$tools/calls" ] || fail "an upgrade stopped the services: $(cat "$tools/calls")"
PATH="$tools:$PATH" sh "$prefix/share/quelmo/prerm" remove
[ "$(cat "$tools/calls")" = "disable --now quelmo-dnsproxy.service quelmo-contentfilter.service
stop quelmo.slice" ] || fail "removal does not stop the services and then their slice: $(cat "$tools/calls")"
rm -rf "$tools"
xargs rm -f < "$build/install_manifest.txt"
rm -rf "$prefix/share/quelmo"
find "$prefix/share/icons" "$prefix/share/applications" "$prefix/share/dbus-1" "$prefix/lib/systemd" \
  -depth -type d -empty -delete
# Nothing of ours is left: no file, no folder but the prefix's own bin, lib and share.
left=$(find "$prefix" -mindepth 1 ! -path "$prefix/bin" ! -path "$prefix/lib" ! -path "$prefix/share")
[ -z "$left" ] || fail "left behind by the uninstall steps: $left"

echo "Installed units verified under $prefix, and uninstalled"
