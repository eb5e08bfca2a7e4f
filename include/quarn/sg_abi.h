#pragma once
/* Commands of SCSI generic callers (ioctl number space 0x22xx) and the
   SCSI ioctls; plain C so user programs share them. */
#define SG_IO 0x2285
#define SG_GET_VERSION_NUM 0x2282
#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_EMULATED_HOST 0x2203
#define SG_SCSI_RESET 0x2284
#define SCSI_IOCTL_SEND_COMMAND 1
#define SCSI_IOCTL_GET_IDLUN 0x5382
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386
#define SCSI_IOCTL_PROBE_HOST 0x5385
#define CDROM_SEND_PACKET 0x5393
#define CDROMCLOSETRAY 0x5319
#define CDROMEJECT 0x5309
#define SG_DXFER_NONE (-1)
#define SG_DXFER_TO_DEV (-2)
#define SG_DXFER_FROM_DEV (-3)
#define SG_DXFER_TO_FROM_DEV (-4)
#define SG_DXFER_UNKNOWN (-5)

/* The version 3 header of SG_IO: copied in and out whole. */
struct sg_io_hdr {
	int interface_id; /* 'S' */
	int dxfer_direction;
	unsigned char cmd_len;
	unsigned char mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	unsigned long long dxferp;
	unsigned long long cmdp;
	unsigned long long sbp;
	unsigned int timeout; /* ms */
	unsigned int flags;
	int pack_id;
	unsigned long long usr_ptr;
	unsigned char status;
	unsigned char masked_status;
	unsigned char msg_status;
	unsigned char sb_len_wr;
	unsigned short host_status;
	unsigned short driver_status;
	int resid;
	unsigned int duration;
	unsigned int info;
};

/* The CD-ROM packet command record of CDROM_SEND_PACKET (64 bytes). */
#define CGC_DATA_UNKNOWN 0
#define CGC_DATA_WRITE 1
#define CGC_DATA_READ 2
#define CGC_DATA_NONE 3
struct cdrom_generic_command {
	unsigned char cmd[12];
	unsigned char pad0[4];
	unsigned long long buffer;
	unsigned int buflen;
	int stat;
	unsigned long long sense;
	unsigned char data_direction;
	unsigned char pad1[3];
	int quiet;
	int timeout; /* clock ticks of 10 ms */
	unsigned char pad2[4];
	unsigned long long reserved;
};
