"""Wrong CHAP answers from many source addresses, on raw sockets.

  chap_flood.py HOST PORT TARGET once FIRST COUNT
      one wrong answer from each of COUNT addresses from FIRST on
  chap_flood.py HOST PORT TARGET loop FIRST COUNT ROUNDED_FILE RUN_FILE
      wrong answers in a loop from COUNT addresses until RUN_FILE is removed; writes
      ROUNDED_FILE once each address has had an answer checked

Prints the answers checked (authentication failures) and put off (service unavailable), and
the checked ones a second.
"""
import ipaddress
import os
import socket
import struct
import sys
import threading
import time

BHS = 48
INITIATOR = "iqn.2026-12.example.client:guesser"
THREADS = 8


def text(pairs):
    return b"".join(p.encode() + b"\0" for p in pairs)


def exchange(sock, isid, transit, pairs, cmd_sn, exp_stat_sn):
    data = text(pairs)
    bhs = bytearray(BHS)
    bhs[0], bhs[1] = 0x43, (0x81 if transit else 0x01)
    bhs[5:8] = len(data).to_bytes(3, "big")
    bhs[8:14] = isid
    struct.pack_into(">IIII", bhs, 16, 0, 0, cmd_sn, exp_stat_sn)
    sock.sendall(bytes(bhs) + data + b"\0" * (-len(data) % 4))
    rsp = b""
    while len(rsp) < BHS:
        got = sock.recv(BHS - len(rsp))
        if not got:
            raise ConnectionError("closed")
        rsp += got
    length = int.from_bytes(rsp[5:8], "big")
    body = b""
    while len(body) < length + (-length % 4):
        got = sock.recv(length + (-length % 4) - len(body))
        if not got:
            raise ConnectionError("closed")
        body += got
    keys = dict(p.split("=", 1) for p in body[:length].decode(errors="replace").split("\0") if "=" in p)
    return int.from_bytes(rsp[36:38], "big"), int.from_bytes(rsp[24:28], "big") + 1, keys


def wrong_answer(host, port, target, source):
    """The login status of one wrong answer from source."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(20)
    try:
        sock.bind((source, 0))
        sock.connect((host, port))
        isid = bytes([0x80]) + os.urandom(5)
        status, stat_sn, _ = exchange(sock, isid, False, ["InitiatorName=" + INITIATOR, "TargetName=" + target,
                                                          "SessionType=Normal", "AuthMethod=CHAP"], 0, 0)
        if status:
            return status
        status, stat_sn, keys = exchange(sock, isid, False, ["CHAP_A=5"], 0, stat_sn)
        if status or "CHAP_C" not in keys:
            return status or -1
        status, _, _ = exchange(sock, isid, True, ["CHAP_N=peer-user", "CHAP_R=0x" + os.urandom(16).hex()], 0,
                                stat_sn)
        return status
    finally:
        sock.close()


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.checked_sources = set()

    def add(self, source, status):
        with self.lock:
            self.counts[status] = self.counts.get(status, 0) + 1
            if status in (0x0201, 0x0202):
                self.checked_sources.add(source)

    def report(self, seconds):
        checked = self.counts.get(0x0201, 0) + self.counts.get(0x0202, 0)
        put_off = self.counts.get(0x0301, 0)
        others = sum(self.counts.values()) - checked - put_off
        print("checked %d, put off %d, other %d in %.1f s: %.1f checked a second"
              % (checked, put_off, others, seconds, checked / seconds), flush=True)


def sources(first, count):
    start = ipaddress.IPv4Address(first)
    return [str(start + i) for i in range(count)]


def run(host, port, target, addresses, keep_going, tally, rounded=None):
    def worker(part):
        while True:
            for source in part:
                try:
                    status = wrong_answer(host, port, target, source)
                except OSError:
                    status = -2
                tally.add(source, status)
                if rounded and len(tally.checked_sources) == len(addresses) and not os.path.exists(rounded):
                    open(rounded, "w").close()
                if not keep_going():
                    return
            if keep_going is ONCE:
                return

    threads = [threading.Thread(target=worker, args=(addresses[i::THREADS],)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def ONCE():
    return True


def main():
    host, port, target, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    addresses = sources(sys.argv[5], int(sys.argv[6]))
    tally = Tally()
    began = time.monotonic()
    if mode == "once":
        run(host, port, target, addresses, ONCE, tally)
    else:
        rounded, run_file = sys.argv[7], sys.argv[8]
        run(host, port, target, addresses, lambda: os.path.exists(run_file), tally, rounded)
    tally.report(time.monotonic() - began)


main()
