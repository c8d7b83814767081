"""The same two exchanges written in pure Python with pyserial, as a user
without torquill_python would write them: each packet built whole and sent
with one write, the reply read with one read call."""

import serial


def crc16(data, crc=0):
    """CRC-16 with polynomial 0x1021, initial value 0, no reflection."""
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
        crc &= 0xFFFF
    return crc


class PyserialController:
    def __init__(self, port, baud_rate, timeout_ms, retries, address):
        self.serial = serial.Serial(port, baud_rate, timeout=timeout_ms / 1000)
        self.retries = retries
        self.address = address

    def close(self):
        self.serial.close()

    def set_speed(self, motor, speed):
        """motor is 1 or 2; True once the controller acknowledges."""
        command = (0 if motor == 1 else 4) + (1 if speed < 0 else 0)
        packet = bytes((self.address, command, abs(speed)))
        packet += crc16(packet).to_bytes(2, "big")
        for _ in range(self.retries):
            self.serial.reset_input_buffer()
            self.serial.write(packet)
            if self.serial.read(1) == b"\xff":
                return True
        raise RuntimeError(f"timeout after {self.retries}")

    def read_encoder(self, motor):
        """The signed 32-bit count of channel motor (1 or 2)."""
        request = bytes((self.address, 16 if motor == 1 else 17))
        self.serial.reset_input_buffer()
        self.serial.write(request)
        reply = self.serial.read(7)
        if len(reply) != 7:
            raise RuntimeError("Operation timed out")
        if crc16(reply[:5], crc16(request)) != int.from_bytes(reply[5:], "big"):
            raise RuntimeError("crc mismatch during reading")
        return int.from_bytes(reply[:4], "big", signed=True)
