#!/usr/bin/env bash
# install_update_test.sh BUILD: the self-update as a new user meets it. The per-user .tar.gz is
# unpacked into a folder of its own, the account is logged in there with kavrix-cli, and the
# desktop kavrix runs from that folder under Xvfb against a real kavrix-service. A newer build
# (kavrix-next, the same program built as the next version) is published with `release add`:
#   optional:  the home page's version button reads "有新版本"; it is clicked and "确认" taken;
#   mandatory: the client takes it by itself.
# Either way restart.sh must swap the file in the installed folder and start it, and the program
# running afterwards is the new version, connected again, and not offered the update once more.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in Xvfb xdotool ss strip; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed (scripts/setup installs it)"; exit 77; }
done
for program in kavrix kavrix-next kavrix-cli q7tunnel kavrix-service; do
  [ -x "$build/bin/$program" ] || { echo "FAIL: $build/bin/$program is not built"; exit 1; }
done
version=$("$build/bin/kavrix" --version)
next=$("$build/bin/kavrix-next" --version)
[ "$version" != "$next" ] || { echo "FAIL: kavrix-next is not another version ($next)"; exit 1; }

work=$(mktemp -d /tmp/kx-install-update.XXXXXX)
started=()  # every process this test started or saw started for it, ended at exit
say() { echo "[$(date +%T)] $*"; }
# Processes whose program is FILE, by their /proc entries.
pids_of() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2> /dev/null)" = "$1" ] || continue
    pid=${exe#/proc/}
    echo "${pid%/exe}"
  done
}
cleanup() {
  local pid exe
  # Also what the desktops started from the unpacked folders (the tunnel program, a restarted
  # client): every process running a program under this test's own folder.
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2> /dev/null)" in
      "$work"/*) pid=${exe#/proc/} && started+=("${pid%/exe}") ;;
    esac
  done
  for pid in "${started[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2> /dev/null || true
  done
  [ -n "${KX_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*/service.log "$work"/*/kavrix.log; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 30 "$log"; } >&2
  done
  exit 1
}
# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "$what (after ${limit} s)"
    sleep 0.2
  done
}

# The per-user folder, packed as users get it, and the newer build as it would be shipped.
"$root/packaging/pack.sh" --tar-only "$build" "$work/out" > /dev/null
tgz=$(echo "$work"/out/kavrix-"$version"-linux-*.tar.gz)
[ -f "$tgz" ] || fail "pack.sh made no .tar.gz: $(ls "$work/out")"
strip -o "$work/kavrix-next" "$build/bin/kavrix-next"

# One display for both runs; no window manager, as on a bare Xvfb.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
started+=($!)
export DISPLAY=":$display"
wait_for 20 "Xvfb did not start" test -e "/tmp/.X11-unix/X$display"

# The one main window of pid, by its size (the others are small: notification bar, boxes).
main_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$1" 2> /dev/null); do
    if xdotool getwindowgeometry "$w" 2> /dev/null | grep -q 'Geometry: 12[0-9][0-9]x7[0-9][0-9]'; then
      echo "$w"
      return 0
    fi
  done
  return 1
}
connected() { ss -tnpH state established "( dport = :2333 and dst $1 )" 2> /dev/null | grep -q "pid=$2,"; }

# scenario NAME HOST [--mandatory]
scenario() {
  local name=$1 host=$2 mandatory=${3:-}
  local dir="$work/$name" out user pass svc first window newpid tunnel
  say "== $name"
  mkdir -p "$dir/apps" "$dir/home"
  tar -C "$dir/apps" -xzf "$tgz"
  local folder="$dir/apps/kavrix-$version"
  local program="$folder/bin/kavrix"

  out=$("$build/bin/kavrix-service" init --dir "$dir/service" --host "$host")
  user=$(printf '%s\n' "$out" | sed -n 's/.*演示账号：\([^ ]*\) .*/\1/p')
  pass=$(printf '%s\n' "$out" | sed -n 's/.*密码：\(.*\)（只显示这一次）.*/\1/p')
  [ -n "$user" ] && [ -n "$pass" ] || fail "init gave no demo account: $out"
  "$build/bin/kavrix-service" run --dir "$dir/service" > "$dir/service.log" 2>&1 &
  svc=$!
  started+=("$svc")
  wait_for 30 "the service did not start" grep -q '终端服务已启动' "$dir/service.log"

  # A new user: the default run directory under an empty home, with the service's deploy.ini.
  local home="$dir/home" run="$dir/home/.local/share/kavrix"
  mkdir -p "$run" "$dir/tmp"
  cp "$dir/service/deploy.ini" "$run/deploy.ini"
  printf '%s\n' "$pass" | env -u XDG_DATA_HOME HOME="$home" "$folder/bin/kavrix-cli" login "$user" --device new \
    > "$dir/login.log" 2>&1 || fail "kavrix-cli login: $(cat "$dir/login.log")"

  # Its own temp folder: the one-instance lock lives there, and other desktops may run here.
  env -u XDG_DATA_HOME HOME="$home" TMPDIR="$dir/tmp" "$program" --login-shot "$dir/before.png" > "$dir/kavrix.log" 2>&1 &
  first=$!
  started+=("$first")
  wait_for 90 "the desktop did not log in" test -s "$dir/before.png"
  wait_for 20 "the desktop is not connected" connected "$host" "$first"

  "$build/bin/kavrix-service" release add --dir "$dir/service" "$work/kavrix-next" "$next" $mandatory \
    > "$dir/release.log" 2>&1 || fail "release add: $(cat "$dir/release.log")"
  say "published $next $mandatory"

  if [ -z "$mandatory" ]; then
    # The offer marks the buttons; the home page's is clicked, then "确认" in the question box.
    # A click before the offer has arrived asks the service instead, whose answer (a box too)
    # carries the offer: then the button is clicked again.
    window=$(main_window "$first") || fail "no main window of pid $first"
    local boxes_before box="" attempt
    boxes_before=$(xdotool search --onlyvisible --pid "$first" 2> /dev/null | sort)
    find_box() {
      box=$(comm -13 <(echo "$boxes_before") <(xdotool search --onlyvisible --pid "$first" 2> /dev/null | sort) | head -n 1)
      [ -n "$box" ]
    }
    taken() { [ -d "$folder/bin/download" ] || ! kill -0 "$first" 2> /dev/null; }
    sleep 2  # the push goes out within a second of release add
    for attempt in 1 2 3; do
      # The home page's version button: 10 px of shadow, then the page at 200, 64 of the body.
      xdotool mousemove --window "$window" 1110 728 click 1
      wait_for 20 "no box after the click on the version button" find_box
      sleep 0.5
      # "确认" of a one-line box (550 x 220 body).
      xdotool mousemove --window "$box" 384 195 click 1
      for _ in $(seq 1 50); do taken && break; sleep 0.2; done
      taken && break
      say "no download after click $attempt"
    done
  fi

  # restart.sh waits for the old client, swaps the file and starts it again.
  wait_for 60 "the client did not exit for the swap" bash -c "! kill -0 $first 2> /dev/null"
  got_new() {
    newpid=$(pids_of "$program" | head -n 1)
    [ -n "$newpid" ]
  }
  wait_for 30 "the program was not started again from $program" got_new
  started+=("$newpid")
  [ "$("$program" --version)" = "$next" ] || fail "$program is $("$program" --version), not $next"
  [ "$(/proc/"$newpid"/exe --version)" = "$next" ] || fail "the running program is not $next"
  [ ! -e "$folder/bin/restart.sh" ] || fail "restart.sh was left behind"
  [ "$(stat -c %a "$program")" = 755 ] || fail "the run bit of $program: $(stat -c %a "$program")"
  wait_for 30 "the new version did not connect" connected "$host" "$newpid"
  # Asked as the new version, the service has nothing newer: no second update, no restart.
  sleep 5
  kill -0 "$newpid" 2> /dev/null || fail "the new version ended"
  [ -z "$(ls -A "$folder/bin/download" 2> /dev/null)" ] || fail "a second download: $(ls "$folder/bin/download")"
  window=$(main_window "$newpid") || fail "the new version shows no main window"
  xwd -root -silent > "$dir/after.xwd" 2> /dev/null || true
  tunnel=$(cat "$run/kavrix/q7tunnel.pid" 2> /dev/null || true)
  [ -n "$tunnel" ] && started+=("$tunnel")
  say "$name: $version → $next, pid $first → $newpid"
  kill "$newpid" "$svc" 2> /dev/null || true
}

scenario optional 127.0.46.1
scenario mandatory 127.0.46.2 --mandatory
say "PASS"
