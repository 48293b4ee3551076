#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (run from anywhere)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def rtu(body):
    c = crc16(body)
    return bytes(body) + bytes([c & 0xFF, c >> 8])


def ascii_frame(body):
    lrc = (-sum(body)) & 0xFF
    return b":" + (bytes(body) + bytes([lrc])).hex().upper().encode() + b"\r\n"


def blocks(*records):
    out = bytes([len(records)])
    for device, kind, first, count in records:
        out += struct.pack(">BBHH", device, kind, first, count)
    return out


def mbap(tid, unit, pdu, proto=0):
    return struct.pack(">HHHB", tid, proto, len(pdu) + 1, unit) + bytes(pdu)


def read(tid, unit, fn, address, quantity, proto=0):
    return mbap(tid, unit, struct.pack(">BHH", fn, address, quantity), proto)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


regs17 = blocks((17, 3, 1, 10))
write("request", "read-one-register", regs17 + read(1, 17, 3, 0, 1))
write("request", "read-past-block", regs17 + read(2, 17, 3, 9, 2))
write("request", "read-coils", blocks((1, 1, 1, 10)) + read(3, 1, 1, 0, 10))
write("request", "write-single", regs17 + mbap(4, 17, [6, 0, 1, 0x12, 0x34]))
write("request", "diagnostics", regs17 + mbap(5, 17, [8, 0, 0, 0xAB, 0xCD]))
write("request", "two-blocks", blocks((9, 4, 1, 10), (9, 4, 11, 10)) + read(6, 9, 4, 4, 11, proto=7))
write("request", "too-many", regs17 + read(7, 17, 3, 0, 126))
write("request", "zero-points", regs17 + read(8, 17, 3, 0, 0))
write("request", "wrap", blocks((2, 2, 65530, 6), (2, 2, 0, 4)) + read(9, 2, 2, 65534, 4))
write("request", "last-address", blocks((2, 3, 65531, 6), (2, 3, 0, 1)) + read(11, 2, 3, 65530, 6))
write("request", "past-last-address", blocks((2, 1, 0, 3), (2, 1, 1, 8)) + read(12, 2, 1, 65535, 2))
write("request", "oversize", regs17 + struct.pack(">HHHB", 10, 0, 600, 17) + b"\x03\x00\x00\x00\x01")

one = read(1, 17, 3, 0, 2)
write("stream", "pieces-3-4-5", regs17 + bytes([3, 3, 4, 5]) + one)
write("stream", "back-to-back", regs17 + bytes([0]) + one + read(2, 17, 3, 2, 3))
write("stream", "byte-by-byte", regs17 + bytes([1, 1]) + one + read(3, 17, 3, 8, 2) + one)
write("stream", "oversize-then-good", regs17 + bytes([2, 7, 200]) +
      struct.pack(">HHHB", 4, 0, 1000, 17) + b"\x03" + one)
write("stream", "mixed", blocks((1, 1, 1, 16), (1, 3, 100, 20)) + bytes([3, 12, 1, 50]) +
      read(5, 1, 1, 0, 16) + mbap(6, 1, [16, 0, 0, 0, 1, 2, 0, 0]) + read(7, 1, 3, 99, 20) +
      mbap(8, 1, [43, 14, 1, 0]))


def message(mode, fn, quantity, tick, frame, flags=0):
    return struct.pack(">BBH", mode, fn, quantity) + struct.pack("<I", tick) + bytes([flags]) + frame


RTU, ASCII = 0, 1
write("message", "rtu-poll", message(RTU, 3, 10, 45, rtu([1, 3, 0, 0, 0, 10])))
write("message", "rtu-registers", message(RTU, 3, 3, 1045, rtu([1, 3, 6, 0, 1, 0x12, 0x34, 0xFF, 0xFF])))
write("message", "rtu-coils", message(RTU, 1, 10, 2000, rtu([4, 1, 2, 0x05, 0x03])))
write("message", "rtu-short", message(RTU, 3, 1, 7, bytes([1, 3, 0])))
write("message", "ascii-poll", message(ASCII, 3, 1, 999, ascii_frame([1, 3, 0, 0, 0, 1])))
write("message", "ascii-registers", message(ASCII, 4, 2, 0xFFFFF000, ascii_frame([7, 4, 4, 0xAB, 0xCD, 0, 1])))
write("message", "ascii-lower-lrc", message(ASCII, 3, 1, 3, b":010300000001fb\r\n"))
write("message", "negative-count", message(RTU, 3, 4, 0, rtu([1, 3, 0, 0, 0, 1]), flags=1))


# Decoder: flags (1: ASCII, 2: slave side, 4: a pending poll), the poll's
# function and quantity, the answer time-out in ms, then the frame.
def decoded(flags, fn, quantity, timeout, frame):
    return bytes([flags, fn]) + struct.pack(">H", quantity) + bytes([timeout]) + frame


write("decode", "rtu-poll", decoded(0, 0, 0, 0, rtu([1, 3, 0, 0, 0, 10])))
write("decode", "rtu-coils-answer", decoded(6, 1, 10, 50, rtu([1, 1, 2, 0x4D, 0x03])))
write("decode", "rtu-exception", decoded(6, 3, 2, 0, rtu([1, 0x83, 2])))
write("decode", "rtu-write-registers", decoded(0, 0, 0, 0, rtu([1, 16, 0, 1, 0, 2, 4, 0, 5, 0, 6])))
write("decode", "rtu-read-write", decoded(0, 0, 0, 0, rtu([1, 23, 0, 3, 0, 6, 0, 14, 0, 1, 2, 0, 255])))
write("decode", "ascii-registers", decoded(7, 4, 2, 0, ascii_frame([1, 4, 4, 0xAB, 0xCD, 0, 1])))
write("decode", "ascii-fifo", decoded(7, 24, 0, 0, ascii_frame([1, 24, 0, 6, 0, 2, 1, 2, 3, 4])))


def text(s, wide=False):
    n = len(s)
    if wide:
        return b"\xff\xfe\xff" + text_prefix(n) + s.encode("utf-16-le")
    return text_prefix(n) + s.encode("latin-1")


def text_prefix(n):
    if n < 0xFF:
        return bytes([n])
    if n < 0xFFFE:
        return b"\xff" + struct.pack("<H", n)
    return b"\xff\xff\xff" + struct.pack("<I", n)


def config(r1="", r2="", r3="", version="1.02", master=1, slave=2, port=502, mode=1,
           serial=(9600, 8, 1, 0, 0, 0, 0), stale=10, wide=False):
    out = text(r1, wide) + text(r2) + text(r3) + text(version)
    out += struct.pack("<iiHi", master, slave, port, mode)
    out += struct.pack("<IBBBBii", *serial)
    out += struct.pack("<i", stale)
    return out


default = config()
assert default.hex() == ("00000004312e3032010000000200000" "0f60101000000802500000801000000000000000000000a000000")
write("config", "default-42", default)
write("config", "long-reserved", config(r1="x" * 300, mode=0, stale=3600))
write("config", "version-1.01", config(r2="kept", version="1.01"))
write("config", "wide-text", config(r1="Pump\u00e9 \u20ac", wide=True, serial=(38400, 7, 2, 2, 9, 1, 1)))
write("config", "cut-short", default[:30])
write("config", "trailing", default + b"extra")


# Framing: a mode byte (odd: ASCII), then reads (an op byte: size - 1 mod 64,
# 0xF0 and above: the silence runs out) and their bytes.
def reads(*chunks):
    out = b""
    for c in chunks:
        out += b"\xf0" if c is None else bytes([len(c) - 1]) + c
    return out


write("framing", "rtu-poll-response", b"\x00" + reads(rtu([1, 3, 0, 0, 0, 2]), None,
                                                     rtu([1, 3, 4, 0, 1, 0, 2]), None))
write("framing", "ascii-two-lines", b"\x01" + reads(b":0103000000", b"01FB\r\n:01", b"0300000001FB\r\n"))
write("framing", "rtu-overlong", b"\x00" + reads(*([bytes(range(64))] * 9), None))


# The line framer: a setup byte (bit 0 ASCII, bit 1 bus, the rest the
# character time), then ops (low two bits: 0/1 a read on that port with
# (op >> 2) % 32 + 1 bytes, 2 a read on both, 3 a silence or a reopen).
def port_read(port, chunk):
    return bytes([((len(chunk) - 1) << 2) | port]) + chunk


def silence(port):
    return bytes([0x08 | (port << 2) | 3])


poll, answer = rtu([1, 4, 0, 0, 0, 20]), rtu([1, 4, 40] + list(range(40)))
write("line", "two-ports-out-of-step", bytes([6 << 2]) + port_read(0, poll) +
      port_read(1, answer[:30]) + port_read(0, rtu([1, 1, 0, 0, 0, 25])) +
      port_read(1, answer[30:]) + silence(1) + silence(0))
write("line", "bus-glued", bytes([2 | (6 << 2)]) + port_read(0, poll) + port_read(0, answer[:32]) +
      port_read(0, answer[32:]) + silence(0))
write("line", "ascii-two-ports", bytes([1 | (26 << 2)]) + port_read(0, b":010300000002FA\r\n") +
      port_read(1, b":010304002A0100CD\r\n"))


# Capture files: pcapng (either byte order) and classic pcap.
def pad4(b):
    return b + b"\x00" * (-len(b) % 4)


def option(e, code, value):
    return struct.pack(e + "HH", code, len(value)) + pad4(value)


def block(e, kind, body):
    n = 12 + len(body)
    return struct.pack(e + "II", kind, n) + body + struct.pack(e + "I", n)


def pcapng(e, packets, offsets=(0, 0)):
    out = block(e, 0x0A0D0D0A, struct.pack(e + "IHHq", 0x1A2B3C4D, 1, 0, -1))
    for name, offset in zip((b"COM1 (master)", b"COM2 (slaves)"), offsets):
        tsoffset = option(e, 14, struct.pack(e + "q", offset)) if offset else b""
        out += block(e, 1, struct.pack(e + "HHI", 252, 0, 0) + option(e, 2, name) +
                     option(e, 9, b"\x06") + tsoffset + option(e, 0, b""))
    for iface, us, dissector, frame, flags, comment in packets:
        data = struct.pack(">HH", 12, len(pad4(dissector))) + pad4(dissector) + b"\x00" * 4 + frame
        opts = option(e, 2, struct.pack(e + "I", flags))
        if comment:
            opts = option(e, 1, comment) + opts
        out += block(e, 6, struct.pack(e + "IIIII", iface, us >> 32, us & 0xFFFFFFFF, len(data), len(data)) +
                     pad4(data) + opts + option(e, 0, b""))
    return out


t0 = 1_700_000_000_000_000
rtu_line = [(0, t0, b"mbrtu", rtu([1, 3, 0, 0, 0, 2]), 2, b""),
            (1, t0 + 9000, b"mbrtu", rtu([1, 3, 4, 0, 1, 0, 2]), 1, b""),
            (1, t0 + 20000, b"mbrtu", rtu([1, 0x83, 2])[:-1] + b"\x00", 1 | 1 << 24, b"")]
poll = ascii_frame([1, 3, 0, 0, 0, 1])
ascii_line = [(0, t0, b"mbrtu", rtu([1, 3, 0, 0, 0, 1]), 2, poll.replace(b"\r", b"\\r").replace(b"\n", b"\\n")),
              (1, t0 + 9000, b"data", b":0103020009F0\r\n", 1 | 1 << 24, b":0103020009F0\\r\\n")]
write("capture", "rtu-little", pcapng("<", rtu_line))
write("capture", "rtu-big", pcapng(">", rtu_line))
write("capture", "ascii", pcapng("<", ascii_line))
write("capture", "cut", pcapng("<", rtu_line)[:-20])
# Stamps at both ends of int64 microseconds, through the interfaces' offsets.
ends_line = [(0, 224192, b"mbrtu", rtu([1, 3, 0, 0, 0, 2]), 2, b""),
             (1, 2**63 - 1, b"mbrtu", rtu([1, 3, 4, 0, 1, 0, 2]), 1, b"")]
write("capture", "time-ends", pcapng("<", ends_line, (-9223372036855, 0)))
write("capture", "time-offset", pcapng("<", rtu_line, (2**62, -2**62)))
frames = [rtu([1, 3, 0, 0, 0, 2]), rtu([1, 3, 4, 0, 1, 0, 2])]
write("capture", "pcap-user0", struct.pack(">IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 147) +
      b"".join(struct.pack(">IIII", 1_700_000_000 + i, 5, len(f), len(f)) + f for i, f in enumerate(frames)))

# Profiles: the documented example, every type and order, and a few refusals.
write("profile", "example", b"""devices:
  - device: 1
    name: boiler
    points:
      - {name: flow_temperature, table: holding, address: 0, type: int16, scale: 0.1, unit: "\xc2\xb0C"}
      - {name: pump_running, table: coil, address: 5}
      - {name: alarm_low_pressure, table: holding, address: 12, type: bool, bit: 3}
""")
write("profile", "types", b"devices:\n  - device: 247\n    points:\n" + b"".join(
    b"      - {name: p%d, table: input, address: %d, type: %s, order: %s, scale: -2.5e-3, offset: 1}\n"
    % (i, 10 * i, t, o) for i, (t, o) in enumerate(
        (t, o) for t in (b"uint32", b"int32", b"float32", b"uint64", b"int64", b"float64")
        for o in (b"ABCD", b"CDAB", b"BADC", b"DCBA"))))
write("profile", "overlap", b"devices:\n  - device: 2\n    points:\n"
      b"      - {name: a, table: holding, address: 65532, type: float64}\n"
      b"      - {name: b, table: holding, address: 65533, type: uint32}\n")
write("profile", "anchors", b"devices:\n  - &d {device: 3, name: x, points: [{name: y, table: discrete, address: 1}]}\n  - *d\n")
