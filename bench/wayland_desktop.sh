# Sourced by the desktop benchmarks: a GNOME Wayland login without a screen,
# all of it private to this run. PipeWire and WirePlumber, mutter with one
# virtual monitor (1280x720, or OV_BENCH_MONITOR), and, with `desktop_start portal`, the desktop
# portal with its GNOME backend. Its own session bus starts the
# accessibility bus on demand, through which the portal's question is
# answered. Sets $work (removed at the end), $desktop_env (the variables a
# program on this desktop is given) and desktop_stop, which the caller's EXIT
# trap runs; desktop_log NAME shows a piece's log.
work=$(mktemp -d /tmp/ov-desktop-bench.XXXXXX)
desktop_pids=()

desktop_stop() {
  local pid
  # The portal first, the compositor and the media server last.
  for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do
    pid=${desktop_pids[i]}
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  # What the bus started on demand (the accessibility bus, the permission
  # store) ends with the bus; the bus was the first piece.
  rm -rf "$work"
}

desktop_log() { tail -n 30 "$work/$1.log" >&2 || true; }

desktop_spawn() { # NAME PROGRAM [ARGUMENT ...]
  local name=$1
  shift
  setpriv --pdeathsig KILL -- "$@" >"$work/$name.log" 2>&1 &
  desktop_pids+=($!)
}

desktop_wait_name() { # BUS_NAME: whether it is owned within 30 s
  for _ in $(seq 300); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true && return 0
    sleep 0.1
  done
  echo "$1 did not appear on the session bus" >&2
  return 1
}

desktop_start() { # [portal]; DESKTOP_LAYOUT=de for a keyboard layout
  export XDG_RUNTIME_DIR=$work/run HOME=$work/home
  export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config
  export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-0
  unset DISPLAY XAUTHORITY NO_AT_BRIDGE GTK_A11Y
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  desktop_spawn bus dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/bus"
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  desktop_wait_name org.freedesktop.DBus
  desktop_spawn pipewire pipewire
  for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break; sleep 0.05; done
  desktop_spawn wireplumber wireplumber
  if [[ -n ${DESKTOP_LAYOUT:-} ]]; then
    # mutter without GNOME Shell takes its keyboard layout from the locale
    # service on the system bus: a private one, with a stand-in of it.
    desktop_spawn system-bus dbus-daemon --session --nofork --address="unix:path=$work/system-bus"
    for _ in $(seq 100); do [[ -S $work/system-bus ]] && break; sleep 0.05; done
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system-bus desktop_spawn locale /usr/bin/python3 \
      "$(dirname "${BASH_SOURCE[0]}")/../tests/fixtures/locale_service.py" "$DESKTOP_LAYOUT"
    for _ in $(seq 100); do grep -q ready "$work/locale.log" && break; sleep 0.05; done
  fi
  DBUS_SYSTEM_BUS_ADDRESS=${DESKTOP_LAYOUT:+unix:path=$work/system-bus} \
    desktop_spawn mutter mutter --headless --virtual-monitor "${OV_BENCH_MONITOR:-1280x720}" --wayland --no-x11 \
    --sm-disable --wayland-display="$WAYLAND_DISPLAY"
  desktop_wait_name org.gnome.Mutter.ScreenCast || { desktop_log mutter; return 1; }
  [[ ${1:-} == portal ]] || return 0
  dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_RUNTIME_DIR \
    XDG_SESSION_TYPE XDG_DATA_HOME XDG_CONFIG_HOME HOME
  desktop_spawn portal-gnome /usr/libexec/xdg-desktop-portal-gnome
  desktop_wait_name org.freedesktop.impl.portal.desktop.gnome || { desktop_log portal-gnome; return 1; }
  desktop_spawn portal /usr/libexec/xdg-desktop-portal
  desktop_wait_name org.freedesktop.portal.Desktop || { desktop_log portal; return 1; }
}

desktop_env=(XDG_RUNTIME_DIR HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CURRENT_DESKTOP XDG_SESSION_TYPE
  WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS)
