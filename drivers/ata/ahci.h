#pragma once
// The AHCI register interface and the driver's per-host and per-port
// records (shared with the driver's tests).
#include <quarn/types.h>
#include <quarn/timer.h>
#include <quarn/dma-mapping.h>
#include <quarn/libata.h>

struct ata_link;

enum : unsigned {
	AHCI_PCI_BAR = 5,
	AHCI_MAX_PORTS = 32,
	AHCI_MAX_SG = 168,
	AHCI_DMA_BOUNDARY = 0xffffffff,
	AHCI_MAX_CMDS = 32,
	AHCI_CMD_SZ = 32,
	AHCI_CMD_SLOT_SZ = AHCI_MAX_CMDS * AHCI_CMD_SZ,
	AHCI_RX_FIS_SZ = 256,
	AHCI_CMD_TBL_CDB = 0x40,
	AHCI_CMD_TBL_HDR_SZ = 0x80,
	AHCI_CMD_TBL_SZ = AHCI_CMD_TBL_HDR_SZ + (AHCI_MAX_SG * 16),
	AHCI_CMD_TBL_AR_SZ = AHCI_CMD_TBL_SZ * AHCI_MAX_CMDS,
	AHCI_PORT_PRIV_DMA_SZ = AHCI_CMD_SLOT_SZ + AHCI_CMD_TBL_AR_SZ + AHCI_RX_FIS_SZ,
	AHCI_EM_SLOTS = 8,

	AHCI_CMD_ATAPI = 1u << 5,
	AHCI_CMD_WRITE = 1u << 6,
	AHCI_CMD_PREFETCH = 1u << 7,
	AHCI_CMD_RESET = 1u << 8,
	AHCI_CMD_CLR_BUSY = 1u << 10,

	RX_FIS_D2H_REG = 0x40,
	RX_FIS_SDB = 0x58,
	RX_FIS_UNK = 0x60,

	// host registers
	HOST_CAP = 0x00,
	HOST_CTL = 0x04,
	HOST_IRQ_STAT = 0x08,
	HOST_PORTS_IMPL = 0x0c,
	HOST_VERSION = 0x10,
	HOST_EM_LOC = 0x1c,
	HOST_EM_CTL = 0x20,

	HOST_RESET = 1u << 0,
	HOST_IRQ_EN = 1u << 1,
	HOST_AHCI_EN = 1u << 31,

	HOST_CAP_EMS = 1u << 6,
	HOST_CAP_SSC = 1u << 14,
	HOST_CAP_PMP = 1u << 17,
	HOST_CAP_CLO = 1u << 24,
	HOST_CAP_ALPM = 1u << 26,
	HOST_CAP_SSS = 1u << 27,
	HOST_CAP_SNTF = 1u << 29,
	HOST_CAP_NCQ = 1u << 30,
	HOST_CAP_64 = 1u << 31,

	// port registers, from the port's base
	PORT_LST_ADDR = 0x00,
	PORT_LST_ADDR_HI = 0x04,
	PORT_FIS_ADDR = 0x08,
	PORT_FIS_ADDR_HI = 0x0c,
	PORT_IRQ_STAT = 0x10,
	PORT_IRQ_MASK = 0x14,
	PORT_CMD = 0x18,
	PORT_TFDATA = 0x20,
	PORT_SIG = 0x24,
	PORT_CMD_ISSUE = 0x38,
	PORT_SCR_STAT = 0x28,
	PORT_SCR_CTL = 0x2c,
	PORT_SCR_ERR = 0x30,
	PORT_SCR_ACT = 0x34,
	PORT_SCR_NTF = 0x3c,

	PORT_IRQ_COLD_PRES = 1u << 31,
	PORT_IRQ_TF_ERR = 1u << 30,
	PORT_IRQ_HBUS_ERR = 1u << 29,
	PORT_IRQ_HBUS_DATA_ERR = 1u << 28,
	PORT_IRQ_IF_ERR = 1u << 27,
	PORT_IRQ_IF_NONFATAL = 1u << 26,
	PORT_IRQ_OVERFLOW = 1u << 24,
	PORT_IRQ_BAD_PMP = 1u << 23,
	PORT_IRQ_PHYRDY = 1u << 22,
	PORT_IRQ_DEV_ILCK = 1u << 7,
	PORT_IRQ_CONNECT = 1u << 6,
	PORT_IRQ_SG_DONE = 1u << 5,
	PORT_IRQ_UNK_FIS = 1u << 4,
	PORT_IRQ_SDB_FIS = 1u << 3,
	PORT_IRQ_DMAS_FIS = 1u << 2,
	PORT_IRQ_PIOS_FIS = 1u << 1,
	PORT_IRQ_D2H_REG_FIS = 1u << 0,
	PORT_IRQ_FREEZE = 0x28c00050,
	PORT_IRQ_ERROR = 0x78c00050,
	DEF_PORT_IRQ = 0x78c0007f,

	PORT_CMD_ASP = 1u << 27,
	PORT_CMD_ALPE = 1u << 26,
	PORT_CMD_ATAPI = 1u << 24,
	PORT_CMD_PMP = 1u << 17,
	PORT_CMD_LIST_ON = 1u << 15,
	PORT_CMD_FIS_ON = 1u << 14,
	PORT_CMD_FIS_RX = 1u << 4,
	PORT_CMD_CLO = 1u << 3,
	PORT_CMD_POWER_ON = 1u << 2,
	PORT_CMD_SPIN_UP = 1u << 1,
	PORT_CMD_START = 1u << 0,
	PORT_CMD_ICC_MASK = 0xfu << 28,
	PORT_CMD_ICC_ACTIVE = 0x1u << 28,

	EM_CTL_RST = 1u << 9,
	EM_CTL_TM = 1u << 8,
	EM_CTL_LED = 1u << 16,
	EM_CTL_ALHD = 1u << 26,
	EM_MSG_LED_VALUE_ON = 0x00010000,
	EM_MSG_LED_VALUE_ACTIVITY = 0x00070000,
};
static_assert(AHCI_PORT_PRIV_DMA_SZ == 91392);

// Host quirks.
enum : u32 {
	AHCI_QUIRK_NO_NCQ = 1u << 0,
	AHCI_QUIRK_IGN_IRQ_IF_ERR = 1u << 1,
	AHCI_QUIRK_IGN_SERR_INTERNAL = 1u << 2,
	AHCI_QUIRK_32BIT_ONLY = 1u << 3,
	AHCI_QUIRK_MV_PATA = 1u << 4,
	AHCI_QUIRK_NO_MSI = 1u << 5,
	AHCI_QUIRK_NO_PMP = 1u << 6,
	AHCI_QUIRK_NO_HOTPLUG = 1u << 7,
	AHCI_QUIRK_SECT255 = 1u << 8,
	AHCI_QUIRK_YES_NCQ = 1u << 9,
};

struct ahci_cmd_hdr {
	u32 opts;
	u32 status;
	u32 tbl_addr;
	u32 tbl_addr_hi;
	u32 reserved[4];
};
static_assert(sizeof(struct ahci_cmd_hdr) == AHCI_CMD_SZ);

struct ahci_sg {
	u32 addr;
	u32 addr_hi;
	u32 reserved;
	u32 flags_size;
};
static_assert(sizeof(struct ahci_sg) == 16);

struct ahci_em_priv {
	int blink_state;
	struct wheel_timer timer;
	unsigned long saved_activity;
	unsigned long activity;
	unsigned long led_state;
};

struct ahci_host_priv {
	u32 flags;
	u32 cap;
	u32 port_map;
	u32 saved_cap;
	u32 saved_port_map;
	u32 em_loc;
};

struct ahci_port_priv {
	struct ata_link *active_link;
	struct ahci_cmd_hdr *cmd_slot;
	dma_addr_t cmd_slot_dma;
	u8 *cmd_tbl;
	dma_addr_t cmd_tbl_dma;
	u8 *rx_fis;
	dma_addr_t rx_fis_dma;
	u32 intr_mask;
	struct ahci_em_priv em_priv[AHCI_EM_SLOTS];
};

static inline int ahci_nr_ports(u32 cap) { return (cap & 0x1f) + 1; }

EXTERN_C_BEGIN
void ahci_save_initial_config(struct device *dev, struct ahci_host_priv *hpriv, u8 *mmio, u16 vendor,
			      u16 device);
void ahci_sw_activity_blink(unsigned long arg);
int ahci_scr_read(struct ata_port *ap, unsigned int sc_reg, u32 *val);
int ahci_scr_write(struct ata_port *ap, unsigned int sc_reg, u32 val);
int ahci_kick_engine(struct ata_port *ap, int force_restart);
int ahci_softreset(struct ata_link *link, unsigned int *class_, unsigned long deadline);
int ahci_sb600_softreset(struct ata_link *link, unsigned int *class_, unsigned long deadline);
int ahci_vt8251_hardreset(struct ata_link *link, unsigned int *class_, unsigned long deadline);
int ahci_enable_alpm(struct ata_port *ap, enum link_pm policy);
ssize_t ahci_led_store(struct ata_port *ap, const char *buf, size_t size);
ssize_t ahci_activity_store(struct ata_device *dev, int val);
irqreturn_t ahci_interrupt(int irq, void *dev_instance);
extern struct ata_port_operations ahci_ops;
EXTERN_C_END
