# One P2P visit in the lab topology, for scripts/faults and scripts/soak (sourced after
# topology.sh, with P, root, work and the built programs service, cli, tunnel set).
#
#   world_up            topology, service (terminal + edge on $WAN_SVC), host and visitor B logged
#                       in, q7tunnel online, a TCP room on $LAN_SRV:5555 (labnet serve) in $ROOM
#   visit_start MODE    kavrix-cli join from behind router B; pid in VISIT_PID, log in VISIT_LOG
#   visit_port SECONDS  the local access port once printed (in VISIT_PORT)
#   visit_stop          SIGTERM, then at most 10 s
#   visit_alive         the join process still runs
#   visit_echo          20 echoed round trips through the local access address (prints p50 p99)
#   visit_fetch BYTES   BYTES fetched through it (prints "bytes seconds")
#   proc_counts PID     "threads fds rss_kib" of a process, or "- - -" when it is gone

labnet="$root/tests/lab/labnet.py"

world_up() {
  topology_up > "$work/topology.log" 2>&1 || { tail "$work/topology.log" >&2; return 1; }
  svc_dir="$work/service"
  local out user pass
  out=$(timeout 60 "$service" init --dir "$svc_dir" --host "$WAN_SVC" --edge "$WAN_SVC") || return 1
  user=$(printf '%s\n' "$out" | sed -n 's/.*演示账号：\([^ ]*\) .*/\1/p')
  pass=$(printf '%s\n' "$out" | sed -n 's/.*密码：\(.*\)（只显示这一次）.*/\1/p')
  [ -n "$user" ] && [ -n "$pass" ] || { echo "init 没有给出演示账号" >&2; return 1; }
  timeout 30 "$service" admin --dir "$svc_dir" set-plan "$user" 专业版 > /dev/null 2>&1 &&
    timeout 30 "$service" admin --dir "$svc_dir" plan 专业版 --mbps 0 --day-flow 100000 > /dev/null 2>&1 ||
    { echo "套餐设置失败" >&2; return 1; }
  service_start
  wait_tcp svc "$WAN_SVC" 2333 15 && wait_tcp svc "$WAN_SVC" 1124 5 || { tail "$work/service.log" >&2; return 1; }
  H="$work/host"
  V="$work/visitor"
  local d ns
  for d in "host $H" "vis $V"; do
    set -- $d
    mkdir -p "$2"
    cp "$svc_dir/deploy.ini" "$2/deploy.ini"
    printf '%s\n' "$pass" | in_ns "$1" timeout 60 "$cli" --workdir "$2" login "$user" --device new > "$2.login.log" 2>&1 ||
      { tail "$2.login.log" >&2; return 1; }
  done
  tunnel_start
  local i online=""
  for i in $(seq 1 30); do
    online=$(in_ns host timeout 30 "$cli" --workdir "$H" devices 2> /dev/null | grep '在线' || true)
    [ -n "$online" ] && break
    sleep 1
  done
  [ -n "$online" ] || { echo "主机设备没有上线" >&2; tail "$work/q7tunnel.log" >&2; return 1; }
  ip netns exec "$P-srv" python3 "$labnet" serve "$LAN_SRV" 5555 > /dev/null 2>&1 &
  wait_tcp host "$LAN_SRV" 5555 10 || return 1
  local servers node nat line
  servers=$(in_ns host timeout 30 "$cli" --workdir "$H" servers 2> /dev/null)
  node=$(awk -F'\t' -v a="$WAN_SVC" '$3 == a && NF == 6 {print $1; exit}' <<< "$servers")
  in_ns host timeout 60 "$cli" --workdir "$H" room create --name 故障测试 --protocol TCP --lan "$LAN_SRV:5555" \
    --mode 2 --server "$node" < /dev/null > "$work/room.log" 2>&1 || { tail "$work/room.log" >&2; return 1; }
  nat=$(tail -n 1 "$work/room.log")
  line=$(in_ns host timeout 30 "$cli" --workdir "$H" rooms | awk -F'\t' -v id="$nat" '$2 == id')
  if [ "$(cut -f7 <<< "$line")" != "已启动" ]; then
    in_ns host timeout 30 "$cli" --workdir "$H" room start "$nat" > /dev/null
  fi
  ROOM=$(cut -f1 <<< "$line")
  [ -n "$ROOM" ]
}

service_start() {
  ip netns exec "$P-svc" "$service" run --dir "$svc_dir" >> "$work/service.log" 2>&1 &
  SVC_PID=$!
}

tunnel_start() {
  ip netns exec "$P-host" "$tunnel" --workdir "$H" >> "$work/q7tunnel.log" 2>&1 &
  TUNNEL_PID=$!
}

visit_start() {
  VISIT_LOG="$work/join-$(date +%s%N).log"
  ip netns exec "$P-vis" "$cli" --workdir "$V" join "$ROOM" --mode "$1" < /dev/null > "$VISIT_LOG" 2>&1 &
  VISIT_PID=$!
}

visit_port() {
  local i line
  for i in $(seq 1 $(($1 * 5))); do
    line=$(grep -aoE '^127\.0\.0\.1:[0-9]+[[:space:]]*$' "$VISIT_LOG" | head -n 1)
    if [ -n "$line" ]; then
      VISIT_PORT=$(echo "${line#127.0.0.1:}" | tr -d '[:space:]')
      return 0
    fi
    visit_alive || return 1
    sleep 0.2
  done
  return 1
}

visit_alive() { kill -0 "$VISIT_PID" 2> /dev/null; }

visit_stop() {
  kill -TERM "$VISIT_PID" 2> /dev/null
  for _ in $(seq 1 50); do visit_alive || break; sleep 0.2; done
  if visit_alive; then kill -9 "$VISIT_PID"; wait "$VISIT_PID" 2> /dev/null; return 1; fi
  wait "$VISIT_PID" 2> /dev/null
  return 0
}

visit_echo() { in_ns vis timeout 15 python3 "$labnet" rtt 127.0.0.1 "$VISIT_PORT" 20 64 2> /dev/null; }
visit_fetch() { in_ns vis timeout 120 python3 "$labnet" bulk 127.0.0.1 "$VISIT_PORT" "$1" 2> /dev/null; }

proc_counts() {
  local pid=$1 threads fds rss
  [ -d "/proc/$pid" ] || { echo "- - -"; return; }
  threads=$(ls "/proc/$pid/task" 2> /dev/null | wc -l)
  fds=$(ls "/proc/$pid/fd" 2> /dev/null | wc -l)
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2> /dev/null)
  echo "$threads $fds ${rss:--}"
}
