"""Asks an mDNS responder for one service instance's TXT record and prints its
strings in wire order, one per line.

A legacy unicast query (RFC 6762 section 6.7): sent from an ephemeral port, so
the responder answers to it directly. Written apart from the program's own DNS
code, so that a test can check the wire order against a peer nobody here wrote.

usage: mdns_txt_query.py <instance full name> <responder address>
"""
import socket
import struct
import sys

TYPE_TXT = 16


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def skip_name(data, pos):
    while True:
        length = data[pos]
        if length == 0:
            return pos + 1
        if length >= 0xC0:
            return pos + 2
        pos += 1 + length


def txt_strings(reply):
    questions, answers = struct.unpack(">HH", reply[4:8])
    pos = 12
    for _ in range(questions):
        pos = skip_name(reply, pos) + 4
    for _ in range(answers):
        pos = skip_name(reply, pos)
        rtype, _, _, rdlength = struct.unpack(">HHIH", reply[pos:pos + 10])
        pos += 10
        if rtype == TYPE_TXT:
            rdata = reply[pos:pos + rdlength]
            strings, i = [], 0
            while i < len(rdata):
                strings.append(rdata[i + 1:i + 1 + rdata[i]].decode("utf-8", "replace"))
                i += 1 + rdata[i]
            return strings
        pos += rdlength
    return None


def main():
    name, responder = sys.argv[1], sys.argv[2]
    query = struct.pack(">HHHHHH", 0x4B56, 0, 1, 0, 0, 0) + encode_name(name) + struct.pack(">HH", TYPE_TXT, 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(1.0)
    for _ in range(5):
        sock.sendto(query, (responder, 5353))
        try:
            reply, _ = sock.recvfrom(9000)
        except socket.timeout:
            continue
        strings = txt_strings(reply)
        if strings is not None:
            print("\n".join(strings))
            return 0
    print("no TXT answer", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
