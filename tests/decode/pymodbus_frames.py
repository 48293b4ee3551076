#!/usr/bin/python3
"""Polls and answers of every function pymodbus encodes, as RTU and ASCII
frames built by pymodbus's own framers, each with the fields it was given.

One line per frame, tab-separated:
  side  rtu-hex  ascii-hex  key=value ...
side is M (poll) or S (answer); an answer follows its poll. The keys are
dev, fn, exc (exception code), addr, qty, waddr, wqty, sub, values
(comma-separated) and wf=0 for a frame that breaks the protocol; a key that
is absent is not part of the frame.
"""
from pymodbus.bit_read_message import (ReadCoilsRequest, ReadCoilsResponse,
                                       ReadDiscreteInputsRequest, ReadDiscreteInputsResponse)
from pymodbus.bit_write_message import (WriteSingleCoilRequest, WriteSingleCoilResponse,
                                        WriteMultipleCoilsRequest, WriteMultipleCoilsResponse)
from pymodbus.constants import ModbusStatus
from pymodbus.diag_message import (ReturnQueryDataRequest, ReturnQueryDataResponse,
                                   ClearCountersRequest, ClearCountersResponse)
from pymodbus.file_message import (FileRecord, ReadFileRecordRequest, ReadFileRecordResponse,
                                   WriteFileRecordRequest, WriteFileRecordResponse,
                                   ReadFifoQueueRequest, ReadFifoQueueResponse)
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.mei_message import ReadDeviceInformationRequest, ReadDeviceInformationResponse
from pymodbus.other_message import (ReadExceptionStatusRequest, ReadExceptionStatusResponse,
                                    GetCommEventCounterRequest, GetCommEventCounterResponse,
                                    GetCommEventLogRequest, GetCommEventLogResponse,
                                    ReportSlaveIdRequest, ReportSlaveIdResponse)
from pymodbus.pdu import ExceptionResponse
from pymodbus.register_read_message import (ReadHoldingRegistersRequest,
                                            ReadHoldingRegistersResponse,
                                            ReadInputRegistersRequest, ReadInputRegistersResponse,
                                            ReadWriteMultipleRegistersRequest,
                                            ReadWriteMultipleRegistersResponse)
from pymodbus.register_write_message import (WriteSingleRegisterRequest,
                                             WriteSingleRegisterResponse,
                                             WriteMultipleRegistersRequest,
                                             WriteMultipleRegistersResponse,
                                             MaskWriteRegisterRequest, MaskWriteRegisterResponse)

BITS = [1, 0, 1, 1, 0, 0, 1, 0, 1, 1]
REGS = [0, 1, 0x7FFF, 0x8000, 0xFFFF, 1234]

# (poll, its fields, answer, its fields); fields beyond dev and fn.
CASES = [
    (ReadCoilsRequest(19, 10, unit=1), dict(addr=19, qty=10),
     ReadCoilsResponse(BITS, unit=1), dict(addr=19, qty=10, values=BITS)),
    (ReadDiscreteInputsRequest(196, 22, unit=17), dict(addr=196, qty=22),
     ReadDiscreteInputsResponse(BITS * 2 + [1, 1], unit=17),
     dict(addr=196, qty=22, values=BITS * 2 + [1, 1])),
    (ReadHoldingRegistersRequest(107, 6, unit=247), dict(addr=107, qty=6),
     ReadHoldingRegistersResponse(REGS, unit=247), dict(addr=107, qty=6, values=REGS)),
    (ReadInputRegistersRequest(65535, 1, unit=2), dict(addr=65535, qty=1),
     ReadInputRegistersResponse([42], unit=2), dict(addr=65535, qty=1, values=[42])),
    (WriteSingleCoilRequest(172, True, unit=3), dict(addr=172, qty=1, values=[1]),
     WriteSingleCoilResponse(172, True, unit=3), dict(addr=172, qty=1, values=[1])),
    (WriteSingleCoilRequest(5, False, unit=3), dict(addr=5, qty=1, values=[0]),
     WriteSingleCoilResponse(5, False, unit=3), dict(addr=5, qty=1, values=[0])),
    (WriteSingleRegisterRequest(1, 3, unit=4), dict(addr=1, qty=1, values=[3]),
     WriteSingleRegisterResponse(1, 3, unit=4), dict(addr=1, qty=1, values=[3])),
    (ReadExceptionStatusRequest(unit=5), dict(),
     ReadExceptionStatusResponse(0x6D, unit=5), dict(values=[0x6D])),
    (ReturnQueryDataRequest(0xA537, unit=6), dict(sub=0, values=[0xA537]),
     ReturnQueryDataResponse(0xA537, unit=6), dict(sub=0, values=[0xA537])),
    (ClearCountersRequest(unit=6), dict(sub=10, values=[0]),
     ClearCountersResponse(unit=6), dict(sub=10, values=[0])),
    (GetCommEventCounterRequest(unit=7), dict(),
     GetCommEventCounterResponse(264, unit=7), dict(values=[ModbusStatus.Ready, 264])),
    (GetCommEventLogRequest(unit=8), dict(),
     GetCommEventLogResponse(status=True, message_count=0x121, event_count=0x108,
                             events=[0x20, 0x00], unit=8),
     dict(values=[ModbusStatus.Ready, 0x108, 0x121])),
    (WriteMultipleCoilsRequest(19, BITS, unit=9), dict(addr=19, qty=10, values=BITS),
     WriteMultipleCoilsResponse(19, 10, unit=9), dict(addr=19, qty=10)),
    (WriteMultipleRegistersRequest(1, REGS, unit=10), dict(addr=1, qty=6, values=REGS),
     WriteMultipleRegistersResponse(1, 6, unit=10), dict(addr=1, qty=6)),
    (ReportSlaveIdRequest(unit=11), dict(),
     ReportSlaveIdResponse(b"\x42meter", True, unit=11), dict()),
    (ReadFileRecordRequest([FileRecord(file_number=4, record_number=1, record_length=2)],
                           unit=12), dict(),
     ReadFileRecordResponse([FileRecord(record_data=b"\x0d\xfe\x00\x20")], unit=12), dict()),
    (WriteFileRecordRequest([FileRecord(file_number=4, record_number=7,
                                        record_data=b"\x06\xaf\x04\xbe")], unit=13), dict(),
     WriteFileRecordResponse([FileRecord(file_number=4, record_number=7,
                                         record_data=b"\x06\xaf\x04\xbe")], unit=13), dict()),
    (MaskWriteRegisterRequest(4, 0x00F2, 0x0025, unit=14),
     dict(addr=4, qty=1, values=[0x00F2, 0x0025]),
     MaskWriteRegisterResponse(4, 0x00F2, 0x0025, unit=14),
     dict(addr=4, qty=1, values=[0x00F2, 0x0025])),
    (ReadWriteMultipleRegistersRequest(read_address=3, read_count=6, write_address=14,
                                       write_registers=[0xFF, 0xFF, 0xFF], unit=15),
     dict(addr=3, qty=6, waddr=14, wqty=3, values=[0xFF, 0xFF, 0xFF]),
     ReadWriteMultipleRegistersResponse(REGS, unit=15), dict(addr=3, qty=6, values=REGS)),
    (ReadFifoQueueRequest(0x04DE, unit=16), dict(addr=0x04DE, qty=0),
     # pymodbus 3.0 writes the byte length where the FIFO count belongs.
     ReadFifoQueueResponse([0x01B8, 0x1284], unit=16), dict(addr=0x04DE, qty=0, wf=0,
                                                          values=[0x01B8, 0x1284])),
    (ReadDeviceInformationRequest(read_code=1, object_id=0, unit=18), dict(sub=14),
     ReadDeviceInformationResponse(read_code=1, information={0: b"Maker", 1: b"P-1",
                                                             2: b"1.0"}, unit=18),
     dict(sub=14)),
]

# Exceptions to a read poll of device 20: every standard code and one that is not.
EXCEPTIONS = [1, 2, 3, 4, 5, 6, 8, 10, 11, 0x33]


def fields(message, extra):
    out = ["dev=%d" % message.unit_id, "fn=%d" % (message.function_code & 0x7F)]
    for key, value in extra.items():
        if key == "values":
            value = ",".join(str(int(v)) for v in value)
        out.append("%s=%s" % (key, value))
    return " ".join(out)


def emit(side, message, extra):
    rtu = ModbusRtuFramer(None).buildPacket(message)
    ascii_frame = ModbusAsciiFramer(None).buildPacket(message)
    print("%s\t%s\t%s\t%s" % (side, rtu.hex(), ascii_frame.hex(), fields(message, extra)))


def main():
    for poll, poll_fields, answer, answer_fields in CASES:
        emit("M", poll, poll_fields)
        emit("S", answer, answer_fields)
    for code in EXCEPTIONS:
        poll = ReadHoldingRegistersRequest(0, 2, unit=20)
        emit("M", poll, dict(addr=0, qty=2))
        answer = ExceptionResponse(poll.function_code, code, unit=20)
        emit("S", answer, dict(exc=code))


main()
