"""Linux's termios flag values (x86-64), for reading the simulator's line
settings from a Windows program, which has no termios module."""
# c_iflag
IGNCR, ICRNL, INLCR, INPCK, ISTRIP, IXON, IXOFF = 0o200, 0o400, 0o100, 0o20, 0o40, 0o2000, 0o10000
# c_oflag
OPOST = 0o1
# c_cflag
CSIZE, CS8, CSTOPB, CREAD, PARENB, CRTSCTS = 0o60, 0o60, 0o100, 0o200, 0o400, 0o20000000000
# c_lflag
ISIG, ICANON, ECHO, IEXTEN = 0o1, 0o2, 0o10, 0o100000
