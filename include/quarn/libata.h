/*
 * Declares the data model and entry points that controller drivers, the command path, error
 * handling and the SCSI layer share. An ata_host points to its ports, an ata_port embeds its host
 * link and 32 command slots, and a link embeds two device slots; back pointers lead from a device
 * up to its host. A command is an ata_queued_cmd: it carries a taskfile, goes out through the
 * slots of ata_port_operations, and ends with a result taskfile and an error mask. Errors gather
 * in the link's ata_link_error_info, and error handling keeps its working state in
 * ata_eh_workspace. The inline helpers decode protocols, classes and IDENTIFY words from memory,
 * without touching hardware.
 */
#pragma once
// ATA hosts, ports, links, devices and queued commands: the library that
// makes SATA controllers SCSI hosts. A controller driver fills an
// operation table and hands everything else (issue, translation, probing,
// resets, error handling, registration) to it.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <quarn/scatterlist.h>
#include <quarn/dma-mapping.h>
#include <quarn/irq.h>

// These types appear below as pointers alone, so a forward declaration is enough and a user of
// this header need not pull in the SCSI, PCI or ACPI headers. Embedding one by value would need
// its full definition here.
struct device;
struct scsi_host;
struct scsi_device;
struct scsi_command;
struct scsi_host_template;
struct device_attribute;
struct pci_dev;
struct block_device;
union acpi_object;

// ATA commands and registers.
enum : u8 {
	ATA_CMD_DEV_RESET = 0x08,
	ATA_CMD_READ = 0xc8,
	// The _EXT opcodes are the 48-bit address forms, which also use the hob_ bytes of the
	// taskfile; the plain ones carry a 28-bit address. Opcode and ATA_TFLAG_LBA48 must therefore
	// agree, or the device takes a truncated address.
	ATA_CMD_READ_EXT = 0x25,
	ATA_CMD_WRITE = 0xca,
	ATA_CMD_WRITE_EXT = 0x35,
	ATA_CMD_WRITE_FUA_EXT = 0x3d,
	ATA_CMD_FPDMA_READ = 0x60,
	ATA_CMD_FPDMA_WRITE = 0x61,
	ATA_CMD_PIO_READ = 0x20,
	ATA_CMD_PIO_READ_EXT = 0x24,
	ATA_CMD_PIO_WRITE = 0x30,
	ATA_CMD_PIO_WRITE_EXT = 0x34,
	ATA_CMD_READ_MULTI = 0xc4,
	ATA_CMD_READ_MULTI_EXT = 0x29,
	ATA_CMD_WRITE_MULTI = 0xc5,
	ATA_CMD_WRITE_MULTI_EXT = 0x39,
	ATA_CMD_WRITE_MULTI_FUA_EXT = 0xce,
	ATA_CMD_VERIFY = 0x40,
	ATA_CMD_VERIFY_EXT = 0x42,
	ATA_CMD_FLUSH = 0xe7,
	ATA_CMD_FLUSH_EXT = 0xea,
	ATA_CMD_STANDBYNOW1 = 0xe0,
	ATA_CMD_STANDBY = 0xe2,
	ATA_CMD_SLEEP = 0xe6,
	ATA_CMD_ID_ATA = 0xec,
	ATA_CMD_ID_ATAPI = 0xa1,
	ATA_CMD_PACKET = 0xa0,
	ATA_CMD_SET_FEATURES = 0xef,
	ATA_CMD_SET_MULTI = 0xc6,
	ATA_CMD_INIT_DEV_PARAMS = 0x91,
	ATA_CMD_READ_NATIVE_MAX = 0xf8,
	ATA_CMD_READ_NATIVE_MAX_EXT = 0x27,
	ATA_CMD_SET_MAX = 0xf9,
	ATA_CMD_SET_MAX_EXT = 0x37,
	ATA_CMD_READ_LOG_EXT = 0x2f,
	ATA_CMD_SMART = 0xb0,
	ATA_CMD_CONF_OVERLAY = 0xb1,
	ATA_CMD_SEC_FREEZE_LOCK = 0xf5,
};
// Subcodes of SET FEATURES, which go in the feature register with ATA_CMD_SET_FEATURES. The
// write-cache pair differs in bit 7: 0x02 turns it on, 0x82 turns it off.
enum : u8 {
	SETFEATURES_XFER = 0x03,
	SETFEATURES_WC_ON = 0x02,
	SETFEATURES_WC_OFF = 0x82,
	SETFEATURES_SPINUP = 0x07,
	SETFEATURES_SATA_ENABLE = 0x10,
	// Not subcodes but the features that SETFEATURES_SATA_ENABLE switches on, sent in the sector
	// count. That is why SATA_DIPM can share the value 0x03 with SETFEATURES_XFER without a clash.
	SATA_AN = 0x05,
	SATA_DIPM = 0x03,
};
// Bits of several registers in one enum, so values repeat: 0x80 is ATA_BUSY in Status but ATA_ICRC
// in Error, and 0x04 is ATA_ABORTED in Error but ATA_SRST in Device Control. A constant has
// meaning only against the register it belongs to.
enum : u8 {
	ATA_BUSY = 0x80,
	ATA_DRDY = 0x40,
	ATA_DF = 0x20,
	ATA_DRQ = 0x08,
	ATA_ERR = 0x01,
	ATA_ICRC = 0x80,
	ATA_UNC = 0x40,
	ATA_IDNF = 0x10,
	ATA_ABORTED = 0x04,
	ATA_SRST = 0x04,
	// The last three build the device register. Drive 1 in LBA mode, for example, is 0xa0 | 0x40 |
	// 0x10 = 0xf0, and drive 0 is 0xe0.
	ATA_DEVICE_OBS = 0xa0,
	ATA_DEV1 = 0x10,
	ATA_LBA = 0x40,
};

// Kinds of ATAPI packet commands (atapi_cmd_type).
enum { ATAPI_READ, ATAPI_WRITE, ATAPI_READ_CD, ATAPI_PASS_THRU, ATAPI_MISC };

// Taskfile protocols and their flags.
enum : u8 {
	// The value is 0, so a zeroed taskfile has no protocol until one is set. ata_prot_flags gives
	// it no flags at all.
	ATA_PROT_UNKNOWN,
	ATA_PROT_NODATA,
	ATA_PROT_PIO,
	ATA_PROT_DMA,
	ATA_PROT_NCQ,
	ATAPI_PROT_NODATA,
	ATAPI_PROT_PIO,
	ATAPI_PROT_DMA,
};
enum : unsigned {
	ATA_PROT_FLAG_PIO = 1u << 0,
	ATA_PROT_FLAG_DMA = 1u << 1,
	ATA_PROT_FLAG_NCQ = 1u << 2,
	ATA_PROT_FLAG_ATAPI = 1u << 3,
	// A union of two bits: testing with & asks whether data moves by either method. Comparing for
	// equality would fail for real protocols, which carry one of the two.
	ATA_PROT_FLAG_DATA = ATA_PROT_FLAG_PIO | ATA_PROT_FLAG_DMA,
};

// Taskfile flags.
enum : unsigned long {
	ATA_TFLAG_LBA48 = 1ul << 0,
	ATA_TFLAG_ISADDR = 1ul << 1,
	ATA_TFLAG_DEVICE = 1ul << 2,
	ATA_TFLAG_WRITE = 1ul << 3,
	ATA_TFLAG_LBA = 1ul << 4,
	ATA_TFLAG_FUA = 1ul << 5,
	ATA_TFLAG_POLLING = 1ul << 6,
};

// The register image of one command, used in both directions. The hob_ bytes are the high half of
// a 48-bit command: block 0x123456789a has lbal 0x9a, lbam 0x78, lbah 0x56, hob_lbal 0x34,
// hob_lbam 0x12 and hob_lbah 0. In a result, feature holds the Error register, just as command
// holds Status, so a result must not be issued again as it is.
struct ata_taskfile {
	unsigned long flags;
	u8 protocol;
	u8 ctl;
	u8 hob_feature, hob_nsect, hob_lbal, hob_lbam, hob_lbah;
	u8 feature, nsect, lbal, lbam, lbah;
	u8 device;
	u8 command; // the Status register once the command ends
};

// Port flags.
enum : unsigned long {
	ATA_FLAG_SLAVE_POSS = 1ul << 0,
	ATA_FLAG_SATA = 1ul << 1,
	ATA_FLAG_NO_LEGACY = 1ul << 2,
	ATA_FLAG_MMIO = 1ul << 3,
	ATA_FLAG_NO_ATAPI = 1ul << 6,
	ATA_FLAG_PIO_DMA = 1ul << 7,
	ATA_FLAG_PIO_LBA48 = 1ul << 8,
	ATA_FLAG_PIO_POLLING = 1ul << 9,
	ATA_FLAG_NCQ = 1ul << 10,
	ATA_FLAG_NO_IORDY = 1ul << 16,
	ATA_FLAG_ACPI_SATA = 1ul << 17,
	ATA_FLAG_AN = 1ul << 18,
	ATA_FLAG_PMP = 1ul << 19,
	ATA_FLAG_IPM = 1ul << 20,
	ATA_FLAG_EM = 1ul << 21,
	ATA_FLAG_SW_ACTIVITY = 1ul << 22,
	ATA_FLAG_DISABLED = 1ul << 23,
};

// Port states.
enum : unsigned {
	ATA_PFLAG_EH_PENDING = 1u << 0,
	ATA_PFLAG_EH_IN_PROGRESS = 1u << 1,
	ATA_PFLAG_FROZEN = 1u << 2,
	ATA_PFLAG_RECOVERED = 1u << 3,
	ATA_PFLAG_LOADING = 1u << 4,
	ATA_PFLAG_UNLOADING = 1u << 5,
	ATA_PFLAG_SCSI_HOTPLUG = 1u << 6,
	ATA_PFLAG_INITIALIZING = 1u << 7,
	ATA_PFLAG_RESETTING = 1u << 8,
	ATA_PFLAG_SUSPENDED = 1u << 17,
	ATA_PFLAG_PM_PENDING = 1u << 18,
	ATA_PFLAG_INIT_GTM_VALID = 1u << 19,
};

// Link flags.
enum : unsigned {
	ATA_LFLAG_HRST_TO_RESUME = 1u << 0,
	ATA_LFLAG_NO_HRST = 1u << 1,
	ATA_LFLAG_NO_SRST = 1u << 2,
	ATA_LFLAG_ASSUME_ATA = 1u << 3,
	ATA_LFLAG_ASSUME_SEMB = 1u << 4,
	ATA_LFLAG_NO_RETRY = 1u << 5,
	ATA_LFLAG_DISABLED = 1u << 6,
	// the driver's own: a software activity LED blinks for this link
	ATA_LFLAG_SW_ACTIVITY = 1u << 7,
};

// Device flags.
enum : unsigned long {
	ATA_DFLAG_LBA = 1ul << 0,
	ATA_DFLAG_LBA48 = 1ul << 1,
	ATA_DFLAG_CDB_INTR = 1ul << 2,
	ATA_DFLAG_NCQ = 1ul << 3,
	ATA_DFLAG_FLUSH_EXT = 1ul << 4,
	ATA_DFLAG_ACPI_PENDING = 1ul << 5,
	ATA_DFLAG_ACPI_FAILED = 1ul << 6,
	ATA_DFLAG_AN = 1ul << 7,
	ATA_DFLAG_HIPM = 1ul << 8,
	ATA_DFLAG_DIPM = 1ul << 9,
	ATA_DFLAG_DMADIR = 1ul << 10,
	// Bits 0 to 11, the value 0xfff, which covers ATA_DFLAG_LBA up to ATA_DFLAG_DMADIR. A flag's
	// bit position decides its lifetime: one that describes the current configuration belongs
	// below bit 12, and one that must outlast a clearing with this mask belongs above.
	ATA_DFLAG_CFG_MASK = (1ul << 12) - 1,
	ATA_DFLAG_PIO = 1ul << 12,
	ATA_DFLAG_NCQ_OFF = 1ul << 13,
	ATA_DFLAG_SPUNDOWN = 1ul << 14,
	ATA_DFLAG_SLEEPING = 1ul << 15,
	ATA_DFLAG_DUBIOUS_XFER = 1ul << 16,
	// Bits 0 to 23, the value 0xffffff, so it takes in the configuration flags and ATA_DFLAG_PIO
	// to ATA_DFLAG_DUBIOUS_XFER as well. The two detach flags start at bit 24 and survive a
	// clearing with this mask; moved lower, a pending detach would be lost.
	ATA_DFLAG_INIT_MASK = (1ul << 24) - 1,
	ATA_DFLAG_DETACH = 1ul << 24,
	ATA_DFLAG_DETACHED = 1ul << 25,
};

// Device classes.
enum : unsigned {
	// The order matters: a usable class is followed directly by its unsupported twin, such as
	// ATA_DEV_ATAPI 3 and ATA_DEV_ATAPI_UNSUP 4. Adding one to an enabled class thus disables it
	// and still keeps what kind of device it was. A new class must be added as such a pair.
	ATA_DEV_UNKNOWN,
	ATA_DEV_ATA,
	ATA_DEV_ATA_UNSUP,
	ATA_DEV_ATAPI,
	ATA_DEV_ATAPI_UNSUP,
	ATA_DEV_PMP,
	ATA_DEV_PMP_UNSUP,
	ATA_DEV_SEMB,
	ATA_DEV_SEMB_UNSUP,
	ATA_DEV_NONE,
};

// Cable types.
enum : unsigned {
	ATA_CBL_NONE,
	ATA_CBL_PATA40,
	ATA_CBL_PATA80,
	ATA_CBL_PATA40_SHORT,
	ATA_CBL_PATA_UNK,
	ATA_CBL_PATA_IGN,
	ATA_CBL_SATA,
};

// Command flags.
enum : unsigned long {
	ATA_QCFLAG_ACTIVE = 1ul << 0,
	ATA_QCFLAG_DMAMAP = 1ul << 1,
	ATA_QCFLAG_IO = 1ul << 3,
	ATA_QCFLAG_RESULT_TF = 1ul << 4,
	ATA_QCFLAG_CLEAR_EXCL = 1ul << 5,
	ATA_QCFLAG_QUIET = 1ul << 6,
	ATA_QCFLAG_RETRY = 1ul << 7,
	ATA_QCFLAG_FAILED = 1ul << 16,
	ATA_QCFLAG_SENSE_VALID = 1ul << 17,
	ATA_QCFLAG_EH_SCHEDULED = 1ul << 18,
};

// Error mask.
enum : unsigned {
	// Single bits, because one command can fail for several reasons at once and the causes are
	// ORed together in err_mask. Zero means no error.
	AC_ERR_DEV = 1u << 0,
	AC_ERR_HSM = 1u << 1,
	AC_ERR_TIMEOUT = 1u << 2,
	AC_ERR_MEDIA = 1u << 3,
	AC_ERR_ATA_BUS = 1u << 4,
	AC_ERR_HOST_BUS = 1u << 5,
	AC_ERR_SYSTEM = 1u << 6,
	AC_ERR_INVALID = 1u << 7,
	AC_ERR_OTHER = 1u << 8,
	AC_ERR_NODEV_HINT = 1u << 9,
	AC_ERR_NCQ = 1u << 10,
};

// EH actions and EH-info flags.
enum : unsigned {
	ATA_EH_REVALIDATE = 1u << 0,
	ATA_EH_SOFTRESET = 1u << 1,
	ATA_EH_HARDRESET = 1u << 2,
	// Either kind of reset. Testing an action mask with & against this asks whether a reset is
	// wanted; which kind takes a test of the single bits.
	ATA_EH_RESET = ATA_EH_SOFTRESET | ATA_EH_HARDRESET,
	ATA_EH_ENABLE_LINK = 1u << 3,
	ATA_EH_LPM = 1u << 4,
	// Actions that can be asked for one device, through dev_action, without involving the other on
	// the link. Resets, link enabling and power policy lie outside it because they affect the link
	// as a whole.
	ATA_EH_PERDEV_MASK = ATA_EH_REVALIDATE,
};
enum : unsigned {
	ATA_EHI_HOTPLUGGED = 1u << 0,
	ATA_EHI_RESUME_LINK = 1u << 1,
	ATA_EHI_NO_AUTOPSY = 1u << 2,
	ATA_EHI_QUIET = 1u << 3,
	ATA_EHI_DID_SOFTRESET = 1u << 16,
	ATA_EHI_DID_HARDRESET = 1u << 17,
	// Tells that some reset has been done, whichever kind: bits 16 and 17, the value 0x30000.
	ATA_EHI_DID_RESET = ATA_EHI_DID_SOFTRESET | ATA_EHI_DID_HARDRESET,
	ATA_EHI_PRINTINFO = 1u << 18,
	ATA_EHI_SETMODE = 1u << 19,
	ATA_EHI_POST_SETMODE = 1u << 20,
};

// Horkage.
enum : unsigned {
	ATA_HORKAGE_DIAGNOSTIC = 1u << 0,
	ATA_HORKAGE_NODMA = 1u << 1,
	ATA_HORKAGE_NONCQ = 1u << 2,
	ATA_HORKAGE_MAX_SEC_128 = 1u << 3,
	ATA_HORKAGE_BROKEN_HPA = 1u << 4,
	ATA_HORKAGE_DISABLE = 1u << 5,
	ATA_HORKAGE_HPA_SIZE = 1u << 6,
	ATA_HORKAGE_IPM = 1u << 7,
	ATA_HORKAGE_IVB = 1u << 8,
	ATA_HORKAGE_STUCK_ERR = 1u << 9,
	ATA_HORKAGE_FIRMWARE_WARN = 1u << 12,
};

// Message classes.
enum : unsigned {
	ATA_MSG_DRV = 1u << 0,
	ATA_MSG_INFO = 1u << 1,
	ATA_MSG_PROBE = 1u << 2,
	ATA_MSG_WARN = 1u << 3,
	ATA_MSG_CTL = 1u << 5,
};

// Link power policies.
enum link_pm : unsigned { NOT_AVAILABLE, MIN_POWER, MAX_PERFORMANCE, MEDIUM_POWER };

// SCRs.
enum : int { SCR_STATUS, SCR_ERROR, SCR_CONTROL, SCR_ACTIVE, SCR_NOTIFICATION };

// Transfer masks and modes.
enum : unsigned long {
	// One word holds three mode families side by side: PIO in bits 0 to 6, multiword DMA in 7 to
	// 11, UDMA in 12 to 19. The shifts follow from the widths, 0 + 7 = 7 and 7 + 5 = 12, so
	// widening a family moves those above it. UDMA mode 5 is bit 12 + 5 = 17. A higher bit within
	// a family is a faster mode.
	ATA_SHIFT_PIO = 0,
	ATA_SHIFT_MWDMA = 7,
	ATA_SHIFT_UDMA = 12,
	ATA_MASK_PIO = 0x7ful << ATA_SHIFT_PIO,
	ATA_MASK_MWDMA = 0x1ful << ATA_SHIFT_MWDMA,
	ATA_MASK_UDMA = 0xfful << ATA_SHIFT_UDMA,
};
// Mode numbers as SET FEATURES takes them: a base for the family plus the mode, so UDMA 5 is
// XFER_UDMA_0 + 5 = 0x45 although it has no name here. These are values, not masks;
// ata_xfer_mode2mask and ata_xfer_mask2mode go between the two forms.
enum : u8 {
	XFER_PIO_0 = 0x08,
	XFER_PIO_2 = 0x0a,
	XFER_PIO_4 = 0x0c,
	XFER_PIO_6 = 0x0e,
	XFER_MW_DMA_0 = 0x20,
	XFER_UDMA_0 = 0x40,
	XFER_UDMA_2 = 0x42,
	XFER_UDMA_7 = 0x47,
	// Lies outside the three families, so it cannot be taken for a mode. Zero would not do as
	// well, since mode bytes start out zero in a cleared structure.
	XFER_NONE = 0xff,
};

// Cycle timings of a transfer mode in nanoseconds (or, computed for a
// controller, in its clocks).
struct ata_timing {
	unsigned short mode;
	// Eight timings, matched by the eight bits of the mask below. The 8b ones apply to register
	// and command cycles, the plain ones to data cycles.
	unsigned short setup, act8b, rec8b, cyc8b, active, recover, cycle, udma;
};
enum : unsigned {
	ATA_TIMING_SETUP = 1u << 0,
	ATA_TIMING_ACT8B = 1u << 1,
	ATA_TIMING_REC8B = 1u << 2,
	ATA_TIMING_CYC8B = 1u << 3,
	// The three timings of an 8-bit cycle, 0x0e. With ATA_TIMING_ALL, 0xff, as the selection, the
	// eight timings are covered but mode is not, since it has no bit.
	ATA_TIMING_8BIT = ATA_TIMING_ACT8B | ATA_TIMING_REC8B | ATA_TIMING_CYC8B,
	ATA_TIMING_ACTIVE = 1u << 4,
	ATA_TIMING_RECOVER = 1u << 5,
	ATA_TIMING_CYCLE = 1u << 6,
	ATA_TIMING_UDMA = 1u << 7,
	ATA_TIMING_ALL = 0xffu,
};

// Tied to the width of the tag bitmaps: sactive and qc_active are 32 bits with one per tag. A
// larger queue needs wider masks as well as a bigger qcmd array.
#define ATA_MAX_QUEUE 32
// Tag 31, the last slot, is the one ata_tag_internal recognises. It still counts as valid for
// ata_tag_valid, so code that means to handle ordinary commands must test for it separately.
#define ATA_TAG_INTERNAL (ATA_MAX_QUEUE - 1)
// Far above ATA_MAX_QUEUE, so ata_tag_valid turns it down. A tag field holding this value names no
// command and must not be used to index qcmd or to shift a bit.
#define ATA_TAG_POISON 0xfafbfcfdu
#define ATA_MAX_DEVICES 2
#define ATA_ID_WORDS 256
#define ATA_SECT_SIZE 512
#define ATA_EH_DESC_LEN 80
#define ATA_ERING_SIZE 32
#define ATA_EH_CMD_TIMEOUT_TABLE_SIZE 5
#define ATA_PRD_TBL_SZ 2048
// A 28-bit command has an 8-bit sector count in which 0 stands for 256, so 256 sectors is its
// limit and must be written to the register as 0. An LBA48 count has 16 bits; the limit of 65535
// below stays clear of the zero encoding.
#define ATA_MAX_SECTORS 256
#define ATA_MAX_SECTORS_LBA48 65535
#define ATA_MAX_SECTORS_128 128

struct ata_host;
struct ata_port;
struct ata_link;
struct ata_device;
struct ata_queued_cmd;

struct ata_ering_entry {
	unsigned int eflags;
	unsigned int err_mask;
	u64 timestamp;
};
// A fixed ring of recent errors, with cursor as the place in it. It holds 32 entries, so older
// ones get overwritten, and a judgement on error rates sees at most the last 32 errors of the
// device.
struct ata_ering {
	int cursor;
	struct ata_ering_entry ring[ATA_ERING_SIZE];
};

struct ata_device {
	// The position of a member is part of its meaning: those from here to acpi_taskfiles outlive a
	// slot initialisation, while what follows n_sectors is wiped. State about a particular disk
	// goes below that boundary, and ties to the slot, the SCSI device or the firmware go above it.
	struct ata_link *link;
	unsigned int devno;
	unsigned long flags;
	unsigned int horkage;
	struct scsi_device *sdev;
	void *acpi_handle;
	void *acpi_taskfiles;
	// cleared on each slot initialisation from here on
	u64 n_sectors;
	unsigned int class_;
	u8 pio_mode, dma_mode, xfer_mode;
	unsigned int xfer_shift;
	unsigned int multi_count;
	unsigned int max_sectors;
	unsigned int cdb_len;
	// Separate masks, each counted from bit 0 of its own family; they are not shifted as in the
	// combined transfer mask. ata_pack_xfermask and ata_unpack_xfermask convert.
	unsigned long pio_mask, mwdma_mask, udma_mask;
	u16 cylinders, heads, sectors;
	int slowdown_count;
	struct ata_ering ering;
	// The IDENTIFY data as 16-bit words, 256 of them making one 512-byte sector. The ata_id_
	// helpers take this array and index it by the word numbers of the ATA standard.
	u16 id[ATA_ID_WORDS];
};

struct ata_link_error_info {
	struct ata_device *dev;
	u32 serror;
	unsigned int err_mask;
	unsigned int action;
	// Requests for one device slot, indexed by devno, beside action, which is for the whole link.
	// Someone looking for pending work has to check both.
	unsigned int dev_action[ATA_MAX_DEVICES];
	unsigned int flags;
	unsigned int probe_mask;
	char desc[ATA_EH_DESC_LEN];
	// The length of the text in desc. It must stay below ATA_EH_DESC_LEN, 80, and go back to zero
	// together with the text, or later pieces would be appended at the wrong place.
	int desc_len;
};

// What error handling remembers for a link while it recovers. Its member i has the same type as
// the link's eh_info, so a gathered record can be taken over by plain assignment while eh_info
// goes on collecting new events. The arrays by device are indexed by devno.
struct ata_eh_workspace {
	struct ata_link_error_info i;
	int tries[ATA_MAX_DEVICES];
	int cmd_timeout_idx[ATA_MAX_DEVICES][ATA_EH_CMD_TIMEOUT_TABLE_SIZE];
	unsigned int classes[ATA_MAX_DEVICES];
	unsigned int did_probe_mask;
	unsigned int saved_ncq_enabled;
	u8 saved_xfer_mode[ATA_MAX_DEVICES];
	unsigned long last_reset;
};

struct ata_link {
	struct ata_port *ap;
	int pmp;
	// Two ways of tracking what is in flight: active_tag names the single command of a non-queued
	// protocol, while sactive has a bit for each NCQ tag. With NCQ tags 0 and 3 outstanding,
	// sactive is 0x9.
	unsigned int active_tag;
	u32 sactive;
	unsigned int flags;
	u32 saved_scontrol;
	unsigned int hw_sata_spd_limit;
	unsigned int sata_spd_limit;
	unsigned int sata_spd;
	// New errors are recorded here, and eh_context below is the working state of the recovery.
	// Writing a fresh event into the context instead would mix it with errors already being
	// handled.
	struct ata_link_error_info eh_info;
	struct ata_eh_workspace eh_context;
	// There is always room for two, but the second slot counts only on a port with
	// ATA_FLAG_SLAVE_POSS. Walk it with ata_for_each_dev, which stops after the first slot
	// otherwise.
	struct ata_device device[ATA_MAX_DEVICES];
};

typedef void (*ata_qc_cb_t)(struct ata_queued_cmd *qc);

// One command slot, living in the port's qcmd array for as long as the port does and used again
// for later commands. Whatever a user sets must be reset before the next use, which is what
// ata_qc_reinit is for; leftover flags, data or a SCSI command would otherwise leak into an
// unrelated request.
struct ata_queued_cmd {
	struct ata_port *ap;
	struct ata_device *dev;
	struct scsi_command *scsicmd;
	void (*scsidone)(struct scsi_command *);
	struct ata_taskfile tf;
	u8 cdb[16];
	unsigned long flags;
	unsigned int tag;
	unsigned int n_elem;
	int dma_dir;
	unsigned int sect_size;
	unsigned int nbytes;
	unsigned int extrabytes;
	unsigned int curbytes;
	// The place reached in a PIO transfer: the current scatterlist entry and the byte offset
	// within it, with curbytes as the running total against nbytes. The three have to advance
	// together.
	struct scatterlist *cursg;
	unsigned int cursg_ofs;
	// A built-in one-entry list for a command with a single buffer, so that sg can point here
	// without an allocation. In that case sg points into the command itself, and a plain copy of
	// the structure would still refer to the original's entry.
	struct scatterlist sgent;
	struct scatterlist *sg;
	unsigned int err_mask;
	struct ata_taskfile result_tf;
	ata_qc_cb_t complete_fn;
	void *private_data;
};

typedef int (*ata_prereset_fn_t)(struct ata_link *link, unsigned long deadline);
// classes points to an array indexed by devno, like the one in ata_eh_workspace, because one reset
// can find two devices on a link. A one-device link uses just the first entry.
typedef int (*ata_reset_fn_t)(struct ata_link *link, unsigned int *classes, unsigned long deadline);
typedef void (*ata_postreset_fn_t)(struct ata_link *link, unsigned int *classes);

// The operation table: 41 slots, then the table it inherits from.
struct ata_port_operations {
	int (*qc_defer)(struct ata_queued_cmd *qc);
	int (*check_atapi_dma)(struct ata_queued_cmd *qc);
	void (*qc_prep)(struct ata_queued_cmd *qc);
	// Returns an AC_ERR_ mask with 0 for success, not a negative errno like many of its
	// neighbours, so the result can be ORed into err_mask.
	unsigned int (*qc_issue)(struct ata_queued_cmd *qc);
	bool (*qc_fill_rtf)(struct ata_queued_cmd *qc);
	int (*cable_detect)(struct ata_port *ap);
	unsigned long (*mode_filter)(struct ata_device *dev, unsigned long xfer_mask);
	void (*set_piomode)(struct ata_port *ap, struct ata_device *dev);
	void (*set_dmamode)(struct ata_port *ap, struct ata_device *dev);
	int (*set_mode)(struct ata_link *link, struct ata_device **r_failed_dev);
	unsigned int (*read_id)(struct ata_device *dev, struct ata_taskfile *tf, u16 *id);
	void (*dev_config)(struct ata_device *dev);
	void (*freeze)(struct ata_port *ap);
	void (*thaw)(struct ata_port *ap);
	ata_prereset_fn_t prereset;
	ata_reset_fn_t softreset;
	ata_reset_fn_t hardreset;
	ata_postreset_fn_t postreset;
	// The same four steps as above, with the same types, for links behind a port multiplier.
	// ata_is_host_link tells which of the two sets a link needs.
	ata_prereset_fn_t pmp_prereset;
	ata_reset_fn_t pmp_softreset;
	ata_reset_fn_t pmp_hardreset;
	ata_postreset_fn_t pmp_postreset;
	void (*error_handler)(struct ata_port *ap);
	void (*post_internal_cmd)(struct ata_queued_cmd *qc);
	// sc_reg is one of the SCR_ numbers. The value comes back through val and the return value
	// reports failure, since any 32-bit pattern could be a legal register value. Check the result
	// before using val.
	int (*scr_read)(struct ata_port *ap, unsigned int sc_reg, u32 *val);
	int (*scr_write)(struct ata_port *ap, unsigned int sc_reg, u32 val);
	void (*pmp_attach)(struct ata_port *ap);
	void (*pmp_detach)(struct ata_port *ap);
	int (*enable_pm)(struct ata_port *ap, enum link_pm policy);
	void (*disable_pm)(struct ata_port *ap);
	int (*port_suspend)(struct ata_port *ap, int event);
	int (*port_resume)(struct ata_port *ap);
	int (*port_start)(struct ata_port *ap);
	void (*port_stop)(struct ata_port *ap);
	void (*host_stop)(struct ata_host *host);
	ssize_t (*em_show)(struct ata_port *ap, char *buf);
	ssize_t (*em_store)(struct ata_port *ap, const char *message, size_t size);
	ssize_t (*sw_activity_show)(struct ata_device *dev, char *buf);
	ssize_t (*sw_activity_store)(struct ata_device *dev, int val);
	void (*phy_reset)(struct ata_port *ap);
	void (*eng_timeout)(struct ata_port *ap);
	// The table an empty slot is filled from, so a driver's table lists just what differs from its
	// base. ata_finalize_port_ops resolves the chain; before that, a null slot means inherited
	// rather than absent, and no call should go through it.
	const struct ata_port_operations *inherits;
};
// Holds the table to 42 pointers without padding: 41 function slots and inherits. A new operation
// must be a pointer and go before inherits, and this number and the count above the structure must
// change with it.
static_assert(sizeof(struct ata_port_operations) == 42 * sizeof(void *));

// A slot that must stay empty even when an ancestor fills it.
#define ATA_OP_NULL ((void *)(unsigned long)-2)

// The firmware's controller timing (_GTM, _STM): per drive the PIO and DMA
// cycle in ns, then flags (bit 0, 2: drive 0, 1 DMA is UDMA; bit 4: the
// drives have timings of their own).
struct ata_acpi_drive {
	u32 pio;
	u32 dma;
};
struct ata_acpi_gtm {
	struct ata_acpi_drive drive[2];
	// With flags 0x15, bits 0, 2 and 4 are set: both drives use UDMA and each has its own timing.
	u32 flags;
};
// Two drives of 8 bytes and 4 bytes of flags. The size is fixed because the structure mirrors the
// firmware's buffer, five 32-bit values in a row.
static_assert(sizeof(struct ata_acpi_gtm) == 20);

struct ata_port_info {
	unsigned long flags;
	unsigned long link_flags;
	unsigned long pio_mask, mwdma_mask, udma_mask;
	struct ata_port_operations *port_ops;
	void *private_data;
};

struct ata_port {
	struct scsi_host *scsi_host;
	struct ata_port_operations *ops;
	// A pointer rather than a lock of its own, so that ports can share the one inside ata_host.
	// Take it through this pointer: two ports of a host may contend for the same lock, and nesting
	// them would then deadlock.
	irq_spinlock_t *lock;
	unsigned long flags;
	unsigned int pflags;
	unsigned int print_id;
	unsigned int port_no;
	void *prd;
	dma_addr_t prd_dma;
	u8 ctl;
	u8 last_ctl;
	unsigned int pio_mask, mwdma_mask, udma_mask;
	unsigned int cbl;
	// Indexed by tag. qc_allocated and qc_active are bitmaps over the same tags: a slot is first
	// claimed, then in flight, so a claimed slot need not be active yet.
	struct ata_queued_cmd qcmd[ATA_MAX_QUEUE];
	unsigned long qc_allocated;
	unsigned int qc_active;
	int nr_active_links;
	// Embedded, not allocated, so it exists as long as the port does, and ata_is_host_link can
	// recognise it by address alone. Links behind a port multiplier are in the separate pmp_link
	// array, with nr_pmp_links as its length.
	struct ata_link link;
	int nr_pmp_links;
	struct ata_link *pmp_link;
	struct ata_link *excl_link;
	struct ata_host *host;
	struct device *dev;
	void *port_task_data;
	struct delayed_work port_task;
	struct delayed_work hotplug_task;
	struct work_struct scsi_rescan_task;
	unsigned int msg_enable;
	struct list_head eh_done_q;
	wait_queue_head_t eh_wait_q;
	int eh_tries;
	int pm_mesg;
	int *pm_result;
	// The numbers of link_pm are not in order of power: MIN_POWER is 1, MAX_PERFORMANCE 2 and
	// MEDIUM_POWER 3. Compare policies for equality, never with < or >.
	enum link_pm pm_policy;
	struct wheel_timer fastdrain_timer;
	unsigned long fastdrain_cnt;
	int em_message_type;
	void *private_data;
	void *acpi_handle;
	struct ata_acpi_gtm acpi_boot_timing; // the timing the firmware set at boot
	char desc[80]; // the port description printed at registration
	int desc_len;
	// Scratch space for one sector, shared by the whole port, so its contents last only until the
	// next user. One IDENTIFY block of 256 words fits exactly.
	u8 sector_buf[ATA_SECT_SIZE] __aligned(8);
};

struct ata_host {
	irq_spinlock_t lock;
	struct device *dev;
	void **iomap;
	unsigned int n_ports;
	void *private_data;
	struct ata_port_operations *ops;
	unsigned long flags;
	void *acpi_handle;
	// For a host marked ATA_HOST_SIMPLEX, whose ports cannot do DMA at the same time: the port
	// that holds the right to it, or null while nobody does.
	struct ata_port *simplex_claimed;
	// A flexible array that adds nothing to sizeof, so a host has to be allocated with room for
	// its pointers, which is why ata_host_alloc takes max_ports. The structure cannot be copied by
	// assignment or placed in an array.
	struct ata_port *ports[];
};
enum : unsigned long { ATA_HOST_SIMPLEX = 1ul << 0, ATA_HOST_STARTED = 1ul << 1 };

// Debounce timings {interval, duration, timeout} in ms.
EXTERN_C_BEGIN
extern const unsigned long sata_deb_timing_normal[];
// Each table is three values, for a normal, a hot-plug and a slow debounce. They are passed on as
// bare pointers with no length, so a driver's own table must have the three entries too.
extern const unsigned long sata_deb_timing_hotplug[];
extern const unsigned long sata_deb_timing_long[];
extern struct ata_port_operations ata_base_port_ops;
extern struct ata_port_operations sata_port_ops;
extern struct ata_port_operations ata_dummy_port_ops;
extern const struct ata_port_info ata_dummy_port_info;
extern struct device_attribute *ata_common_sdev_attrs[];
extern struct device_attribute *ata_common_shost_attrs[];
EXTERN_C_END

// Force table entries.
struct ata_force_param {
	const char *name;
	unsigned int cbl;
	int spd_limit;
	unsigned long xfer_mask;
	// Two masks rather than one, so that an entry can switch a quirk on or switch off one that the
	// device would otherwise get, and leave the remaining bits alone.
	unsigned int horkage_on;
	unsigned int horkage_off;
	unsigned int lflags;
};
struct ata_force_entry {
	int port;
	int device;
	struct ata_force_param param;
};

// The one place that maps a protocol to its properties; the ata_is_ tests below are masks on its
// result, so a new protocol needs a case here. ATA_PROT_NCQ gives DMA | NCQ = 6, and
// ATAPI_PROT_PIO gives ATAPI | PIO = 9.
static inline unsigned int ata_prot_flags(u8 prot)
{
	switch (prot) {
	case ATA_PROT_PIO:
		return ATA_PROT_FLAG_PIO;
	case ATA_PROT_DMA:
		return ATA_PROT_FLAG_DMA;
	case ATA_PROT_NCQ:
		return ATA_PROT_FLAG_DMA | ATA_PROT_FLAG_NCQ;
	case ATAPI_PROT_NODATA:
		return ATA_PROT_FLAG_ATAPI;
	case ATAPI_PROT_PIO:
		return ATA_PROT_FLAG_ATAPI | ATA_PROT_FLAG_PIO;
	case ATAPI_PROT_DMA:
		return ATA_PROT_FLAG_ATAPI | ATA_PROT_FLAG_DMA;
	}
	// Reached by ATA_PROT_NODATA, which has no properties to report, and also by ATA_PROT_UNKNOWN
	// and values outside the enum.
	return 0;
}
static inline bool ata_is_atapi(u8 prot) { return ata_prot_flags(prot) & ATA_PROT_FLAG_ATAPI; }
// True for ATAPI_PROT_NODATA as well, and for an unset protocol, since it asks just for the
// absence of the data bits.
static inline bool ata_is_nodata(u8 prot) { return !(ata_prot_flags(prot) & ATA_PROT_FLAG_DATA); }
static inline bool ata_is_pio(u8 prot) { return ata_prot_flags(prot) & ATA_PROT_FLAG_PIO; }
// Holds for NCQ too, because queued commands move their data by DMA. Code that treats the two
// differently must ask ata_is_ncq first.
static inline bool ata_is_dma(u8 prot) { return ata_prot_flags(prot) & ATA_PROT_FLAG_DMA; }
static inline bool ata_is_ncq(u8 prot) { return ata_prot_flags(prot) & ATA_PROT_FLAG_NCQ; }
static inline bool ata_is_data(u8 prot) { return ata_prot_flags(prot) & ATA_PROT_FLAG_DATA; }

// Not the opposite of ata_class_disabled: ATA_DEV_UNKNOWN and ATA_DEV_NONE are in neither group.
// An empty slot is therefore neither enabled nor disabled, and negating one test does not give the
// other.
static inline bool ata_class_enabled(unsigned c)
{
	return c == ATA_DEV_ATA || c == ATA_DEV_ATAPI || c == ATA_DEV_PMP || c == ATA_DEV_SEMB;
}
static inline bool ata_class_disabled(unsigned c)
{
	return c == ATA_DEV_ATA_UNSUP || c == ATA_DEV_ATAPI_UNSUP || c == ATA_DEV_PMP_UNSUP ||
	       c == ATA_DEV_SEMB_UNSUP;
}
static inline bool ata_dev_enabled(const struct ata_device *d) { return ata_class_enabled(d->class_); }
static inline bool ata_dev_disabled(const struct ata_device *d) { return ata_class_disabled(d->class_); }
static inline bool ata_tag_valid(unsigned tag) { return tag < ATA_MAX_QUEUE; }
static inline bool ata_tag_internal(unsigned tag) { return tag == ATA_TAG_INTERNAL; }
static inline bool ata_ncq_enabled(const struct ata_device *d)
{
	// Masks three flags and wants exactly one left: the device supports NCQ, and neither
	// ATA_DFLAG_PIO nor ATA_DFLAG_NCQ_OFF holds it back. The mask is 0x3008; flags 0x000b leave
	// 0x0008 and pass, while 0x200b leave 0x2008 and fail.
	return (d->flags & (ATA_DFLAG_PIO | ATA_DFLAG_NCQ_OFF | ATA_DFLAG_NCQ)) == ATA_DFLAG_NCQ;
}
static inline bool ata_is_host_link(const struct ata_link *l) { return l == &l->ap->link; }
static inline unsigned ata_link_max_devices(const struct ata_link *l)
{
	return (l->ap->flags & ATA_FLAG_SLAVE_POSS) ? 2 : 1;
}
// The device's number within the port: position behind the multiplier plus place on the link. A
// slave on a link with pmp 0 is 0 + 1 = 1, and the device on multiplier port 3 is 3 + 0 = 3.
static inline unsigned ata_dev_devno(const struct ata_device *d) { return d->link->pmp + d->devno; }
static inline bool ata_msg_info(const struct ata_port *ap) { return ap->msg_enable & ATA_MSG_INFO; }
static inline bool ata_msg_probe(const struct ata_port *ap) { return ap->msg_enable & ATA_MSG_PROBE; }
static inline bool ata_msg_warn(const struct ata_port *ap) { return ap->msg_enable & ATA_MSG_WARN; }
static inline bool ata_msg_drv(const struct ata_port *ap) { return ap->msg_enable & ATA_MSG_DRV; }
static inline bool ata_msg_ctl(const struct ata_port *ap) { return ap->msg_enable & ATA_MSG_CTL; }

// IDENTIFY words.
static inline bool ata_id_is_ata(const u16 *id) { return !(id[0] & (1 << 15)); }
static inline bool ata_id_is_cfa(const u16 *id)
{
	// Either the CompactFlash signature in word 0, or the feature bit 2 of word 83 with that
	// word's valid marker checked in the same comparison. 0xffff leaves 0xc004 and is refused.
	return id[0] == 0x848a || (id[83] & 0xc004) == 0x4004;
}
static inline bool ata_id_has_lba(const u16 *id) { return id[49] & (1 << 9); }
static inline bool ata_id_has_iordy(const u16 *id) { return id[49] & (1 << 11); }
// The standard marks a filled-in word with 01 in its top two bits. This rejects both 0x0000 and
// 0xffff, the usual contents of a word the device does not support; without it, 0xffff would claim
// every feature.
static inline bool ata_id_word_valid(u16 w) { return (w & 0xc000) == 0x4000; }
// A word 83 of 0x7400 passes the marker and has bits 10, 12 and 13 set: 48-bit addresses, cache
// flush and extended flush.
static inline bool ata_id_has_lba48(const u16 *id) { return ata_id_word_valid(id[83]) && (id[83] & (1 << 10)); }
static inline bool ata_id_has_flush(const u16 *id) { return ata_id_word_valid(id[83]) && (id[83] & (1 << 12)); }
static inline bool ata_id_has_flush_ext(const u16 *id)
{
	return ata_id_word_valid(id[83]) && (id[83] & (1 << 13));
}
static inline bool ata_id_has_ncq(const u16 *id) { return id[76] & (1 << 8); }
// The word stores the depth less one in 5 bits: 0 means 1 command, 31 means 32. The result is
// never 0, and it says nothing about whether NCQ is supported.
static inline unsigned ata_id_queue_depth(const u16 *id) { return (id[75] & 0x1f) + 1; }
static inline bool ata_id_wcache_enabled(const u16 *id)
{
	// Word 85 tells what is switched on now but has no marker of its own, so the one in word 87
	// vouches for the group.
	return ata_id_word_valid(id[87]) && (id[85] & (1 << 5));
}
static inline bool ata_id_rahead_enabled(const u16 *id)
{
	return ata_id_word_valid(id[87]) && (id[85] & (1 << 6));
}
static inline bool ata_id_has_fua(const u16 *id) { return ata_id_word_valid(id[84]) && (id[84] & (1 << 6)); }
static inline bool ata_id_removable(const u16 *id) { return id[0] & (1 << 7); }
static inline unsigned ata_id_major_version(const u16 *id)
{
	// All ones means that no version is reported. Without this test the loop would find bit 14 and
	// return 14.
	if (id[80] == 0xffff)
		return 0;
	// Each supported version has a bit, and scanning from the top finds the newest. 0x01f0 has
	// bits 4 to 8 set and gives 8. Bit 0 is not looked at, so 0x0001 gives 0 like an empty word.
	for (int v = 14; v >= 1; v--)
		if (id[80] & (1 << v))
			return v;
	return 0;
}
static inline bool ata_id_has_hipm(const u16 *id)
{
	// The comparison with 0xffff is the one that matters, because that value would have bit 9 set.
	// Word 76 has no valid marker to check instead.
	return id[76] != 0 && id[76] != 0xffff && (id[76] & (1 << 9));
}
static inline bool ata_id_has_dipm(const u16 *id)
{
	return id[78] != 0 && id[78] != 0xffff && (id[78] & (1 << 3));
}
static inline bool ata_id_has_atapi_AN(const u16 *id)
{
	return id[78] != 0 && id[78] != 0xffff && (id[78] & (1 << 5));
}
// The low word comes first: words 0x5678, 0x1234 give 0x12345678. The cast before the shift is
// needed, as a u16 is promoted to int and 0x8000 << 16 would land in the sign bit and spread ones
// through the upper half.
static inline u64 ata_id_u32(const u16 *id, int w) { return (u64)id[w + 1] << 16 | id[w]; }
static inline u64 ata_id_u64(const u16 *id, int w)
{
	return (u64)id[w + 3] << 48 | (u64)id[w + 2] << 32 | (u64)id[w + 1] << 16 | id[w];
}
static inline bool ata_id_current_chs_valid(const u16 *id)
{
	// Bit 0 of word 53 says that words 54 to 56 count. Cylinders, heads and sectors must then be
	// nonzero, and heads at most 16, since the device register has four bits for the head.
	return (id[53] & 1) && id[54] && id[55] && id[55] <= 16 && id[56];
}
static inline bool ata_drive_40wire(const u16 *id)
{
	// Must come before the test below: a word 93 of 0 would fail it and make a SATA device look
	// like one on a 40-wire cable.
	if (ata_id_major_version(id) >= 5 && id[93] == 0)
		return false; // a SATA device
	// The top three bits must be 011 for an 80-wire cable: bit 14 set and 15 clear mark the word
	// as valid, and bit 13 is the drive's finding. 0x604b gives 0x6000 and so false; 0x4041 gives
	// 0x4000 and so true.
	return (id[93] & 0xe000) != 0x6000;
}

// Names for the words of the serial, firmware and model strings.
enum { ATA_ID_SERNO = 10, ATA_ID_FW_REV = 23, ATA_ID_PROD = 27 };
// Lengths in characters, while the offsets above are in words of two characters. The firmware
// string takes 8 / 2 = 4 words, 23 to 26, so the model string starts right after it at 27.
enum { ATA_ID_SERNO_LEN = 20, ATA_ID_FW_REV_LEN = 8, ATA_ID_PROD_LEN = 40 };

// Per-device message prefixes.
#define ata_port_printk(ap, lv, fmt, ...) printk(lv "ata%u: " fmt, (ap)->print_id, ##__VA_ARGS__)
#define ata_link_printk(link, lv, fmt, ...) printk(lv "ata%u: " fmt, (link)->ap->print_id, ##__VA_ARGS__)
// Prints, for example, ata3.01: for device 1 of the port with print_id 3. The dev argument is
// evaluated twice, so it must not have side effects.
#define ata_dev_printk(dev, lv, fmt, ...) \
	printk(lv "ata%u.%02u: " fmt, (dev)->link->ap->print_id, ata_dev_devno(dev), ##__VA_ARGS__)

// Walk helpers.
#define ata_for_each_dev(dev, link) \
	for ((dev) = (link)->device; (dev) < (link)->device + ata_link_max_devices(link); (dev)++)
// Visits the slots from the last to the first, ending once dev drops below the array. The link
// argument is evaluated again on each round and must not change in the loop; after a full walk dev
// points at no device.
#define ata_for_each_dev_reverse(dev, link) \
	for ((dev) = (link)->device + ata_link_max_devices(link) - 1; (dev) >= (link)->device; (dev)--)

// C linkage from here to the matching end, so these names cannot be overloaded. The inline helpers
// above stay outside it.
EXTERN_C_BEGIN
// Taskfiles, FIS, modes, strings (pure).
void ata_tf_to_fis(const struct ata_taskfile *tf, u8 pmp, int is_cmd, u8 *fis);
void ata_tf_from_fis(const u8 *fis, struct ata_taskfile *tf);
// Packs by the ATA_SHIFT_ values: pio 0x1f, mwdma 0x07 and udma 0x3f become 0x1f | 0x380 | 0x3f000
// = 0x3f39f.
unsigned long ata_pack_xfermask(unsigned long pio, unsigned long mwdma, unsigned long udma);
void ata_unpack_xfermask(unsigned long mask, unsigned long *pio, unsigned long *mwdma, unsigned long *udma);
u8 ata_xfer_mask2mode(unsigned long mask);
unsigned long ata_xfer_mode2mask(u8 mode);
int ata_xfer_mode2shift(unsigned long mode);
const char *ata_mode_string(unsigned long mask);
void ata_id_string(const u16 *id, unsigned char *s, unsigned ofs, unsigned len);
void ata_id_c_string(const u16 *id, unsigned char *s, unsigned ofs, unsigned len);
unsigned long ata_id_xfermask(const u16 *id);
unsigned int ata_dev_classify(const struct ata_taskfile *tf);
int atapi_cmd_type(u8 opcode);
u64 ata_tf_read_block(const struct ata_taskfile *tf, struct ata_device *dev);
int ata_build_rw_tf(struct ata_taskfile *tf, struct ata_device *dev, u64 block, u32 n_block,
		    unsigned int tf_flags, unsigned int tag);
void ata_to_sense_error(unsigned id, u8 drv_stat, u8 drv_err, u8 *sk, u8 *asc, u8 *ascq, int verbose);
unsigned int ata_dev_blacklisted(const struct ata_device *dev);
bool ata_strim_match(const char *name, const char *patt);
void ata_finalize_port_ops(struct ata_port_operations *ops);
const char *sata_spd_string(unsigned int spd);
int __sata_set_spd_needed(struct ata_link *link, u32 *scontrol);
unsigned int ata_exec_timeout_class(u8 cmd);
unsigned long ata_internal_cmd_timeout_at(unsigned cls, int idx);
const char *ata_err_string(unsigned int err_mask);
const struct ata_timing *ata_timing_find_mode(u8 xfer_mode);
void ata_timing_merge(const struct ata_timing *a, const struct ata_timing *b, struct ata_timing *m,
		      unsigned int what);
u8 ata_timing_cycle2mode(unsigned int xfer_shift, int cycle);
int ata_timing_compute(const struct ata_device *adev, unsigned short speed, struct ata_timing *t, int T, int UT);

// The force table.
extern struct ata_force_entry *ata_force_tbl;
extern int ata_force_tbl_size;
extern char ata_force_param_buf[4096];
int ata_parse_force_one(char **cur, struct ata_force_entry *force_ent, const char **reason);
void ata_parse_force_param(void);
void ata_force_cbl(struct ata_port *ap);
void ata_force_link_limits(struct ata_link *link);
void ata_force_xfermask(struct ata_device *dev);
void ata_force_horkage(struct ata_device *dev);

// Commands.
struct ata_queued_cmd *ata_qc_new_init(struct ata_device *dev);
void ata_qc_free(struct ata_queued_cmd *qc);
void ata_qc_issue(struct ata_queued_cmd *qc);
void ata_qc_complete(struct ata_queued_cmd *qc);
// The final step alone: EH's hand-back of a command it owns.
void __ata_qc_complete(struct ata_queued_cmd *qc);
int ata_qc_complete_multiple(struct ata_port *ap, u32 qc_active);
struct ata_queued_cmd *ata_qc_from_tag(struct ata_port *ap, unsigned int tag);
void ata_sg_init(struct ata_queued_cmd *qc, struct scatterlist *sg, unsigned int n_elem);
// Back to a fresh command: no data, no flags, no SCSI command.
void ata_qc_reinit(struct ata_queued_cmd *qc);
int ata_std_qc_defer(struct ata_queued_cmd *qc);
void ata_noop_qc_prep(struct ata_queued_cmd *qc);
int ata_port_start(struct ata_port *ap);
unsigned ata_exec_internal(struct ata_device *dev, struct ata_taskfile *tf, const u8 *cdb, int dma_dir,
			   void *buf, unsigned int buflen, unsigned long timeout);
unsigned ata_exec_internal_sg(struct ata_device *dev, struct ata_taskfile *tf, const u8 *cdb, int dma_dir,
			      struct scatterlist *sgl, unsigned int n_elem, unsigned long timeout);
unsigned ata_exec_nodata_cmd(struct ata_device *dev, u8 cmd);
unsigned int ata_do_dev_read_id(struct ata_device *dev, struct ata_taskfile *tf, u16 *id);
void ata_tf_init(struct ata_device *dev, struct ata_taskfile *tf);
void ata_pio_queue_task(struct ata_port *ap, void *data, unsigned long delay);
void ata_port_flush_task(struct ata_port *ap);
int ata_ratelimit(void);
void ata_internal_cmd_timed_out(struct ata_device *dev, u8 cmd);

// Probing and configuration.
int ata_dev_read_id(struct ata_device *dev, unsigned int *p_class, unsigned int flags, u16 *id);
int ata_dev_reread_id(struct ata_device *dev, unsigned int readid_flags);
int ata_dev_revalidate(struct ata_device *dev, unsigned int new_class, unsigned int readid_flags);
int ata_dev_configure(struct ata_device *dev);
unsigned int ata_dev_set_feature(struct ata_device *dev, u8 enable, u8 feature);
void ata_dev_disable(struct ata_device *dev);
void ata_dev_init(struct ata_device *dev);
void ata_link_init(struct ata_port *ap, struct ata_link *link, int pmp);
struct ata_device *ata_dev_pair(struct ata_device *adev);
void ata_port_probe(struct ata_port *ap);
void ata_port_disable(struct ata_port *ap);
int ata_do_set_mode(struct ata_link *link, struct ata_device **r_failed_dev);
int ata_set_mode(struct ata_link *link, struct ata_device **r_failed_dev);
int ata_down_xfermask_limit(struct ata_device *dev, unsigned int sel);
void ata_dev_xfermask(struct ata_device *dev);
int ata_pio_need_iordy(const struct ata_device *adev);
int ata_cable_40wire(struct ata_port *ap);
int ata_cable_80wire(struct ata_port *ap);
int ata_cable_unknown(struct ata_port *ap);
int ata_cable_ignore(struct ata_port *ap);
int ata_cable_sata(struct ata_port *ap);

// Links.
int sata_scr_valid(struct ata_link *link);
int sata_scr_read(struct ata_link *link, int reg, u32 *val);
int sata_scr_write(struct ata_link *link, int reg, u32 val);
int sata_scr_write_flush(struct ata_link *link, int reg, u32 val);
bool ata_link_online(struct ata_link *link);
bool ata_link_offline(struct ata_link *link);
int sata_set_spd(struct ata_link *link);
int sata_down_spd_limit(struct ata_link *link);
int sata_link_debounce(struct ata_link *link, const unsigned long *params, unsigned long deadline);
int sata_link_resume(struct ata_link *link, const unsigned long *params, unsigned long deadline);
int sata_link_hardreset(struct ata_link *link, const unsigned long *timing, unsigned long deadline, bool *online,
			int (*check_ready)(struct ata_link *));
int ata_std_prereset(struct ata_link *link, unsigned long deadline);
int sata_std_hardreset(struct ata_link *link, unsigned int *class_, unsigned long deadline);
void ata_std_postreset(struct ata_link *link, unsigned int *classes);
int ata_wait_ready(struct ata_link *link, unsigned long deadline, int (*check_ready)(struct ata_link *));
int ata_wait_after_reset(struct ata_link *link, unsigned long deadline, int (*check_ready)(struct ata_link *));
u32 ata_wait_register(void *reg, u32 mask, u32 val, unsigned long interval, unsigned long timeout);
const unsigned long *sata_ehc_deb_timing(struct ata_eh_workspace *ehc);
void sata_link_init_spd(struct ata_link *link);
int ata_dev_set_dipm(struct ata_device *dev, enum link_pm policy);
int ata_dev_enable_pm(struct ata_device *dev, enum link_pm policy);
void ata_dev_disable_pm(struct ata_device *dev);
void ata_lpm_schedule(struct ata_port *ap, enum link_pm policy);

// Error handling.
void ata_port_schedule_eh(struct ata_port *ap);
int ata_link_abort(struct ata_link *link);
int ata_port_abort(struct ata_port *ap);
int ata_port_freeze(struct ata_port *ap);
void ata_eh_freeze_port(struct ata_port *ap);
void ata_eh_thaw_port(struct ata_port *ap);
void ata_qc_schedule_eh(struct ata_queued_cmd *qc);
void ata_eh_qc_complete(struct ata_queued_cmd *qc);
void ata_eh_qc_retry(struct ata_queued_cmd *qc);
void ata_std_error_handler(struct ata_port *ap);
void ata_do_eh(struct ata_port *ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
	       ata_reset_fn_t hardreset, ata_postreset_fn_t postreset);
void ata_port_wait_eh(struct ata_port *ap);
void ata_scsi_eh_handler(struct scsi_host *host);
int ata_scsi_timed_out(struct scsi_command *cmd);
void ata_eh_fastdrain_timerfn(unsigned long arg);
void __ata_ehi_push_desc(struct ata_link_error_info *ehi, const char *fmt, ...) __printf(2, 3);
void ata_ehi_push_desc(struct ata_link_error_info *ehi, const char *fmt, ...) __printf(2, 3);
void ata_ehi_clear_desc(struct ata_link_error_info *ehi);
void ata_ehi_hotplugged(struct ata_link_error_info *ehi);
void ata_port_desc(struct ata_port *ap, const char *fmt, ...) __printf(2, 3);
void ata_port_pbar_desc(struct ata_port *ap, int bar, long offset, const char *name);
void sata_async_notification(struct ata_port *ap);
unsigned int ata_eh_speed_down(struct ata_device *dev, unsigned int eflags, unsigned int err_mask);
void ata_ering_clear(struct ata_ering *ering);
void ata_eh_detach_dev(struct ata_device *dev);
void ata_eh_autopsy(struct ata_port *ap);
void ata_eh_report(struct ata_port *ap);

// SCSI side.
int ata_scsi_queuecmd(struct scsi_command *cmd, void (*done)(struct scsi_command *));
int ata_scsi_ioctl(struct scsi_device *sdev, int cmd, void *arg);
int ata_scsi_slave_config(struct scsi_device *sdev);
void ata_scsi_slave_destroy(struct scsi_device *sdev);
int ata_scsi_change_queue_depth(struct scsi_device *sdev, int queue_depth);
int ata_std_bios_param(struct scsi_device *sdev, struct block_device *bdev, u64 capacity, int geom[3]);
void ata_scsi_simulate(struct ata_device *dev, struct scsi_command *cmd, void (*done)(struct scsi_command *));
void ata_scsi_scan_host(struct ata_port *ap, int sync);
void ata_scsi_hotplug(struct work_struct *work);
void ata_scsi_dev_rescan(struct work_struct *work);
int ata_scsi_user_scan(struct scsi_host *shost, unsigned channel, unsigned id, unsigned lun);
int ata_scsi_add_hosts(struct ata_host *host, struct scsi_host_template *sht);
struct ata_device *ata_scsi_find_dev(struct ata_port *ap, const struct scsi_device *sdev);
void ata_scsi_set_sense(struct scsi_command *cmd, u8 sk, u8 asc, u8 ascq);
// Builds the reply of a simulated command into rbuf (4096 bytes); the
// SCSI result, or -1 when the reply is good.
int ata_scsi_sim_reply(struct ata_device *dev, const u8 *cdb, unsigned cdb_len, u8 *rbuf, u8 *sense);

// Hosts.
struct ata_host *ata_host_alloc(struct device *dev, int max_ports);
struct ata_host *ata_host_alloc_pinfo(struct device *dev, const struct ata_port_info *const *ppi, int n_ports);
int ata_host_start(struct ata_host *host);
int ata_host_register(struct ata_host *host, struct scsi_host_template *sht);
int ata_host_activate(struct ata_host *host, int irq, irqreturn_t (*handler)(int, void *),
		      unsigned long irq_flags, struct scsi_host_template *sht);
void ata_host_detach(struct ata_host *host);
void ata_pci_remove_one(struct pci_dev *pdev);
int ata_host_suspend(struct ata_host *host, int event);
void ata_host_resume(struct ata_host *host);
int ata_pci_device_do_suspend(struct pci_dev *pdev, int event);
int ata_pci_device_do_resume(struct pci_dev *pdev);
int ata_pci_device_suspend(struct pci_dev *pdev, int event);
int ata_pci_device_resume(struct pci_dev *pdev);

int ata_bus_probe(struct ata_port *ap);
void ata_host_init(struct ata_host *host, struct device *dev, unsigned long flags, struct ata_port_operations *ops);
void ata_exit(void);
// A configuration register of `width` bytes whose bits under mask must equal val.
struct pci_bits {
	// The value is read at offset reg and masked before it is compared, so val must not have bits
	// outside mask, or the test can never succeed. With width 1, mask 0x80 and val 0x80, it asks
	// whether bit 7 of that byte is set.
	unsigned int reg;
	unsigned int width;
	unsigned long mask;
	unsigned long val;
};
int pci_test_config_bits(struct pci_dev *pdev, const struct pci_bits *bits);

// For SCSI hosts that carry one libata port each (not AHCI).
struct ata_port *ata_sas_port_alloc(struct ata_host *host, struct ata_port_info *port_info, struct scsi_host *shost);
int ata_sas_port_start(struct ata_port *ap);
void ata_sas_port_stop(struct ata_port *ap);
int ata_sas_port_init(struct ata_port *ap);
void ata_sas_port_destroy(struct ata_port *ap);
int ata_sas_slave_configure(struct scsi_device *sdev, struct ata_port *ap);
int ata_sas_queuecmd(struct scsi_command *cmd, void (*done)(struct scsi_command *), struct ata_port *ap);

// The workqueues "ata" (port tasks) and "ata_aux" (SCSI hot-plug, rescans).
extern struct workqueue_struct *ata_wq, *ata_aux_wq;

// Firmware methods.
void ata_acpi_associate(struct ata_host *host);
int ata_acpi_on_devcfg(struct ata_device *dev);
void ata_acpi_on_resume(struct ata_port *ap);
void ata_acpi_on_disable(struct ata_device *dev);
void ata_acpi_dissociate(struct ata_host *host);
void ata_acpi_set_state(struct ata_port *ap, int event);
int ata_acpi_gtm(struct ata_port *ap, struct ata_acpi_gtm *gtm);
int ata_acpi_stm(struct ata_port *ap, const struct ata_acpi_gtm *stm);
unsigned long ata_acpi_gtm_xfermask(struct ata_device *dev, const struct ata_acpi_gtm *gtm);
int ata_acpi_cbl_80wire(struct ata_port *ap, const struct ata_acpi_gtm *gtm);
// A firmware hot-plug event (bus check 0, device check 1, eject request 3)
// for a port, or for one of its devices when dev is given.
void ata_acpi_handle_hotplug(struct ata_port *ap, struct ata_device *dev, u32 event, int is_dock_event);
bool ata_acpi_filter_tf(const u8 *gtf, const u8 *prev, unsigned filter);
int ata_acpi_gtf_count(struct ata_device *dev, const union acpi_object *out);

// Parameters.
extern int atapi_enabled, atapi_dmadir, atapi_passthru16, libata_fua, ata_ignore_hpa, libata_dma_mask;
extern int ata_probe_timeout, libata_noacpi, libata_allow_tpm, ata_acpi_gtf_filter;
EXTERN_C_END
