#pragma once
// The version-2 header's arithmetic: command lengths, the direction and
// lengths a write implies, and the status bits and result of a reply.
#include <quarn/types.h>

// By the opcode's group; 12 bytes for a vendor opcode marked as such.
constexpr int sg_v2_command_size(unsigned char opcode, bool is_12_byte)
{
	constexpr unsigned char by_group[8] = {6, 10, 10, 12, 16, 12, 10, 10};
	return opcode >= 0xc0 && is_12_byte ? 12 : by_group[opcode >> 5];
}

struct sg_v2_shape {
	long write_len; // bytes after the command, to the device
	long max_len;	// the data buffer's length
	int direction;
};

// What a write of count bytes with this command and reply_len moves.
constexpr struct sg_v2_shape sg_v2_shape_of(long count, int cmd_size, int reply_len)
{
	const long header = 36;
	const long write_len = count - cmd_size - header;
	long max_len = count - cmd_size > reply_len ? count - cmd_size : reply_len;
	max_len -= header;
	int dir;
	if (write_len > 0)
		dir = reply_len > header ? -4 : -2;
	else
		dir = max_len > 0 ? -3 : -1;
	return {write_len, max_len, dir};
}

// The reply's bits word: is_12_byte, target (shifted) status, host and
// driver status.
constexpr unsigned int sg_v2_bits(unsigned char opcode, int cmd_size, unsigned char shifted, unsigned host,
				  unsigned driver)
{
	unsigned bits = opcode >= 0xc0 && cmd_size == 12 ? 1 : 0;
	bits |= (shifted & 0x1fu) << 1;
	bits |= (host & 0xffu) << 6;
	bits |= (driver & 0xffu) << 14;
	return bits;
}

// The reply's result: 0, 16 (EBUSY) or 5 (EIO) by the host byte.
constexpr int sg_v2_result(unsigned host, unsigned char sense0, unsigned char shifted)
{
	switch (host) {
	case 0:
	case 10:
	case 11:
		return 0;
	case 1:
	case 2:
	case 3:
		return 16;
	case 7:
		return !sense0 && !shifted ? 0 : 5;
	default:
		return 5;
	}
}
