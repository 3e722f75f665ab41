#!/bin/sh
# The namespace harness itself: two hosts that reach each other over the veth pair.
set -eu
. "$(dirname "$0")/netns.sh"
netns_up
in_service /usr/bin/python3 -c "
import socket
s = socket.socket(); s.bind(('$NS_SERVICE_ADDR', 9999)); s.listen(1)
c, _ = s.accept(); c.sendall(b'ok')" &
in_client /usr/bin/python3 -c "
import socket, time
for _ in range(50):
    try:
        s = socket.create_connection(('$NS_SERVICE_ADDR', 9999), 2)
        break
    except ConnectionRefusedError:
        time.sleep(0.1)
assert s.recv(2) == b'ok'"
wait
[ "$(in_client ip -4 -o addr show scope global | wc -l)" -eq 1 ]
echo "netns harness: ok"
