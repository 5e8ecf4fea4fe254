# Sourced by booted.sh, whose helpers and container it uses: starts held up by the machine (a
# system bus that hangs, a machine starved of CPU) still place the protection, and only a hung
# daemon is ended.

# The protection of unit $1 is in place from $2 on: the probe's look-ups sent in the 3 s after it
# are each refused by the filtering resolver (the machine's own server would answer them); the
# filter's chains are placed. (Asked without systemd-run, which waits on the hung bus.)
protection_placed() {
  local placed
  case $1 in
  quelmo-dnsproxy.service)
    while awk -v t0="$2" -v t="$(now)" 'BEGIN {exit !(t - t0 < 4.5)}'; do sleep 0.2; done
    ct cat /run/probe-dns.log | awk -v a="$2" '$1 >= a && $1 < a + 3 {n++; if ($2 != "REFUSED") bad++}
      END {printf "measured: probe look-ups in the 3 s after its ready: %d, %d of them not filtered\n", n, bad > "/dev/stderr"; exit !(n >= 10 && bad == 0)}'
    ;;
  quelmo-contentfilter.service)
    placed=$(placed_by "$1")
    grep -q '^iptables:' <<<"$placed" && grep -q '^ip6tables:' <<<"$placed"
    ;;
  esac
}
# Restarts systemd made since the unit was last started by hand (which the rows do).
nrestarts() { ct systemctl show --property=NRestarts --value "$1"; }
journal_cursor() { ct journalctl --show-cursor -n 0 --quiet | sed -n 's/^-- cursor: //p'; }
# The watchdog's words on unit $1 after cursor $2, one line each.
watchdog_ended() { ct journalctl --after-cursor="$2" --no-pager -o cat | grep -E "^$1: Watchdog timeout" || true; }
# Unit $1 runs a process other than $2, ready and serving.
started_anew() { [ "$(main_pid "$1")" != "$2" ] && active_is "$1" active && serving "$1"; }
# Seconds from the exec of unit $1's process to its ready.
exec_to_ready() {
  awk -v a="$(ct systemctl show --property=ExecMainStartTimestampMonotonic --value "$1")" \
    -v b="$(ct systemctl show --property=ActiveEnterTimestampMonotonic --value "$1")" 'BEGIN {printf "%.2f", (b - a) / 1e6}'
}

# The system bus hung (its daemon stopped) while unit $1 restarts: the new daemon places its
# protection and says it is ready without the bus; once the bus answers again it follows logind
# (its sleep delay lock is taken).
bus_hung_restart() {
  local unit=$1 bus pid cursor t0 took= ended placed=yes locked=no problems=()
  bus=$(main_pid dbus.service)
  pid=$(main_pid "$unit")
  cursor=$(journal_cursor)
  ct kill -STOP "$bus"
  t0=$(now)
  ct systemctl restart --no-block "$unit"
  if wait_for 30 started_anew "$unit" "$pid"; then
    took=$(exec_to_ready "$unit")
    protection_placed "$unit" "$(now)" || placed=no
  fi
  ended=$(watchdog_ended "$unit" "$cursor")
  local restarted
  restarted=$(nrestarts "$unit")
  ct kill -CONT "$bus"
  pid=$(main_pid "$unit")
  sleep_locked() { ct systemd-inhibit --list --no-pager --no-legend | awk -v p="$pid" '$1 == "quelmo" && $4 == p {found = 1} END {exit !found}'; }
  wait_for 30 sleep_locked && locked=yes
  echo "measured: $unit restarted with the system bus hung: ${took:-never} s from exec to ready, $restarted restarts after it, sleep lock once the bus is back: $locked" >&2
  [ -n "$took" ] || problems+=("not ready within 30 s with the bus hung")
  [ "$placed" = yes ] || problems+=("ready without its protection")
  [ -z "$ended" ] || problems+=("$(paste -sd ';' <<<"$ended")")
  [ "$restarted" = 0 ] || problems+=("restarted $restarted times")
  [ "$locked" = yes ] || problems+=("no sleep delay lock within 30 s of the bus coming back")
  if [ ${#problems[@]} -gt 0 ]; then
    wait_for 60 serving "$unit"
    echo "${problems[*]}"
    return 1
  fi
}

# A start on a machine starved of CPU: the daemon and $2 busy loops share one CPU (each loop a
# service of its own, so it takes the share of one whatever the scheduler groups by), and where
# the container's own cgroup has a CPU quota, that is halved too. The start is slow and the
# watchdog never ends it; only a start longer than the unit's start time-out is ended (on a
# machine that busy the row says so on its "measured:" line), and it serves once the loops stop.
starved_start() {
  local unit=$1 loops=$2 pid cursor ended took= restarted quota= dropin problems=()
  dropin=/run/systemd/system/$unit.d/zz-starved.conf
  ct mkdir -p "${dropin%/*}"
  printf '[Service]\nCPUAffinity=0\n' | ct tee "$dropin" >/dev/null
  ct systemctl daemon-reload
  for i in $(seq "$loops"); do
    ct systemd-run --quiet --collect --unit="busy-$i" -p CPUAffinity=0 /bin/sh -c 'while :; do :; done'
  done
  if [ -w "${cgroups[0]}/cpu.max" ]; then
    quota=$(cat "${cgroups[0]}/cpu.max")
    echo "50000 100000" >"${cgroups[0]}/cpu.max"
  fi
  pid=$(main_pid "$unit")
  cursor=$(journal_cursor)
  ct systemctl restart --no-block "$unit"
  wait_for 60 started_anew "$unit" "$pid" && took=$(exec_to_ready "$unit")
  ended=$(watchdog_ended "$unit" "$cursor")
  restarted=$(nrestarts "$unit")
  [ -z "$quota" ] || echo "$quota" >"${cgroups[0]}/cpu.max"
  ct systemctl stop 'busy-*.service'
  ct rm -f "$dropin"
  ct systemctl daemon-reload
  echo "measured: $unit started beside $loops busy loops on one CPU${quota:+ (and a quota of half a CPU)}: ${took:-not ready within 60} s from exec to ready, $restarted restarts ($(ct journalctl --after-cursor="$cursor" --no-pager -o cat | grep -c "^$unit: start operation timed out") by its start time-out)" >&2
  [ -z "$ended" ] || problems+=("$(paste -sd ';' <<<"$ended")")
  # Back on every CPU.
  ct systemctl restart "$unit"
  wait_for 60 serving "$unit" || problems+=("$unit does not serve again")
  [ ${#problems[@]} -eq 0 ] || { echo "${problems[*]}"; return 1; }
}

for unit in quelmo-dnsproxy.service quelmo-contentfilter.service; do
  row "$unit restarted with the system bus hung places its protection, then follows logind" bus_hung_restart "$unit"
done
for unit in quelmo-dnsproxy.service quelmo-contentfilter.service; do
  row "$unit started beside busy loops on one CPU is not ended by its watchdog" starved_start "$unit" 16
done
