"""Brings the loopback interface of the current network namespace up.

For tools/isolated where the `ip` command is missing (a minimal Debian root
has none): the same SIOCSIFFLAGS request that `ip link set lo up` makes, which
also gives the interface 127.0.0.1 and ::1 in a fresh namespace.
"""

from __future__ import annotations

import fcntl
import socket
import struct

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
# struct ifreq: the interface name, then a union whose first member here is
# the flags (short); 40 bytes on 64-bit Linux.
IFREQ = "16sH22x"


def loopback_up(name: bytes = b"lo") -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        _, flags = struct.unpack(IFREQ, fcntl.ioctl(sock, SIOCGIFFLAGS, struct.pack(IFREQ, name, 0)))
        if not flags & IFF_UP:
            fcntl.ioctl(sock, SIOCSIFFLAGS, struct.pack(IFREQ, name, flags | IFF_UP))


if __name__ == "__main__":
    loopback_up()
