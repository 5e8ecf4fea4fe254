# The desktop session's handler of quelmo-mac: links (the browser sign-in's way back), for a run
# of the application straight from the build, and its undoing. Sourced by scripts/run.
#
#   register_url_handler LAUNCHER SAVE_DIR          # in the session; SAVE_DIR keeps what it replaces
#   unregister_url_handler                          # puts back what was there; safe at any time
#   write_url_handler LAUNCHER DATA_HOME CONFIG_HOME  # in other folders, with nothing to undo
#
# What the installed desktop entry and D-Bus service file say, written where the session looks:
# the entry under $XDG_DATA_HOME/applications (its name is the application's bus name, so
# launchers that know D-Bus activation hand the link to org.freedesktop.Application.Open there),
# the service file under $XDG_DATA_HOME/dbus-1/services, and the entry as the default handler of
# the scheme in $XDG_CONFIG_HOME/mimeapps.list (`xdg-mime default`). Files of the same names are
# moved aside and back; a default handler set before is put back as it was; folders made for
# them go again once empty.

url_handler_id=com.quelmo.mac
url_handler_type=x-scheme-handler/quelmo-mac
url_handler_registered=
url_handler_files=()
url_handler_saved=()
url_handler_made_dirs=()
url_handler_mime_file=
url_handler_mime_file_existed=
url_handler_mime_previous=

# The value of KEY in the [Default Applications] group of FILE, or nothing.
url_handler_default_in() {
  [ -f "$2" ] || return 0
  awk -v key="$1=" '
    /^\[/ { group = $0; next }
    group == "[Default Applications]" && index($0, key) == 1 { print substr($0, length(key) + 1); exit }
  ' "$2"
}

# The session bus reads its service folders again, so it knows (or forgets) the service file.
url_handler_reload_bus() {
  dbus-send --session --type=method_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ReloadConfig >/dev/null 2>&1 || true
}

# True when FILE is what a run wrote and could not undo (it was killed with SIGKILL): its
# launcher went with its folder. Such a file is not put back.
url_handler_left_by_a_run() {
  local launcher
  launcher=$(sed -n 's|^Exec="\{0,1\}\([^"%]*/quelmo-run-[^/"]*/quelmo\)"\{0,1\}\( %u\)\{0,1\}$|\1|p' "$1" | head -n 1)
  [ -n "$launcher" ] && [ ! -e "$launcher" ]
}

# Makes DIR and the folders above it that are missing, noting each to remove again.
url_handler_make_dir() {
  local dir=$1 missing=()
  while [ ! -d "$dir" ]; do
    missing=("$dir" "${missing[@]}")
    dir=$(dirname "$dir")
  done
  for dir in "${missing[@]}"; do
    mkdir "$dir"
    url_handler_made_dirs+=("$dir")
  done
}

register_url_handler() {
  local launcher=$1 save_dir=$2
  local data_home=${XDG_DATA_HOME:-$HOME/.local/share}
  local config_home=${XDG_CONFIG_HOME:-$HOME/.config}
  local file i
  # Exec= takes a path with spaces in double quotes; these characters would need escapes that
  # the desktop entry and the D-Bus service file spell differently.
  case "$launcher" in
    *[\"\`\$\\%]* | *$'\n'*)
      echo "The browser cannot hand the sign-in back: the path $launcher has a \\, \", \`, \$ or % in it." >&2
      return 1
      ;;
  esac
  url_handler_registered=1
  url_handler_make_dir "$data_home/applications"
  url_handler_make_dir "$data_home/dbus-1/services"
  url_handler_make_dir "$config_home"
  mkdir -p "$save_dir"
  url_handler_files=("$data_home/applications/$url_handler_id.desktop" "$data_home/dbus-1/services/$url_handler_id.service")
  for i in "${!url_handler_files[@]}"; do
    file=${url_handler_files[i]}
    url_handler_saved[i]=
    if [ -f "$file" ] && url_handler_left_by_a_run "$file"; then
      rm -f "$file"
    elif [ -e "$file" ] || [ -L "$file" ]; then
      url_handler_saved[i]="$save_dir/$i"
      mv "$file" "${url_handler_saved[i]}"
    fi
  done
  write_url_handler "$launcher" "$data_home" "$config_home" files-only
  url_handler_reload_bus

  url_handler_mime_file="$config_home/mimeapps.list"
  if [ -e "$url_handler_mime_file" ]; then url_handler_mime_file_existed=1; fi
  url_handler_mime_previous=$(url_handler_default_in "$url_handler_type" "$url_handler_mime_file")
  if [ "${url_handler_mime_previous%;}" = "$url_handler_id.desktop" ]; then
    url_handler_mime_file=  # already this entry's: nothing to change or put back
  else
    url_handler_set_default "$url_handler_mime_file"
  fi
}

# Makes the entry the scheme's default in the mimeapps.list FILE. xdg-mime replaces the file it
# edits; a file that is a link to another (kept with the user's other settings) stays a link.
url_handler_set_default() {
  local scratch
  scratch=$(mktemp -d)
  if [ -f "$1" ]; then cat "$1" > "$scratch/mimeapps.list"; fi
  XDG_CONFIG_HOME=$scratch xdg-mime default "$url_handler_id.desktop" "$url_handler_type"
  cat "$scratch/mimeapps.list" > "$1"
  rm -rf "$scratch"
}

# Writes the entry and the service file under DATA_HOME and, unless told "files-only", makes the
# entry the default handler in CONFIG_HOME.
write_url_handler() {
  local launcher=$1 data_home=$2 config_home=$3 file
  mkdir -p "$data_home/applications" "$data_home/dbus-1/services"
  # Quoted only when it must be: xdg-open's own launcher splits the line at spaces.
  local exec_path=$launcher
  case "$launcher" in *[!A-Za-z0-9/._+-]*) exec_path="\"$launcher\"" ;; esac
  # The packaged texts, naming this run's launcher instead of the installed program.
  exec_path=${exec_path//&/\\&}
  for file in quelmo.desktop.in:"$data_home/applications/$url_handler_id.desktop" com.quelmo.mac.service.in:"$data_home/dbus-1/services/$url_handler_id.service"; do
    sed "s|^Exec=@QUELMO_INSTALL_BINDIR@/quelmo|Exec=${exec_path//|/\\|}|" "packaging/${file%%:*}" > "${file#*:}"
  done
  if [ "${4:-}" != files-only ]; then
    mkdir -p "$config_home"
    url_handler_set_default "$config_home/mimeapps.list"
  fi
}

unregister_url_handler() {
  [ -n "$url_handler_registered" ] || return 0
  url_handler_registered=
  local i file
  if [ -n "$url_handler_mime_file" ] && [ -f "$url_handler_mime_file" ]; then
    # Only the line `xdg-mime default` wrote goes back to what it was; the rest stays as the
    # session left it meanwhile.
    awk -v ours="$url_handler_type=$url_handler_id.desktop" -v previous="$url_handler_mime_previous" \
        -v key="$url_handler_type=" '
      /^\[/ { group = $0 }
      group == "[Default Applications]" && $0 == ours {
        if (previous != "") print key previous
        next
      }
      { print }
    ' "$url_handler_mime_file" > "$url_handler_mime_file.quelmo-run" &&
      cat "$url_handler_mime_file.quelmo-run" > "$url_handler_mime_file"
    rm -f "$url_handler_mime_file.quelmo-run"
    # A file made for the line alone goes with it.
    if [ -z "$url_handler_mime_file_existed" ] && ! grep -qv -e '^\[Default Applications\]$' -e '^$' "$url_handler_mime_file"; then
      rm -f "$url_handler_mime_file"
    fi
  fi
  for i in "${!url_handler_files[@]}"; do
    file=${url_handler_files[i]}
    rm -f "$file"
    if [ -n "${url_handler_saved[i]:-}" ]; then
      mv "${url_handler_saved[i]}" "$file"
    fi
  done
  for ((i = ${#url_handler_made_dirs[@]} - 1; i >= 0; i--)); do
    rmdir "${url_handler_made_dirs[i]}" 2>/dev/null
  done
  url_handler_reload_bus
  return 0
}
