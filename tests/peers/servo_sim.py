"""Simulated serial servos on a pseudo-terminal, for LeRobot's real motor buses.

A `ServoSim` owns one pty pair. The bus opens the slave side by its device name; a thread
on the master side answers instruction packets of one motor family:

- "feetech": the SCS protocol (ping, broadcast ping, reads and writes, sync reads and sync
  writes), registers little-endian: enough for LeRobot's SO-100/SO-101 follower and leader,
  whose calibration registers (position limits, homing offset) hold the values of
  `calibration()`;
- "dynamixel": Protocol 2.0 (ping, broadcast ping, register reads), CRC-16 and byte stuffing.

The servos answer only while the port runs at their baud rate, as real ones do, so a scan
finds them at that rate alone. Present positions follow a script per motor: each read of the
position register (alone or in a sync read) returns the script's next value, and the last
value stays. Every register write is kept in `writes` as (motor id, address, value).
"""

import multiprocessing
import os
import select
import termios
import threading
import tty

FEETECH_MODEL = 777  # sts3215
DYNAMIXEL_MODEL = 1060  # xl430-w250

FEETECH_POSITION = (56, 2)
FEETECH_MODEL_NUMBER = (3, 2)
FEETECH_MIN_POSITION, FEETECH_MAX_POSITION, FEETECH_HOMING_OFFSET = (9, 2), (11, 2), (31, 2)
FEETECH_GOAL_POSITION = (42, 2)
DYNAMIXEL_POSITION = (132, 4)
DYNAMIXEL_MODEL_NUMBER = (0, 2)

PING, READ, WRITE, SYNC_READ, SYNC_WRITE = 0x01, 0x02, 0x03, 0x82, 0x83
BROADCAST = 0xFE

_SPEEDS = {getattr(termios, f"B{rate}"): rate for rate in
           (9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 2000000,
            3000000, 4000000) if hasattr(termios, f"B{rate}")}


def feetech_checksum(body):
    return ~sum(body) & 0xFF


def feetech_packet(motor_id, instruction_or_error, params=b""):
    body = bytes([motor_id, len(params) + 2, instruction_or_error]) + bytes(params)
    return b"\xff\xff" + body + bytes([feetech_checksum(body)])


def dynamixel_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def _stuff(payload):
    out = bytearray()
    for byte in payload:
        out.append(byte)
        if out[-3:] == b"\xff\xff\xfd":
            out.append(0xFD)
    return bytes(out)


def dynamixel_packet(motor_id, instruction, params=b""):
    params = _stuff(bytes(params))
    length = len(params) + 3
    head = bytes([0xFF, 0xFF, 0xFD, 0x00, motor_id, length & 0xFF, length >> 8, instruction]) + params
    crc = dynamixel_crc(head)
    return head + bytes([crc & 0xFF, crc >> 8])


def calibration(ids, position_range, names):
    low, high = position_range
    return {name: {"id": motor_id, "drive_mode": 0, "homing_offset": 0, "range_min": low, "range_max": high}
            for name, motor_id in zip(names, ids)}


class ServoSim:
    """Servos with the given ids on a fresh pty; `device` is the name the bus opens."""

    def __init__(self, family, ids, baudrate=1_000_000, positions=None, position_range=(0, 4095)):
        assert family in ("feetech", "dynamixel")
        self.family = family
        self.baudrate = baudrate
        self.model = FEETECH_MODEL if family == "feetech" else DYNAMIXEL_MODEL
        self.registers = {motor_id: bytearray(256) for motor_id in ids}
        self.scripts = {motor_id: [2048] for motor_id in ids}
        for motor_id, script in (positions or {}).items():
            self.scripts[motor_id] = list(script)
        self.position_reads = {motor_id: 0 for motor_id in ids}
        model_address = (FEETECH_MODEL_NUMBER if family == "feetech" else DYNAMIXEL_MODEL_NUMBER)[0]
        for registers in self.registers.values():
            registers[model_address:model_address + 2] = self.model.to_bytes(2, "little")
        self.position_range = position_range
        if family == "feetech":
            for motor_id in ids:
                self._store(motor_id, FEETECH_MIN_POSITION[0], position_range[0].to_bytes(2, "little"))
                self._store(motor_id, FEETECH_MAX_POSITION[0], position_range[1].to_bytes(2, "little"))
        self.writes = []  # (motor id, address, value as an unsigned integer)

        self._master, self._slave = os.openpty()
        # The slave stays open here: when the bus closes its side to change the rate, reads on
        # the master would otherwise fail.
        tty.setraw(self._slave)
        self.device = os.ttyname(self._slave)
        self._buffer = bytearray()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name=f"servo-sim {self.device}", daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        os.close(self._master)
        os.close(self._slave)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def calibration(self, names):
        """LeRobot's calibration file for these servos (motor name -> calibration), in the order
        of `names` and the servo ids: what the registers hold, so the arm counts as calibrated."""
        return calibration(sorted(self.registers), self.position_range, names)

    def written(self, motor_id, address):
        """The values written to one register of one servo, in order."""
        return [value for i, a, value in self.writes if (i, a) == (motor_id, address)]

    def _store(self, motor_id, address, data):
        self.registers[motor_id][address:address + len(data)] = data

    # --- the wire ---

    def _line_rate(self):
        speed = termios.tcgetattr(self._slave)[5]
        return _SPEEDS.get(speed)

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._master], [], [], 0.02)
            if not ready:
                continue
            try:
                data = os.read(self._master, 4096)
            except OSError:
                continue
            if self._line_rate() != self.baudrate:
                self._buffer.clear()  # noise at the wrong rate
                continue
            self._buffer += data
            handle = self._feetech if self.family == "feetech" else self._dynamixel
            while (reply := handle()) is not None:
                if reply:
                    os.write(self._master, reply)

    def _register_bytes(self, motor_id, address, length):
        if (address, length) == (FEETECH_POSITION if self.family == "feetech" else DYNAMIXEL_POSITION):
            script = self.scripts[motor_id]
            value = script[min(self.position_reads[motor_id], len(script) - 1)]
            self.position_reads[motor_id] += 1
            return (value & ((1 << (8 * length)) - 1)).to_bytes(length, "little")
        return bytes(self.registers[motor_id][address:address + length])

    def _feetech(self):
        """Answers the next complete packet: None when none is complete, b"" when it needs no reply."""
        start = self._buffer.find(b"\xff\xff")
        if start < 0:
            self._buffer.clear()
            return None
        del self._buffer[:start]
        if len(self._buffer) < 4:
            return None
        if self._buffer[3] < 2:  # no Feetech packet (another protocol's bytes): resynchronise
            del self._buffer[:1]
            return b""
        if len(self._buffer) < 4 + self._buffer[3]:
            return None
        size = 4 + self._buffer[3]
        packet, self._buffer[:] = bytes(self._buffer[:size]), self._buffer[size:]
        motor_id, instruction, params = packet[2], packet[4], packet[5:-1]
        if packet[-1] != feetech_checksum(packet[2:-1]):
            return b""
        if instruction == PING:
            targets = sorted(self.registers) if motor_id == BROADCAST else [motor_id]
            return b"".join(feetech_packet(i, 0) for i in targets if i in self.registers)
        if instruction == READ and motor_id in self.registers and len(params) == 2:
            return feetech_packet(motor_id, 0, self._register_bytes(motor_id, params[0], params[1]))
        if instruction == WRITE and motor_id in self.registers and len(params) >= 2:
            self._write(motor_id, params[0], params[1:])
            return feetech_packet(motor_id, 0)
        if instruction == SYNC_READ and motor_id == BROADCAST and len(params) >= 2:
            address, length = params[0], params[1]
            return b"".join(feetech_packet(i, 0, self._register_bytes(i, address, length))
                            for i in params[2:] if i in self.registers)
        if instruction == SYNC_WRITE and motor_id == BROADCAST and len(params) >= 2:
            address, length = params[0], params[1]
            for start in range(2, len(params) - length, length + 1):
                if params[start] in self.registers:
                    self._write(params[start], address, params[start + 1:start + 1 + length])
            return b""
        return b""

    def _write(self, motor_id, address, data):
        self._store(motor_id, address, bytes(data))
        self.writes.append((motor_id, address, int.from_bytes(bytes(data), "little")))

    def _dynamixel(self):
        start = self._buffer.find(b"\xff\xff\xfd\x00")
        if start < 0:
            del self._buffer[:max(0, len(self._buffer) - 3)]
            return None
        del self._buffer[:start]
        if len(self._buffer) < 7:
            return None
        size = 7 + self._buffer[5] + (self._buffer[6] << 8)
        if len(self._buffer) < size:
            return None
        packet, self._buffer[:] = bytes(self._buffer[:size]), self._buffer[size:]
        if dynamixel_crc(packet[:-2]) != packet[-2] | (packet[-1] << 8):
            return b""
        motor_id, instruction, params = packet[4], packet[7], packet[8:-2]
        if instruction == PING:
            targets = sorted(self.registers) if motor_id == BROADCAST else [motor_id]
            return b"".join(dynamixel_packet(i, 0x55, bytes([0]) + self.model.to_bytes(2, "little") + bytes([45]))
                            for i in targets if i in self.registers)
        if instruction == READ and motor_id in self.registers and len(params) == 4:
            address, length = params[0] | (params[1] << 8), params[2] | (params[3] << 8)
            return dynamixel_packet(motor_id, 0x55, bytes([0]) + self._register_bytes(motor_id, address, length))
        return b""


def _serve_in_child(connection, family, ids, kwargs):
    sim = ServoSim(family, ids, **kwargs)
    connection.send(sim.device)
    while connection.recv() == "writes":
        connection.send(sim.writes)
    sim.close()
    connection.send(sim.writes)


class ServoSimProcess:
    """A `ServoSim` in a process of its own, for tests whose own process is busy (a browser peer
    decoding video, servers): servos answer within the bus's few tens of milliseconds whatever
    the test's threads hold, as real ones do. Offers `device`, `calibration` and `written`."""

    def __init__(self, family, ids, **kwargs):
        self.ids = sorted(ids)
        self.position_range = kwargs.get("position_range", (0, 4095))
        context = multiprocessing.get_context("spawn")  # the test process has threads: no fork
        self._connection, child = context.Pipe()
        self._process = context.Process(target=_serve_in_child, args=(child, family, self.ids, kwargs),
                                        name=f"servo-sim {family}", daemon=True)
        self._process.start()
        child.close()
        if not self._connection.poll(60):
            self._process.kill()
            raise TimeoutError("the servo simulator did not start")
        self.device = self._connection.recv()
        self._writes = None

    @property
    def writes(self):
        if self._writes is not None:
            return self._writes
        self._connection.send("writes")
        return self._connection.recv()

    def close(self):
        if self._writes is None and self._process.is_alive():
            self._connection.send("close")
            self._writes = self._connection.recv()
        self._process.join(10)
        if self._process.is_alive():
            self._process.kill()
        self._connection.close()

    def calibration(self, names):
        return calibration(self.ids, self.position_range, names)

    written = ServoSim.written
