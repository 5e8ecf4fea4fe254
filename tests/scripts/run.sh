#!/usr/bin/env bash
# scripts/run as a new user meets it, on a display and a desktop session of the test's own, with
# the programs already built:
#   run.sh SOURCE_DIR BUILD_DIR CASE
# sign-in-gio, sign-in-xdg-open: "Continue with Google" opens the stand-in's page in the session's
#   web browser, which runs already (a small script in the session's environment: it fetches the
#   page and gives the quelmo-mac: link it is sent to to the desktop's URL opener, gio or
#   xdg-open); the window signs in.
# sign-in-started-browser: the same with a browser the application starts itself (it has the
#   application's environment, not the session's).
# sign-in-no-browser: none can be opened (the desktop's default fails, whatever is installed); the
#   window shows the page's address to copy, and the command the run prints hands the sign-in back.
# proxy-ended, standin-ended: a daemon of the run ends first, then the window quits (Ctrl+Q).
# ctrl-c: Ctrl+C in the run's terminal.
# Afterwards nothing of the run is left: no process it started, no folder, and the session's
# handler of quelmo-mac: links is as it was before (none, another program's, or an entry of an
# installation in the user's own folders), except what an earlier run killed with SIGKILL left.
set -euo pipefail
source_dir=$1 build_dir=$2 case=$3
here=$(cd "$(dirname "$0")" && pwd)

for tool in xvfb-run dbus-run-session xdotool xdg-mime gio curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/install-deps)"; exit 77; }
done
/usr/bin/python3 -c "import gi; gi.require_version('Atspi', '2.0')" 2>/dev/null ||
  { echo "SKIP: python3-gi with Atspi is missing (scripts/install-deps)"; exit 77; }

# As root the run's DNS proxy answers on 127.0.2.53:53: that address in a network namespace of the
# test's own, never the machine's.
if [ "$(id -u)" -eq 0 ] && [ -z "${RUN_TEST_NETNS:-}" ]; then
  exec unshare --net env RUN_TEST_NETNS=1 bash "$0" "$@"
fi
if [ -n "${RUN_TEST_NETNS:-}" ] && [ -z "${RUN_TEST_WORK:-}" ]; then
  ip link set lo up
fi

# The session: a home, a display and a session bus of the test's own.
if [ -z "${RUN_TEST_WORK:-}" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/quelmo-run-test-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/runtime" "$work/tmp" "$work/notify" "$work/system/share/applications" \
    "$work/system/xdg"
  chmod 700 "$work/runtime"
  status=0
  HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config \
    XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime \
    XDG_DATA_DIRS=$work/system/share:/usr/local/share:/usr/share XDG_CONFIG_DIRS=$work/system/xdg \
    RUN_TEST_WORK=$work \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" "$@" || status=$?
  exit "$status"
fi
work=$RUN_TEST_WORK
unset BROWSER XDG_CURRENT_DESKTOP DESKTOP_SESSION
# Job control: the run gets a process group of its own, as in a terminal, so Ctrl+C can reach it
# there and it is not started with SIGINT ignored.
set -m

fail() {
  echo "FAIL ($case): $*"
  exit 1
}

# The session's web browser. A running one takes the pages its launcher hands it, as a browser
# that runs already does; a started one opens the page itself. Either fetches the page, takes the
# link it is sent to, and gives it to the desktop's URL opener.
opener="gio open"
if [ "$case" = sign-in-xdg-open ]; then opener=xdg-open; fi
cat > "$work/browse" <<EOF
#!/usr/bin/env bash
link=\$(curl -fsS -o /dev/null -w '%{redirect_url}' "\$1") || exit 1
case "\$link" in quelmo-mac:*) ;; *) exit 1 ;; esac
echo opened >> "$work/browser.log"
exec $opener "\$link"
EOF
mkfifo "$work/browser.pages"
cat > "$work/browser-launcher" <<EOF
#!/usr/bin/env bash
echo "\$1" > "$work/browser.pages"
EOF
chmod +x "$work/browse" "$work/browser-launcher"
browser_exec="$work/browser-launcher"
if [ "$case" = sign-in-started-browser ]; then browser_exec="$work/browse"; fi
if [ "$case" = sign-in-no-browser ]; then browser_exec=false; fi
# The system's default browser (where xdg-open and gio look after the user's own folders, before
# any browser this machine has).
cat > "$work/system/share/applications/test-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$browser_exec %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF
printf '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n' \
  > "$work/system/share/applications/mimeapps.list"
if [ "$case" != sign-in-started-browser ] && [ "$case" != sign-in-no-browser ]; then
  while read -r page < "$work/browser.pages"; do "$work/browse" "$page" || echo failed >> "$work/browser.log"; done \
    > "$work/browser.out" 2>&1 &
  browser_pid=$!
fi
ending=()
end() {
  for command in "${ending[@]}"; do eval "$command" || true; done
}
trap end EXIT
if [ -n "${browser_pid:-}" ]; then ending+=('kill -KILL -- -$browser_pid 2>/dev/null'); fi

# What the session had before: nothing, another program's handler, or an installation's entry.
# (The session's keyring, which the application's sign-in starts, keeps its files in the data
# folder: it is there from the start, as in a desktop session.)
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
printf '[Default Applications]\nx-scheme-handler/mailto=mail.desktop\n' > "$XDG_CONFIG_HOME/mimeapps.list"
case "$case" in
  sign-in-gio | ctrl-c)
    printf '[Default Applications]\nx-scheme-handler/mailto=mail.desktop\nx-scheme-handler/quelmo-mac=other.desktop\n' \
      > "$XDG_CONFIG_HOME/mimeapps.list"
    ;;
  standin-ended) mkdir -p "$XDG_DATA_HOME/applications" "$XDG_DATA_HOME/dbus-1/services" ;;
  proxy-ended)
    mkdir -p "$XDG_DATA_HOME/applications"
    printf '[Desktop Entry]\nType=Application\nName=Quelmo\nExec=/opt/quelmo/bin/quelmo %%u\n' \
      > "$XDG_DATA_HOME/applications/com.quelmo.mac.desktop"
    ;;
esac
registration() {
  local path file
  for path in "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"; do
    [ -e "$path" ] || { echo "$path absent"; continue; }
    find "$path" -path '*/keyrings' -prune -o -print | sort | while read -r file; do
      if [ -f "$file" ]; then echo "$file $(md5sum < "$file")"; else echo "$file"; fi
    done
  done
}
before=$(registration)
if [ "$case" = standin-ended ]; then
  # Left by a run that was killed: its launcher is gone. It goes, and is not put back.
  printf '[Desktop Entry]\nType=Application\nName=Quelmo\nExec=%s/quelmo-run-Gone00/quelmo %%u\nDBusActivatable=true\n' \
    "$work/tmp" > "$XDG_DATA_HOME/applications/com.quelmo.mac.desktop"
  printf '[D-BUS Service]\nName=com.quelmo.mac\nExec="%s/quelmo-run-Gone00/quelmo"\n' "$work/tmp" \
    > "$XDG_DATA_HOME/dbus-1/services/com.quelmo.mac.service"
fi

# The run, in a tree of the source's files whose dependency step does nothing: the programs are
# built already (QUELMO_BUILD_DIR), and installing packages is not this test's business.
tree=$work/tree
mkdir -p "$tree/scripts"
for entry in "$source_dir"/*; do
  [ "$(basename "$entry")" = scripts ] || ln -s "$entry" "$tree/$(basename "$entry")"
done
for entry in "$source_dir"/scripts/*; do
  [ "$(basename "$entry")" = install-deps ] || ln -s "$entry" "$tree/scripts/$(basename "$entry")"
done
printf '#!/bin/sh\n' > "$tree/scripts/install-deps"
chmod +x "$tree/scripts/install-deps"
QUELMO_BUILD_DIR=$build_dir TMPDIR=$work/tmp QUELMO_NOTIFY_DIR=$work/notify QUELMO_FLUSH_COMMAND=true \
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
  "$tree/scripts/run" > "$work/run.log" 2>&1 &
run_pid=$!
ending=('kill -KILL -- -$run_pid 2>/dev/null; cat "$work/run.log"' "${ending[@]}")

window() { /usr/bin/python3 "$here/window.py" "$@" || fail "$* (the run's output follows)"; }
# The programs the run started, while they run.
descendants() {
  local pids=("$1") found=() pid child
  while [ ${#pids[@]} -gt 0 ]; do
    pid=${pids[0]}
    pids=("${pids[@]:1}")
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      found+=("$child")
      pids+=("$child")
    done
  done
  echo "${found[@]}"
}
program_of() { [ -n "$1" ] && basename "$(readlink /proc/"$1"/exe 2>/dev/null)"; }

window shown "Continue"
started=()
for pid in $(descendants "$run_pid"); do started+=("$pid:$(program_of "$pid")"); done
for program in quelmo-standin quelmo-dnsproxy quelmo; do
  found=
  for entry in "${started[@]}"; do [ "${entry#*:}" = "$program" ] && found=${entry%%:*}; done
  [ -n "$found" ] || fail "$program is not running"
  printf -v "pid_${program//-/_}" '%s' "$found"
done

case "$case" in
  sign-in-*)
    window through-explainer
    window press "Continue with Google" "Cancel" "Enable Protection"
    if [ "$case" = sign-in-no-browser ]; then
      address=$(/usr/bin/python3 "$here/window.py" copy "Copy the sign-in address") || fail "no address to copy"
      hint=$(grep -A1 '^Without a browser' "$work/run.log" | tail -n 1)
      [[ "$hint" == *ADDRESS* ]] || fail "the run says nothing of signing in without a browser"
      eval "${hint//ADDRESS/"$address"}" || fail "the printed command failed: $hint"
    fi
    # Signed in: with the scripted extension manager the next step is the protection step.
    window shown "Enable Protection"
    if [ "$case" != sign-in-no-browser ]; then
      grep -qx opened "$work/browser.log" || fail "the browser never opened the page"
    fi
    ;;
  proxy-ended) kill -KILL "$pid_quelmo_dnsproxy" ;;
  standin-ended) kill -KILL "$pid_quelmo_standin" ;;
esac
if [ "$case" = ctrl-c ]; then
  kill -INT -- -"$run_pid"
else
  xdotool search --sync --onlyvisible --name '^Quelmo$' windowfocus --sync key ctrl+q
fi
status=0
wait "$run_pid" || status=$?
ending=("${ending[@]:1}")
# Nothing of the run is left (what is, is ended here, so a failure leaves nothing either).
left=()
for entry in "${started[@]}"; do
  if [ "$(program_of "${entry%%:*}")" = "${entry#*:}" ]; then
    left+=("${entry#*:} (${entry%%:*})")
    kill -KILL "${entry%%:*}" 2>/dev/null || true
  fi
done
expected=0
if [ "$case" = ctrl-c ]; then expected=130; fi
[ "$status" -eq "$expected" ] || { cat "$work/run.log"; fail "scripts/run ended with $status, not $expected"; }
[ ${#left[@]} -eq 0 ] || fail "still running after the run: ${left[*]}"
[ -z "$(ls -A "$work/tmp")" ] || fail "left in its temporary folder: $(ls -A "$work/tmp")"
after=$(registration)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after"); fail "the session's registration changed"; }
echo "PASS ($case)"
