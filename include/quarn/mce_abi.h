#pragma once
/* The records of /dev/mcelog and its requests; plain C so user programs
 * share them. Every read hands out whole records. */
struct machine_check_record {
	unsigned long long status;
	unsigned long long misc;
	unsigned long long addr;
	unsigned long long mcgstatus;
	unsigned long long ip;
	unsigned long long tsc; /* 0 for what the banks held at start-up */
	unsigned long long reserved1;
	unsigned long long reserved2;
	unsigned char cs;
	unsigned char bank; /* MCE_THERMAL_BANK for a thermal event */
	unsigned char cpu;
	unsigned char finished;
	unsigned int pad;
};

#define MCE_LOG_LEN 32
#define MCE_THERMAL_BANK 0x80
#define MCE_LOG_SIGNATURE "MACHINECHECK"

/* Requests: 'M' << 8 | n, reading 4 bytes. */
#define MCE_GET_RECORD_LEN 0x80044d01u
#define MCE_GET_LOG_LEN 0x80044d02u
#define MCE_GETCLEAR_FLAGS 0x80044d03u

#define MCE_OVERFLOW 0 /* bit of the log's flags: an event was dropped */

/* Status bits of a bank. */
#define MCI_STATUS_VAL (1ull << 63)
#define MCI_STATUS_OVER (1ull << 62)
#define MCI_STATUS_UC (1ull << 61)
#define MCI_STATUS_EN (1ull << 60)
#define MCI_STATUS_MISCV (1ull << 59)
#define MCI_STATUS_ADDRV (1ull << 58)
#define MCI_STATUS_PCC (1ull << 57)
/* Of the global status. */
#define MCG_STATUS_RIPV (1ull << 0)
#define MCG_STATUS_EIPV (1ull << 1)
#define MCG_STATUS_MCIP (1ull << 2)
