// Packet commands from user programs: which opcodes an opener without
// CAP_SYS_RAWIO may send, by whether the file is open for writing.
#include "blk.h"
#include <quarn/bitops.h>
#include <quarn/capability.h>
#include <quarn/string.h>

static constexpr unsigned char read_safe_cmds[] = {
	0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
	0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
	0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe,
};
static_assert(sizeof(read_safe_cmds) == 43);
static constexpr unsigned char write_safe_cmds[] = {
	0x04, 0x0a, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x4c, 0x53, 0x54, 0x55, 0x58,
	0x5b, 0x5d, 0x8a, 0xa1, 0xa2, 0xa3, 0xa6, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea,
};
static_assert(sizeof(write_safe_cmds) == 27);

extern "C" void blk_set_cmd_filter_defaults(struct scsi_command_filter *filter)
{
	memset(filter, 0, sizeof(*filter));
	for (unsigned char c : read_safe_cmds)
		set_bit(c, filter->read_ok);
	for (unsigned char c : write_safe_cmds)
		set_bit(c, filter->write_ok);
}

extern "C" int blk_verify_command(struct scsi_command_filter *filter, unsigned char *cmd, int has_write_perm)
{
	if (capable(CAP_SYS_RAWIO))
		return 0;
	if (test_bit(cmd[0], filter->read_ok))
		return 0;
	if (has_write_perm && test_bit(cmd[0], filter->write_ok))
		return 0;
	return -1;
}
