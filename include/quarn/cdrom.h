#pragma once
// The optical-disc ioctls a filesystem asks of its device for the start of
// a disc's sessions, and their records. No driver here answers them: on
// disks they fail, which reads as a single-session disc.
#include <quarn/types.h>

#define CDROMREADTOCENTRY 0x5306
#define CDROMMULTISESSION 0x5310

#define CDROM_LBA 0x01
#define CDROM_DATA_TRACK 0x04

union cdrom_addr {
	struct {
		u8 minute, second, frame;
	} msf;
	int lba;
};

struct cdrom_tocentry {
	u8 cdte_track;
	u8 cdte_adr : 4;
	u8 cdte_ctrl : 4;
	u8 cdte_format;
	union cdrom_addr cdte_addr;
	u8 cdte_datamode;
};

struct cdrom_multisession {
	union cdrom_addr addr;
	u8 xa_flag;
	u8 addr_format;
};
