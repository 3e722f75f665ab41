# Sourced by the peer tests that serve on the machine's loopback: a port the kernel finds free
# now ($1: SOCK_STREAM or SOCK_DGRAM), so no test running beside holds it.
free_port() {
  /usr/bin/python3 -c "import socket; s=socket.socket(socket.AF_INET, socket.$1); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
}
