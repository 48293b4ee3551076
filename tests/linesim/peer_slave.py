# A pymodbus RTU slave (device 1, holding registers 1-10) on the given port.
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer

# pymodbus 3.0 serves address a from index a + 1 of a sequential block.
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [0] + [100 + i for i in range(10)]))
StartSerialServer(context=ModbusServerContext(slaves=store, single=True), framer=ModbusRtuFramer,
                  port=sys.argv[1], baudrate=int(sys.argv[2]), parity="N", bytesize=8, stopbits=1)
