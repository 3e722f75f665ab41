#!/bin/sh
# Every spelling of a drive is one name wherever a name decides access. A drive is registered
# as "E:" or "\\.\E:" (a disk as "PhysicalDrive1" or "\\.\PhysicalDrive1"): declared either
# way in the configuration, exported automatically, or found by a rescan and then added. For
# every spelling a CHAP record or an ACL rule is written in, libiscsi in a second namespace logs
# in with the right secret, a wrong one and none, and lists and logs in under a rule of each
# policy in each table. Removing a drive drops its rows in every spelling. Prints the table.
set -eu
bin=${HALVEX_BINARY_DIR:?}
service=$bin/service/program/HalvexServiceLite
command -v iscsi-inq >/dev/null || { echo "peer test: iscsi-inq not found; run tools/setup" >&2; exit 1; }
command -v nc >/dev/null || { echo "peer test: nc (netcat-openbsd) not found; run tools/setup" >&2; exit 1; }
command -v genisoimage >/dev/null || { echo "peer test: genisoimage not found; run tools/setup" >&2; exit 1; }
. "$(dirname "$0")/netns.sh"
netns_up
work=$(mktemp -d)
service_pid=
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" || echo "the service ended with status $?"
  fi
  service_pid=
}
trap 'stop_service; netns_down; rm -rf "$work"' EXIT INT TERM

mkdir "$work/disc"
echo "spellings" >"$work/disc/readme.txt"
genisoimage -quiet -V SPELL -o "$work/cd.iso" "$work/disc"
head -c 1048576 /dev/zero >"$work/disk.img"
printf 'E: cdrom cd.iso\nPhysicalDrive1 disk disk.img\n' >"$work/drives.conf"
cd "$work"

portal=$NS_SERVICE_ADDR:9260
host=$(in_service hostname | cut -d. -f1 | tr '[:upper:]' '[:lower:]')
cd_target=iqn.2026-12.example.halvex:$host.spti:cddvd.e
disk_target=iqn.2026-12.example.halvex:$host.spti:disk.physicaldrive1
ruled=iqn.2026-12.example.test:ruled
other=iqn.2026-12.example.test:other
bs='\'
win="$bs$bs.$bs"

# start_service <devices element's content> <parameters element's extra content>
start_service() {
  cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections><Port value="9260"/><CtlInterface value="127.0.0.1"/></connections>
    <authentication><Login value="admin"/><Password value="secret"/></authentication>
    $2
  </parameters>
  <devices>$1</devices>
  <permissions/>
</configuration>
XML
  # Not through in_service: the pid must be the service's own, for the stop.
  HALVEX_DRIVES=$work/drives.conf ip netns exec "$NS_SERVICE" "$service" --console 2>>"$work/service.log" &
  service_pid=$!
  { wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260 && wait_for_port "$NS_SERVICE" 127.0.0.1 9261; } || {
    tail -20 "$work/service.log"; exit 1; }
}

# One logged-on control session; the reply lines without CR.
ctl() {
  { printf 'logon admin secret\r\n'; for line in "$@"; do printf '%s\r\n' "$line"; done; printf 'quit\r\n'; } |
    in_service nc -N -w5 127.0.0.1 9261 | tr -d '\r'
}

# The registered name of the device behind a target, and its id.
device_name() { ctl list | awk -F'"' -v t="$1" '/^DeviceName=/{n=$2} /^TargetName=/{if ($2 == t) print n}'; }
device_id() { ctl list | awk -F'"' -v t="$1" '/^DeviceId=/{i=$2} /^TargetName=/{if ($2 == t) print i}'; }

# "ok", or the login status libiscsi reports, in hex.
login() { # initiator url
  if out=$(in_client iscsi-inq -i "$1" "$2" 2>&1); then echo ok; return; fi
  status=$(printf '%s\n' "$out" | sed -n 's/.*Status: .*(\([0-9]*\)).*/\1/p' | head -1)
  if [ -n "$status" ]; then printf '0x%04x\n' "$status"; else echo "error: $out" | head -1; fi
}

# "listed" or "hidden": the target in the initiator's SendTargets answer.
listing() { # initiator target
  if in_client iscsi-ls -i "$1" "iscsi://$portal" 2>&1 | grep -q "^Target:$2 "; then echo listed; else echo hidden; fi
}

failures=0
expect() { # what got expected
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1: got '$2', expected '$3'"
    failures=$((failures + 1))
  fi
}

table=$work/table
printf '| registered | written | CHAP right | CHAP wrong | no CHAP |' >"$table"
printf ' deny rule, initiators table | deny rule, devices table |' >>"$table"
printf ' allow rule under policy deny, initiators | the same, devices |\n' >>"$table"
printf '|---|---|---|---|---|---|---|---|---|\n' >>"$table"

# chap <label> <written> <target>: CHAP right, wrong and none with a record for that spelling.
chap() {
  reply=$(ctl "allow -device:\"$2\" -chapPeerName:peer-user -chapPeerSecret:peer-secret-123 -chapLocalSecret:target-secret-456")
  id=$(printf '%s\n' "$reply" | sed -n 's/^Id="\(0x[0-9A-Fa-f]*\)"/\1/p' | head -1)
  [ -n "$id" ] || { echo "FAILED: allow for '$2': $reply"; failures=$((failures + 1)); }
  right=$(login "$other" "iscsi://peer-user%peer-secret-123@$portal/$3/0")
  wrong=$(login "$other" "iscsi://peer-user%wrong-secret-9@$portal/$3/0")
  none=$(login "$other" "iscsi://$portal/$3/0")
  expect "$1, record '$2': CHAP right" "$right" ok
  expect "$1, record '$2': CHAP wrong" "$wrong" 0x0201
  expect "$1, record '$2': no CHAP" "$none" 0x0201
  ctl "remove $id" >/dev/null
  printf '| %s | %s | %s | %s | %s |' "$1" "$2" "$right" "$wrong" "$none" >>"$table"
}

# rule <label> <written> <target> <policy> <table>: the ruled initiator against another one.
rule() {
  access=no
  [ "$4" = deny ] && access=yes
  ctl "set AccessPolicy = $4" "set AclMode = $5" \
    "acl -table:$5 -initiator:$ruled -device:\"$2\" -access:$access" >/dev/null
  url=iscsi://$portal/$3/0
  ruled_seen=$(listing "$ruled" "$3")
  ruled_login=$(login "$ruled" "$url")
  other_seen=$(listing "$other" "$3")
  other_login=$(login "$other" "$url")
  ctl "acl -table:$5 -initiator:$ruled -device:\"$2\" -remove:yes" "set AccessPolicy = allow" >/dev/null
  what="$1, $4 policy, $5 table, rule for '$2'"
  if [ "$4" = allow ]; then
    expect "$what: the denied initiator" "$ruled_seen $ruled_login" "hidden 0x0202"
    expect "$what: another initiator" "$other_seen $other_login" "listed ok"
  else
    expect "$what: the allowed initiator" "$ruled_seen $ruled_login" "listed ok"
    expect "$what: another initiator" "$other_seen $other_login" "hidden 0x0202"
  fi
  printf ' %s, %s |' "$ruled_seen" "$ruled_login" >>"$table"
}

# pairs <label> <target> <registered name> <spelling ...>
pairs() {
  row=$1 target=$2 registered=$3
  shift 3
  expect "$row: the registered name" "$(device_name "$target")" "$registered"
  for written in "$@"; do
    chap "$row" "$written" "$target"
    rule "$row" "$written" "$target" allow initiators
    rule "$row" "$written" "$target" allow devices
    rule "$row" "$written" "$target" deny initiators
    rule "$row" "$written" "$target" deny devices
    printf '\n' >>"$table"
  done
}

run_scenario() { # label devices parameters [control commands ...]
  label=$1 devices=$2 parameters=$3
  shift 3
  start_service "$devices" "$parameters"
  [ $# -gt 0 ] && ctl "$@" >/dev/null
  pairs "$registered_cd ($label)" "$cd_target" "$registered_cd" "E:" "e:" "${win}E:"
  pairs "$registered_disk ($label)" "$disk_target" "$registered_disk" "PhysicalDrive1" "${win}PhysicalDrive1"
}

registered_cd=E: registered_disk=PhysicalDrive1
run_scenario "declared" '<device name="E:"/><device name="PhysicalDrive1"/>' ""

# Removing the drive drops its rows in every spelling: added again, no stale rule applies.
ctl "set AclMode = initiators" "acl -table:initiators -initiator:$ruled -device:\"${win}E:\" -access:no" >/dev/null
expect "a rule in another spelling refuses" "$(login "$ruled" "iscsi://$portal/$cd_target/0")" 0x0202
expect "the refused list holds the initiator" \
  "$(ctl "statistics $(device_id "$cd_target") -refused:yes" | grep -c "^RefusedInitiatorName=\"$ruled\"")" 1
ctl "remove $(device_id "$cd_target")" >/dev/null
expect "remove dropped the rule" "$(ctl 'list -what:acl' | grep -c '^DeviceName=".*E:"$')" 0
ctl 'add "E:"' >/dev/null
expect "re-added, the drive is open" "$(login "$ruled" "iscsi://$portal/$cd_target/0")" ok
stop_service

registered_cd=${win}E: registered_disk=${win}PhysicalDrive1
run_scenario "declared so" "<device name=\"${win}E:\"/><device name=\"${win}PhysicalDrive1\"/>" ""
stop_service
run_scenario "auto-exported" "" '<devices><AutoExportDevices value="*"/></devices>'
stop_service
run_scenario "rescanned, then added" "" "" "list -rescan:2" 'add "E:"' 'add "PhysicalDrive1"'
stop_service

cat "$table"
if [ $failures -ne 0 ]; then
  echo "--- service log"; tail -60 "$work/service.log"
  echo "$failures failures"
  exit 1
fi
echo "access spellings: all passed"
