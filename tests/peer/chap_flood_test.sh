#!/bin/sh
# The right CHAP secret during and after a flood of wrong answers from more addresses than the
# throttle remembers by default: an initiator that logged in before gets in at once; a new one
# gets in too, and is never told "authentication failure" (an initiator takes that as final),
# only "service unavailable", which it retries.
set -eu
bin=${HALVEX_BINARY_DIR:?}
service=$bin/service/program/HalvexServiceLite
flood="/usr/bin/python3 $(cd "$(dirname "$0")" && pwd)/chap_flood.py"
. "$(dirname "$0")/netns.sh"
netns_up
work=$(mktemp -d)
trap 'netns_down; rm -rf "$work"' EXIT

# The client may send from any address of 10.66.0.0/16; the service answers through the veth.
in_client ip route add local 10.66.0.0/16 dev lo
in_service ip route add 10.66.0.0/16 via "$NS_CLIENT_ADDR"
veth=$(in_client ip -o link show type veth | sed -n 's/^[0-9]*: \([^@:]*\).*/\1/p')

head -c 1000000 /dev/urandom >"$work/cd.iso"
echo "F: cdrom $work/cd.iso" >"$work/drives.conf"
cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections><Port value="9260"/></connections>
  </parameters>
  <devices><device name="F:"/></devices>
  <permissions>
    <permission device="F:" chapPeerName="peer-user" chapPeerSecret="peer-secret-123"
                chapLocalName="target-user" chapLocalSecret="target-secret-456"/>
  </permissions>
</configuration>
XML
cd "$work"
HALVEX_DRIVES=$work/drives.conf in_service "$service" --console 2>"$work/service.log" &
wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260

host=$(in_service /usr/bin/python3 -c "import socket; print(socket.gethostname().split('.')[0].lower())")
f=iqn.2026-12.example.halvex:$host.spti:cddvd.f
portal=$NS_SERVICE_ADDR:9260
url="iscsi://peer-user%peer-secret-123@$portal/$f/0"
failures=0
check() {
  name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}

# One login with the right secret from SOURCE; its outcome: in, put-off or refused.
login_from() {
  in_client ip route replace "$NS_SERVICE_ADDR/32" dev "$veth" src "$1"
  if in_client iscsi-inq "$url" >"$work/inq.out" 2>&1; then
    echo in
  elif grep -q "(769)" "$work/inq.out"; then
    echo put-off
  else
    cat "$work/inq.out" >>"$work/refusals.log"
    echo refused
  fi
}

# Retries while put off, as an initiator does, a bounded number of times; how many tries it took.
logs_in() {
  for try in $(seq 200); do
    case $(login_from "$1") in
    in) echo "$1: in at try $try" >>"$work/tries.log"; return 0 ;;
    refused) echo "$1: refused at try $try" >>"$work/tries.log"; return 1 ;;
    esac
    sleep 0.2
  done
  echo "$1: still put off after $try tries" >>"$work/tries.log"
  return 1
}

known=$NS_CLIENT_ADDR
check "the known initiator logs in before the flood" [ "$(login_from "$known")" = in ]

in_client $flood "$NS_SERVICE_ADDR" 9260 "$f" once 10.66.0.1 4200 >"$work/flood-once.txt"
touch "$work/run"
in_client $flood "$NS_SERVICE_ADDR" 9260 "$f" loop 10.66.32.1 2000 "$work/rounded" "$work/run" >"$work/flood-loop.txt" &
flooder=$!
for _ in $(seq 240); do
  [ -e "$work/rounded" ] && break
  kill -0 $flooder 2>/dev/null || break
  sleep 0.5
done
check "every looping address has been checked once" [ -e "$work/rounded" ]

check "during the flood: the known initiator is in at once" [ "$(login_from "$known")" = in ]
check "during the flood: a new initiator gets in" logs_in 10.66.250.1
check "during the flood: the known initiator again" [ "$(login_from "$known")" = in ]
rm -f "$work/run"
wait $flooder

check "after the flood: another new initiator gets in" logs_in 10.66.250.2
check "after the flood: the known initiator is in at once" [ "$(login_from "$known")" = in ]
check "no right secret was told authentication failure" [ ! -s "$work/refusals.log" ]

echo "--- one wrong answer each: $(cat "$work/flood-once.txt")"
echo "--- in a loop: $(cat "$work/flood-loop.txt")"
cat "$work/tries.log"
if [ $failures -ne 0 ]; then
  echo "--- refusals"; cat "$work/refusals.log" 2>/dev/null || true
  echo "--- service log"; tail -20 "$work/service.log"
  exit 1
fi
echo "chap flood: all passed"
