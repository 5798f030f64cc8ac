# Network-namespace topology shared by scripts/lab and scripts/bench (sourced, not run).
#
#   internet 203.0.113.0/24 (a bridge in $P-wan)
#     $P-svc  203.0.113.10 (+ .11)   kavrix-service: terminal 2333, template HTTP 2334, edge 1124
#             203.0.113.12, .13      two edge processes (kavrix-service edge) of a cluster
#     $P-rta  203.0.113.21 ─ LAN 10.77.1.0/24: $P-host .2 (client, q7tunnel), $P-srv .3 (LAN servers),
#                                              $P-lan .4 (a visitor on the host's own LAN)
#     $P-rtb  203.0.113.22 ─ LAN 10.77.2.0/24: $P-vis .2 (visitor)
#     $P-rtc  203.0.113.23 ─ LAN 10.77.3.0/24: $P-sym .2 (visitor behind a port-per-destination NAT)
#
# Everything lives inside namespaces of our own (documentation and private ranges never meet the
# machine's interfaces), so the addresses cannot clash with the machine's own networks.
#
# Each router is a home router: masquerade towards the WAN and silence for anything unsolicited
# from it. A bare masquerade answers an unexpected SYN with a reset from the router's own stack;
# that reset kills a simultaneous-open attempt that would succeed behind any real NAT.

: "${P:=kxlab}"
WAN_SVC=203.0.113.10
WAN_SVC2=203.0.113.11
WAN_EDGE1=203.0.113.12
WAN_EDGE2=203.0.113.13
WAN_RTA=203.0.113.21
WAN_RTB=203.0.113.22
WAN_RTC=203.0.113.23
LAN_HOST=10.77.1.2
LAN_SRV=10.77.1.3
LAN_LAN=10.77.1.4
LAN_VIS=10.77.2.2
LAN_SYM=10.77.3.2

NAMESPACES=(wan svc rta rtb rtc host srv lan vis sym)

in_ns() { local ns=$1; shift; ip netns exec "$P-$ns" "$@"; }

# One run per prefix at a time: a second one would tear the first one's namespaces down.
topology_lock() {
  exec 9> "/tmp/$P.lock"
  flock -n 9
}

# Ends every process still inside our namespaces, then the namespaces (their veths go with them).
topology_down() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk -v p="$P-" 'index($1, p) == 1 {print $1}'); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  sleep 0.3
  for ns in $(ip netns list 2>/dev/null | awk -v p="$P-" 'index($1, p) == 1 {print $1}'); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

# Why this machine cannot run the topology, or nothing when it can.
topology_missing_rights() {
  [ "$(id -u)" -eq 0 ] || { echo "需要 root 权限（网络命名空间、nftables）"; return; }
  command -v ip > /dev/null || { echo "缺少 ip（iproute2）"; return; }
  command -v nft > /dev/null || { echo "缺少 nft（nftables）"; return; }
  local probe="$P-probe$$" err
  if ! err=$(ip netns add "$probe" 2>&1); then echo "无法创建网络命名空间：$err"; return; fi
  if ! err=$(ip netns exec "$probe" nft -f - 2>&1 <<'EOF'
table ip probe {
  chain probe_postrouting { type nat hook postrouting priority srcnat; oifname "x" masquerade random,fully-random; }
  chain probe_forward { type filter hook forward priority filter; ct state new drop; }
}
EOF
  ); then
    ip netns del "$probe" 2>/dev/null
    echo "命名空间内无法使用 nftables：$err"
    return
  fi
  if ! err=$(ip -n "$probe" link add name kxa type veth peer name kxb 2>&1); then
    ip netns del "$probe" 2>/dev/null
    echo "无法创建 veth：$err"
    return
  fi
  ip netns del "$probe" 2>/dev/null
}

# veth NS_A:IF_A <-> NS_B:IF_B, both ends up.
veth() {
  ip link add "$2" netns "$P-$1" type veth peer name "$4" netns "$P-$3"
  ip -n "$P-$1" link set "$2" up
  ip -n "$P-$3" link set "$4" up
}

# router NS WAN_ADDR LAN_PREFIX RANDOM(0|1) EXTRA_FORWARD_RULES EXTRA_PREROUTING_RULES
router_rules() {
  local ns=$1 random=$2 fwd=$3 pre=$4
  local masq="masquerade"
  [ "$random" = 1 ] && masq="masquerade random,fully-random"
  in_ns "$ns" nft -f - <<EOF
table inet router {
  # What the router sends to anyone on the internet except the service: traffic between the
  # devices themselves, which shows that a visit's data went straight from router to router.
  counter direct_out {}
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan0" ct state new drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    $fwd
    iifname "wan0" ct state new drop
    oifname "wan0" ip daddr != $WAN_SVC counter name "direct_out"
  }
}
table ip nat {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    $pre
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" $masq
  }
}
EOF
}

# topology_up [FORWARD_RULES PREROUTING_RULES]: the extra rules go to router A (port forwards for
# contenders that need a way in, as a user would set them up on a home router).
topology_up() {
  local ns
  for ns in "${NAMESPACES[@]}"; do
    ip netns add "$P-$ns"
    ip -n "$P-$ns" link set lo up
  done
  ip -n "$P-wan" link add br0 type bridge
  ip -n "$P-wan" link set br0 up
  for ns in svc rta rtb rtc; do
    veth "$ns" wan0 wan "$ns"
    ip -n "$P-wan" link set "$ns" master br0
  done
  ip -n "$P-svc" addr add "$WAN_SVC/24" dev wan0
  ip -n "$P-svc" addr add "$WAN_SVC2/24" dev wan0
  ip -n "$P-svc" addr add "$WAN_EDGE1/24" dev wan0
  ip -n "$P-svc" addr add "$WAN_EDGE2/24" dev wan0
  ip -n "$P-rta" addr add "$WAN_RTA/24" dev wan0
  ip -n "$P-rtb" addr add "$WAN_RTB/24" dev wan0
  ip -n "$P-rtc" addr add "$WAN_RTC/24" dev wan0

  # Router A's LAN is a bridge with the hosting device and a LAN server on it.
  ip -n "$P-rta" link add lan0 type bridge
  ip -n "$P-rta" addr add 10.77.1.1/24 dev lan0
  ip -n "$P-rta" link set lan0 up
  veth host eth0 rta p-host
  veth srv eth0 rta p-srv
  veth lan eth0 rta p-lan
  ip -n "$P-rta" link set p-host master lan0
  ip -n "$P-rta" link set p-srv master lan0
  ip -n "$P-rta" link set p-lan master lan0
  ip -n "$P-host" addr add "$LAN_HOST/24" dev eth0
  ip -n "$P-srv" addr add "$LAN_SRV/24" dev eth0
  ip -n "$P-lan" addr add "$LAN_LAN/24" dev eth0
  ip -n "$P-host" route add default via 10.77.1.1
  ip -n "$P-srv" route add default via 10.77.1.1
  ip -n "$P-lan" route add default via 10.77.1.1

  veth vis eth0 rtb lan0
  ip -n "$P-rtb" addr add 10.77.2.1/24 dev lan0
  ip -n "$P-vis" addr add "$LAN_VIS/24" dev eth0
  ip -n "$P-vis" route add default via 10.77.2.1

  veth sym eth0 rtc lan0
  ip -n "$P-rtc" addr add 10.77.3.1/24 dev lan0
  ip -n "$P-sym" addr add "$LAN_SYM/24" dev eth0
  ip -n "$P-sym" route add default via 10.77.3.1

  for ns in rta rtb rtc; do
    in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1
  done
  router_rules rta 0 "${1:-}" "${2:-}"
  router_rules rtb 0 "" ""
  router_rules rtc 1 "" ""
}

# Bytes router NS has forwarded to internet addresses other than the service's.
direct_bytes() {
  in_ns "$1" nft list counter inet router direct_out 2> /dev/null | grep -oE 'bytes [0-9]+' | cut -d' ' -f2
}

# Waits until NS can open a TCP connection to ADDR PORT, at most SECONDS.
wait_tcp() {
  local ns=$1 addr=$2 port=$3 secs=${4:-10} i
  for i in $(seq 1 $((secs * 10))); do
    if in_ns "$ns" timeout 1 bash -c "exec 3<>/dev/tcp/$addr/$port" 2> /dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Ticks of user + system CPU of a process and of its waited-for children (/proc/PID/stat).
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2> /dev/null) || { echo 0; return; }
  stat=${stat##*) }
  # After the command name: field 3 is the first; utime, stime, cutime, cstime are 14 to 17.
  awk '{print $12 + $13 + $14 + $15}' <<< "$stat"
}
