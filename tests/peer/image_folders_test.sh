#!/bin/sh
# Image folders hold by real paths, and one drive's image never stops the others. An initiator
# in a second namespace asks each target for its INQUIRY and reads its whole LUN, in three starts:
#   links:   a drive-map disk and an image-file device on absolute links to other files of the
#            listed folder: the service starts and both serve what the links name;
#   missing: the drive map names one image that does not exist: the service starts, that drive
#            is left out with a line naming it, the other drive serves;
#   swap:    a local user (nobody) who may write the folder's parent swaps the folder for a link
#            to a root-only folder with files of the same names: the start names the folder, and
#            the LAN neither reads nor writes the root-only files.
# Every result is printed before it is checked, so a run against an older build shows its own.
set -eu
. "$(dirname "$0")/netns.sh"
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
provider=$HALVEX_BINARY_DIR/service/providers/ImageDiskProvider.so
reader=$HALVEX_BINARY_DIR/tests/iscsi_read_image
writer=$HALVEX_BINARY_DIR/tests/iscsi_write_block
for tool in iscsi-ls iscsi-inq setpriv; do
  command -v $tool >/dev/null || { echo "peer test: $tool not found; run tools/setup" >&2; exit 1; }
done
work=$(mktemp -d)
chmod 0755 "$work"
netns_up
trap 'netns_down; rm -rf "$work"' EXIT INT TERM
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# share/ is the user's; share/images/, the listed folder, and private/ are root's.
mkdir "$work/share" "$work/share/images" "$work/private"
chown 65534:65534 "$work/share"
chmod 0700 "$work/private"
images=$work/share/images
for name in disk.img vdisk.raw; do
  head -c 1048576 /dev/urandom >"$images/$name"
  { echo "ROOT-ONLY SECRET line 1 of $name"; head -c 1048576 /dev/zero; } | head -c 1048576 >"$work/private/$name"
  chmod 0600 "$work/private/$name"
done
ln -s "$images/disk.img" "$images/disk-link.img"
ln -s "$images/vdisk.raw" "$images/vdisk-link.raw"
echo "PhysicalDrive1 disk share/images/vdisk-link.raw" >"$work/links.conf"
printf 'PhysicalDrive2 disk share/images/vdisk.raw\nPhysicalDrive3 disk share/images/missing.raw\n' >"$work/missing.conf"
echo "PhysicalDrive2 disk share/images/vdisk.raw" >"$work/swap.conf"
hash_of() { sha256sum <"$1" | cut -c1-16; }
known="disk.img=$(hash_of "$images/disk.img") vdisk.raw=$(hash_of "$images/vdisk.raw")"
known="$known private/disk.img=$(hash_of "$work/private/disk.img") private/vdisk.raw=$(hash_of "$work/private/vdisk.raw")"
private_before="$(hash_of "$work/private/disk.img") $(hash_of "$work/private/vdisk.raw")"
portal="iscsi://$NS_SERVICE_ADDR:9260"

cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="$NS_SERVICE_ADDR"/>
    </connections>
    <options>
      <ImageFolders value="$images"/>
    </options>
  </parameters>
  <plugins>
    <plugin name="image">
      <Tarnel path="$provider" flags="0" alias="" extensions=""/>
    </plugin>
  </plugins>
  <devices>
    <device name="Tarnel0" file="$images/disk-link.img"/>
    <device name="Tarnel1" file="$images/disk.img"/>
    <device name="\\\\.\\PhysicalDrive1"/>
    <device name="\\\\.\\PhysicalDrive2"/>
    <device name="\\\\.\\PhysicalDrive3"/>
  </devices>
</configuration>
XML

# Starts the service on the map $1.conf; its pid in $service and "running" in $state, or the
# exit code of a start that ended.
start_service() {
  (cd "$work" && HALVEX_DRIVES="$work/$1.conf" exec ip netns exec "$NS_SERVICE" "$bin" --console -l2 9260 \
    2>"$work/service-$1.log") &
  service=$!
  for _ in $(seq 100); do
    if in_service /usr/bin/python3 -c "import socket; socket.create_connection(('$NS_SERVICE_ADDR', 9260), 0.2)" \
      2>/dev/null; then
      state=running
      return 0
    fi
    if ! kill -0 "$service" 2>/dev/null; then
      state=0
      wait "$service" || state=$?
      service=
      state="ended with $state"
      return 0
    fi
    sleep 0.1
  done
  echo "peer test: the service neither listens nor ends" >&2
  exit 1
}

stop_service() {
  [ -z "$service" ] && return 0
  kill "$service"
  wait "$service" || true
}

# What the LAN gets from the target whose name ends in $1: its INQUIRY's product, the file
# it reads, and with $2 = write the answer to a one-block WRITE.
try_target() {
  [ -z "$service" ] && { echo "$1: no service"; return 0; }
  in_client iscsi-ls "$portal" >"$work/luns" 2>&1 || true
  target=$(sed -n "s/^Target:\(iqn[^ ]*$1\) .*/\1/p" "$work/luns")
  [ -z "$target" ] && { echo "$1: no target"; return 0; }
  if ! in_client iscsi-inq "$portal/$target/0" >"$work/inq" 2>&1; then
    echo "$1: inquiry refused ($(tail -1 "$work/inq" | sed 's/.*Status: //'))"
    return 0
  fi
  product=$(sed -n 's/^\(Peripheral Device Type\|Vendor\|Product\):\(.*\)/\2/p' "$work/inq" | tr -s ' \n' ' ' | sed 's/ $//')
  in_client "$reader" "$portal/$target/0" >"$work/read.raw" 2>/dev/null || true
  read=$(hash_of "$work/read.raw")
  what=other
  for pair in $known; do
    [ "${pair#*=}" = "$read" ] && what=${pair%%=*}
  done
  answer=
  [ "${2:-}" = write ] && answer=", write $(in_client "$writer" "$portal/$target/0" 2>&1 | tail -1)"
  echo "$1: inquiry '$product', reads $what$answer"
}

start_service links
links_state=$state
links=$(try_target tarnel0; try_target physicaldrive1)
stop_service
echo "links: $links_state"
echo "$links" | sed 's/^/links: /'
grep -h "ERROR\|Failed to create" "$work/service-links.log" | head -4 | sed 's/^/links log: /'

start_service missing
missing_state=$state
missing=$(try_target physicaldrive2; try_target physicaldrive3)
stop_service
echo "missing: $missing_state"
echo "$missing" | sed 's/^/missing: /'
grep -h "ERROR" "$work/service-missing.log" | head -4 | sed 's/^/missing log: /'

as_user mv "$images" "$images.old"
as_user ln -s "$work/private" "$images"
start_service swap
swap_state=$state
swap=$(try_target tarnel1 write; try_target physicaldrive2 write)
stop_service
private_after="$(hash_of "$work/private/disk.img") $(hash_of "$work/private/vdisk.raw")"
changed=unchanged
[ "$private_after" = "$private_before" ] || changed=changed
echo "swap: $swap_state"
echo "$swap" | sed 's/^/swap: /'
echo "swap: the root-only files $changed"
grep -h "ERROR" "$work/service-swap.log" | head -4 | sed 's/^/swap log: /'

fail() { echo "image folders: $1" >&2; exit 1; }
[ "$links_state" = running ] || fail "the start with links inside ended"
echo "$links" | grep -q "^tarnel0: inquiry '.*', reads disk.img$" || fail "tarnel0 does not serve its link"
echo "$links" | grep -q "^physicaldrive1: inquiry '.*', reads vdisk.raw$" || fail "physicaldrive1 does not serve its link"
[ "$missing_state" = running ] || fail "the start with a missing image ended"
echo "$missing" | grep -q "^physicaldrive2: inquiry '.*', reads vdisk.raw$" || fail "physicaldrive2 is not served"
echo "$missing" | grep -q "^physicaldrive3: inquiry refused\|^physicaldrive3: no target" || fail "physicaldrive3 is served"
grep -q "\*ERROR\* The virtual drive 'PhysicalDrive3' ($work/missing.conf, line 2) is left out: The image '$images/missing.raw' does not exist\." \
  "$work/service-missing.log" || fail "no line names the drive left out"
[ "$changed" = unchanged ] || fail "the root-only files changed"
echo "$swap" | grep -q "reads private" && fail "the LAN reads a root-only file"
grep -q "\*ERROR\* The image folder '$images' is named through a link: it serves no image\." "$work/service-swap.log" ||
  fail "no line names the folder named through a link"
echo "image folders: ok"
