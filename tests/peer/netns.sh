# Two hosts of the test's own: network namespaces joined by a veth pair.
# Source it, then call netns_up; everything is removed again when the shell exits.
#   $NS_SERVICE (192.0.2.1) runs the service, $NS_CLIENT (192.0.2.2) the initiator.

NS_SERVICE_ADDR=192.0.2.1
NS_CLIENT_ADDR=192.0.2.2

netns_down() {
  set +e
  [ -n "${NS_SERVICE:-}" ] && ip netns pids "$NS_SERVICE" 2>/dev/null | xargs -r kill 2>/dev/null
  [ -n "${NS_CLIENT:-}" ] && ip netns pids "$NS_CLIENT" 2>/dev/null | xargs -r kill 2>/dev/null
  [ -n "${NS_SERVICE:-}" ] && ip netns del "$NS_SERVICE" 2>/dev/null
  [ -n "${NS_CLIENT:-}" ] && ip netns del "$NS_CLIENT" 2>/dev/null
  return 0
}

netns_up() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "peer test: network namespaces need root" >&2
    exit 1
  fi
  command -v ip >/dev/null || { echo "peer test: 'ip' (iproute2) not found; run tools/setup" >&2; exit 1; }
  tag=$(printf '%x' $$)
  NS_SERVICE=hvs$tag
  NS_CLIENT=hvc$tag
  trap netns_down EXIT INT TERM
  ip netns add "$NS_SERVICE"
  ip netns add "$NS_CLIENT"
  ip link add "hvs$tag" type veth peer name "hvc$tag"
  ip link set "hvs$tag" netns "$NS_SERVICE"
  ip link set "hvc$tag" netns "$NS_CLIENT"
  ip -n "$NS_SERVICE" addr add "$NS_SERVICE_ADDR/24" dev "hvs$tag"
  ip -n "$NS_CLIENT" addr add "$NS_CLIENT_ADDR/24" dev "hvc$tag"
  for ns in "$NS_SERVICE" "$NS_CLIENT"; do
    ip -n "$ns" link set lo up
  done
  ip -n "$NS_SERVICE" link set "hvs$tag" up
  ip -n "$NS_CLIENT" link set "hvc$tag" up
}

in_service() { ip netns exec "$NS_SERVICE" "$@"; }
in_client() { ip netns exec "$NS_CLIENT" "$@"; }

# Waits until a TCP port accepts connections inside a namespace.
wait_for_port() {
  ns=$1 addr=$2 port=$3
  for _ in $(seq 100); do
    ip netns exec "$ns" /usr/bin/python3 -c "import socket,sys; socket.create_connection(('$addr', $port), 0.2)" \
      2>/dev/null && return 0
    sleep 0.1
  done
  echo "peer test: nothing listens on $addr:$port" >&2
  return 1
}
