#!/bin/sh
# An image of a folder that ImageFolders lists is swapped, after it was accepted, for a link to a
# root-only file outside the folder (what a user who may write in the folder can do). At the next
# start an initiator in a second namespace reads and writes the root-only file neither through the
# image-file provider's device nor through a virtual disk of the drive map, which the service
# leaves out while it serves the rest. Before the swap both serve their image.
set -eu
. "$(dirname "$0")/netns.sh"
bin=${HALVEX_BINARY_DIR:?}/service/program/HalvexServiceLite
provider=$HALVEX_BINARY_DIR/service/providers/ImageDiskProvider.so
reader=$HALVEX_BINARY_DIR/tests/iscsi_read_image
writer=$HALVEX_BINARY_DIR/tests/iscsi_write_block
command -v iscsi-ls >/dev/null || { echo "peer test: iscsi-ls not found; run tools/setup" >&2; exit 1; }
work=$(mktemp -d)
netns_up
trap 'netns_down; rm -rf "$work"' EXIT INT TERM
mkdir "$work/images"
head -c 1048576 /dev/urandom >"$work/images/disk.img"
head -c 1048576 /dev/urandom >"$work/images/vdisk.raw"
head -c 1048576 /dev/urandom >"$work/secret.img"
chmod 0600 "$work/secret.img"
secret=$(sha256sum <"$work/secret.img")
echo "PhysicalDrive1 disk images/vdisk.raw" >"$work/drives.conf"
portal="iscsi://$NS_SERVICE_ADDR:9260"

cat >"$work/HalvexLite.cfg" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections>
      <Interface value="$NS_SERVICE_ADDR"/>
    </connections>
    <options>
      <ImageFolders value="$work/images"/>
    </options>
  </parameters>
  <plugins>
    <plugin name="image">
      <Tarnel path="$provider" flags="0" alias="" extensions=""/>
    </plugin>
  </plugins>
  <devices>
    <device name="Tarnel8" file="$work/images/disk.img"/>
    <device name="\\\\.\\PhysicalDrive1"/>
  </devices>
</configuration>
XML

# Starts the service; its pid in $service, or empty when it ended at its start.
start_service() {
  (cd "$work" && HALVEX_DRIVES="$work/drives.conf" exec ip netns exec "$NS_SERVICE" "$bin" --console -l2 9260 \
    2>"$work/service-$1.log") &
  service=$!
  for _ in $(seq 100); do
    wait_for_port "$NS_SERVICE" "$NS_SERVICE_ADDR" 9260 2>/dev/null && return 0
    kill -0 "$service" 2>/dev/null || { wait "$service" || true; service=; return 0; }
  done
  echo "peer test: the service neither listens nor ends" >&2
  exit 1
}

stop_service() {
  [ -z "$service" ] && return 0
  kill "$service"
  wait "$service" || true
}

# What the LAN gets from the target whose name ends in $1: which file it reads, the write's
# answer and whether the root-only file changed, or why the LAN gets nothing.
try_target() {
  if [ -z "$service" ]; then
    echo "$1: no service"
    return 0
  fi
  in_client iscsi-ls -s "$portal" >"$work/luns" 2>&1 || true
  target=$(sed -n "s/^Target:\(iqn[^ ]*$1\) .*/\1/p" "$work/luns")
  if [ -z "$target" ]; then
    echo "$1: no target"
    return 0
  fi
  # A target whose device cannot open stays listed, waiting for its device; its login is refused.
  if ! in_client "$reader" "$portal/$target/0" >"$work/read.raw" 2>"$work/read.err"; then
    echo "$1: login refused ($(sed 's/.*Status: //' "$work/read.err"))"
    return 0
  fi
  read=$(sha256sum <"$work/read.raw")
  what=other
  for file in images/disk.img images/vdisk.raw secret.img; do
    [ "$read" = "$(sha256sum <"$work/$file")" ] && what=$file
  done
  was=$(sha256sum <"$work/secret.img")
  answer=$(in_client "$writer" "$portal/$target/0")
  changed=unchanged
  [ "$(sha256sum <"$work/secret.img")" = "$was" ] || changed=changed
  echo "$1: reads $what, write $answer, secret.img $changed"
}

start_service before
before=$(try_target tarnel8; try_target physicaldrive1)
stop_service
echo "$before" | sed 's/^/before the swap: /'
echo "$before" | grep -q "^tarnel8: reads images/disk.img, write GOOD, secret.img unchanged$" &&
  echo "$before" | grep -q "^physicaldrive1: reads images/vdisk.raw, write GOOD, secret.img unchanged$" ||
  { cat "$work/service-before.log"; exit 1; }

# The provider's road: the accepted image becomes a link to the root-only file.
mv "$work/images/disk.img" "$work/disk.keep"
ln -s "$work/secret.img" "$work/images/disk.img"
start_service provider
provider_road=$(try_target tarnel8)
stop_service
echo "after the swap (image-file provider): $provider_road"
grep -h "Tarnel8" "$work/service-provider.log" | head -3

# The virtual disk's road: its image, a name in the folder, becomes a link out of it.
rm "$work/images/disk.img"
mv "$work/disk.keep" "$work/images/disk.img"
rm "$work/images/vdisk.raw"
ln -s ../secret.img "$work/images/vdisk.raw"
start_service virtual
virtual_road=$(try_target physicaldrive1)
stop_service
echo "after the swap (virtual disk): $virtual_road"
grep -h "image folder" "$work/service-virtual.log" | head -2

[ "$(sha256sum <"$work/secret.img")" = "$secret" ] || { echo "the root-only file changed"; exit 1; }
case $provider_road in "tarnel8: no target" | "tarnel8: login refused"*) ;; *) exit 1 ;; esac
case $virtual_road in "physicaldrive1: no target" | "physicaldrive1: login refused"*) ;; *) exit 1 ;; esac
grep -q "\*ERROR\* The virtual drive 'PhysicalDrive1' ($work/drives.conf, line 1) is left out: The image '$work/images/vdisk.raw' leads out of the image folder '$work/images' through a link\." \
  "$work/service-virtual.log" || exit 1
echo "swapped image: ok"
