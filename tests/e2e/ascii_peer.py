#!/usr/bin/python3
"""pymodbus 3.0 ASCII peers for the tapped-line test.

  ascii_peer.py slave DEVICE BAUD SECONDS
  ascii_peer.py master DEVICE BAUD SECONDS

The values and addresses are those of line_values.h.
"""
import sys
import threading
import time

from pymodbus.framer.ascii_framer import ModbusAsciiFramer

UNIT = 17
COILS = (0, 10)
INPUT_BITS = (10, 12)
HOLDING = (100, 10)
INPUT_REGS = (200, 5)


def slave(device, baud, seconds):
    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    from pymodbus.server import StartSerialServer

    store = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [1 if a % 3 == 0 else 0 for a in range(64)]),
        di=ModbusSequentialDataBlock(0, [a % 2 for a in range(64)]),
        hr=ModbusSequentialDataBlock(0, [(1000 + a * 7) & 0xFFFF for a in range(256)]),
        ir=ModbusSequentialDataBlock(0, [(0xA000 + a) & 0xFFFF for a in range(256)]),
        zero_mode=True)
    context = ModbusServerContext(slaves={UNIT: store}, single=False)
    # The server runs until the process ends: end it after the bounded time.
    threading.Timer(seconds, lambda: __import__("os")._exit(0)).start()
    StartSerialServer(context=context, framer=ModbusAsciiFramer, port=device,
                      baudrate=baud, bytesize=8, parity="N", stopbits=1, timeout=0.05)


def master(device, baud, seconds):
    from pymodbus.client import ModbusSerialClient

    client = ModbusSerialClient(port=device, framer=ModbusAsciiFramer, baudrate=baud,
                                bytesize=8, parity="N", stopbits=1, timeout=1)
    if not client.connect():
        print("ascii master: cannot open", device, file=sys.stderr)
        return 1
    answered = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for call, (address, count) in ((client.read_coils, COILS),
                                       (client.read_discrete_inputs, INPUT_BITS),
                                       (client.read_holding_registers, HOLDING),
                                       (client.read_input_registers, INPUT_REGS)):
            try:
                reply = call(address, count, slave=UNIT)
                answered += 0 if reply.isError() else 1
            except Exception:  # a lost answer is the line's business, not ours
                pass
        time.sleep(0.1)
    client.close()
    return 0 if answered else 1


if __name__ == "__main__":
    role, dev, rate, secs = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    sys.exit(slave(dev, rate, secs) if role == "slave" else master(dev, rate, secs))
