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
static_assert(__builtin_offsetof(struct ethtool_drvinfo, n_priv_flags) == 176);

struct ethtool_value {
	u32 cmd, data;
};

struct ethtool_perm_addr {
	u32 cmd, size;
	u8 data[];
};

// Slots in the order the dispatcher knows them; an empty slot fails its command.
struct ethtool_ops {
	int (*get_settings)(struct netdevice *dev, void *cmd);
	int (*set_settings)(struct netdevice *dev, void *cmd);
	void (*get_drvinfo)(struct netdevice *dev, struct ethtool_drvinfo *info);
	int (*get_regs_len)(struct netdevice *dev);
	void (*get_regs)(struct netdevice *dev, void *regs, void *buf);
	void (*get_wol)(struct netdevice *dev, void *wol);
	int (*set_wol)(struct netdevice *dev, void *wol);
	u32 (*get_msglevel)(struct netdevice *dev);
	void (*set_msglevel)(struct netdevice *dev, u32 level);
	int (*nway_reset)(struct netdevice *dev);
	u32 (*get_link)(struct netdevice *dev);
	int (*get_eeprom_len)(struct netdevice *dev);
	int (*get_eeprom)(struct netdevice *dev, void *ee, u8 *buf);
	int (*set_eeprom)(struct netdevice *dev, void *ee, u8 *buf);
	int (*get_coalesce)(struct netdevice *dev, void *c);
	int (*set_coalesce)(struct netdevice *dev, void *c);
	void (*get_ringparam)(struct netdevice *dev, void *r);
	int (*set_ringparam)(struct netdevice *dev, void *r);
	void (*get_pauseparam)(struct netdevice *dev, void *p);
	int (*set_pauseparam)(struct netdevice *dev, void *p);
	u32 (*get_rx_csum)(struct netdevice *dev);
	int (*set_rx_csum)(struct netdevice *dev, u32 data);
	u32 (*get_tx_csum)(struct netdevice *dev);
	int (*set_tx_csum)(struct netdevice *dev, u32 data);
	u32 (*get_sg)(struct netdevice *dev);
	int (*set_sg)(struct netdevice *dev, u32 data);
	u32 (*get_tso)(struct netdevice *dev);
	int (*set_tso)(struct netdevice *dev, u32 data);
	void (*self_test)(struct netdevice *dev, void *test, u64 *results);
	void (*get_strings)(struct netdevice *dev, u32 set, u8 *buf);
	int (*phys_id)(struct netdevice *dev, u32 seconds);
	void (*get_ethtool_stats)(struct netdevice *dev, void *stats, u64 *values);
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
	int (*get_rxhash)(struct netdevice *dev, void *info);
	int (*set_rxhash)(struct netdevice *dev, void *info);
	void (*fill_extended_stats)(struct netdevice *dev, u8 *area);
};

EXTERN_C_BEGIN
u32 ethtool_op_get_link(struct netdevice *dev);
u32 ethtool_op_get_tx_csum(struct netdevice *dev);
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
