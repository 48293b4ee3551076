#!/usr/bin/python3
"""Figures for one port on an RS-485 bus: linesim's relay with a bus tap
between real peers, the headless monitor on that tap, and the monitor's
output held against the tap's own record.

  tools/bus_matrix.py BUILD [SECONDS]

For each baud rate and turnaround and each pair of peers (a libmodbus master
and slave; mbpoll polling a pymodbus slave of several units and one unit that
is not there; pymodbus ASCII) it prints: frames on the wire, the share shown
whole on the right side, the share of transactions (poll and its response)
shown so, and the share of response times within one character time plus
1 ms of the record's. Ports: a free TCP port each run, temporary folders.
"""
import difflib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PY = "/usr/bin/python3"
BAUDS = (9600, 19200, 38400)
TURNAROUNDS = ("0", "1", "3", "20")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def units_slave(device, baud, seconds):
    """A pymodbus RTU slave answering units 1, 2 and 3."""
    import threading
    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    from pymodbus.server import StartSerialServer
    from pymodbus.transaction import ModbusRtuFramer
    slaves = {u: ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [u * 100 + a for a in range(64)]),
                                    zero_mode=True) for u in (1, 2, 3)}
    threading.Timer(seconds, lambda: os._exit(0)).start()
    StartSerialServer(context=ModbusServerContext(slaves=slaves, single=False),
                      framer=ModbusRtuFramer, port=device, baudrate=baud, bytesize=8, parity="N",
                      stopbits=1)


def peers(kind, line, baud, seconds, build):
    b, s = str(baud), str(seconds)
    if kind == "libmodbus":
        e2e = os.path.join(build, "tests", "e2e")
        return ([os.path.join(e2e, "e2e_rtu_slave"), line + "/slave", b, s],
                [os.path.join(e2e, "e2e_rtu_master"), line + "/master", b, s])
    if kind == "mbpoll":
        return ([PY, os.path.abspath(__file__), "--units-slave", line + "/slave", b, s],
                ["timeout", s, "mbpoll", "-m", "rtu", "-b", b, "-P", "none", "-a", "1,2,3,9", "-t",
                 "4", "-r", "1", "-c", "4", "-o", "0.2", "-l", "50", line + "/master"])
    peer = os.path.join(ROOT, "tests", "e2e", "ascii_peer.py")
    return ([PY, peer, "slave", line + "/slave", b, s], [PY, peer, "master", line + "/master", b, s])


def parse_monitor(text):
    out = []
    for line in text.splitlines():
        if not (line.startswith("M ") or line.startswith("S ")):
            continue
        parts = line.split(" ")
        h, m, sec, ms = (int(x) for x in parts[1].split(":"))
        out.append((line[0], "BAD-" not in line, ((h * 60 + m) * 60 + sec) * 1000 + ms))
    return out


def start_relay(build, line, baud, record, extra, linesim=None):
    """linesim relay on the folder `line`, once it is ready; `linesim` is the
    build's own unless given."""
    linesim = linesim or os.path.join(build, "tools", "linesim", "linesim")
    relay = subprocess.Popen([linesim, "relay", "--dir",
                              line, "--baud", str(baud), "--record", record] + list(extra),
                             stdout=subprocess.PIPE)
    relay.stdout.readline()
    return relay


def start_monitor(build, line, tmp, baud, master_port, slave_port, ascii_mode, extra, out):
    """The headless monitor on the relay's taps, once it serves (its ports are open then)."""
    cfg = os.path.join(tmp, "monitor.cfg")
    env = dict(os.environ, KESTRIX_PORT_DIR=line, NO_COLOR="1")
    tcp = free_port()
    monitor = subprocess.Popen([os.path.join(build, "app", "tavrel"), "--headless", cfg,
                                "--master-port", str(master_port), "--slave-port", str(slave_port),
                                "--baud", str(baud), "--mode", "ascii" if ascii_mode else "rtu",
                                "--tcp-port", str(tcp)] + list(extra), stdout=out,
                               stderr=subprocess.DEVNULL, env=env)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", tcp), 0.1).close()
            break
        except OSError:
            time.sleep(0.05)
    return monitor


def stop_all(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()


def read_record(path):
    """The relay's record: (side, frame start in monotonic ns) a frame."""
    return [(l[0], int(l.split()[1])) for l in open(path) if l.strip()]


def run(kind, baud, turnaround, seconds, build):
    ascii_mode = kind == "ascii"
    with tempfile.TemporaryDirectory(prefix="bus-matrix-") as tmp:
        line = os.path.join(tmp, "line")
        os.mkdir(line)
        record = os.path.join(tmp, "record")
        relay = start_relay(build, line, baud, record, ["--bus-tap", "1", "--turnaround",
                                                        turnaround])
        out = open(os.path.join(tmp, "monitor.out"), "w")
        monitor = start_monitor(build, line, tmp, baud, 1, 1, ascii_mode, [], out)
        slave_args, master_args = peers(kind, line, baud, seconds, build)
        slave = subprocess.Popen(slave_args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # the slave's start
        master = subprocess.Popen(master_args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        master.wait()
        time.sleep(0.5)
        stop_all((slave, monitor, relay))
        out.close()
        keep = os.environ.get("BUS_MATRIX_KEEP")  # a folder for the raw outputs
        if keep:
            tag = "%s-%d-%s" % (kind, baud, turnaround)
            subprocess.run(["cp", os.path.join(tmp, "monitor.out"), "%s/%s.out" % (keep, tag)])
            subprocess.run(["cp", record, "%s/%s.rec" % (keep, tag)])
        heard = parse_monitor(open(os.path.join(tmp, "monitor.out")).read())
        wire = read_record(record)
    # The wire's frames against the monitor's, by side (damaged ones match nothing).
    a = "".join(side for side, _ in wire)
    b = "".join(side if ok else "x" for side, ok, _ in heard)
    matched = {}
    for block in difflib.SequenceMatcher(None, a, b, autojunk=False).get_matching_blocks():
        for k in range(block.size):
            matched[block.a + k] = block.b + k
    char_ms = 10 * 1000 / baud
    pairs = whole = timed = 0
    for i in range(len(wire) - 1):
        if wire[i][0] != "M" or wire[i + 1][0] != "S":
            continue
        pairs += 1
        if i in matched and i + 1 in matched and matched[i + 1] == matched[i] + 1:
            whole += 1
            shown = heard[matched[i + 1]][2] - heard[matched[i]][2]
            real = (wire[i + 1][1] - wire[i][1]) / 1e6
            timed += abs(shown - real) <= char_ms + 1
    return len(wire), len(matched), pairs, whole, timed, sum(not ok for _, ok, _ in heard)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--units-slave":
        units_slave(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
        return 0
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print("load average:", " ".join(open("/proc/loadavg").read().split()[:3]),
          "on", os.cpu_count(), "cores")
    print("%-9s %5s %4s %6s %7s %7s %7s %4s" % ("peers", "baud", "ta", "frames", "frames%",
                                                "trans%", "times%", "bad"))
    for kind in ("libmodbus", "mbpoll", "ascii"):
        for baud in BAUDS:
            for ta in TURNAROUNDS:
                frames, ok, pairs, whole, timed, bad = run(kind, baud, ta, seconds, build)
                pct = lambda n, d: 100.0 * n / d if d else 0.0
                print("%-9s %5d %4s %6d %7.1f %7.1f %7.1f %4d" % (
                    kind, baud, ta, frames, pct(ok, frames), pct(whole, pairs),
                    pct(timed, whole), bad), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
