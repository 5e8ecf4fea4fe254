#!/usr/bin/env bash
# The installed units under a real systemd: the build is installed as the README says into a fresh
# overlay of a Debian 12 root (scripts/nspawn-root), booted with systemd-nspawn on a private
# network with the stand-in inside as backend and filtering resolver and a user at the console
# with protection on, then rebooted (protection comes back before anyone logs in) and driven
# through what a real machine goes through: a look-up, a flush asked by the user, a daemon killed,
# a daemon hung, a system bus that hangs, a start on a machine starved of CPU. Each row prints
# "ok" or "FAIL" with what it saw; the figures it measures are printed on "measured:" lines.
#   booted.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "Skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (scripts/install-deps installs systemd-container)"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed (scripts/install-deps installs it)"
cgroup2=$(findmnt -rn -t cgroup2 -o TARGET | sed -n 1p)
[ -n "$cgroup2" ] || skip "no cgroup v2 hierarchy is mounted, which the DNS proxy's capture and systemd need"

fail_setup() {
  echo "FAIL: $*" >&2
  exit 1
}

root=$("$source_dir/scripts/nspawn-root")
work=$(mktemp -d /var/tmp/quelmo-booted-XXXXXX)
rootfs=$work/root
# The container runs in cgroups of the test's own, below the one it was started in: systemd in
# the container, and the DNS proxy's programs at the root it sees, never touch the host's root.
# systemd's own v1 hierarchy too, where the host has one (hybrid).
own_cgroup=$(sed -n 's/^0:://p' /proc/self/cgroup)
cgroups=("$cgroup2${own_cgroup%/}/${work##*/}")
if [ -d /sys/fs/cgroup/systemd ]; then
  own_cgroup=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
  cgroups+=("/sys/fs/cgroup/systemd${own_cgroup%/}/${work##*/}")
fi
nspawn=
cleanup() {
  set +e
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn"
    timeout 30 tail --pid="$nspawn" -f /dev/null || kill -KILL "$nspawn"
    wait "$nspawn" 2>/dev/null
  fi
  mountpoint -q "$rootfs" && umount "$rootfs"
  for cgroup in "${cgroups[@]}"; do
    [ -d "$cgroup" ] && find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{upper,overlay-work,root} "${cgroups[@]}"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$rootfs"

# --- The machine as its owner sets it up ----------------------------------------------------

# The README's steps, into the container's tree: install, then enable both units (systemctl
# --root is `systemctl enable` for a tree that is not running).
# The build folder's install_manifest.txt is the list the README's uninstall removes: it is left
# naming what the owner installed, not this tree.
manifest=$build/install_manifest.txt
[ ! -f "$manifest" ] || cp -p "$manifest" "$work/install_manifest.txt"
DESTDIR=$rootfs cmake --install "$build" --prefix /usr/local >/dev/null
# What went into the container's tree, as its own paths: what its owner's uninstall removes.
sed "s|^$rootfs||" "$manifest" >"$work/container_manifest"
if [ -f "$work/install_manifest.txt" ]; then cp -p "$work/install_manifest.txt" "$manifest"; else rm -f "$manifest"; fi
systemctl --root="$rootfs" --quiet enable quelmo-dnsproxy.service quelmo-contentfilter.service
install -m 0755 "$build/StandIn/quelmo-standin" "$here/probe" "$rootfs/usr/local/bin/"
install -m 0755 "$build/tests/packaging/provider_state" "$rootfs/usr/local/bin/"

# The machine's own network: a link (a veth pair of the container's own) with a default route,
# and on its far side the machine's DNS server (answering every name with 10.53.0.9) and an HTTPS
# port the content filter has no reason to refuse.
rm -f "$rootfs/etc/resolv.conf"
echo "nameserver 10.53.0.1" >"$rootfs/etc/resolv.conf"
echo booted >"$rootfs/etc/hostname"
units=$rootfs/etc/systemd/system
cat >"$units/lan.service" <<'EOF'
[Unit]
Description=The machine's network
After=network-pre.target
Before=network.target
Wants=network.target
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/sbin/ip link add lan0 type veth peer name lan1
ExecStart=/sbin/ip address add 10.53.0.2/24 dev lan0
ExecStart=/sbin/ip address add 10.53.0.1/24 dev lan1
ExecStart=/sbin/ip link set lan1 up
ExecStart=/sbin/ip link set lan0 up
ExecStart=/sbin/ip route add default via 10.53.0.1
[Install]
WantedBy=multi-user.target
EOF
cat >"$units/lan-dns.service" <<'EOF'
[Unit]
Description=The machine's DNS server
Requires=lan.service
After=lan.service
[Service]
ExecStart=/usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --no-resolv --no-hosts --bind-interfaces --listen-address=10.53.0.1 --address=/#/10.53.0.9
[Install]
WantedBy=multi-user.target
EOF
cat >"$units/lan-https.service" <<'EOF'
[Unit]
Description=An HTTPS port on the machine's network
Requires=lan.service
After=lan.service
[Service]
ExecStart=/bin/nc -lk 10.53.0.1 443
[Install]
WantedBy=multi-user.target
EOF

# The stand-in, started once in a network namespace of its own so that it makes its certificate
# in the tree and prints the addresses it will have inside (ports 8440-8443).
standin_data=/var/lib/quelmo-standin
mkdir -p "$rootfs$standin_data"
unshare --net bash -c 'ip link set lo up && exec "$0" --port 8440 --data "$1"' \
  "$build/StandIn/quelmo-standin" "$rootfs$standin_data" >"$work/standin.env" &
standin=$!
timeout 60 bash -c 'until grep -qx READY "$0"; do kill -0 "$1" || exit 1; sleep 0.1; done' "$work/standin.env" "$standin" ||
  fail_setup "the stand-in did not start"
kill "$standin"
wait "$standin" || true
standin_value() { sed -n "s|^$1=||p" "$work/standin.env" | sed "s|$rootfs||"; }
mkdir -p "$rootfs/etc/quelmo"
cat >"$rootfs/etc/quelmo/dnsproxy.conf" <<EOF
backendURL=$(standin_value BACKEND_URL)
anonKey=$(standin_value ANON_KEY)
filteringResolverBaseURL=$(standin_value DOH_URL)
webSocketHost=$(standin_value WS_HOST)
webSocketAddress=$(standin_value WS_ADDRESS)
webSocketPort=$(standin_value WS_PORT)
caFile=$(standin_value CA_FILE)
EOF
cat >"$units/quelmo-standin.service" <<EOF
[Unit]
Description=Stand-in of the backend and the filtering resolver
Before=quelmo-dnsproxy.service
[Service]
ExecStart=/usr/local/bin/quelmo-standin --port 8440 --data $standin_data
ExecStartPost=/bin/sh -c 'until nc -z 127.0.0.1 8441; do sleep 0.1; done'
[Install]
WantedBy=multi-user.target
EOF
# The daemon reads the stand-in's addresses from its override file, given on its own command.
start=$(sed -n 's/^ExecStart=//p' "$rootfs/usr/local/lib/systemd/system/quelmo-dnsproxy.service")
mkdir -p "$units/quelmo-dnsproxy.service.d"
printf '[Service]\nExecStart=\nExecStart=%s --config /etc/quelmo/dnsproxy.conf\n' "$start" \
  >"$units/quelmo-dnsproxy.service.d/standin.conf"

# What the first thing to resolve a name after nss-lookup.target, or after logins are allowed,
# finds.
cat >"$units/protected-after@.service" <<'EOF'
[Unit]
Description=Looks up a name as soon as %i is reached
After=%i
Wants=%i
[Service]
Type=oneshot
ExecStart=/bin/sh -c '{ nft list table inet quelmo_dnsproxy >/dev/null 2>&1 && echo table=placed || echo table=missing; kdig +timeout=1 +retry=0 blocked.example | sed -n "s/.*status: \\([A-Z]*\\).*/status=\\1/p"; } >/run/protected-after-%i'
[Install]
WantedBy=multi-user.target
EOF
systemctl --root="$rootfs" --quiet enable lan.service lan-dns.service lan-https.service quelmo-standin.service \
  protected-after@nss-lookup.target.service protected-after@systemd-user-sessions.service.service

# A user logged in at the console (seat0: the console has no VTs in a container), with protection
# on as the application saves it.
useradd --root "$rootfs" --create-home --uid 1000 --user-group --shell /bin/bash alex
echo XDG_SEAT=seat0 >>"$rootfs/etc/environment"
mkdir -p "$units/console-getty.service.d"
cat >"$units/console-getty.service.d/autologin.conf" <<'EOF'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin alex --noclear --keep-baud - 115200,38400,9600 $TERM
EOF
settings=$rootfs/home/alex/.config/quelmo
mkdir -p "$settings/system"
echo '{"enabled":true,"providerBundleIdentifier":"com.quelmo.mac.dnsproxy","serverAddress":"quelmo DNS Protection"}' \
  >"$settings/system/dnsproxy.json"
echo '{"enabled":true,"providerBundleIdentifier":"com.quelmo.mac.contentfilter","filterSockets":true,"filterPackets":false}' \
  >"$settings/system/contentfilter.json"
cat >"$settings/group.com.quelmo.shared.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>agh_client_id</key><string>client-booted</string>
<key>device_id</key><string>5d3c6f1e-8a7b-4c2d-9e0f-1a2b3c4d5e6f</string>
</dict></plist>
EOF
chown -R 1000:1000 "$rootfs/home/alex/.config"

# --- Booting and driving it -------------------------------------------------------------------

leader=
# Boots the tree; returns once systemd says the boot is over.
boot() {
  (
    for cgroup in "${cgroups[@]}"; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done
    # nspawn 252's own filter lacks bpf(); --capability=all lets the units' own sets decide.
    exec systemd-nspawn --quiet --boot --private-network --register=no --keep-unit --resolv-conf=off \
      --system-call-filter=bpf --capability=all --console=passive --directory="$rootfs"
  ) >>"$work/console.log" 2>&1 &
  nspawn=$!
  leader=
  for _ in $(seq 300); do
    for child in $(pgrep -P "$nspawn"); do
      [ "$(awk '/^NSpid/ {print $NF}' "/proc/$child/status" 2>/dev/null)" = 1 ] && leader=$child
    done
    [ -n "$leader" ] && break
    sleep 0.1
  done
  [ -n "$leader" ] || fail_setup "the container did not start: $(cat "$work/console.log")"
  # Until its bus is up systemctl fails at once; then it waits for the boot's end, for 2 minutes
  # at most. Degraded: a unit failed, which the rows say more about.
  local state= end=$((SECONDS + 120))
  until [ "$state" = running ] || [ "$state" = degraded ] || ((SECONDS >= end)); do
    state=$(timeout $((end - SECONDS)) nsenter --target "$leader" --all systemctl is-system-running --wait 2>/dev/null) ||
      sleep 0.5
  done
  [ "$state" = running ] || [ "$state" = degraded ] ||
    fail_setup "the boot did not end within 2 minutes ($state): $(ct systemctl list-jobs --no-legend)"
}
shutdown() {
  kill -TERM "$nspawn"
  wait "$nspawn" || true
  nspawn=
}
# Runs a command in the container's namespaces (in the test's own cgroup).
ct() { nsenter --target "$leader" --all "$@"; }
# Runs a command as a service of the container's systemd, in its cgroups.
ct_run() { ct systemd-run --quiet --wait --pipe --collect --service-type=exec "$@" </dev/null; }
now() { date +%s.%N; }
# Waits up to $1 seconds for the command (a function of this script too) to succeed.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
state_file() {
  local name=${1#quelmo-}
  echo "/run/quelmo/${name%.service}.state"
}
# Serving, as the unit's running process says (a killed one's file says what it last did).
serving() {
  local state pid
  state=$(ct cat "$(state_file "$1")") && pid=$(main_pid "$1") || return 1
  [[ $state == *'"pid":'$pid[,}]* && $state == *'"status":"serving"'* ]]
}
main_pid() { ct systemctl show --property=MainPID --value "$1"; }
substate_is() { [ "$(ct systemctl show --property=SubState --value "$1")" = "$2" ]; }
active_is() { [ "$(ct systemctl show --property=ActiveState --value "$1")" = "$2" ]; }
# The id of the process that wrote the unit's state file.
file_pid() { ct sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$(state_file "$1")"; }
# Hands process id $1 (free now) to an ordinary user's `sleep` in the container: the id before it
# is written to ns_last_pid from inside the container's pid namespace (as its root may), and the
# next process made there takes it, unless the machine made one first (then again). Prints the
# id on success.
hand_pid() {
  local pid=$1 got
  for _ in $(seq 50); do
    got=$(nsenter --target "$leader" --pid -- sh -c \
      'echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid && { setpriv --reuid=65534 --regid=65534 --clear-groups sleep 600 </dev/null >/dev/null 2>&1 & echo $!; }' _ "$pid")
    [ "$got" = "$pid" ] && { echo "$pid"; return 0; }
    [ -n "$got" ] && ct kill "$got" 2>/dev/null
  done
  return 1
}
# What the application's state source says of unit $1 (as the user at the console).
app_reads() { ct_run --uid=alex provider_state | grep "^$1 " | cut -d' ' -f2-; }
# The application's own watchers of both daemons, as the user at the console, each looking again
# every $1 seconds (the application's is 5) besides when a file changes: every change a line
# "<seconds since the epoch> <unit> <status> <fallback: 0|1> <reason>" in /run/app-watch.log.
watch_app() {
  ct rm -f /run/app-watch.log
  ct systemd-run --quiet --unit=app-watch --collect --uid=alex -p StandardOutput=append:/run/app-watch.log \
    provider_state --watch "$1"
  wait_for 10 ct test -s /run/app-watch.log
}
unwatch_app() { ct systemctl stop app-watch.service; }
# What the watcher says of unit $1 now, as "<status> <reason>".
app_watches() {
  ct awk -v u="$1" '$2 == u {status = $3; $1 = $2 = $3 = $4 = ""; line = status " " substr($0, 5)} END {print line}' /run/app-watch.log
}
reset_failed_reason() {
  echo "stopped its service failed (*) and systemd no longer restarts it; start it again with \"sudo systemctl reset-failed $1 && sudo systemctl start $1\""
}
# The status of a look-up through the machine's resolver, and its address.
ask() {
  ct_run kdig +timeout=2 +retry=0 "$1" |
    awk '/status:/ {sub(/.*status: /, ""); sub(/;.*/, ""); status = $0} $1 !~ /^;/ && $3 == "IN" && $4 == "A" {a = " " $5} END {print status a}'
}
# When the first look-up sent after $1 was answered, in seconds after $1 ("none" if none was).
answered_after() { [ "$(dns_back_after "$1")" != none ]; }
dns_back_after() {
  ct cat /run/probe-dns.log | awk -v t0="$1" '$1 >= t0 && $2 != "NONE" && (first == "" || $1 < first) {first = $1}
    END {if (first == "") print "none"; else printf "%.2f\n", first - t0}'
}

# A row prints why it fails on stdout, and what it measured on stderr.
failures=0
row() {
  local name=$1 output
  shift
  if output=$("$@" 2>"$work/measured"); then
    echo "ok    $name"
  else
    echo "FAIL  $name: $output"
    failures=$((failures + 1))
  fi
  sed 's/^/      /' "$work/measured"
}

# First boot: the user logs in and their protection starts, and is remembered.
boot
wait_for 60 serving quelmo-dnsproxy.service || fail_setup "the DNS proxy does not serve on the first boot: $(ct journalctl -b --no-pager -u quelmo-dnsproxy.service)"
wait_for 60 serving quelmo-contentfilter.service || fail_setup "the content filter does not serve on the first boot: $(ct journalctl -b --no-pager -u quelmo-contentfilter.service)"
shutdown
# Second boot: what a machine goes through every day.
boot
ct systemd-run --quiet --unit=probe-dns --collect probe dns /run/probe-dns.log
wait_for 60 serving quelmo-dnsproxy.service || fail_setup "the DNS proxy does not serve: $(ct journalctl -b --no-pager -u quelmo-dnsproxy.service)"
wait_for 60 serving quelmo-contentfilter.service || fail_setup "the content filter does not serve: $(ct journalctl -b --no-pager -u quelmo-contentfilter.service)"
seat_taken() { [ -n "$(ct loginctl show-seat seat0 --property=ActiveSession --value)" ]; }
wait_for 30 seat_taken ||
  fail_setup "nobody is at the console: $(ct loginctl list-sessions --no-legend)"
console_user=$(ct loginctl show-session "$(ct loginctl show-seat seat0 --property=ActiveSession --value)" --property=Name --value)
[ "$console_user" = alex ] || fail_setup "the console's user is '$console_user', not alex"

# --- Rows -------------------------------------------------------------------------------------

# Protection is there before anything resolves a name and before logins: what starts after
# nss-lookup.target, or after systemd-user-sessions.service, finds the capture placed and its
# look-up filtered.
protected_after() {
  local unit=$1 seen capture reached
  seen=$(ct cat "/run/protected-after-$unit" 2>&1 | paste -sd ' ')
  capture=$(ct journalctl -b -o short-monotonic --no-pager -u quelmo-dnsproxy.service |
    sed -n "s/^\[ *\([0-9.]*\)\].*The machine's DNS is brought to the proxy$/\1/p" | sed -n 1p)
  reached=$(ct systemctl show --property=ActiveEnterTimestampMonotonic --value "$unit")
  echo "measured: $unit reached at ${reached:0:-6}.${reached: -6} s, capture placed at $capture s" >&2
  [ "$seen" = "table=placed status=REFUSED" ] || { echo "after $unit: $seen"; return 1; }
}
for unit in nss-lookup.target systemd-user-sessions.service; do
  row "$unit is reached after the capture is placed" protected_after "$unit"
done

# Both serve under their sandbox as installed, with nothing refused on the way.
started_clean() {
  local unit=$1 state log denials
  state=$(ct systemctl show --property=ActiveState --value "$unit")
  [ "$state" = active ] || { echo "$unit is $state"; return 1; }
  serving "$unit" || { echo "$unit does not say serving: $(ct cat "$(state_file "$unit")" 2>&1)"; return 1; }
  log=$(ct journalctl -b --no-pager -o cat -u "$unit")
  denials=$(grep -Ei 'not permitted|permission denied|EPERM|EACCES|seccomp|bad system call' <<<"$log" || true)
  [ -z "$denials" ] || { echo "$denials"; return 1; }
}
for unit in quelmo-dnsproxy.service quelmo-contentfilter.service; do
  row "$unit starts under its sandbox with no denial" started_clean "$unit"
done

# Look-ups are filtered: the stand-in's answers, never the machine's own server's (10.53.0.9).
looked_up() {
  local name=$1 expected=$2 got
  got=$(ask "$name")
  [ "$got" = "$expected" ] || { echo "$name: got '$got', expected '$expected'"; return 1; }
}
while read -r name expected; do
  row "a look-up of $name is answered by the filtering resolver" looked_up "$name" "$expected"
done <<'EOF'
www.quelmo.test NOERROR 127.0.0.1
blocked.example REFUSED
EOF

# The user at the console asks for a flush (as the application does: a datagram to each socket
# observing the name) and the proxy takes it: the answer cached just before is gone.
# (No -u: journalctl 252 shows nothing after a cursor whose own entry another unit wrote.)
cache_cleared_after() { ct journalctl --after-cursor="$1" --no-pager | grep 'quelmo-dnsproxy\[.*Cache cleared'; }
flush_taken() {
  local name=com.quelmo.mac.flushDNSCache prefix cursor posted
  prefix=$(printf %s "$name" | sha256sum | cut -c1-16)
  cursor=$(ct journalctl --show-cursor -n 0 --quiet | sed -n 's/^-- cursor: //p')
  ask www.quelmo.test >/dev/null
  posted=$(ct_run --uid=alex bash -c 'printf %s "$1" >/tmp/post; for s in /run/quelmo/notify/$2-*; do nc -U -u -w1 "$s" </tmp/post; done' _ "$name" "$prefix" 2>&1)
  if ! wait_for 10 cache_cleared_after "$cursor"; then
    echo "no 'Cache cleared' after the post${posted:+ ($posted)}; the sockets: $(ct ls -l /run/quelmo/notify | tail -n +2 | tr '\n' ' ')"
    return 1
  fi
}
row "a flush posted by the user at the console is taken" flush_taken

# Loading is over once the capture runs: the serving proxy holds no right to load more programs.
least_privilege() {
  local pid capabilities log
  pid=$(main_pid quelmo-dnsproxy.service)
  capabilities=$(ct grep -E '^Cap(Prm|Eff)' "/proc/$pid/status" | awk '{print $2}' | tr '\n' ' ')
  for mask in $capabilities; do
    # CAP_PERFMON is 38, CAP_BPF 39.
    (((0x$mask >> 38) & 3)) && { echo "the running proxy holds CAP_BPF or CAP_PERFMON (CapPrm CapEff: $capabilities)"; return 1; }
  done
  # This kernel (5.19 or later) was asked, from inside the unit's sandbox, and allowed it.
  log=$(ct journalctl -b --no-pager -o cat -u quelmo-dnsproxy.service _PID="$pid")
  grep -qF '] Gave up CAP_BPF and CAP_PERFMON: this kernel lets the loaded socket-layer programs be attached and their maps be used without them' <<<"$log" ||
    { echo "the running proxy's log does not say why it gave them up"; return 1; }
}
row "the serving DNS proxy has dropped CAP_BPF and CAP_PERFMON" least_privilege

exposure() {
  local level
  level=$(ct systemd-analyze security --no-pager "$1" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "measured: systemd-analyze security $1: $level" >&2
  awk -v level="$level" 'BEGIN {exit !(level != "" && level <= 3.0)}' || { echo "exposure $level"; return 1; }
}
for unit in quelmo-dnsproxy.service quelmo-contentfilter.service; do
  row "$unit exposes at most 3.0" exposure "$unit"
done

# A hung daemon (SIGSTOP) costs other traffic seconds at most: a connect to an HTTPS port the
# filter has no reason to refuse never waits on it, and DNS is answered again within ~5 s.
hung() {
  local unit=$1 pid stalled slowest=0 took result dns_gap
  pid=$(main_pid "$unit")
  ct kill -STOP "$pid"
  # Timed from the stop itself: starting the command that sends it is the machine's time.
  stalled=$(now)
  # Connects for the first seconds of the stall, while a hung filter still holds the queue.
  while awk -v t0="$stalled" -v t="$(now)" 'BEGIN {exit !(t - t0 < 6)}'; do
    read -r took result < <(ct_run probe connect 10.53.0.1 443)
    [ "$result" = ok ] || took="$took (given up)"
    slowest=$(printf '%s\n%s\n' "$slowest" "$took" | sort -g | tail -n1)
    sleep 0.3
  done
  wait_for 30 answered_after "$stalled"
  dns_gap=$(dns_back_after "$stalled")
  echo "measured: $unit stopped: slowest HTTPS connect $slowest s, DNS answered again after $dns_gap s" >&2
  # A daemon the watchdog has not ended yet goes on.
  [ "$(main_pid "$unit")" != "$pid" ] || ct kill -CONT "$pid"
  wait_for 60 serving "$unit"
  local problems=()
  awk -v s="$slowest" 'BEGIN {exit !(s !~ /given up/ && s <= 1.0)}' || problems+=("an HTTPS connect took $slowest s")
  awk -v g="$dns_gap" 'BEGIN {exit !(g != "none" && g <= 6.0)}' || problems+=("DNS was answered again after $dns_gap s")
  serving "$unit" || problems+=("$unit does not serve again")
  [ ${#problems[@]} -eq 0 ] || { echo "${problems[*]}"; return 1; }
}
for unit in quelmo-contentfilter.service quelmo-dnsproxy.service; do
  row "kill -STOP of $unit: HTTPS never waits, DNS back within ~5 s" hung "$unit"
done

# systemctl kill -s KILL: ExecStopPost leaves nothing of what the daemon placed, the machine's DNS
# answers within 1 s, and the unit comes back without the killed instance's notification socket.
# What the unit's daemon places on the machine, one "kind: what" line each, and the kinds it places.
placed_by() {
  local found
  case $1 in
  quelmo-dnsproxy.service)
    ct nft list table inet quelmo_dnsproxy >/dev/null 2>&1 && echo "table: inet quelmo_dnsproxy"
    found=$(bpftool cgroup show "$container_cgroup" | awk 'NR > 1 {print $NF}' | paste -sd ' ')
    [ -z "$found" ] || echo "programs: $found"
    ;;
  quelmo-contentfilter.service)
    for iptables in iptables ip6tables; do
      found=$(ct "$iptables" -t security -S | grep QUELMO | paste -sd ' ')
      [ -z "$found" ] || echo "$iptables: $found"
    done
    ;;
  esac
}
declare -A placed_kinds=([quelmo-dnsproxy.service]="table programs" [quelmo-contentfilter.service]="iptables ip6tables")
# The notification sockets a process is bound to.
bound_notification_sockets() {
  ct awk '$8 ~ "^/run/quelmo/notify/" {print $8}' /proc/net/unix | sort -u
}
# When systemd saw unit $1's main process die of SIGKILL after the journal's cursor $2, in seconds
# since the epoch (the probe's clock).
died_at() {
  ct journalctl --after-cursor="$2" -o short-unix --no-pager |
    sed -n "s/^\([0-9.]*\) .*$1: Main process exited, code=killed, status=9\/KILL.*/\1/p" | sed -n 1p
}
killed() {
  local unit=$1 held restarts cursor waiting died left gap restarted bound_before stale
  restarts=$(ct systemctl show --property=NRestarts --value "$unit")
  bound_before=$(bound_notification_sockets)
  # Where this looks, what the daemon placed is seen while it serves.
  left=$(placed_by "$unit")
  for kind in ${placed_kinds[$unit]}; do
    grep -q "^$kind:" <<<"$left" || { echo "no $kind of $unit seen while it serves"; return 1; }
  done
  # Looked at while the unit waits to restart (its stop command has run by then). Its own
  # RestartSec is shorter than a busy machine takes to look, so the restart is held meanwhile.
  held=/run/systemd/system/$unit.d/held-restart.conf
  ct sh -c 'mkdir -p "${1%/*}" && printf "[Service]\nRestartSec=1h\n" >"$1"' _ "$held"
  ct systemctl daemon-reload
  cursor=$(ct journalctl --show-cursor -n 0 --quiet | sed -n 's/^-- cursor: //p')
  ct systemctl kill -s KILL "$unit"
  waiting=yes
  wait_for 30 substate_is "$unit" auto-restart || waiting=$(ct systemctl show --property=SubState --value "$unit")
  left=$(placed_by "$unit")
  # DNS is timed from the daemon's death as systemd saw it: the event its stop command follows.
  died=$(died_at "$unit" "$cursor")
  gap=none
  if [ -n "$died" ]; then
    wait_for 10 answered_after "$died"
    gap=$(dns_back_after "$died")
  fi
  echo "measured: $unit killed: DNS answered again after $gap s" >&2
  restarted=$(ct systemctl show --property=NRestarts --value "$unit")
  # The held restart called off, the unit is started again with its own settings.
  ct systemctl stop "$unit"
  ct rm "$held"
  ct systemctl daemon-reload
  ct systemctl start "$unit"
  [ "$waiting" = yes ] || { echo "$unit was $waiting after the kill, not waiting to restart"; return 1; }
  [ -n "$died" ] || { echo "the journal does not say that $unit was killed"; return 1; }
  [ "$restarted" = "$restarts" ] || { echo "it restarted before it could be looked at"; return 1; }
  wait_for 60 serving "$unit" || { echo "$unit does not serve again"; return 1; }
  # What was bound before the kill and is bound no more is the killed instance's.
  stale=$(comm -23 <(echo "$bound_before") <(bound_notification_sockets) | while read -r socket; do
    ct test -S "$socket" && echo "the killed instance's notification socket $socket"
  done)
  left=$(printf '%s\n%s' "$left" "$stale" | sed '/^$/d' | paste -sd ';')
  [ -z "$left" ] || { echo "left behind: $left"; return 1; }
  awk -v g="$gap" 'BEGIN {exit !(g != "none" && g <= 1.0)}' || { echo "DNS was answered again after $gap s"; return 1; }
}
container_cgroup=$cgroup2$(sed -n 's/^0:://p' "/proc/$leader/cgroup")
container_cgroup=${container_cgroup%/init.scope}
for unit in quelmo-dnsproxy.service quelmo-contentfilter.service; do
  row "systemctl kill -s KILL of $unit leaves nothing, DNS within 1 s" killed "$unit"
done

# A daemon that fails again and again (each new process killed as it appears) until systemd gives
# up on its unit (its start limit): the application's state source then says it is not running
# because its service failed, and how to start it again; never starting or serving. The limit's
# interval is widened for the row (a runtime drop-in, gone after it), so the limit is reached
# however slowly a busy machine restarts the unit; its burst stays systemd's 5.
given_up_on() {
  local unit=$1 dropin pid last= kills=0 end said expected taker
  dropin=/run/systemd/system/$unit.d/start-limit.conf
  ct mkdir -p "${dropin%/*}"
  printf '[Unit]\nStartLimitIntervalSec=10min\nStartLimitBurst=5\n' | ct tee "$dropin" >/dev/null
  ct systemctl daemon-reload
  end=$((SECONDS + 180))
  until [ "$(ct systemctl show --property=ActiveState --value "$unit")" = failed ] || ((SECONDS >= end)); do
    pid=$(main_pid "$unit")
    if [ "$pid" != 0 ] && [ "$pid" != "$last" ]; then
      ct kill -KILL "$pid" 2>/dev/null && kills=$((kills + 1))
      last=$pid
    fi
    sleep 0.1
  done
  echo "measured: $unit: $kills processes killed; $(ct systemctl show --property=ActiveState,SubState,Result "$unit" | paste -sd ' ')" >&2
  # The id its file names, taken by an ordinary user's process.
  pid=$(file_pid "$unit")
  taker=$(hand_pid "$pid") || { echo "process id $pid could not be handed on"; return 1; }
  said=$(app_reads "$unit")
  ct kill "$taker"
  ct rm -rf "${dropin%/*}"
  ct systemctl daemon-reload
  ct systemctl reset-failed "$unit"
  ct systemctl start "$unit"
  # In parentheses the unit's Result: that of its last failure (here "signal"), not the limit's.
  expected=$(reset_failed_reason "$unit")
  # shellcheck disable=SC2053 # a pattern
  [[ $said == $expected ]] || { echo "the application reads: '$said'"; return 1; }
  wait_for 60 serving "$unit" || { echo "$unit does not serve again once started"; return 1; }
}
for unit in quelmo-dnsproxy.service quelmo-contentfilter.service; do
  row "$unit given up on by systemd, its process id taken by another, reads as failed with how to start it again" given_up_on "$unit"
done

# Killed with its restart held: the process id its file names taken by an ordinary user's
# process reads as not running, never as serving.
killed_pid_taken() {
  local unit=$1 held pid taker said
  held=/run/systemd/system/$unit.d/held-restart.conf
  ct sh -c 'mkdir -p "${1%/*}" && printf "[Service]\nRestartSec=1h\n" >"$1"' _ "$held"
  ct systemctl daemon-reload
  pid=$(main_pid "$unit")
  [ "$(file_pid "$unit")" = "$pid" ] || { echo "the file does not name the serving process $pid"; return 1; }
  ct systemctl kill -s KILL "$unit"
  wait_for 30 substate_is "$unit" auto-restart
  taker=$(hand_pid "$pid") && said=$(app_reads "$unit")
  [ -z "$taker" ] || ct kill "$taker"
  ct systemctl stop "$unit"
  ct rm "$held"
  ct systemctl daemon-reload
  ct systemctl start "$unit"
  [ -n "$taker" ] || { echo "process id $pid could not be handed on"; return 1; }
  [ "$said" = "stopped not running" ] || { echo "with its id taken, the application reads: '$said'"; return 1; }
  wait_for 60 serving "$unit" || { echo "$unit does not serve again"; return 1; }
}
for unit in quelmo-dnsproxy.service quelmo-contentfilter.service; do
  row "$unit killed, its process id taken by another, reads as not running" killed_pid_taken "$unit"
done

# A runtime drop-in that runs the unit's daemon as $2 (its ExecStart), gone with `ct_undrop`.
ct_drop() {
  local unit=$1
  shift
  ct mkdir -p "/run/systemd/system/$unit.d"
  printf '[Service]\nExecStart=\nExecStart=%s\n' "$*" | ct tee "/run/systemd/system/$unit.d/zz-row.conf" >/dev/null
  ct systemctl daemon-reload
}
ct_undrop() {
  ct rm -f "/run/systemd/system/$1.d/zz-row.conf"
  ct systemctl daemon-reload
}

# A unit that fails before its daemon wrote any state (its configuration file cannot be read)
# until systemd gives up: the application reads that it failed, and how to start it again.
failed_before_state() {
  local unit=quelmo-dnsproxy.service said
  ct systemctl stop "$unit"
  ct rm -f "$(state_file "$unit")"
  ct_drop "$unit" /usr/local/bin/quelmo-dnsproxy --capture --config /etc/quelmo/missing.conf
  ct systemctl start --no-block "$unit"
  wait_for 60 active_is "$unit" failed
  echo "measured: $unit: $(ct systemctl show --property=ActiveState,Result,NRestarts "$unit" | paste -sd ' ')" >&2
  said=$(app_reads "$unit")
  ct_undrop "$unit"
  ct systemctl reset-failed "$unit"
  ct systemctl start "$unit"
  # shellcheck disable=SC2053 # a pattern
  [[ $said == $(reset_failed_reason "$unit") ]] || { echo "the application reads: '$said'"; return 1; }
  wait_for 60 serving "$unit" || { echo "$unit does not serve again"; return 1; }
}
row "quelmo-dnsproxy.service failing before it wrote its state reads as failed, with how to start it again" failed_before_state

# A daemon that keeps exiting at its start, restarted again and again below the start limit:
# the application reads that it keeps failing, and where to read why, while it goes on.
# Restarts are counted as the application's watcher sees them come (one look alone sees none): it
# follows the unit from before the first, looking every half second.
keeps_failing() {
  local unit=quelmo-contentfilter.service said expected
  expected="stopped its service keeps failing and systemd keeps restarting it; see why with \"sudo journalctl -u $unit\""
  watch_app 0.5
  ct_drop "$unit" /usr/local/bin/quelmo-contentfilter --config /etc/quelmo/missing.conf
  ct systemctl restart --no-block "$unit"
  restarted() { (($(ct systemctl show --property=NRestarts --value "$unit") >= 3)); }
  said_failing() { [ "$(app_watches "$unit")" = "$expected" ]; }
  wait_for 90 restarted && wait_for 10 said_failing
  said=$(app_watches "$unit")
  echo "measured: $unit: $(ct systemctl show --property=ActiveState,SubState,Result,NRestarts "$unit" | paste -sd ' ')" >&2
  unwatch_app
  active_is "$unit" failed && { echo "it reached the start limit before it was read"; ct_undrop "$unit"; ct systemctl reset-failed "$unit"; ct systemctl start "$unit"; return 1; }
  ct_undrop "$unit"
  ct systemctl reset-failed "$unit"
  ct systemctl restart "$unit"
  [ "$said" = "$expected" ] || { echo "the application reads: '$said'"; return 1; }
  wait_for 60 serving "$unit" || { echo "$unit does not serve again"; return 1; }
}
row "quelmo-contentfilter.service exiting again and again reads as failing, with the journal command" keeps_failing

# A daemon stopped before it said it is ready (SIGSTOP as its start began) is ended within the
# unit's own start time-out, which is seconds, and started again like one that died.
hung_start() {
  local unit=quelmo-dnsproxy.service command timeout pid stopped_at restarted_at took started ready
  timeout=$(ct systemctl show --property=TimeoutStartUSec --value "$unit")
  command=$(ct systemctl show --property=ExecStart --value "$unit" | sed -n 's/.*argv\[\]=\([^;]*\) ;.*/\1/p' | sed 's/ *$//')
  ct_drop "$unit" "/bin/sh -c 'kill -STOP \$\$\$\$; exec \"\$\$@\"' sh $command"
  ct systemctl restart --no-block "$unit"
  stopped() { pid=$(main_pid "$unit") && [ "$pid" != 0 ] && ct grep -q '^State:.*stopped' "/proc/$pid/status"; }
  wait_for 30 stopped || { ct_undrop "$unit"; ct systemctl restart "$unit"; echo "its start was not seen stopped"; return 1; }
  stopped_at=$(ct systemctl show --property=ExecMainStartTimestampMonotonic --value "$unit")
  # What starts next is the daemon as installed.
  ct_undrop "$unit"
  new_process() { [ "$(main_pid "$unit")" != "$pid" ] && [ "$(main_pid "$unit")" != 0 ]; }
  wait_for 150 new_process
  restarted_at=$(ct systemctl show --property=ExecMainStartTimestampMonotonic --value "$unit")
  wait_for 60 serving "$unit"
  started=$(ct systemctl show --property=ExecMainStartTimestampMonotonic --value "$unit")
  ready=$(ct systemctl show --property=ActiveEnterTimestampMonotonic --value "$unit")
  took=$(awk -v a="$stopped_at" -v b="$restarted_at" 'BEGIN {printf "%.1f", (b - a) / 1e6}')
  echo "measured: $unit stopped at its start: started again after $took s (TimeoutStartSec $timeout); the new start took $(awk -v a="$started" -v b="$ready" 'BEGIN {printf "%.2f", (b - a) / 1e6}') s to ready" >&2
  local seconds
  # "20s", "1min 30s": in seconds.
  seconds=$(awk -v t="$timeout" 'BEGIN {s = 0; n = split(t, parts, " "); for (i = 1; i <= n; i++) {v = parts[i] + 0; if (parts[i] ~ /min$/) v *= 60; else if (parts[i] ~ /ms$/) v /= 1000; s += v} print s}')
  awk -v s="$seconds" 'BEGIN {exit !(s > 0 && s <= 30)}' || { echo "its start time-out is $timeout, not seconds"; return 1; }
  [ "$restarted_at" != "$stopped_at" ] && [ -n "$restarted_at" ] || { echo "it was not started again"; return 1; }
  # The time-out, then the abort's second and the restart's half second, and room for a busy machine.
  awk -v t="$took" -v s="$seconds" 'BEGIN {exit !(t <= s + 5)}' || { echo "it was started again after $took s"; return 1; }
  serving "$unit" || { echo "$unit does not serve again"; return 1; }
}
row "quelmo-dnsproxy.service stopped before it was ready is started again within its start time-out" hung_start

# --- Stops and restarts, as the window tells them ----------------------------------------------

# A daemon says it stops before anything of its protection goes: the application's watcher (its
# own recheck) never says "Protected" (both daemons serving, the proxy not from its fallback)
# while a look-up of a blocked name gets the machine's own server's answer, or while the content
# filter's chains are gone. Stops with the backend unreachable (the dying breath waits its whole
# time-out), then restarts of each daemon.
unprotected_under_protected() {
  # What was seen, each from when it began to when it was over: an unfiltered answer from the
  # query's sending to its answer, a look without the chains from its start to its end. Counted
  # against "Protected" only when the watcher said it for the whole of that time: at its start,
  # and with no word of the watcher's until its end. Lines "<time> W <unit> <status> <fallback>",
  # "<time> S <id>" and "<time> E <id> <D|C> <start>", in time order.
  {
    ct awk '{print $1, "W", $2, $3, $4}' /run/app-watch.log
    ct awk '$2 != "NONE" && $2 != "REFUSED" && $4 == "10.53.0.9" {print $1, "S", "d" NR; print $3, "E", "d" NR, "D", $1}' /run/probe-blocked.log
    ct awk '$3 == "absent" {print $1, "S", "c" NR; print $2, "E", "c" NR, "C", $1}' /run/chains.log
  } | sort -g -s -k1,1 | awk '
    $2 == "W" {status[$3] = $4; fallback[$3] = $5; said = $1; words++; next}
    {protected = status["quelmo-dnsproxy.service"] == "serving" && fallback["quelmo-dnsproxy.service"] == 0 &&
       status["quelmo-contentfilter.service"] == "serving"}
    $2 == "S" {if (protected) from[$3] = words; next}
    {under = ($3 in from) && from[$3] == words}
    under && shown++ < 5 {seen = seen sprintf(" %s from %s to %s (\"Protected\" since %s);", $4 == "D" ? "an unfiltered answer" : "no chains", $5, $1, said)}
    $4 == "D" {dns++; if (under) dns_protected++}
    $4 == "C" {chains++; if (under) chains_protected++}
    END {printf "%d %d %d %d%s\n", dns_protected, dns, chains_protected, chains, seen}'
}
state_goes_first() {
  local proxy=quelmo-dnsproxy.service filter=quelmo-contentfilter.service stops=3 restarts=3 began took slowest=0
  local dns_protected dns chains_protected chains seen
  watch_app 5
  ct rm -f /run/probe-blocked.log /run/chains.log
  ct systemd-run --quiet --unit=probe-blocked --collect probe dns /run/probe-blocked.log blocked.example
  # "<look began> <look over> <present|absent>" lines.
  ct systemd-run --quiet --unit=chains-watch --collect sh -c 'while :; do t=$(date +%s.%N)
    if iptables -t security -S OUTPUT | grep -q QUELMO; then s=present; else s=absent; fi; echo "$t $(date +%s.%N) $s"; done >>/run/chains.log'
  # The backend (the stand-in's first port), and so the dying breath, unreachable: dropped.
  printf 'table inet row_backend {\n chain out {\n  type filter hook output priority 0;\n  ip daddr 127.0.0.1 tcp dport 8440 drop\n }\n}\n' |
    ct nft -f -
  for _ in $(seq "$stops"); do
    began=$(now)
    ct systemctl stop "$proxy"
    took=$(awk -v a="$began" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}')
    slowest=$(printf '%s\n%s\n' "$slowest" "$took" | sort -g | tail -n1)
    ct systemctl start "$proxy"
    wait_for 60 serving "$proxy" || break
  done
  ct nft delete table inet row_backend
  for unit in "$proxy" "$filter"; do
    for _ in $(seq "$restarts"); do
      ct systemctl restart "$unit"
      wait_for 60 serving "$unit" || break
    done
  done
  # The last answers and looks come in.
  sleep 1.5
  ct systemctl stop probe-blocked.service chains-watch.service
  unwatch_app
  read -r dns_protected dns chains_protected chains seen < <(unprotected_under_protected)
  echo "measured: $stops stops of $proxy with the backend unreachable (slowest $slowest s), $restarts restarts of each: $dns unfiltered answers, $dns_protected while \"Protected\"; chains seen gone $chains times, $chains_protected while \"Protected\"" >&2
  for unit in "$proxy" "$filter"; do
    serving "$unit" || { echo "$unit does not serve again"; return 1; }
  done
  [ "$dns" -gt 0 ] && [ "$chains" -gt 0 ] || { echo "no unfiltered answer or no missing chain was seen: the row saw nothing"; return 1; }
  [ "$dns_protected" -eq 0 ] && [ "$chains_protected" -eq 0 ] ||
    { echo "\"Protected\" while $dns_protected answers came unfiltered and while the chains were gone in $chains_protected looks:$seen"; ct tail -n 30 /run/app-watch.log >&2; return 1; }
}
row "a stop or restart says so before DNS goes unfiltered or the chains go, the backend unreachable too" state_goes_first

# Three automatic restarts, each recovered, then a quiet minute (longer than the minute within
# which three restarts make "keeps failing"): one crash more reads as a restart, never as
# "keeps failing", for each daemon.
failing_forgotten() {
  local units=(quelmo-dnsproxy.service quelmo-contentfilter.service) unit pids=() mark= said quick round i
  watch_app 0.5
  for round in 1 2 3 4; do
    [ "$round" -lt 4 ] || { sleep 65; mark=$(now); }
    pids=()
    for unit in "${units[@]}"; do
      pids+=("$(main_pid "$unit")")
      ct systemctl kill -s KILL "$unit"
    done
    for i in 0 1; do
      restarted_serving() { [ "$(main_pid "${units[$i]}")" != "${pids[$i]}" ] && serving "${units[$i]}"; }
      wait_for 60 restarted_serving || { unwatch_app; echo "${units[$i]} does not serve again after kill $round"; return 1; }
    done
  done
  # The watcher's last look.
  sleep 1
  unwatch_app
  quick=$(ct awk -v t="$mark" '$1 < t && /keeps failing/ {print $2}' /run/app-watch.log | sort -u | paste -sd ' ')
  echo "measured: said to keep failing after the three quick restarts: ${quick:-neither}; NRestarts now: $(for unit in "${units[@]}"; do ct systemctl show --property=NRestarts --value "$unit"; done | paste -sd ' ')" >&2
  said=$(ct awk -v t="$mark" '$1 >= t && /keeps failing/ {print $2}' /run/app-watch.log | sort -u | paste -sd ' ')
  [ -z "$said" ] || { echo "after a quiet minute, one crash reads as keeps failing: $said"; return 1; }
}
row "three restarts, a quiet minute, then one crash reads as a restart, not keeps failing" failing_forgotten

# --- Starts held up by the machine: a hung system bus, a machine starved of CPU ---------------
source "$here/booted_starts.sh"

# Uninstalled as the README says: no unit or slice of ours is left loaded.
uninstalled() {
  local left
  ct systemctl disable --now quelmo-dnsproxy.service quelmo-contentfilter.service
  ct systemctl stop quelmo.slice
  ct xargs rm -f <"$work/container_manifest"
  ct rm -rf /usr/local/share/quelmo /var/lib/quelmo /run/quelmo
  ct find /usr/local/share/icons /usr/local/share/applications /usr/local/share/dbus-1 /usr/local/lib/systemd \
    -depth -type d -empty -delete
  ct flock /run/xtables.lock rm -f /run/xtables.lock
  # The test's own drop-ins, which no owner has.
  ct rm -rf /etc/systemd/system/quelmo-dnsproxy.service.d /run/systemd/system/quelmo-dnsproxy.service.d \
    /run/systemd/system/quelmo-contentfilter.service.d
  ct systemctl daemon-reload
  # A name the test's own units still name (quelmo-standin.service: Before=) is no unit: not
  # found, inactive.
  left=$(ct systemctl list-units --all --plain --no-legend 'quelmo.slice' 'quelmo-dnsproxy*' 'quelmo-contentfilter*' |
    awk '$2 != "not-found" || $3 != "inactive" {print $1 " (" $2 ", " $3 ")"}' | paste -sd ' ')
  [ -z "$left" ] || { echo "still loaded: $left"; return 1; }
}
row "uninstalled by the README's steps, no unit or slice is left loaded" uninstalled

exit $((failures > 0))
