/*
 * Defines the binary records that user programs and the kernel exchange for device settings, and
 * the table of hooks through which a driver serves them. Each record starts with its u32 command,
 * so reading four bytes is enough to tell which record follows. The records are a user-space
 * interface: the size assertions catch a field added, dropped or resized by mistake. Drivers fill
 * the slots of ethtool_ops they support, either with their own functions or with the ethtool_op_
 * helpers declared at the end.
 */
#pragma once
// The device tool interface: a driver's operations and the records of the
// commands carried by the 0x8946 ioctl.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct netdevice;

struct ethtool_drvinfo {
	u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char reserved1[32];
	char reserved2[12];
	u32 n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
};
static_assert(sizeof(struct ethtool_drvinfo) == 196);
// 4 bytes of command, five strings of 32 and 12 reserved bytes make 176; the five counters after
// them end the record at 196.
static_assert(__builtin_offsetof(struct ethtool_drvinfo, n_priv_flags) == 176);

struct ethtool_value {
	u32 cmd, data;
};

struct ethtool_perm_addr {
	u32 cmd, size;
	u8 data[];
};

struct ethtool_cmd {
	u32 cmd;
	u32 supported, advertising;
	u16 speed;
	u8 duplex, port, phy_address, transceiver, autoneg, mdio_support;
	u32 maxtxpkt, maxrxpkt;
	// Upper half of the speed, whose lower 16 bits are in speed. 100000 Mb/s is 1 * 65536 + 34464,
	// so speed_hi is 1 and speed 34464; speed alone stops at 65535.
	u16 speed_hi;
	u8 eth_tp_mdix, reserved2;
	u32 lp_advertising;
	u32 reserved[2];
};
static_assert(sizeof(struct ethtool_cmd) == 44);

struct ethtool_wolinfo {
	u32 cmd;
	u32 supported, wolopts;
	u8 sopass[6];
};
// The fields end at byte 18 and alignment adds two unnamed bytes. Clearing the whole record gives
// them a value; assigning the fields one by one does not.
static_assert(sizeof(struct ethtool_wolinfo) == 20);

// Headers of the commands whose data follows the record in user memory.
struct ethtool_regs {
	u32 cmd, version, len;
	u8 data[];
};
static_assert(sizeof(struct ethtool_regs) == 12);

struct ethtool_eeprom {
	u32 cmd, magic, offset, len;
	u8 data[];
};
static_assert(sizeof(struct ethtool_eeprom) == 16);

struct ethtool_test {
	u32 cmd, flags, reserved, len;
	u64 data[];
};
// The reserved word brings the header to 16 bytes, so the u64 results start on an 8-byte boundary
// without hidden padding, for 32-bit programs too.
static_assert(sizeof(struct ethtool_test) == 16);

struct ethtool_gstrings {
	u32 cmd, string_set, len;
	u8 data[];
};
static_assert(sizeof(struct ethtool_gstrings) == 12);

struct ethtool_stats {
	u32 cmd, n_stats;
	u64 data[];
};
// Two words of header put the first u64 at offset 8; ten values make a transfer of 8 + 10 * 8 = 88
// bytes.
static_assert(sizeof(struct ethtool_stats) == 8);

struct ethtool_coalesce {
	u32 cmd;
	u32 rx_coalesce_usecs, rx_max_coalesced_frames;
	u32 rx_coalesce_usecs_irq, rx_max_coalesced_frames_irq;
	u32 tx_coalesce_usecs, tx_max_coalesced_frames;
	u32 tx_coalesce_usecs_irq, tx_max_coalesced_frames_irq;
	u32 stats_block_coalesce_usecs;
	u32 use_adaptive_rx_coalesce, use_adaptive_tx_coalesce;
	u32 pkt_rate_low;
	u32 rx_coalesce_usecs_low, rx_max_coalesced_frames_low;
	u32 tx_coalesce_usecs_low, tx_max_coalesced_frames_low;
	u32 pkt_rate_high;
	u32 rx_coalesce_usecs_high, rx_max_coalesced_frames_high;
	u32 tx_coalesce_usecs_high, tx_max_coalesced_frames_high;
	u32 rate_sample_interval;
};
// 23 words of 4 bytes.
static_assert(sizeof(struct ethtool_coalesce) == 92);

struct ethtool_ringparam {
	u32 cmd;
	u32 rx_max_pending, rx_mini_max_pending, rx_jumbo_max_pending, tx_max_pending;
	u32 rx_pending, rx_mini_pending, rx_jumbo_pending, tx_pending;
};
static_assert(sizeof(struct ethtool_ringparam) == 36);

struct ethtool_pauseparam {
	u32 cmd, autoneg, rx_pause, tx_pause;
};
static_assert(sizeof(struct ethtool_pauseparam) == 16);

// Receive flow hashing: the fields hashed for one flow type.
struct ethtool_rxnfc {
	u32 cmd, flow_type;
	u64 data;
};
// The two words before data keep it at offset 8 for 32-bit and 64-bit programs alike.
static_assert(sizeof(struct ethtool_rxnfc) == 16);

// String sets of the strings command and the set counts; strings are
// ETH_GSTRING_LEN bytes each.
enum { ETH_SS_TEST = 0, ETH_SS_STATS = 1, ETH_SS_PRIV_FLAGS = 2 };
#define ETH_GSTRING_LEN 32

// Slots in the order the dispatcher knows them; an empty slot fails its command.
struct ethtool_ops {
	int (*get_settings)(struct netdevice *dev, struct ethtool_cmd *cmd);
	int (*set_settings)(struct netdevice *dev, struct ethtool_cmd *cmd);
	void (*get_drvinfo)(struct netdevice *dev, struct ethtool_drvinfo *info);
	int (*get_regs_len)(struct netdevice *dev);
	// The contents go to buf, not to the record's data member, which stands for user memory. The
	// hook cannot report failure, and the buffer has to be sized beforehand, which is what
	// get_regs_len is for.
	void (*get_regs)(struct netdevice *dev, struct ethtool_regs *regs, void *buf);
	// Returns nothing, so a device without wake-up support can say so only through an empty
	// supported mask.
	void (*get_wol)(struct netdevice *dev, struct ethtool_wolinfo *wol);
	int (*set_wol)(struct netdevice *dev, struct ethtool_wolinfo *wol);
	u32 (*get_msglevel)(struct netdevice *dev);
	void (*set_msglevel)(struct netdevice *dev, u32 level);
	int (*nway_reset)(struct netdevice *dev);
	u32 (*get_link)(struct netdevice *dev);
	int (*get_eeprom_len)(struct netdevice *dev);
	int (*get_eeprom)(struct netdevice *dev, struct ethtool_eeprom *ee, u8 *buf);
	int (*set_eeprom)(struct netdevice *dev, struct ethtool_eeprom *ee, u8 *buf);
	int (*get_coalesce)(struct netdevice *dev, struct ethtool_coalesce *c);
	int (*set_coalesce)(struct netdevice *dev, struct ethtool_coalesce *c);
	void (*get_ringparam)(struct netdevice *dev, struct ethtool_ringparam *r);
	int (*set_ringparam)(struct netdevice *dev, struct ethtool_ringparam *r);
	void (*get_pauseparam)(struct netdevice *dev, struct ethtool_pauseparam *p);
	int (*set_pauseparam)(struct netdevice *dev, struct ethtool_pauseparam *p);
	u32 (*get_rx_csum)(struct netdevice *dev);
	int (*set_rx_csum)(struct netdevice *dev, u32 data);
	u32 (*get_tx_csum)(struct netdevice *dev);
	int (*set_tx_csum)(struct netdevice *dev, u32 data);
	u32 (*get_sg)(struct netdevice *dev);
	int (*set_sg)(struct netdevice *dev, u32 data);
	u32 (*get_tso)(struct netdevice *dev);
	int (*set_tso)(struct netdevice *dev, u32 data);
	void (*self_test)(struct netdevice *dev, struct ethtool_test *test, u64 *results);
	// No buffer size is passed, so the caller must provide ETH_GSTRING_LEN bytes for each string
	// of the set: 10 strings need 320 bytes. The count must therefore agree with what the driver
	// writes here.
	void (*get_strings)(struct netdevice *dev, u32 set, u8 *buf);
	int (*phys_id)(struct netdevice *dev, u32 seconds);
	// Values carry no names of their own; value i belongs to string i of the ETH_SS_STATS set, so
	// both hooks must keep the same order.
	void (*get_ethtool_stats)(struct netdevice *dev, struct ethtool_stats *stats, u64 *values);
	// May refuse with an error, whereas complete has no way to report one.
	int (*begin)(struct netdevice *dev);
	void (*complete)(struct netdevice *dev);
	u32 (*get_ufo)(struct netdevice *dev);
	int (*set_ufo)(struct netdevice *dev, u32 data);
	u32 (*get_flags)(struct netdevice *dev);
	int (*set_flags)(struct netdevice *dev, u32 data);
	u32 (*get_priv_flags)(struct netdevice *dev);
	int (*set_priv_flags)(struct netdevice *dev, u32 data);
	int (*get_sset_count)(struct netdevice *dev, int set);
	int (*self_test_count)(struct netdevice *dev);
	int (*get_stats_count)(struct netdevice *dev);
	int (*get_rxhash)(struct netdevice *dev, struct ethtool_rxnfc *info);
	int (*set_rxhash)(struct netdevice *dev, struct ethtool_rxnfc *info);
	// The area comes without a length, so its size has to be settled outside this call.
	void (*fill_extended_stats)(struct netdevice *dev, u8 *area);
};

EXTERN_C_BEGIN
u32 ethtool_op_get_link(struct netdevice *dev);
u32 ethtool_op_get_tx_csum(struct netdevice *dev);
// This and the two setters after it share the signature of the set_tx_csum slot; a driver installs
// the one that matches its checksum hardware.
int ethtool_op_set_tx_csum(struct netdevice *dev, u32 data);
int ethtool_op_set_tx_hw_csum(struct netdevice *dev, u32 data);
int ethtool_op_set_tx_ipv6_csum(struct netdevice *dev, u32 data);
u32 ethtool_op_get_sg(struct netdevice *dev);
int ethtool_op_set_sg(struct netdevice *dev, u32 data);
u32 ethtool_op_get_tso(struct netdevice *dev);
int ethtool_op_set_tso(struct netdevice *dev, u32 data);
u32 ethtool_op_get_ufo(struct netdevice *dev);
int ethtool_op_set_ufo(struct netdevice *dev, u32 data);
u32 ethtool_op_get_flags(struct netdevice *dev);
int ethtool_op_set_flags(struct netdevice *dev, u32 data);
EXTERN_C_END
