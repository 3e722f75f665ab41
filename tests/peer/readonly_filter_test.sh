#!/bin/sh
# A disk exported read-only, through libiscsi from a second namespace: the writes and mode
# selects of the filter's own list answer GOOD and write nothing; commands that cannot change
# the medium or the device reach the disk; every other command is refused with DATA PROTECT
# (7/27/00) before it reaches it. The image's sha256 is the same afterwards, while a writable
# disk beside it does change. Prints the table.
set -eu
bin=${HALVEX_BINARY_DIR:?}
service=$bin/service/program/HalvexServiceLite
sender=$bin/tests/iscsi_cdb
. "$(dirname "$0")/netns.sh"
netns_up
work=$(mktemp -d)
trap 'netns_down; rm -rf "$work"' EXIT INT TERM

head -c 1048576 /dev/urandom >"$work/ro.img"
cp "$work/ro.img" "$work/rw.img"
printf 'PhysicalDrive1 disk ro.img\nPhysicalDrive2 disk rw.img\n' >"$work/drives.conf"
cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters><connections><Port value="9260"/></connections></parameters>
  <devices>
    <device name="PhysicalDrive1" readonly="yes"/>
    <device name="PhysicalDrive2"/>
  </devices>
</configuration>
XML
cd "$work"
HALVEX_DRIVES=$work/drives.conf in_service "$service" --console -l2 2>"$work/service.log" &
wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260
host=$(in_service hostname | cut -d. -f1 | tr '[:upper:]' '[:lower:]')
portal=$NS_SERVICE_ADDR:9260
before=$(sha256sum <"$work/ro.img" | cut -d' ' -f1)

# opcode | command | CDB | direction | length | expected answer
cat >"$work/table.in" <<'TABLE'
0A|WRITE(6)|0a0000010100|out|512|GOOD
15|MODE SELECT(6)|151000000400|out|4|GOOD
2A|WRITE(10)|2a000000000200000100|out|512|GOOD
2E|WRITE AND VERIFY(10)|2e000000000300000100|out|512|GOOD
2F|VERIFY(10)|2f000000000000000100|none|0|GOOD
3B|WRITE BUFFER|3b020000000000020000|out|512|GOOD
55|MODE SELECT(10)|55100000000000000800|out|8|GOOD
8A|WRITE(16)|8a000000000000000004000000010000|out|512|GOOD
8E|WRITE AND VERIFY(16)|8e000000000000000005000000010000|out|512|GOOD
AA|WRITE(12)|aa000000000600000001000000|out|512|GOOD
AE|WRITE AND VERIFY(12)|ae000000000700000001000000|out|512|GOOD
00|TEST UNIT READY|000000000000|none|0|GOOD
03|REQUEST SENSE|030000001200|in|18|GOOD
08|READ(6)|080000000100|in|512|GOOD
12|INQUIRY|120000002400|in|36|GOOD
1A|MODE SENSE(6)|1a083f00ff00|in|255|GOOD
25|READ CAPACITY(10)|25000000000000000000|in|8|GOOD
28|READ(10)|28000000000000000100|in|512|GOOD
A8|READ(12)|a8000000000000000001000000|in|512|GOOD
88|READ(16)|88000000000000000000000000010000|in|512|GOOD
5A|MODE SENSE(10)|5a083f0000000000ff00|in|255|GOOD
9E/10|READ CAPACITY(16)|9e100000000000000000000000200000|in|32|GOOD
9E/12|GET LBA STATUS|9e120000000000000000000000180000|in|24|GOOD
A0|REPORT LUNS|a0000000000000000010000000|in|16|GOOD
A3/0C|REPORT SUPPORTED OPERATION CODES|a30c0000000000000200000000|in|512|GOOD
8F|VERIFY(16), BYTCHK 0|8f000000000000000000000000010000|none|0|GOOD
AF|VERIFY(12), BYTCHK 0|af000000000000000001000000|none|0|GOOD
5E|PERSISTENT RESERVE IN|5e000000000000000800|in|8|GOOD
16|RESERVE(6)|160000000000|none|0|GOOD
17|RELEASE(6)|170000000000|none|0|GOOD
37|READ DEFECT DATA(10)|37000000000000000400|in|4|CHECK CONDITION 5/20/00
4D|LOG SENSE|4d004000000000004000|in|64|CHECK CONDITION 5/20/00
04|FORMAT UNIT|040000000000|none|0|CHECK CONDITION 7/27/00
07|REASSIGN BLOCKS|070000000000|none|0|CHECK CONDITION 7/27/00
1B|START STOP UNIT|1b0000000000|none|0|CHECK CONDITION 7/27/00
1D|SEND DIAGNOSTIC|1d0400000000|none|0|CHECK CONDITION 7/27/00
1E|PREVENT ALLOW MEDIUM REMOVAL|1e0000000100|none|0|CHECK CONDITION 7/27/00
34|PRE-FETCH(10)|34000000000000000100|none|0|CHECK CONDITION 7/27/00
35|SYNCHRONIZE CACHE(10)|35000000000000000000|none|0|CHECK CONDITION 7/27/00
3C|READ BUFFER|3c020000000000020000|in|512|CHECK CONDITION 7/27/00
3F|WRITE LONG(10)|3f000000000000020000|out|512|CHECK CONDITION 7/27/00
41|WRITE SAME(10)|41000000000800000100|out|512|CHECK CONDITION 7/27/00
42|UNMAP|42000000000000001800|out|24|CHECK CONDITION 7/27/00
48|SANITIZE|48020000000000000000|none|0|CHECK CONDITION 7/27/00
4C|LOG SELECT|4c020000000000000000|none|0|CHECK CONDITION 7/27/00
4D|LOG SENSE, saving (SP)|4d014000000000004000|in|64|CHECK CONDITION 7/27/00
50|XDWRITE(10)|50000000000900000100|out|512|CHECK CONDITION 7/27/00
85|ATA PASS-THROUGH(16)|85080e00000001000000000000ec00|in|512|CHECK CONDITION 7/27/00
89|COMPARE AND WRITE|8900000000000000000a000000010000|out|1024|CHECK CONDITION 7/27/00
8B|ORWRITE(16)|8b00000000000000000b000000010000|out|512|CHECK CONDITION 7/27/00
8F|VERIFY(16), BYTCHK 1|8f02000000000000000c000000010000|out|512|CHECK CONDITION 7/27/00
90|PRE-FETCH(16)|90000000000000000000000000010000|none|0|CHECK CONDITION 7/27/00
91|SYNCHRONIZE CACHE(16)|91000000000000000000000000000000|none|0|CHECK CONDITION 7/27/00
93|WRITE SAME(16)|9300000000000000000d000000010000|out|512|CHECK CONDITION 7/27/00
9C|WRITE ATOMIC(16)|9c00000000000000000e000000010000|out|512|CHECK CONDITION 7/27/00
9F/11|WRITE LONG(16)|9f11000000000000000f000002000000|out|512|CHECK CONDITION 7/27/00
A1|ATA PASS-THROUGH(12)|a1080e000100000000ec0000|in|512|CHECK CONDITION 7/27/00
A2|SECURITY PROTOCOL IN|a2000000000000000200000000|in|512|CHECK CONDITION 7/27/00
AF|VERIFY(12), BYTCHK 1|af020000001000000001000000|out|512|CHECK CONDITION 7/27/00
B5|SECURITY PROTOCOL OUT|b5000000000000000200000000|out|512|CHECK CONDITION 7/27/00
C0|vendor specific|c00000000000|none|0|CHECK CONDITION 7/27/00
TABLE
cut -d'|' -f3-5 "$work/table.in" | tr '|' ' ' >"$work/requests"
in_client "$sender" "iscsi://$portal/iqn.2026-12.example.halvex:$host.spti:disk.physicaldrive1/0" \
  <"$work/requests" >"$work/answers" 2>"$work/sender.log" || true
after=$(sha256sum <"$work/ro.img" | cut -d' ' -f1)

failures=0
echo "| opcode | command | answer | expected |"
echo "|---|---|---|---|"
exec 3<"$work/answers"
while IFS='|' read -r opcode name cdb direction length expected; do
  answer=$(line=; read -r line <&3 || true; echo "$line")
  mark=
  [ "$answer" = "$expected" ] || { mark=" FAILED"; failures=$((failures + 1)); }
  echo "| $opcode | $name | ${answer:-none} | $expected$mark |"
done <"$work/table.in"
exec 3<&-
echo "read-only image sha256 before: $before"
echo "read-only image sha256 after:  $after"
[ "$before" = "$after" ] || { echo "FAILED: the read-only image changed"; failures=$((failures + 1)); }
dropped=$(grep -c "filtered out\." "$work/service.log" || true)
refusals=$(grep -c "refused: the disk is read-only\." "$work/service.log" || true)
echo "log: $dropped lines 'filtered out.', $refusals lines 'refused: the disk is read-only.'"
[ "$refusals" -eq "$(grep -c '7/27/00$' "$work/table.in")" ] || {
  echo "FAILED: $refusals refusal lines"; failures=$((failures + 1)); }
# The filter's own list is the first eleven rows.
[ "$dropped" -eq 11 ] || { echo "FAILED: $dropped lines of dropped commands"; failures=$((failures + 1)); }

# The same WRITE(10) on the writable disk beside it changes that image: the table's writes
# would have reached a medium.
rw_before=$(sha256sum <"$work/rw.img" | cut -d' ' -f1)
echo "2a000000000200000100 out 512" |
  in_client "$sender" "iscsi://$portal/iqn.2026-12.example.halvex:$host.spti:disk.physicaldrive2/0" \
    >"$work/rw.answer" 2>>"$work/sender.log" || true
[ "$(cat "$work/rw.answer")" = GOOD ] && [ "$(sha256sum <"$work/rw.img" | cut -d' ' -f1)" != "$rw_before" ] || {
  echo "FAILED: the writable disk was not written: $(cat "$work/rw.answer")"; failures=$((failures + 1)); }

if [ $failures -ne 0 ]; then
  echo "--- sender"; cat "$work/sender.log"; echo "--- service log"; tail -40 "$work/service.log"
  exit 1
fi
echo "read-only filter: all passed"
