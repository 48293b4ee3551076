#!/usr/bin/python3
"""Figures for two ports out of step: linesim's relay between real peers with
a tap for each side, each tap handing its bytes on at the ticks of its own
latency timer as a USB adapter does (--tap-latency), the headless monitor on
the taps, and its output (--json) held against the relay's record of the
wire. The same traffic on one bus tap is there for comparison.

  tools/tap_matrix.py BUILD [options]

  BUILD              the build folder whose app/tavrel and tests/e2e peers run
  --linesim PATH     the linesim to use (default BUILD/tools/linesim/linesim);
                     an older build's monitor can run with a newer linesim
  --seconds S        how long the libmodbus and mbpoll masters poll, each run
                     (default 5)
  --frames N         stop those masters sooner, once the wire has carried N
                     frames (default: no limit)
  --bauds LIST       comma-separated (default 19200,38400)
  --latencies LIST   the taps' latency timers in ms, comma-separated; 0 hands
                     each byte on at once (default 0,1,16)
  --lag MS           the slaves' tap this much behind the master's (default 0)
  --rounds N         poll-and-answer rounds of the ordering case (default 1000)
  --load N           N busy processes for the whole run, to show a loaded
                     machine (default 0); the load average is given per row
  --only LIST        sections to run, comma-separated: peers, bus, order,
                     silent, noise (default all)
  --keep DIR         copy each run's monitor output and record into DIR

The default run takes about five minutes. Sections:
  peers   two taps; the libmodbus master (four polls back to back, then
          100 ms) and slave from tests/e2e, and mbpoll polling a pymodbus
          slave of units 1-3 and the absent unit 9
  bus     the libmodbus peers on one bus tap, at each latency
  order   two taps; a raw master polling the libmodbus slave once per round,
          0-10 ms between rounds, for --rounds rounds
  silent  two taps at 38400; 96 polls to a unit that is not there, each
          1.8-4.5 ms after the previous one's end (the row gives the gaps
          the record saw: the writer's timing on a busy machine is loose)
  noise   two taps, the libmodbus peers, two noise bytes on the taps 5
          characters after each answer

How to read the columns:
  frames  frames on the wire, from the relay's record
  cut M+S frames on the wire the monitor did not show whole (no frame with a
          good check at that place), master side + slave side
  trans   transactions on the wire: a poll followed by its answer
  rfirst  transactions shown whole whose answer was listed before the poll
  nopoll  answers shown with a good check but "no matching poll"
  med p95 the response time shown (answer's stamp minus poll's) less the
          wire's (answer's start minus poll's start), in ms, over the
          transactions shown whole: the median (signed), and the 95th
          percentile of its size. Stamps are whole milliseconds, so about
          +-0.5 ms is the floor; with a latency of L ms the adapters alone
          move a stamp by up to L, which no monitor can undo.
  bad     frames the monitor showed with a failed check
  load    the 1-minute load average at the end of the run
A monitor that tells the wire's truth shows cut 0+0, rfirst 0, nopoll 0, bad
0 (noise aside: there the noise's own frames may show as bad, while the
answers before them stay whole), and a median near 0.
"""
import argparse
import bisect
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bus_matrix  # noqa: E402  (the shared pieces: peers, relay, monitor)

PY = bus_matrix.PY
UNIT = 17  # the e2e slave's unit (tests/e2e/line_values.h)
SILENT_UNIT = 9


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes(data) + bytes((crc & 0xFF, crc >> 8))


def raw_master(device, baud, what, count, seed):
    """Raw RTU polls on DEVICE: `order` waits for each answer, `silent` polls
    a unit that is not there at gaps of 1.8-4.5 ms."""
    import termios
    import tty
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    rng = random.Random(seed)
    char_s = 10.0 / baud

    def wait_until(t):
        # A spin: a sleep's wake-up is too coarse for gaps of a few ms.
        while time.perf_counter() < t:
            pass

    if what == "silent":
        poll = crc16([SILENT_UNIT, 3, 0, 0, 0, 2])
        at = time.perf_counter()
        for _ in range(count):
            wait_until(at)
            os.write(fd, poll)
            at = time.perf_counter() + len(poll) * char_s + rng.uniform(0.0018, 0.0045)
        time.sleep(0.1)
        return 0
    poll = crc16([UNIT, 3, 0, 100, 0, 10])
    answer_len = 5 + 2 * 10
    import select
    for _ in range(count):
        os.write(fd, poll)
        got = b""
        deadline = time.monotonic() + 0.5
        while len(got) < answer_len and time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], 0.05)
            if r:
                got += os.read(fd, 256)
        time.sleep(rng.uniform(0, 0.010))
    return 0


def parse_json(text):
    """The monitor's frames in the order listed: side, check, tick (ms),
    answer, paired with a poll."""
    out = []
    for line in text.splitlines():
        if not line.startswith("{"):
            continue
        f = json.loads(line)
        out.append({"side": "M" if f["side"] == "master" else "S", "ok": f["check"],
                    "tick": f["tick"], "response": f["response"],
                    "paired": "response_ms" in f})
    return out


def score(wire, heard):
    """The monitor's frames against the wire's, side by side: a wire frame is
    shown whole when a frame with a good check on its side was stamped at or
    after its start and before the next one on that side."""
    base = wire[0][1] // 1_000_000 if wire else 0
    for h in heard:  # ticks wrap at 2^32 ms
        h["ms"] = base + ((h["tick"] - base + 2 ** 31) % 2 ** 32) - 2 ** 31
    shown = {}  # wire index -> heard index
    for side in "MS":
        idx = [i for i, w in enumerate(wire) if w[0] == side]
        starts = [wire[i][1] for i in idx]
        used = set()
        for k, h in enumerate(heard):
            if h["side"] != side or not h["ok"]:
                continue
            # Stamps are whole ms, taken when the first byte was read.
            j = bisect.bisect_right(starts, (h["ms"] + 1) * 1_000_000) - 1
            if j >= 0 and j not in used:
                used.add(j)
                shown[idx[j]] = k
    cut = {"M": 0, "S": 0}
    for i, w in enumerate(wire):
        if i not in shown:
            cut[w[0]] += 1
    trans = rfirst = 0
    errors = []
    for i in range(len(wire) - 1):
        if wire[i][0] != "M" or wire[i + 1][0] != "S":
            continue
        trans += 1
        if i in shown and i + 1 in shown:
            m, s = heard[shown[i]], heard[shown[i + 1]]
            rfirst += shown[i + 1] < shown[i]
            errors.append((s["ms"] - m["ms"]) - (wire[i + 1][1] - wire[i][1]) / 1e6)
    nopoll = sum(h["side"] == "S" and h["ok"] and h["response"] and not h["paired"]
                 for h in heard)
    bad = sum(not h["ok"] for h in heard)
    med = p95 = float("nan")
    if errors:
        ordered = sorted(errors)
        med = ordered[len(ordered) // 2]
        sizes = sorted(abs(e) for e in errors)
        p95 = sizes[min(len(sizes) - 1, int(0.95 * len(sizes)))]
    return {"frames": len(wire), "cut": cut, "trans": trans, "rfirst": rfirst, "nopoll": nopoll,
            "med": med, "p95": p95, "bad": bad}


def run_case(args, tag, baud, bus, relay_extra, start_peers, limit=0):
    """One run: relay, monitor, then the peers `start_peers(line)` gives
    (their processes, the one to wait for last, stopped once the wire has
    carried `limit` frames when that is set)."""
    with tempfile.TemporaryDirectory(prefix="tap-matrix-") as tmp:
        line = os.path.join(tmp, "line")
        os.mkdir(line)
        record = os.path.join(tmp, "record")
        taps = ["--bus-tap", "1"] if bus else ["--master-tap", "1", "--slave-tap", "2"]
        build = args.build
        relay = bus_matrix.start_relay(build, line, baud, record, taps + relay_extra,
                                       args.linesim)
        out_path = os.path.join(tmp, "monitor.out")
        out = open(out_path, "w")
        monitor = bus_matrix.start_monitor(build, line, tmp, baud, 1, 1 if bus else 2, False,
                                           ["--json"], out)
        procs, last = start_peers(line)
        while last.poll() is None:
            if limit and sum(1 for _ in open(record)) >= limit:
                last.terminate()
            time.sleep(0.05)
        time.sleep(0.5)
        bus_matrix.stop_all(procs + [monitor, relay])
        out.close()
        if args.keep:
            shutil.copy(out_path, os.path.join(args.keep, tag + ".out"))
            shutil.copy(record, os.path.join(args.keep, tag + ".rec"))
        return score(bus_matrix.read_record(record), parse_json(open(out_path).read())), \
            bus_matrix.read_record(record)


def quiet(cmd):
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def peer_starter(kind, baud, seconds, build):
    def start(line):
        slave_args, master_args = bus_matrix.peers(kind, line, baud, seconds, build)
        slave = quiet(slave_args)
        time.sleep(1.0)  # the slave's start
        master = quiet(master_args)
        return [master, slave], master
    return start


def raw_starter(baud, what, count, seed, build):
    def start(line):
        procs = []
        if what == "order":
            procs.append(quiet([os.path.join(build, "tests", "e2e", "e2e_rtu_slave"),
                                line + "/slave", str(baud), "3600"]))
            time.sleep(0.5)
        master = quiet([PY, os.path.abspath(__file__), "--raw-master", line + "/master",
                        str(baud), what, str(count), str(seed)])
        return [master] + procs, master
    return start


HEAD = "%-7s %-9s %5s %-4s %4s %4s %6s %9s %5s %6s %6s %6s %6s %4s %5s"


def row(section, peers, baud, bus, lat, lag, r, extra=""):
    load = open("/proc/loadavg").read().split()[0]
    print(HEAD % (section, peers, baud, "bus" if bus else "two", lat, lag, r["frames"],
                  "%d+%d" % (r["cut"]["M"], r["cut"]["S"]), r["trans"], r["rfirst"], r["nopoll"],
                  "%+.2f" % r["med"], "%.2f" % r["p95"], r["bad"], load) + extra, flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--raw-master":
        return raw_master(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]),
                          int(sys.argv[6]))
    p = argparse.ArgumentParser(description="two taps out of step, against the wire")
    p.add_argument("build")
    p.add_argument("--linesim")
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--bauds", default="19200,38400")
    p.add_argument("--latencies", default="0,1,16")
    p.add_argument("--lag", default="0")
    p.add_argument("--frames", type=int, default=0)
    p.add_argument("--rounds", type=int, default=1000)
    p.add_argument("--load", type=int, default=0)
    p.add_argument("--only", default="peers,bus,order,silent,noise")
    p.add_argument("--keep")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    if args.linesim:
        args.linesim = os.path.abspath(args.linesim)
    bauds = [int(b) for b in args.bauds.split(",")]
    lats = args.latencies.split(",")
    only = set(args.only.split(","))
    load = [quiet([PY, "-c", "while True: pass"]) for _ in range(args.load)]
    try:
        if load:
            time.sleep(15)  # the load average's climb
        print("load average:", " ".join(open("/proc/loadavg").read().split()[:3]), "on",
              os.cpu_count(), "cores,", args.load, "busy processes added")
        print(HEAD % ("section", "peers", "baud", "taps", "lat", "lag", "frames", "cut M+S",
                      "trans", "rfirst", "nopoll", "med", "p95", "bad", "load"))
        seed = 0

        def skew(lat, extra=(), bus=False):
            """The relay's options for a run: fresh tap phases each time."""
            nonlocal seed
            seed += 1
            out = ["--tap-latency", lat, "--seed", str(seed)] + list(extra)
            return out + (["--slave-tap-lag", args.lag] if args.lag != "0" and not bus else [])

        for section, bus in (("peers", False), ("bus", True)):
            if section not in only:
                continue
            kinds = ("libmodbus", "mbpoll") if section == "peers" else ("libmodbus",)
            for kind in kinds:
                for baud in bauds:
                    for lat in lats:
                        tag = "%s-%s-%d-%s" % (section, kind, baud, lat)
                        extra = skew(lat, bus=bus)
                        r, _ = run_case(args, tag, baud, bus, extra,
                                        peer_starter(kind, baud, args.seconds, args.build),
                                        args.frames)
                        row(section, kind, baud, bus, lat, "0" if bus else args.lag, r)
        if "order" in only:
            for baud in bauds:
                for lat in lats:
                    r, _ = run_case(args, "order-%d-%s" % (baud, lat), baud, False, skew(lat),
                                    raw_starter(baud, "order", args.rounds, seed, args.build))
                    row("order", "raw+lmb", baud, False, lat, args.lag, r)
        if "silent" in only:
            for lat in lats:
                r, wire = run_case(args, "silent-38400-" + lat, 38400, False, skew(lat),
                                   raw_starter(38400, "silent", 96, seed, args.build))
                gaps = [(b[1] - a[1]) / 1e6 - 8 * 10 * 1000 / 38400
                        for a, b in zip(wire, wire[1:])]
                row("silent", "raw", 38400, False, lat, args.lag, r,
                    "  gaps %.2f-%.2f ms" % (min(gaps), max(gaps)) if gaps else "")
        if "noise" in only:
            for baud in bauds:
                r, _ = run_case(args, "noise-%d" % baud, baud, False, skew("0", ["--noise-after",
                                                                              "5"]),
                                peer_starter("libmodbus", baud, args.seconds, args.build),
                                args.frames)
                row("noise", "libmodbus", baud, False, "0", args.lag, r)
    finally:
        for q in load:
            q.kill()
            q.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
