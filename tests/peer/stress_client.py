"""Hostile and busy initiators for the stress test, on raw sockets.

  stress_client.py HOST PORT TARGET abrupt ROUNDS PARALLEL SECONDS
      logs in, sends 1..31 READs and closes at once; PARALLEL at a time, ROUNDS in all
  stress_client.py HOST PORT TARGET stuck COUNT PARALLEL SECONDS
      logs in, sends a WRITE with all its data and CmdSN = ExpCmdSN + 2, one more Data-Out
      for its ITT, and closes
  stress_client.py HOST PORT TARGET idle COUNT READY_FILE SECONDS
      holds COUNT logged-in connections until READY_FILE is removed (or SECONDS pass)
  stress_client.py HOST PORT TARGET aborts ROUNDS SECONDS
      two sessions; the first aborts a WRITE queued behind a CmdSN gap or behind a long READ,
      the second writes the same blocks once the abort is answered; counts the aborts answered
      "Function complete" whose WRITE still reached the medium (fails when there are any)
  stress_client.py HOST PORT TARGET bypass COUNT READY_FILE SECONDS
      COUNT sessions each send a WRITE whose data never comes, then READs in the whole window,
      and read nothing until READY_FILE is removed (or SECONDS pass)
  stress_client.py HOST PORT TARGET stallreads COUNT READS READY_FILE SECONDS
      COUNT sessions each send READS immediate READ(1 MiB) and read nothing until READY_FILE
      is removed (or SECONDS pass)
  stress_client.py HOST PORT TARGET slowreads COUNT RATE READY_FILE SECONDS [SOURCES]
      COUNT sessions each keep the window they are offered full of READ(1 MiB) and read their
      socket at RATE bytes a second, until READY_FILE is removed (or SECONDS pass); from the
      addresses SOURCES (comma-separated) in turn, when given
  stress_client.py HOST PORT TARGET firstread TIMEOUT
      logs in and reads 4 KiB; prints how long each took, fails when no answer came in TIMEOUT
  stress_client.py HOST PORT TARGET abortwindow COUNT
      leaves a CmdSN gap, sends COUNT ABORT TASKs for the CmdSNs after it, and prints the
      window (MaxCmdSN - ExpCmdSN + 1) that a NOP-In tells afterwards
  stress_client.py HOST PORT TARGET holdlogins SOURCE COUNT SECONDS [READY_FILE|- [STOP_FILE]]
      from address SOURCE keeps COUNT connections in login (silent), reopening each one the
      service closes, for SECONDS or until STOP_FILE exists; makes READY_FILE once the service
      first closed one (it holds all that it lets the address hold)
  stress_client.py HOST PORT TARGET logins COUNT PAUSE TIMEOUT
      COUNT logins one after another, PAUSE seconds apart, each given TIMEOUT seconds; prints
      how many were served and why the others were not
  stress_client.py HOST PORT TARGET drops fin|rst|reinstate ROUNDS SECONDS SERVICE_PID
      a session queues WRITE SAMEs over most of the disk and WRITEs behind them, then its
      connection ends (FIN or RST) or its initiator logs in again with its ISID; a session
      then writes the WRITEs' blocks and, once the service (its /proc) holds no more threads
      and descriptors than with one session, reads them back: counts the rounds with old data
      over the acknowledged writes (fails when there are any)
  stress_client.py HOST PORT TARGET longdrops drop|keep SESSIONS SECONDS
      SESSIONS sessions each send a WRITE SAME(16) of 0 blocks (from the middle of the disk to
      its end) and, with drop, reset their connection 0.3 s later (with keep, wait for its
      answer), over and over
  stress_client.py HOST PORT TARGET pairs SECONDS
      writes 4 KiB to the first blocks and reads it back, pair after pair: prints the pairs a
      second and the longest pair; fails when a read back differs or a command is not GOOD
  stress_client.py HOST PORT TARGET bursts COUNT READY_FILE SECONDS
      COUNT sessions each send 300 immediate READs at once and read every answer, then stay
      idle until READY_FILE is removed (or SECONDS pass)
  stress_client.py HOST PORT TARGET loginflood HELD SECONDS
      fresh connections that each send one Login Request, HELD kept open, for SECONDS

On the control port (TARGET is not used):
  stress_client.py HOST CTLPORT - control-idle COUNT READY_FILE SECONDS
      opens COUNT connections that never log on and holds them as READY_FILE says
  stress_client.py HOST CTLPORT - control-guess TRIES
      guesses TRIES passwords on one connection and prints how long each try waited
  stress_client.py HOST CTLPORT - control-run PASSWORD LINE...
      logs on, sends each LINE and prints each reply
  stress_client.py HOST CTLPORT - control-repeat PASSWORD COUNT LINE...
      logs on and sends the LINEs COUNT times over; each reply must be "200 Completed."
  stress_client.py HOST CTLPORT - control-hold SOURCES PER_SOURCE LINE_MS GUESS SECONDS [STOP_FILE]
      from each address of SOURCES (a.b.c.d or a.b.c.d+N for N addresses from it, comma
      separated) holds PER_SOURCE connections not logged on, reopening each one the service
      closes; with LINE_MS > 0 each sends a line every LINE_MS ms; each new connection sends
      a wrong logon first when GUESS is 1, 30 in one write when it is 2; stops early once
      STOP_FILE exists
  stress_client.py HOST CTLPORT - control-admin PASSWORD|chap:SECRET TRIES READ_S SOURCE [reconnect]
      the administrator's logons from SOURCE, each on a connection of its own: connects (again
      while refused, up to 150 s a logon), reads the banner, waits READ_S and sends the logon;
      with "reconnect" also connects again when the service closes the connection unanswered
      (a peer sharing a hostile's address); prints how many logged on and the longest a logon took
  stress_client.py HOST CTLPORT - control-fail SOURCES
      one wrong logon from each address of SOURCES, many at a time
  stress_client.py HOST UDPPORT - forge SECONDS
      sends discovery requests from source port 0 (raw socket) for SECONDS

Each mode stops at its deadline and prints what it did.
"""
import os
import random
import socket
import struct
import sys
import threading
import time

BHS = 48
BLOCK = 512
DISK_BLOCKS = 131072
MAX_READ_BLOCKS = 2048
INITIATOR = "iqn.2026-12.example.client:stress"
OPERATIONAL = ["HeaderDigest=None", "DataDigest=None", "MaxRecvDataSegmentLength=262144",
               "InitialR2T=No", "ImmediateData=Yes", "FirstBurstLength=65536", "MaxBurstLength=262144",
               "MaxOutstandingR2T=1", "ErrorRecoveryLevel=0", "DataPDUInOrder=Yes",
               "DataSequenceInOrder=Yes"]


def text(pairs):
    return b"".join(p.encode() + b"\0" for p in pairs)


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def header(first, flags, itt, data_length=0, isid=b"", word20=0xFFFFFFFF, cmd_sn=0, exp_stat_sn=0,
           tail=b""):
    bhs = bytearray(BHS)
    bhs[0], bhs[1] = first, flags
    bhs[5:8] = data_length.to_bytes(3, "big")
    bhs[8:8 + len(isid)] = isid
    struct.pack_into(">IIII", bhs, 16, itt, word20, cmd_sn, exp_stat_sn)
    bhs[32:32 + len(tail)] = tail
    return bytes(bhs)


SHARED_ISID = bytes([0x80, 0x48, 0x56, 0x53, 0x54, 0x52])


class Connection:
    def __init__(self, host, port, timeout=20, isid=None, receive_buffer=0, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.isid = isid or bytes([0x80]) + os.urandom(5)
        self.cmd_sn = 1
        self.stat_sn = 0

    def send(self, bhs, data=b""):
        self.sock.sendall(bhs + padded(data))

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            got = self.sock.recv(n - len(out))
            if not got:
                raise ConnectionError("closed")
            out += got
        return out

    def receive(self):
        bhs = self.read_exact(BHS)
        length = int.from_bytes(bhs[5:8], "big")
        data = self.read_exact(length + (-length % 4))[:length]
        return bhs, data

    def login_request(self, csg, nsg, pairs):
        data = text(pairs)
        bhs = header(0x43, 0x80 | csg << 2 | nsg, 0, len(data), self.isid, 0, self.cmd_sn,
                     self.stat_sn)
        self.send(bhs, data)
        rsp, answer = self.receive()
        if rsp[0] & 0x3F != 0x23 or rsp[36:38] != b"\0\0":
            raise ConnectionError("login refused: %s" % rsp[36:38].hex())
        self.stat_sn = int.from_bytes(rsp[24:28], "big") + 1
        self.cmd_sn = int.from_bytes(rsp[28:32], "big")
        self.max_cmd_sn = int.from_bytes(rsp[32:36], "big")
        return rsp, answer

    def login(self, target):
        self.login_request(0, 1, ["InitiatorName=" + INITIATOR, "TargetName=" + target,
                                  "SessionType=Normal", "AuthMethod=None"])
        pairs = OPERATIONAL
        for _ in range(3):
            rsp, answer = self.login_request(1, 3, pairs)
            if rsp[1] & 0x80:
                return
            # The target's own offers come back as they are.
            offered = [p for p in answer.decode(errors="replace").split("\0") if p]
            pairs = [p for p in offered if not p.startswith(("Target", "MaxRecvDataSegmentLength"))]
        raise ConnectionError("login did not reach full feature phase")

    def command(self, itt, flags, length, cdb, cmd_sn, data=b""):
        tail = cdb.ljust(16, b"\0")
        bhs = header(0x01, flags | 0x01, itt, len(data), b"", length, cmd_sn, self.stat_sn, tail)
        self.send(bhs, data)

    def read(self, itt, lba, blocks):
        cdb = struct.pack(">BBIBHB", 0x28, 0, lba, 0, blocks, 0)
        self.command(itt, 0xC0, blocks * BLOCK, cdb, self.cmd_sn)
        self.cmd_sn += 1

    def data_out(self, itt, offset, data):
        bhs = bytearray(header(0x05, 0x80, itt, len(data), b"", 0xFFFFFFFF, 0, self.stat_sn))
        struct.pack_into(">II", bhs, 36, 0, offset)
        self.send(bytes(bhs), data)

    def close(self, abort=False):
        if abort:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def write(self, itt, lba, data, cmd_sn):
        cdb = struct.pack(">BBIBHB", 0x2A, 0, lba, 0, len(data) // BLOCK, 0)
        self.command(itt, 0xA0, len(data), cdb, cmd_sn, data)

    def abort(self, itt, referenced, ref_cmd_sn):
        bhs = bytearray(header(0x42, 0x81, itt, 0, b"", referenced, self.cmd_sn, self.stat_sn))
        struct.pack_into(">I", bhs, 32, ref_cmd_sn)
        self.send(bytes(bhs))

    def test_unit_ready(self, itt, cmd_sn):
        self.command(itt, 0x80, 0, b"\0" * 6, cmd_sn)

    def read_back(self, itt, lba, blocks):
        """The data of a READ and its status."""
        self.read(itt, lba, blocks)
        data = b""
        while True:
            rsp, segment = self.receive()
            if rsp[0] & 0x3F == 0x25:
                data += segment
                if rsp[1] & 0x01:
                    return data, rsp[3]
            elif rsp[0] & 0x3F == 0x21 and int.from_bytes(rsp[16:20], "big") == itt:
                return data, rsp[3]

    def until(self, wanted):
        """Answers up to the one that `wanted` accepts; gives every one of them."""
        seen = []
        while True:
            rsp, data = self.receive()
            seen.append((rsp, data))
            if wanted(rsp):
                return seen


def abrupt(host, port, target):
    # Half of them share one ISID, so that a login reinstates a session that is still busy.
    c = Connection(host, port, isid=SHARED_ISID if random.random() < 0.5 else None)
    try:
        c.login(target)
        for itt in range(random.randint(1, 31)):
            blocks = random.randint(1, MAX_READ_BLOCKS)
            c.read(itt + 1, random.randrange(DISK_BLOCKS - blocks), blocks)
    finally:
        # Half of them end with a reset instead of a FIN.
        c.close(abort=random.random() < 0.5)


def stuck(host, port, target):
    c = Connection(host, port)
    try:
        c.login(target)
        data = os.urandom(8 * BLOCK)
        cdb = struct.pack(">BBIBHB", 0x2A, 0, 0, 0, 8, 0)
        c.command(7, 0xA0, len(data), cdb, c.cmd_sn + 2, data)
        c.data_out(7, len(data), os.urandom(BLOCK))
    finally:
        c.close()


def answered(seen, itt):
    return any(r[0] & 0x3F in (0x21, 0x25) and int.from_bytes(r[16:20], "big") == itt and
               (r[0] & 0x3F == 0x21 or r[1] & 0x01) for r, _ in seen)


def abort_round(a, b, lba, gap):
    """One aborted WRITE; True when it was answered "Function complete" and still landed."""
    mine, theirs = os.urandom(8 * BLOCK), os.urandom(8 * BLOCK)
    seen = []
    if gap:
        hole = a.cmd_sn
        a.cmd_sn += 1
    else:
        a.read(0x100, 0, MAX_READ_BLOCKS)
    write_sn = a.cmd_sn
    a.cmd_sn += 1
    a.write(0x200, lba, mine, write_sn)
    a.abort(0x300, 0x200, write_sn)
    seen += a.until(lambda r: r[0] & 0x3F == 0x22)
    complete = seen[-1][0][2] == 0
    if complete:
        b.write(0x400, lba, theirs, b.cmd_sn)
        b.cmd_sn += 1
        b.until(lambda r: r[0] & 0x3F == 0x21)
    if gap:
        a.test_unit_ready(0x500, hole)
    # Runs after the WRITE in CmdSN order: once it answers, the WRITE has run or never will.
    a.test_unit_ready(0x600, a.cmd_sn)
    a.cmd_sn += 1
    seen += a.until(lambda r: r[0] & 0x3F == 0x21 and int.from_bytes(r[16:20], "big") == 0x600)
    if not gap:
        while not answered(seen, 0x100):
            seen += a.until(lambda r: True)
    if complete and answered(seen, 0x200):
        raise ConnectionError("an aborted WRITE answered")
    data, _ = b.read_back(0x700, lba, 8)
    return complete and data == mine, complete


def aborts(host, port, target, rounds, seconds):
    a, b = Connection(host, port), Connection(host, port)
    a.login(target)
    b.login(target)
    deadline = time.monotonic() + seconds
    done = complete = landed = 0
    for round_ in range(rounds):
        if time.monotonic() > deadline:
            break
        hit, was_complete = abort_round(a, b, 8 * (round_ % 64) + 4096, round_ % 2 == 0)
        done += 1
        complete += was_complete
        landed += hit
    a.close()
    b.close()
    print("aborts: %d rounds, %d answered Function complete, %d of those WRITEs reached the medium"
          % (done, complete, landed))
    return 0 if done and not landed else 1


def hold_until_released(ready_file, seconds):
    """Says the connections are held, then holds them until the test removes the file."""
    open(ready_file, "w").close()
    deadline = time.monotonic() + seconds
    while os.path.exists(ready_file) and time.monotonic() < deadline:
        time.sleep(0.1)


def bypass(host, port, target, count, ready_file, seconds):
    held = []
    for _ in range(count):
        c = Connection(host, port, receive_buffer=4096)
        c.login(target)
        blocks = MAX_READ_BLOCKS
        length = blocks * BLOCK
        # No immediate data: the WRITE waits for an R2T's Data-Out that never comes.
        cdb = struct.pack(">BBIBHB", 0x2A, 0, 0, 0, blocks, 0)
        c.command(1, 0xA0, length, cdb, c.cmd_sn)
        c.cmd_sn += 1
        for itt in range(2, 64):
            c.read(itt, (itt * blocks) % (DISK_BLOCKS - blocks), blocks)
        held.append(c)
    hold_until_released(ready_file, seconds)
    for c in held:
        c.close(abort=True)
    print("bypass: held %d sessions" % count)
    return 0


def read_cdb(lba, blocks):
    return struct.pack(">BBIBHB", 0x28, 0, lba, 0, blocks, 0).ljust(16, b"\0")


def stall_reads(host, port, target, count, reads, ready_file, seconds):
    held = []
    for _ in range(count):
        c = Connection(host, port, receive_buffer=4096)
        c.login(target)
        burst = b"".join(header(0x41, 0xC0, 0x1000 + i, 0, b"", MAX_READ_BLOCKS * BLOCK, c.cmd_sn, c.stat_sn,
                                read_cdb((i * MAX_READ_BLOCKS) % (DISK_BLOCKS - MAX_READ_BLOCKS), MAX_READ_BLOCKS))
                         for i in range(reads))
        c.sock.sendall(burst)
        held.append(c)
    hold_until_released(ready_file, seconds)
    for c in held:
        c.close(abort=True)
    print("stallreads: held %d sessions" % count)
    return 0


class SlowReader:
    """A session that keeps its window full of READs and reads its answers slowly."""

    def __init__(self, host, port, target, source=None):
        self.c = Connection(host, port, receive_buffer=4096, source=source)
        self.c.login(target)
        self.max_cmd_sn = self.c.max_cmd_sn
        self.pending = b""
        self.sent = 0
        self.answered = 0

    def fill_window(self):
        burst = b""
        while (self.max_cmd_sn - self.c.cmd_sn) & 0xFFFFFFFF < 0x80000000:
            lba = (self.sent * MAX_READ_BLOCKS) % (DISK_BLOCKS - MAX_READ_BLOCKS)
            burst += header(0x01, 0xC0, 0x1000 + self.sent, 0, b"", MAX_READ_BLOCKS * BLOCK, self.c.cmd_sn,
                            self.c.stat_sn, read_cdb(lba, MAX_READ_BLOCKS))
            self.c.cmd_sn = (self.c.cmd_sn + 1) & 0xFFFFFFFF
            self.sent += 1
        if burst:
            self.c.sock.sendall(burst)

    def take(self, got):
        """Walks the PDUs in what was read; a status-bearing one may open the window."""
        self.pending += got
        while len(self.pending) >= BHS:
            length = int.from_bytes(self.pending[5:8], "big")
            whole = BHS + length + (-length % 4)
            if len(self.pending) < whole:
                return
            bhs, self.pending = self.pending[:BHS], self.pending[whole:]
            opcode = bhs[0] & 0x3F
            if opcode == 0x21 or (opcode == 0x25 and bhs[1] & 0x01):
                self.answered += 1
            if opcode in (0x20, 0x21, 0x25) and (opcode != 0x25 or bhs[1] & 0x01):
                self.c.stat_sn = (int.from_bytes(bhs[24:28], "big") + 1) & 0xFFFFFFFF
            if opcode in (0x20, 0x21, 0x25):
                told = int.from_bytes(bhs[32:36], "big")
                if (told - self.max_cmd_sn) & 0xFFFFFFFF < 0x80000000:
                    self.max_cmd_sn = told


def slow_reads(host, port, target, count, rate, ready_file, seconds, sources=None):
    # Those logged in read while the others log in, so that none stalls for the send time-out.
    readers = []
    slice_seconds = 0.1
    deadline = time.monotonic() + seconds
    while (len(readers) < count or os.path.exists(ready_file)) and time.monotonic() < deadline:
        start = time.monotonic()
        while len(readers) < count and time.monotonic() - start < slice_seconds / 2:
            readers.append(SlowReader(host, port, target, sources[len(readers) % len(sources)] if sources else None))
            readers[-1].fill_window()
            if len(readers) == count:
                open(ready_file, "w").close()
        for r in readers:
            try:
                r.c.sock.settimeout(0)
                got = r.c.sock.recv(max(1, int(rate * slice_seconds)))
            except BlockingIOError:
                continue
            except OSError:
                got = b""
            if got:
                r.take(got)
                r.fill_window()
        time.sleep(max(0.0, slice_seconds - (time.monotonic() - start)))
    for r in readers:
        r.c.close(abort=True)
    print("slowreads: %d sessions sent %d READs, %d answered"
          % (count, sum(r.sent for r in readers), sum(r.answered for r in readers)))
    return 0


def first_read(host, port, target, timeout):
    start = time.monotonic()
    try:
        c = Connection(host, port, timeout=timeout)
        c.login(target)
        logged_in = time.monotonic()
        data, status = c.read_back(0x77, 0, 8)
    except (OSError, ConnectionError) as error:
        print("firstread: no answer within %g s (%s)" % (timeout, error))
        return 1
    done = time.monotonic()
    c.close()
    print("firstread: login %.0f ms, READ(4 KiB) %.1f ms, status 0x%02x"
          % ((logged_in - start) * 1000, (done - logged_in) * 1000, status))
    return 0 if status == 0 and len(data) == 8 * BLOCK else 1


def abort_window(host, port, target, count):
    c = Connection(host, port, timeout=120)
    c.login(target)
    lost = c.cmd_sn
    # A few at a time, so that none is refused for the immediate commands it would add.
    in_flight = 32
    start = time.monotonic()
    sent = complete = 0
    for done in range(count):
        while sent < count and sent - done < in_flight:
            referenced = (lost + 1 + sent) & 0xFFFFFFFF
            bhs = bytearray(header(0x42, 0x81, 0x10000 + sent, 0, b"", 0xDEAD0000, (referenced + 1) & 0xFFFFFFFF,
                                   c.stat_sn))
            struct.pack_into(">I", bhs, 32, referenced)
            c.send(bytes(bhs))
            sent += 1
        rsp, _ = c.receive()
        complete += rsp[0] & 0x3F == 0x22 and rsp[2] == 0
    c.send(header(0x40, 0x80, 0x7777, 0, b"", 0xFFFFFFFF, lost, c.stat_sn))
    nop = c.until(lambda r: r[0] & 0x3F == 0x20 and int.from_bytes(r[16:20], "big") == 0x7777)[-1][0]
    exp_cmd_sn, max_cmd_sn = struct.unpack_from(">II", nop, 28)
    c.close()
    window = ((max_cmd_sn - exp_cmd_sn) & 0xFFFFFFFF) + 1
    print("abortwindow: %d aborts in %.1f s, %d answered Function complete; window %d (ExpCmdSN %d)"
          % (count, time.monotonic() - start, complete, window, exp_cmd_sn))
    return 0 if exp_cmd_sn == lost else 1


def hold_logins(host, port, source, count, seconds, ready_file=None, stop_file=None):
    deadline = time.monotonic() + seconds
    held = []
    opened = 0
    while time.monotonic() < deadline and not (stop_file and os.path.exists(stop_file)):
        open_before = len(held)
        held = [c for c in held if not closed_by_peer(c)]
        if ready_file and len(held) < open_before:
            open(ready_file, "a").close()
            ready_file = None
        while len(held) < count and time.monotonic() < deadline:
            try:
                c = socket.create_connection((host, port), 2, source_address=(source, 0))
            except OSError:
                break
            held.append(c)
            opened += 1
        time.sleep(0.05)
    for c in held:
        c.close()
    print("holdlogins: %d connections opened from %s" % (opened, source))
    return 0


def closed_by_peer(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


def logins(host, port, target, count, pause, timeout):
    served = 0
    failures = []
    for n in range(count):
        start = time.monotonic()
        try:
            c = Connection(host, port, timeout=timeout)
            c.login(target)
            c.close()
            served += 1
        except (OSError, ConnectionError) as error:
            failures.append("login %d after %.1f s: %s" % (n + 1, time.monotonic() - start, error or type(error).__name__))
        time.sleep(pause)
    print("logins: %d of %d served%s" % (served, count, " (%s)" % "; ".join(failures) if failures else ""))
    return 0 if served == count else 1


DROP_WRITES = 16
DROP_WRITE_BLOCKS = 128
# The WRITEs' blocks lie inside the WRITE SAMEs' range, which ends short of the disk's end.
DROP_REGION = 4096
# Each over most of the disk: the device is busy with them for longer than a reinstatement takes.
DROP_SAME_COMMANDS = 40
DROP_SAME_BLOCKS = DISK_BLOCKS - 8192
# Seconds the service may take to let go of an ended session's threads and descriptors; once it
# has, none of that session's commands runs any more.
DROP_SETTLE_LIMIT = 60


def write_same(c, itt, lba, blocks, block):
    cdb = struct.pack(">BBQIBB", 0x93, 0, lba, blocks, 0, 0)
    c.command(itt, 0xA0, BLOCK, cdb, c.cmd_sn, block)
    c.cmd_sn += 1


def write_region(c, first_itt, pieces):
    for i, piece in enumerate(pieces):
        c.write(first_itt + i, DROP_REGION + i * DROP_WRITE_BLOCKS, piece, c.cmd_sn)
        c.cmd_sn += 1


def service_holds(pid):
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


def at_most(pid, bound, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if all(now <= most for now, most in zip(service_holds(pid), bound)):
            return True
        time.sleep(0.05)
    return False


def drop_round(host, port, target, kind, pid, at_rest):
    """One drop while commands are queued: whether old data was found over the writes that a
    session logged in after it got answered."""
    if not at_most(pid, at_rest, DROP_SETTLE_LIMIT):
        raise ConnectionError("the last round's sessions kept their threads or descriptors")
    old = Connection(host, port)
    old.login(target)
    one_session = service_holds(pid)
    stale = os.urandom(BLOCK)
    for i in range(DROP_SAME_COMMANDS):
        write_same(old, 0x10 + i, 0, DROP_SAME_BLOCKS, stale)
    size = DROP_WRITE_BLOCKS * BLOCK
    write_region(old, 0x100, [os.urandom(size) for _ in range(DROP_WRITES)])
    # The service has read every command once it answers a NOP-Out sent after them.
    old.send(header(0x40, 0x80, 0x7777, 0, b"", 0xFFFFFFFF, old.cmd_sn, old.stat_sn))
    old.until(lambda r: r[0] & 0x3F == 0x20 and int.from_bytes(r[16:20], "big") == 0x7777)
    if kind == "reinstate":
        other = Connection(host, port, isid=old.isid)
        other.login(target)
        old.close()
    else:
        old.close(abort=kind == "rst")
        other = Connection(host, port)
        other.login(target)
    fresh = [os.urandom(size) for _ in range(DROP_WRITES)]
    write_region(other, 0x200, fresh)
    statuses = {}
    while len(statuses) < DROP_WRITES:
        rsp, _ = other.receive()
        if rsp[0] & 0x3F == 0x21:
            statuses[int.from_bytes(rsp[16:20], "big")] = rsp[3]
    if any(statuses.values()):
        raise ConnectionError("the writes after the drop were not all answered GOOD: %s" % statuses)
    if not at_most(pid, one_session, DROP_SETTLE_LIMIT):
        raise ConnectionError("the service kept the ended session's threads or descriptors")
    data, status = other.read_back(0x300, DROP_REGION, DROP_WRITES * DROP_WRITE_BLOCKS)
    other.close()
    if status:
        raise ConnectionError("the read back failed: status 0x%x" % status)
    return data != b"".join(fresh)


def drops(host, port, target, kind, rounds, seconds, pid):
    deadline = time.monotonic() + seconds
    at_rest = service_holds(pid)
    done = stale = 0
    while done < rounds and time.monotonic() < deadline:
        stale += drop_round(host, port, target, kind, pid, at_rest)
        done += 1
    print("drops %s: %d rounds, %d with old data over acknowledged writes" % (kind, done, stale))
    return 0 if done and not stale else 1


LONG_SAME_RESET = 0.3
PAIR_BLOCKS = 8
PAIR_REGION = 2048


def status_of(c, itt):
    while True:
        rsp, _ = c.receive()
        if rsp[0] & 0x3F == 0x21 and int.from_bytes(rsp[16:20], "big") == itt:
            return rsp[3]


def block_count(c):
    cdb = struct.pack(">BBIHBB", 0x25, 0, 0, 0, 0, 0)
    c.command(0x7000, 0xC0, 8, cdb, c.cmd_sn)
    c.cmd_sn += 1
    data = b""
    while True:
        rsp, segment = c.receive()
        data += segment
        if rsp[0] & 0x3F == 0x21 or (rsp[0] & 0x3F == 0x25 and rsp[1] & 0x01):
            return int.from_bytes(data[0:4], "big") + 1


def long_same_session(host, port, target, lba, drop, deadline, counts, lock):
    while time.monotonic() < deadline:
        try:
            c = Connection(host, port, timeout=120)
            c.login(target)
        except (OSError, ConnectionError):
            # The target's sessions may all be taken by the dropped ones still at the device.
            with lock:
                counts["refused"] += 1
            time.sleep(LONG_SAME_RESET)
            continue
        write_same(c, 0x10, lba, 0, os.urandom(BLOCK))
        with lock:
            counts["sent"] += 1
        if drop:
            time.sleep(LONG_SAME_RESET)
        else:
            status_of(c, 0x10)
        c.close(abort=drop)


def long_drops(host, port, target, mode, sessions, seconds):
    c = Connection(host, port)
    c.login(target)
    lba = block_count(c) // 2
    c.close()
    deadline = time.monotonic() + seconds
    counts = {"sent": 0, "refused": 0}
    lock = threading.Lock()
    threads = [threading.Thread(target=long_same_session,
                                args=(host, port, target, lba, mode == "drop", deadline, counts, lock))
               for _ in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("longdrops %s: %d sessions sent %d WRITE SAMEs from block %d to the end (%d logins refused)"
          % (mode, sessions, counts["sent"], lba, counts["refused"]))
    return 0 if counts["sent"] else 1


def pairs(host, port, target, seconds):
    c = Connection(host, port, timeout=120)
    c.login(target)
    start = time.monotonic()
    done = 0
    longest = 0.0
    while time.monotonic() - start < seconds:
        lba = random.randrange(0, PAIR_REGION - PAIR_BLOCKS)
        data = os.urandom(PAIR_BLOCKS * BLOCK)
        began = time.monotonic()
        c.write(0x10, lba, data, c.cmd_sn)
        c.cmd_sn += 1
        status = status_of(c, 0x10)
        back, read_status = c.read_back(0x11, lba, PAIR_BLOCKS)
        longest = max(longest, time.monotonic() - began)
        if status or read_status or back != data:
            print("pairs: pair %d failed: WRITE 0x%x, READ 0x%x, %s" %
                  (done, status, read_status, "same data" if back == data else "other data"))
            return 1
        done += 1
    elapsed = time.monotonic() - start
    c.close()
    print("pairs: %d in %.1f s, %.0f a second, longest %.3f s" % (done, elapsed, done / elapsed, longest))
    return 0


BURST = 300


def burst(c):
    """Immediate READs that the session reads only once all are sent: the pool grows behind them."""
    for itt in range(1, BURST + 1):
        cdb = struct.pack(">BBIBHB", 0x28, 0, itt * 128, 0, 128, 0).ljust(16, b"\0")
        c.send(header(0x41, 0xC1, itt, 0, b"", 128 * BLOCK, c.cmd_sn, c.stat_sn, cdb))
    answered = set()
    while len(answered) < BURST:
        rsp, data = c.receive()
        opcode = rsp[0] & 0x3F
        if opcode == 0x3F:
            answered.add(int.from_bytes(data[16:20], "big"))
        elif opcode == 0x21 or (opcode == 0x25 and rsp[1] & 0x01):
            answered.add(int.from_bytes(rsp[16:20], "big"))


def bursts(host, port, target, count, ready_file, seconds):
    held = []
    for _ in range(count):
        c = Connection(host, port, receive_buffer=4096)
        c.login(target)
        burst(c)
        held.append(c)
    hold_until_released(ready_file, seconds)
    for c in held:
        c.close()
    print("bursts: held %d sessions after %d immediate commands each" % (count, BURST))
    return 0


def login_flood(host, port, target, held, seconds):
    """Fresh connections that each send one Login Request and wait; the oldest closes when more
    than HELD are open."""
    pairs = ["InitiatorName=" + INITIATOR, "TargetName=" + target, "SessionType=Normal", "AuthMethod=None"]
    data = text(pairs)
    deadline = time.monotonic() + seconds
    lock = threading.Lock()
    opened = []
    state = {"sent": 0, "failed": 0}

    def flood():
        while time.monotonic() < deadline:
            try:
                sock = socket.create_connection((host, port), 5)
                bhs = header(0x43, 0x80 | 1, 0, len(data), bytes([0x80]) + os.urandom(5), 0, 1, 0)
                sock.sendall(bhs + padded(data))
            except OSError:
                with lock:
                    state["failed"] += 1
                time.sleep(0.01)
                continue
            with lock:
                state["sent"] += 1
                opened.append(sock)
                oldest = opened.pop(0) if len(opened) > held else None
            if oldest:
                oldest.close()

    threads = [threading.Thread(target=flood) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for sock in opened:
        sock.close()
    print("loginflood: %d logins sent in %.0f s, %d kept open, %d connects failed"
          % (state["sent"], seconds, held, state["failed"]))
    return 0 if state["sent"] else 1


def run_pool(job, count, parallel, seconds, *args):
    deadline = time.monotonic() + seconds
    lock = threading.Lock()
    state = {"left": count, "done": 0, "failed": 0, "error": ""}

    def worker():
        while time.monotonic() < deadline:
            with lock:
                if state["left"] == 0:
                    return
                state["left"] -= 1
            try:
                job(*args)
                with lock:
                    state["done"] += 1
            except (OSError, ConnectionError) as error:
                with lock:
                    state["failed"] += 1
                    state["error"] = str(error)

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%s: %d done, %d failed%s" % (job.__name__, state["done"], state["failed"],
                                        " (last: %s)" % state["error"] if state["error"] else ""))
    return state["done"]


def idle(host, port, target, count, ready_file, seconds):
    held = []
    for _ in range(count):
        c = Connection(host, port)
        c.login(target)
        held.append(c)
    hold_until_released(ready_file, seconds)
    for c in held:
        c.close()
    print("idle: held %d connections" % count)


def control_connect(host, port, timeout=60):
    sock = socket.create_connection((host, port), timeout)
    sock.settimeout(timeout)
    return sock


class ControlLines:
    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def line(self):
        while b"\r\n" not in self.pending:
            piece = self.sock.recv(65536)
            if not piece:
                line, self.pending = self.pending, b""
                return line.decode(errors="replace")
            self.pending += piece
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line.decode(errors="replace") + "\r\n"

    def reply(self):
        """The code line, the name/value lines up to an empty line, then the text up to an empty
        line (or the one empty line that stands for no text)."""
        reply = self.line()
        line = reply
        while line not in ("", "\r\n"):
            line = self.line()
            reply += line
        line = self.line()
        reply += line
        while line not in ("", "\r\n"):
            line = self.line()
            reply += line
        return reply


def control_banner(lines):
    return all(lines.line().endswith("\r\n") for _ in range(4))


def control_idle(host, port, args):
    import resource
    count, ready_file, seconds = int(args[0]), args[1], float(args[2])
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    failed = 0
    for _ in range(count):
        try:
            held.append(socket.create_connection((host, port), 10))
        except OSError:
            failed += 1
    hold_until_released(ready_file, seconds)
    for sock in held:
        sock.close()
    print("control-idle: %d connected, %d connects failed" % (len(held), failed))
    return 0


def control_guess(host, port, args):
    tries = int(args[0])
    sock = control_connect(host, port)
    lines = ControlLines(sock)
    if not control_banner(lines):
        return 1
    waits = []
    for i in range(tries):
        start = time.monotonic()
        sock.sendall(b"logon admin guess%d\r\n" % i)
        reply = lines.reply()
        waits.append(time.monotonic() - start)
        if not reply.startswith("104 "):
            print("control-guess: try %d answered %r" % (i + 1, reply[:40]))
            return 1
    print("control-guess: waits %s s" % " ".join("%.1f" % w for w in waits))
    last = waits[-1]
    print("control-guess: after %d failures %.3f logons a second (the try waited %.1f s)" %
          (tries - 1, 1 / last if last > 0 else float("inf"), last))
    return 0


def control_run(host, port, args):
    password, commands = args[0], args[1:]
    sock = control_connect(host, port)
    lines = ControlLines(sock)
    if not control_banner(lines):
        return 1
    for line in ["logon admin " + password] + commands:
        start = time.monotonic()
        sock.sendall(line.encode() + b"\r\n")
        reply = lines.reply()
        print("control-run: %r -> %r after %.1f s" % (line, reply.strip(), time.monotonic() - start))
        if not reply.startswith("200 "):
            return 1
    return 0


def control_repeat(host, port, args):
    password, count, commands = args[0], int(args[1]), args[2:]
    sock = control_connect(host, port)
    lines = ControlLines(sock)
    if not control_banner(lines):
        return 1
    for line in ["logon admin " + password] + commands * count:
        sock.sendall(line.encode() + b"\r\n")
        reply = lines.reply()
        if not reply.startswith("200 "):
            print("control-repeat: %r -> %r" % (line, reply.strip()))
            return 1
    print("control-repeat: %d commands answered" % (len(commands) * count))
    return 0


def control_pipeline(host, port, args):
    """Connections from one address that each send many wrong logons in one write and close."""
    source, count, tries = args[0], int(args[1]), int(args[2])
    guesses = b"".join(b"logon admin guess%d\r\n" % i for i in range(tries))
    refused = 0
    for _ in range(count):
        sock = socket.create_connection((host, port), 10, source_address=(source, 0))
        try:
            sock.sendall(guesses)
        except OSError:
            refused += 1
        sock.close()
    print("control-pipeline: %d connections from %s sent %d wrong logons each and closed (%d closed by the service)"
          % (count, source, tries, refused))
    return 0


def control_logons(host, port, args):
    """The administrator's logons, each on a connection of its own; all must get in."""
    password, tries, timeout = args[0], int(args[1]), float(args[2])
    done = 0
    for _ in range(tries):
        try:
            sock = control_connect(host, port, timeout)
            lines = ControlLines(sock)
            if control_banner(lines):
                sock.sendall(b"logon admin " + password.encode() + b"\r\n")
                done += lines.reply().startswith("200 ")
            sock.close()
        except OSError:
            pass
    print("control-logons: %d of %d logged on" % (done, tries))
    return 0 if done == tries else 1


def forge(host, port, args):
    seconds = float(args[0])
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    request = b"HvBCReqv" + b"\0" * 4
    datagram = struct.pack(">HHHH", 0, port, 8 + len(request), 0) + request
    deadline = time.monotonic() + seconds
    sent = 0
    while time.monotonic() < deadline:
        try:
            sock.sendto(datagram, (host, 0))
            sent += 1
        except OSError:
            time.sleep(0.001)
    print("forge: %d requests from port 0 in %.0f s" % (sent, seconds))
    return 0


def addresses(spec):
    out = []
    for part in spec.split(","):
        first, _, count = part.partition("+")
        base = struct.unpack(">I", socket.inet_aton(first))[0]
        out += [socket.inet_ntoa(struct.pack(">I", base + i)) for i in range(int(count or 1))]
    return out


def open_from(host, port, source):
    try:
        sock = socket.create_connection((host, port), 2, source_address=(source, 0))
        sock.setblocking(False)
        return sock
    except OSError:
        return None


def control_hold(host, port, args):
    sources, per_source, line_ms = addresses(args[0]), int(args[1]), float(args[2])
    guess, seconds = int(args[3]), float(args[4])
    stop_file = args[5] if len(args) > 5 else None
    # Made once every slot has held a connection at the same time.
    ready_file = args[6] if len(args) > 6 else None
    slots = [[source, None, 0.0] for source in sources for _ in range(per_source)]
    deadline = time.monotonic() + seconds
    opened = 0
    while time.monotonic() < deadline and not (stop_file and os.path.exists(stop_file)):
        now = time.monotonic()
        for slot in slots:
            sock = slot[1]
            if sock is not None:
                try:
                    while sock.recv(65536):
                        pass
                    gone = True
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    sock.close()
                    slot[1] = sock = None
            if sock is None:
                slot[1] = sock = open_from(host, port, slot[0])
                opened += sock is not None
                if sock is not None and guess:
                    try:
                        sock.send(b"logon admin guess\r\n" * (30 if guess == 2 else 1))
                    except OSError:
                        pass
                slot[2] = now
            elif line_ms > 0 and now - slot[2] >= line_ms / 1000:
                slot[2] = now
                try:
                    sock.send(b"help\r\n")
                except OSError:
                    pass
        if ready_file and all(slot[1] is not None for slot in slots):
            open(ready_file, "a").close()
            ready_file = None
        time.sleep(0.001)
    for slot in slots:
        if slot[1] is not None:
            slot[1].close()
    print("control-hold: %d connections opened from %d addresses" % (opened, len(sources)))
    return 0


def chap_logon(sock, lines, secret):
    """The last reply of a CHAP logon: empty when the service closed the connection first."""
    import hashlib
    import base64
    sock.sendall(b"auth start\r\n")
    reply = lines.reply()
    if not reply.startswith("200 "):
        return reply
    value = reply.split('CHAP_C="', 1)[1].split('"', 1)[0]
    challenge = base64.b64decode(value[2:]) if value.startswith("0b") else bytes.fromhex(value[2:])
    answer = hashlib.md5(secret.encode() + challenge).hexdigest()
    sock.sendall(b"auth check -CHAP_N:server -CHAP_R:0x" + answer.encode() + b"\r\n")
    return lines.reply()


# Five of the longest logon delays: far past what any load adds to one logon.
ADMIN_LOGON_BOUND_S = 150


def admin_try(host, port, password, read_s, source, reconnect):
    """One logon: connects again while refused, and when `reconnect`, also when the service closes
    the connection before it answers. Returns whether it logged on, how long it took, the connects
    refused and the connections closed unanswered."""
    start = time.monotonic()
    refused = closed = 0
    while time.monotonic() - start < ADMIN_LOGON_BOUND_S:
        try:
            sock = socket.create_connection((host, port), 10, source_address=(source, 0))
            sock.settimeout(max(1.0, ADMIN_LOGON_BOUND_S - (time.monotonic() - start)))
            lines = ControlLines(sock)
            if not control_banner(lines):
                refused += 1
                sock.close()
                time.sleep(0.05)
                continue
            time.sleep(read_s)
            if password.startswith("chap:"):
                reply = chap_logon(sock, lines, password[5:])
            else:
                sock.sendall(b"logon admin " + password.encode() + b"\r\n")
                reply = lines.reply()
            sock.close()
            if reply or not reconnect:
                return reply.startswith("200 "), time.monotonic() - start, refused, closed
            closed += 1
        except OSError:
            refused += 1
            time.sleep(0.05)
    return False, time.monotonic() - start, refused, closed


def control_admin(host, port, args):
    password, tries, read_s, source = args[0], int(args[1]), float(args[2]), args[3]
    reconnect = len(args) > 4 and args[4] == "reconnect"
    done = 0
    longest = 0.0
    refused = closed = 0
    for _ in range(tries):
        ok, took, refusals, closures = admin_try(host, port, password, read_s, source, reconnect)
        done += ok
        refused += refusals
        closed += closures
        if ok:
            longest = max(longest, took)
    print("control-admin: %d of %d logged on from %s, the longest in %.2f s, %d connects refused, "
          "%d closed unanswered and connected again" % (done, tries, source, longest, refused, closed))
    return 0 if done == tries else 1


def control_fail(host, port, args):
    sources = addresses(args[0])
    answered = [0] * 64

    # A refused connect is tried again, so that every address fails once.
    def fail_from(index, chunk):
        deadline = time.monotonic() + 300
        for source in chunk:
            while time.monotonic() < deadline:
                try:
                    sock = socket.create_connection((host, port), 10, source_address=(source, 0))
                    sock.settimeout(60)
                    lines = ControlLines(sock)
                    if not control_banner(lines):
                        sock.close()
                        continue
                    sock.sendall(b"logon admin guess\r\n")
                    reply = lines.reply()
                    sock.close()
                    if reply:
                        answered[index] += 1
                        break
                except OSError:
                    pass
    workers = [threading.Thread(target=fail_from, args=(i, sources[i::64])) for i in range(64)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print("control-fail: a wrong logon answered from %d of %d addresses" % (sum(answered), len(sources)))
    return 0 if sum(answered) == len(sources) else 1


CONTROL_MODES = {"control-hold": control_hold, "control-admin": control_admin, "control-fail": control_fail,
                 "control-idle": control_idle, "control-guess": control_guess, "control-run": control_run,
                 "control-repeat": control_repeat, "control-pipeline": control_pipeline,
                 "control-logons": control_logons, "forge": forge}


def main():
    host, port, target, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if mode in CONTROL_MODES:
        return CONTROL_MODES[mode](host, port, sys.argv[5:])
    if mode == "idle":
        idle(host, port, target, int(sys.argv[5]), sys.argv[6], float(sys.argv[7]))
        return 0
    if mode == "aborts":
        return aborts(host, port, target, int(sys.argv[5]), float(sys.argv[6]))
    if mode == "bypass":
        return bypass(host, port, target, int(sys.argv[5]), sys.argv[6], float(sys.argv[7]))
    if mode == "stallreads":
        return stall_reads(host, port, target, int(sys.argv[5]), int(sys.argv[6]), sys.argv[7], float(sys.argv[8]))
    if mode == "slowreads":
        sources = sys.argv[9].split(",") if len(sys.argv) > 9 else None
        return slow_reads(host, port, target, int(sys.argv[5]), float(sys.argv[6]), sys.argv[7], float(sys.argv[8]),
                          sources)
    if mode == "firstread":
        return first_read(host, port, target, float(sys.argv[5]))
    if mode == "abortwindow":
        return abort_window(host, port, target, int(sys.argv[5]))
    if mode == "holdlogins":
        optional = [arg if arg != "-" else None for arg in sys.argv[8:10]]
        return hold_logins(host, port, sys.argv[5], int(sys.argv[6]), float(sys.argv[7]), *optional)
    if mode == "logins":
        return logins(host, port, target, int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7]))
    if mode == "drops":
        return drops(host, port, target, sys.argv[5], int(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8]))
    if mode == "longdrops":
        return long_drops(host, port, target, sys.argv[5], int(sys.argv[6]), float(sys.argv[7]))
    if mode == "pairs":
        return pairs(host, port, target, float(sys.argv[5]))
    if mode == "bursts":
        return bursts(host, port, target, int(sys.argv[5]), sys.argv[6], float(sys.argv[7]))
    if mode == "loginflood":
        return login_flood(host, port, target, int(sys.argv[5]), float(sys.argv[6]))
    count, parallel, seconds = int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
    job = {"abrupt": abrupt, "stuck": stuck}[mode]
    return 0 if run_pool(job, count, parallel, seconds, host, port, target) else 1


if __name__ == "__main__":
    sys.exit(main())
