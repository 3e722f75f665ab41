#!/usr/bin/python3
"""A small iSCSI target that lies, for pellan's tests: it logs in like any target and then
answers with what the test asks for. One target name per --name (Python escapes allowed), the
medium a 64-block ISO 9660 volume whose primary label is --label.
  --capacity10 LAST:BLOCKSIZE  what READ CAPACITY(10) says (default 63:2048)
  --capacity16 LAST:BLOCKSIZE  what READ CAPACITY(16) says; without it (16) is refused
  --flood BYTES                a READ is answered with Data-In up to BYTES and no status
  --silent                     the login is never answered
Writes its port to --port-file once it listens on 127.0.0.1."""
import argparse
import socket
import struct
import sys
import threading
import time

BLOCK = 2048
BLOCKS = 64


def escaped(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def medium(label):
    image = bytearray(BLOCK * BLOCKS)
    for sector, kind in ((16, 1), (17, 255)):
        at = sector * BLOCK
        image[at] = kind
        image[at + 1:at + 6] = b"CD001"
    image[16 * BLOCK + 40:16 * BLOCK + 72] = label[:32].ljust(32, b" ")
    return bytes(image)


def receive(sock, length):
    data = b""
    while len(data) < length:
        chunk = sock.recv(length - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def padded(data):
    return data + b"\0" * (-len(data) % 4)


class Connection:
    def __init__(self, sock, options, image):
        self.sock = sock
        self.options = options
        self.image = image
        self.stat_sn = 1
        self.exp_cmd_sn = 1

    def pdu(self, opcode, flags, itt, data=b"", rest=b"", status_bytes=b"\0\0", sn=True):
        header = bytearray(48)
        header[0] = opcode
        header[1] = flags
        header[2:4] = status_bytes
        header[4] = 0
        header[5:8] = struct.pack(">I", len(data))[1:]
        header[16:20] = itt
        header[20:24] = b"\xff\xff\xff\xff"
        header[24:28] = struct.pack(">I", self.stat_sn)
        header[28:32] = struct.pack(">I", self.exp_cmd_sn)
        header[32:36] = struct.pack(">I", self.exp_cmd_sn + 16)
        header[36:36 + len(rest)] = rest
        if sn:
            self.stat_sn += 1
        self.sock.sendall(bytes(header) + padded(data))

    def login(self, header, data):
        keys = dict(k.split("=", 1) for k in data.decode("latin-1").split("\0") if "=" in k)
        csg = (header[1] >> 2) & 3
        nsg = header[1] & 3
        answer = {}
        if csg == 0:
            answer["AuthMethod"] = "None"
        else:
            for key in ("HeaderDigest", "DataDigest"):
                if key in keys:
                    answer[key] = "None"
            for key, value in (("InitialR2T", "Yes"), ("ImmediateData", "Yes"), ("MaxBurstLength", "262144"),
                               ("FirstBurstLength", "65536"), ("DefaultTime2Wait", "2"),
                               ("DefaultTime2Retain", "0"), ("MaxOutstandingR2T", "1"),
                               ("DataPDUInOrder", "Yes"), ("DataSequenceInOrder", "Yes"),
                               ("ErrorRecoveryLevel", "0"), ("MaxConnections", "1")):
                if key in keys:
                    answer[key] = value
            answer["MaxRecvDataSegmentLength"] = "262144"
        if keys.get("SessionType", "Normal") == "Normal" and csg == 0:
            answer["TargetPortalGroupTag"] = "1"
        text = "".join("%s=%s\0" % item for item in answer.items()).encode()
        response = bytearray(48)
        response[0] = 0x23
        response[1] = 0x80 | (csg << 2) | nsg
        response[5:8] = struct.pack(">I", len(text))[1:]
        response[8:14] = header[8:14]
        response[14:16] = b"\0\1"
        response[16:20] = header[16:20]
        response[24:28] = struct.pack(">I", self.stat_sn)
        response[28:32] = struct.pack(">I", self.exp_cmd_sn)
        response[32:36] = struct.pack(">I", self.exp_cmd_sn + 16)
        self.stat_sn += 1
        self.sock.sendall(bytes(response) + padded(text))

    def status(self, itt, status=0, sense=None):
        data = b""
        if sense is not None:
            fixed = bytearray(18)
            fixed[0] = 0x70
            fixed[2] = sense[0]
            fixed[7] = 10
            fixed[12] = sense[1]
            data = struct.pack(">H", len(fixed)) + bytes(fixed)
        self.pdu(0x21, 0x80, itt, data, status_bytes=bytes([0, status]))

    def data_in(self, itt, data, offset=0, last=True):
        rest = struct.pack(">II", 0, offset)
        self.pdu(0x25, 0x81 if last else 0, itt, data, rest=rest, status_bytes=b"\0\0", sn=last)

    def capacity(self, text, size):
        last, block = (int(x, 0) for x in text.split(":"))
        if size == 8:
            return struct.pack(">II", last & 0xFFFFFFFF, block)
        return struct.pack(">QI", last, block) + b"\0" * 20

    def read(self, itt, lba, blocks, expected):
        if self.options.flood:
            sent = 0
            piece = b"\xa5" * 65536
            while sent < self.options.flood:
                self.data_in(itt, piece, sent, last=False)
                sent += len(piece)
            time.sleep(30)
            return
        self.data_in(itt, self.image[lba * BLOCK:(lba + blocks) * BLOCK][:expected])

    def command(self, header):
        itt = header[16:20]
        expected = struct.unpack(">I", header[20:24])[0]
        self.exp_cmd_sn = struct.unpack(">I", header[24:28])[0] + 1
        cdb = header[32:48]
        if cdb[0] == 0x00:
            self.status(itt)
        elif cdb[0] == 0x25:
            self.data_in(itt, self.capacity(self.options.capacity10, 8))
        elif cdb[0] == 0x9E and cdb[1] & 0x1F == 0x10 and self.options.capacity16:
            self.data_in(itt, self.capacity(self.options.capacity16, 32)[:expected])
        elif cdb[0] == 0x28:
            self.read(itt, struct.unpack(">I", cdb[2:6])[0], struct.unpack(">H", cdb[7:9])[0], expected)
        elif cdb[0] == 0x88:
            self.read(itt, struct.unpack(">Q", cdb[2:10])[0], struct.unpack(">I", cdb[10:14])[0], expected)
        else:
            self.status(itt, 2, (5, 0x20))

    def serve(self):
        while True:
            header = receive(self.sock, 48)
            length = struct.unpack(">I", b"\0" + header[5:8])[0]
            data = receive(self.sock, length + (-length % 4) + header[4] * 4)[:length]
            opcode = header[0] & 0x3F
            if opcode == 0x03:
                if self.options.silent:
                    time.sleep(60)
                    return
                self.login(header, data)
            elif opcode == 0x04:
                names = "".join("TargetName=%s\0" % n.decode("latin-1") for n in self.options.names)
                self.pdu(0x24, 0x80, header[16:20], names.encode("latin-1"))
            elif opcode == 0x01:
                self.command(header)
            elif opcode == 0x00 and header[16:20] != b"\xff\xff\xff\xff":
                self.pdu(0x20, 0x80, header[16:20])
            elif opcode == 0x06:
                self.pdu(0x26, 0x80, header[16:20])
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", action="append", default=[])
    parser.add_argument("--label", default="HOSTILE")
    parser.add_argument("--capacity10", default="%d:%d" % (BLOCKS - 1, BLOCK))
    parser.add_argument("--capacity16")
    parser.add_argument("--flood", type=int, default=0)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--port-file", required=True)
    options = parser.parse_args()
    options.names = [escaped(n) for n in options.name]
    image = medium(escaped(options.label))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    with open(options.port_file + ".new", "w") as f:
        f.write(str(listener.getsockname()[1]))
    import os
    os.rename(options.port_file + ".new", options.port_file)

    def run(sock):
        try:
            Connection(sock, options, image).serve()
        except (EOFError, OSError):
            pass
        finally:
            sock.close()

    while True:
        sock, _ = listener.accept()
        threading.Thread(target=run, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
