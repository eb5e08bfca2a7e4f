/*
 * Lays out the OHCI controller's register offsets and bits, the memory it shares with the driver,
 * and the driver's own records. An ed is an endpoint's queue and a td one transfer step on it;
 * both open with words the controller reads and writes by bus address, followed by fields just for
 * the driver. An urb_priv ties a request to its ed and tds. The ohci_hcd holds the list heads, the
 * interrupt table's per-slot load and the hash of tds, and its lock covers registers, lists and
 * descriptors. It lives inside the usb_hcd, so the two convert by pointer arithmetic.
 */
#pragma once
// The OHCI driver's registers, its endpoint and transfer descriptors,
// and the controller record its files share.
#include <quarn/usb.h>
#include <quarn/usb_hcd.h>
#include <quarn/dmapool.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/workqueue.h>
#include <asm/io.h>

// ---- Registers ----
constexpr unsigned int OHCI_CONTROL_REG = 0x04, OHCI_CMDSTATUS_REG = 0x08, OHCI_INTRSTATUS_REG = 0x0c,
		       OHCI_INTRENABLE_REG = 0x10, OHCI_INTRDISABLE_REG = 0x14, OHCI_HCCA_REG = 0x18,
		       OHCI_ED_PERIODCURRENT = 0x1c, OHCI_ED_CONTROLHEAD = 0x20, OHCI_ED_CONTROLCURRENT = 0x24,
		       OHCI_ED_BULKHEAD = 0x28, OHCI_ED_BULKCURRENT = 0x2c, OHCI_FMINTERVAL = 0x34,
		       OHCI_FMNUMBER = 0x3c, OHCI_PERIODICSTART = 0x40, OHCI_RH_A = 0x48, OHCI_RH_B = 0x4c,
		       OHCI_RH_STATUS = 0x50, OHCI_RH_PORT0 = 0x54;

// HcControl
constexpr u32 OHCI_CTRL_CBSR = 3u << 0, OHCI_CTRL_PLE = 1u << 2, OHCI_CTRL_IE = 1u << 3, OHCI_CTRL_CLE = 1u << 4,
	      OHCI_CTRL_BLE = 1u << 5, OHCI_CTRL_HCFS = 3u << 6, OHCI_CTRL_IR_BIT = 1u << 8,
	      OHCI_CTRL_RWC = 1u << 9, OHCI_CTRL_RWE = 1u << 10;
// These are values of the two-bit OHCI_CTRL_HCFS field, not separate flags: mask the control word
// first, then compare. Reset is 0, so a bit test can't detect it, and suspend (0xc0) contains the
// bits of both resume (0x40) and operational (0x80).
constexpr u32 OHCI_USB_RESET = 0 << 6, OHCI_USB_RESUME = 1 << 6, OHCI_USB_OPER = 2 << 6, OHCI_USB_SUSPEND = 3 << 6;
constexpr u32 OHCI_SCHED_ENABLES = OHCI_CTRL_PLE | OHCI_CTRL_IE | OHCI_CTRL_CLE | OHCI_CTRL_BLE; // 0x3c
// HcCommandStatus
constexpr u32 OHCI_HCR = 1u << 0, OHCI_CLF = 1u << 1, OHCI_BLF = 1u << 2, OHCI_OCR_BIT = 1u << 3;
// interrupt bits
constexpr u32 OHCI_INTR_WDH = 1u << 1, OHCI_INTR_SF = 1u << 2, OHCI_INTR_RD = 1u << 3, OHCI_INTR_UE = 1u << 4,
	      OHCI_INTR_RHSC = 1u << 6, OHCI_INTR_OC = 1u << 30, OHCI_INTR_MIE = 1u << 31;
// Start-of-frame interrupts are left out, since they would arrive every millisecond; they have to
// be enabled separately when wanted.
constexpr u32 OHCI_INTR_INIT = OHCI_INTR_MIE | OHCI_INTR_RHSC | OHCI_INTR_UE | OHCI_INTR_RD | OHCI_INTR_WDH;
// root hub
constexpr u32 RH_A_NDP = 0xff, RH_A_PSM = 1u << 8, RH_A_NPS = 1u << 9, RH_A_OCPM = 1u << 11,
	      RH_A_NOCP = 1u << 12, RH_A_MUST_BE_ZERO = 0xfc0fe000;
constexpr u32 RH_HS_DRWE = 1u << 15, RH_HS_LPSC = 1u << 16, RH_HS_OCIC = 1u << 17, RH_HS_CRWE = 1u << 31;
// A port register reads as status, but writing a 1 is a command: writing the PES bit enables the
// port, while writing the CCS bit disables it. Writing back a value just read would therefore
// issue commands.
constexpr u32 RH_PS_CCS = 1u << 0, RH_PS_PES = 1u << 1, RH_PS_PSS = 1u << 2, RH_PS_POCI = 1u << 3,
	      RH_PS_PRS = 1u << 4, RH_PS_PPS = 1u << 8, RH_PS_LSDA = 1u << 9, RH_PS_CSC = 1u << 16,
	      RH_PS_PESC = 1u << 17, RH_PS_PSSC = 1u << 18, RH_PS_OCIC = 1u << 19, RH_PS_PRSC = 1u << 20;
// The changes mask is bits 16 to 20, the five change bits together. The second mask is the
// complement of the status and change bits defined above, 0x001f031f.
constexpr u32 RH_PS_CHANGES = 0x001f0000, RH_PS_MUST_BE_ZERO = 0xffe0fce0;

// ---- The shared memory area ----
constexpr unsigned int NUM_INTS = 32;
// The controller fixes this layout: the table takes 0x80 bytes, the frame number and pad 4 more,
// which puts done_head at 0x84.
struct ohci_hcca {
	u32 int_table[NUM_INTS];
	u16 frame_no;
	u16 pad1;
	u32 done_head;
	u8 reserved_for_hc[116];
	u8 what[4];
} __aligned(256);
static_assert(sizeof(struct ohci_hcca) == 256);
static_assert(__builtin_offsetof(struct ohci_hcca, done_head) == 0x84);

// ---- Descriptors ----
struct td;

constexpr u32 ED_DEQUEUE = 1u << 27, ED_ISO = 1u << 15, ED_SKIP = 1u << 14, ED_LOWSPEED = 1u << 13,
	      ED_OUT = 1u << 11, ED_IN = 2u << 11;
// TD addresses are 32-byte aligned, so the head word's low bits are free for these flags. Mask
// with TD_MASK before using the word as an address: 0x1003 is the TD at 0x1000, halted, with the
// carry set.
constexpr u32 ED_C = 0x02, ED_H = 0x01; // in the head word: toggle carry, halted
constexpr u32 TD_MASK = ~0x1fu;
enum : u8 { ED_IDLE = 0, ED_UNLINK = 1, ED_OPER = 2 };

struct ed {
	// the controller's part
	u32 hwINFO;
	// The controller treats the queue as empty when head and tail addresses are equal, so the TD
	// at the tail is not executed.
	u32 hwTailP;
	u32 hwHeadP;
	u32 hwNextED;
	// ours
	dma_addr_t dma;
	struct td *dummy;
	struct ed *ed_next; // the remove list, the lists, or the interrupt tree
	struct ed *ed_prev; // control and bulk only
	struct list_head td_list;
	u8 state;
	u8 type; // pipe type
	u8 branch;
	u16 interval;
	u16 load;
	u16 last_iso;
	u16 tick;
} __aligned(16);
static_assert(__builtin_offsetof(struct ed, dma) == 16);

// TD_DONE and TD_ISO occupy bits the controller ignores in both TD formats, so the driver can keep
// its own marks there.
constexpr u32 TD_CC = 0xfu << 28, TD_DI = 7u << 21, TD_DONE = 1u << 17, TD_ISO = 1u << 16, TD_R = 1u << 18;
constexpr u32 TD_DP_SETUP = 0 << 19, TD_DP_OUT = 1u << 19, TD_DP_IN = 2u << 19;
// With TD_T_TOGGLE the data toggle comes from the endpoint's carry bit; the DATA0 and DATA1 values
// override it.
constexpr u32 TD_T_DATA0 = 2u << 24, TD_T_DATA1 = 3u << 24, TD_T_TOGGLE = 0, TD_CC_NOERROR_NA = 0xfu << 28;
// For example, 0x90000000 gives 9, TD_CC_DATAUNDERRUN; a TD the controller has not touched gives
// 0xf, TD_NOTACCESSED.
static inline u32 TD_CC_GET(u32 info) { return (info >> 28) & 0xf; }
static inline u32 TD_DI_SET(u32 x) { return (x & 7) << 21; }
constexpr u32 TD_CC_DATAUNDERRUN = 9, TD_NOTACCESSED = 0xf;

struct urb;
struct td {
	// the controller's part
	u32 hwINFO;
	u32 hwCBP;
	u32 hwNextTD;
	u32 hwBE;
	// The isochronous format allows eight of these words, but there is room for two here. A TD
	// describing more packets would have the controller write over the fields below.
	u16 hwPSW[2];
	// ours
	u8 index;
	struct ed *ed;
	struct td *td_hash;
	struct td *next_dl_td;
	struct urb *urb;
	dma_addr_t td_dma;
	dma_addr_t data_dma;
	struct list_head td_list;
} __aligned(32);
static_assert(__builtin_offsetof(struct td, hwPSW) == 16);

struct urb_priv {
	struct ed *ed;
	u16 length; // TDs
	u16 td_cnt; // retired
	struct list_head pending;
	// Allocated with the struct: the size must include one pointer for each of the length TDs.
	struct td *td[];
};

constexpr unsigned int TD_HASH_SIZE = 64;
// TD addresses have five zero low bits, so a plain modulo would reach just two buckets. The shift
// folds higher bits in: 0x1040 ^ 0x41 is 0x1001, bucket 1, and 0x1060 lands in bucket 33.
static inline unsigned int TD_HASH_FUNC(dma_addr_t d) { return ((u32)d ^ ((u32)d >> 6)) % TD_HASH_SIZE; }

// Quirk flags.
constexpr unsigned long OHCI_QUIRK_AMD756 = 0x01, OHCI_QUIRK_SUPERIO = 0x02, OHCI_QUIRK_INITRESET = 0x04,
			OHCI_QUIRK_ZFMICRO = 0x20, OHCI_QUIRK_NEC = 0x40, OHCI_QUIRK_HUB_POWER = 0x100,
			OHCI_QUIRK_AMD_PLL = 0x200, OHCI_QUIRK_AMD_PREFETCH = 0x400;

struct ohci_hcd {
	irq_spinlock_t lock; // "&ohci->lock": registers, lists, descriptors
	u8 *regs;
	struct ohci_hcca *hcca;
	dma_addr_t hcca_dma;
	struct ed *ed_rm_list;
	struct ed *ed_bulktail;
	struct ed *ed_controltail;
	struct ed *periodic[NUM_INTS];
	struct dma_pool *td_cache;
	struct dma_pool *ed_cache;
	struct td *td_hash[TD_HASH_SIZE];
	struct list_head pending;
	u8 num_ports;
	int load[NUM_INTS];
	u32 hc_control; // the HcControl image
	u32 fminterval; // 0: not read yet
	unsigned long next_statechange;
	unsigned int autostop : 1;
	unsigned long flags;
	struct work_struct nec_work;
	// ZF Micro only: the watchdog for TDs its controller loses.
	struct wheel_timer unlink_watchdog;
	unsigned int eds_scheduled; // interrupt EDs
	struct ed *ed_to_check;
	unsigned int zf_delay; // start-of-frame interrupts left before the TD is taken back
};

static inline struct ohci_hcd *hcd_to_ohci(struct usb_hcd *hcd) { return reinterpret_cast<struct ohci_hcd *>(hcd->hcd_priv); }
static inline struct usb_hcd *ohci_to_hcd(struct ohci_hcd *ohci)
{
	// Valid just for an ohci_hcd that is the hcd_priv area of a usb_hcd; a separately allocated
	// one would yield a stray pointer.
	return reinterpret_cast<struct usb_hcd *>(reinterpret_cast<char *>(ohci) - __builtin_offsetof(struct usb_hcd, hcd_priv));
}
static inline struct device *ohci_dev(struct ohci_hcd *ohci) { return ohci_to_hcd(ohci)->self.controller; }
static inline u32 ohci_readl(struct ohci_hcd *ohci, unsigned int off) { return readl(ohci->regs + off); }
// The value comes before the offset. Both are unsigned integers, so swapped arguments compile
// silently.
static inline void ohci_writel(struct ohci_hcd *ohci, u32 v, unsigned int off) { writel(v, ohci->regs + off); }
// The controller updates this word in memory, so volatile forces a fresh read on each call. It
// wraps after 65535: frame 2 is four frames after 0xfffe.
static inline u16 ohci_frame_no(const struct ohci_hcd *ohci) { return *(volatile const u16 *)&ohci->hcca->frame_no; }
// Stops the compiler from moving memory accesses across it but emits no instruction, so the order
// seen by the controller rests on the processor keeping stores in order, as x86 does.
static inline void ohci_wmb() { __asm__ __volatile__("" ::: "memory"); }
static inline bool hardware_reachable(struct usb_hcd *hcd) { return test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags); }

extern int ohci_distrust_firmware;
extern int ohci_no_handshake;

// The schedules (ohci_q.cpp).
int ohci_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags);
int ohci_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status);
void ohci_endpoint_disable(struct usb_hcd *hcd, struct usb_ep_record *ep);
void ohci_dl_done_list(struct ohci_hcd *ohci);
void ohci_finish_unlinks(struct ohci_hcd *ohci, u16 tick);
void ohci_start_ed_unlink(struct ohci_hcd *ohci, struct ed *ed);
int ohci_balance(struct ohci_hcd *ohci, int interval, int load);
int ed_schedule(struct ohci_hcd *ohci, struct ed *ed);
struct ed *ed_get(struct ohci_hcd *ohci, struct usb_ep_record *ep, struct usb_device *udev, unsigned int pipe,
		  int interval);
int ohci_td_count(struct urb *urb);
void ohci_td_free(struct ohci_hcd *ohci, struct td *td);
void ohci_urb_free_priv(struct ohci_hcd *ohci, struct urb_priv *urb_priv);

void ohci_takeback_td(struct ohci_hcd *ohci, struct td *td);

// The ZF Micro watchdog (ohci_zf.cpp).
void ohci_zf_init(struct ohci_hcd *ohci);
void ohci_zf_stop(struct ohci_hcd *ohci);
void ohci_zf_ed_scheduled(struct ohci_hcd *ohci);
void ohci_zf_ed_idle(struct ohci_hcd *ohci, struct ed *ed);
void ohci_zf_start_of_frame(struct ohci_hcd *ohci);
void ohci_zf_watchdog(unsigned long data);

// Root hub (ohci_hub.cpp).
u32 roothub_a(struct ohci_hcd *ohci);
u32 roothub_portstatus(struct ohci_hcd *ohci, int i);
int ohci_hub_status_data(struct usb_hcd *hcd, char *buf);
int ohci_hub_control(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength);
int ohci_rh_suspend(struct ohci_hcd *ohci, bool autostop);
int ohci_rh_resume(struct ohci_hcd *ohci);
int ohci_bus_suspend(struct usb_hcd *hcd);
int ohci_bus_resume(struct usb_hcd *hcd);
void ohci_hub_descriptor(struct ohci_hcd *ohci, u8 *desc);

// The AMD SB700/SB800 quirks (ohci_amd.cpp).
void ohci_quirk_amd(struct ohci_hcd *ohci);
void ohci_amd_stop(struct ohci_hcd *ohci);
void ohci_amd_iso_mode(struct ohci_hcd *ohci, bool iso);
u8 amd_pm_pll_byte(u8 x, bool normal);
u32 amd_hb_pll_word(u32 x, bool normal);

// The controller (ohci_hcd.cpp).
int ohci_init(struct ohci_hcd *ohci);
int ohci_restart(struct ohci_hcd *ohci);
void ohci_usb_reset(struct ohci_hcd *ohci);
