#pragma once
// The EHCI driver's registers, its in-memory schedule structures and the
// controller record its files share.
#include <quarn/usb.h>
#include <quarn/usb_hcd.h>
#include <quarn/dmapool.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <asm/io.h>

// ---- Registers ----
// Capability registers.
constexpr unsigned int EHCI_CAPLENGTH = 0x00; // bits 16-31: interface version
constexpr unsigned int EHCI_HCSPARAMS = 0x04;
constexpr unsigned int EHCI_HCCPARAMS = 0x08;
static inline unsigned int HCS_N_PORTS(u32 p) { return p & 0xf; }
static inline bool HCS_PPC(u32 p) { return p & (1u << 4); }
static inline unsigned int HCS_N_PCC(u32 p) { return (p >> 8) & 0xf; }
static inline unsigned int HCS_N_CC(u32 p) { return (p >> 12) & 0xf; }
static inline unsigned int HCS_DEBUG_PORT(u32 p) { return (p >> 20) & 0xf; }
static inline bool HCC_64BIT_ADDR(u32 p) { return p & 1; }
static inline bool HCC_PGM_FRAMELISTLEN(u32 p) { return p & 2; }
static inline bool HCC_CANPARK(u32 p) { return p & 4; }
static inline unsigned int HCC_ISOC_THRES(u32 p) { return (p >> 4) & 7; }
static inline bool HCC_ISOC_CACHE(u32 p) { return p & 0x80; }

// Operational registers, from CAPLENGTH on.
constexpr unsigned int EHCI_USBCMD = 0x00;
constexpr unsigned int EHCI_USBSTS = 0x04;
constexpr unsigned int EHCI_USBINTR = 0x08;
constexpr unsigned int EHCI_FRINDEX = 0x0c;
constexpr unsigned int EHCI_CTRLDSSEGMENT = 0x10;
constexpr unsigned int EHCI_PERIODICLISTBASE = 0x14;
constexpr unsigned int EHCI_ASYNCLISTADDR = 0x18;
constexpr unsigned int EHCI_CONFIGFLAG = 0x40;
constexpr unsigned int EHCI_PORTSC0 = 0x44;
constexpr unsigned int EHCI_USBMODE = 0x68; // controllers with a TDI root hub
constexpr u32 USBMODE_CM_HC = 3;

constexpr u32 CMD_RUN = 1u << 0, CMD_RESET = 1u << 1, CMD_PSE = 1u << 4, CMD_ASE = 1u << 5, CMD_IAAD = 1u << 6,
	      CMD_LRESET = 1u << 7, CMD_PARK = 1u << 11;
constexpr u32 STS_INT = 1u << 0, STS_ERR = 1u << 1, STS_PCD = 1u << 2, STS_FLR = 1u << 3, STS_FATAL = 1u << 4,
	      STS_IAA = 1u << 5, STS_HALT = 1u << 12, STS_PSS = 1u << 14, STS_ASS = 1u << 15;
constexpr u32 INTR_MASK = STS_IAA | STS_FATAL | STS_PCD | STS_ERR | STS_INT; // 0x37

constexpr u32 PORT_CONNECT = 1u << 0, PORT_CSC = 1u << 1, PORT_PE = 1u << 2, PORT_PEC = 1u << 3, PORT_OC = 1u << 4,
	      PORT_OCC = 1u << 5, PORT_RESUME = 1u << 6, PORT_SUSPEND = 1u << 7, PORT_RESET = 1u << 8,
	      PORT_POWER = 1u << 12, PORT_OWNER = 1u << 13, PORT_WKCONN_E = 1u << 20, PORT_WKDISC_E = 1u << 21,
	      PORT_WKOC_E = 1u << 22;
constexpr u32 PORT_RWC_BITS = PORT_CSC | PORT_PEC | PORT_OCC; // write 1 to clear: kept out of updates
constexpr u32 PORT_WAKE_BITS = PORT_WKCONN_E | PORT_WKDISC_E | PORT_WKOC_E;
static inline bool PORT_USB11(u32 portsc) { return (portsc & (3u << 10)) == (1u << 10); } // line state K: low speed

// ---- Schedule structures: little-endian dwords, 32-byte aligned ----
constexpr u32 EHCI_LIST_END = 1; // terminator
constexpr u32 Q_TYPE_ITD = 0 << 1, Q_TYPE_QH = 1 << 1, Q_TYPE_SITD = 2 << 1, Q_TYPE_FSTN = 3 << 1;
static inline u32 Q_NEXT_TYPE(u32 link) { return link & (3 << 1); }
static inline u32 QTD_NEXT(dma_addr_t dma) { return (u32)dma; }
static inline u32 QH_NEXT(dma_addr_t dma) { return ((u32)dma & ~0x1fu) | Q_TYPE_QH; }

constexpr u32 QTD_TOGGLE = 1u << 31, QTD_IOC = 1u << 15, QTD_STS_ACTIVE = 1u << 7, QTD_STS_HALT = 1u << 6,
	      QTD_STS_DBE = 1u << 5, QTD_STS_BABBLE = 1u << 4, QTD_STS_XACT = 1u << 3, QTD_STS_MMF = 1u << 2,
	      QTD_STS_STS = 1u << 1, QTD_STS_PING = 1u << 0;
constexpr u32 QTD_PID_OUT = 0, QTD_PID_IN = 1, QTD_PID_SETUP = 2;
static inline unsigned int QTD_LENGTH(u32 tok) { return (tok >> 16) & 0x7fff; }
static inline unsigned int QTD_CERR(u32 tok) { return (tok >> 10) & 3; }
static inline unsigned int QTD_PID(u32 tok) { return (tok >> 8) & 3; }
constexpr u32 EHCI_TUNE_CERR = 3; // error counter of new qTDs
constexpr u32 EHCI_TUNE_RL_HS = 4; // NAK reload of high-speed control and bulk
constexpr u32 EHCI_TUNE_MULT_HS = 1;
constexpr u32 EHCI_TUNE_MULT_TT = 1;
constexpr int QH_XACTERR_MAX = 32;
constexpr int EHCI_MAX_CONTROL = 16384; // bytes one control transfer may carry

struct ehci_qtd {
	// the controller's part
	u32 hw_next;
	u32 hw_alt_next;
	u32 hw_token;
	u32 hw_buf[5]; // buffer 0 carries the byte offset
	u32 hw_buf_hi[5];
	// ours
	dma_addr_t qtd_dma;
	struct list_head qtd_list; // on its QH
	struct urb *urb;
	size_t length; // bytes this qTD covers
} __aligned(32);
static_assert(__builtin_offsetof(struct ehci_qtd, hw_buf) == 12);
static_assert(__builtin_offsetof(struct ehci_qtd, qtd_dma) >= 52);
static_assert(sizeof(struct ehci_qtd) <= 96);

struct ehci_qh;
struct ehci_itd;
struct ehci_sitd;

// The software view of a frame list entry, by the hardware link's type.
union ehci_shadow {
	struct ehci_qh *qh;
	struct ehci_itd *itd;
	struct ehci_sitd *sitd;
	u32 *hw_next; // first dword of any of them
	void *ptr;
};

constexpr u32 QH_HEAD = 1u << 15, QH_TOGGLE_CTL = 1u << 14, QH_CONTROL_EP = 1u << 27;
constexpr u32 QH_SMASK = 0xff, QH_CMASK = 0xff00, QH_ADDR_MASK = 0x7f;
enum : u8 {
	QH_STATE_LINKED = 1,
	QH_STATE_UNLINK = 2,
	QH_STATE_IDLE = 3,
	QH_STATE_UNLINK_WAIT = 4,
	QH_STATE_COMPLETING = 5,
};

struct ehci_hcd;

struct ehci_qh {
	// the controller's part
	u32 hw_next;
	u32 hw_info1; // characteristics
	u32 hw_info2; // capabilities
	u32 hw_current;
	u32 hw_qtd_next; // the overlay
	u32 hw_alt_next;
	u32 hw_token;
	u32 hw_buf[5];
	u32 hw_buf_hi[5];
	// ours
	dma_addr_t qh_dma;
	union ehci_shadow qh_next; // ring successor, or frame-list successor
	struct list_head qtd_list;
	struct ehci_qtd *dummy;
	struct ehci_qh *reclaim; // the next waiting unlink
	struct ehci_hcd *ehci;
	int refcount;
	unsigned int stamp;
	u8 qh_state;
	u8 xacterrs; // transaction-error retries left
	u8 needs_unlink; // an unlink came while completions were collected
	u8 usecs;
	u8 c_usecs;
	u16 tt_usecs;
	u16 period; // frames; 0: every microframe
	u16 start;  // first frame; NO_FRAME: none
	struct usb_device *dev;
} __aligned(32);
static_assert(__builtin_offsetof(struct ehci_qh, hw_qtd_next) == 16);
static_assert(__builtin_offsetof(struct ehci_qh, qh_dma) >= 68);
static_assert(sizeof(struct ehci_qh) <= 160);
constexpr u16 NO_FRAME = 0xffff;
static inline long NS_TO_US(long ns) { return (ns + 500) / 1000; }

struct ehci_iso_stream;

// A high-speed isochronous descriptor: one frame, up to eight transactions.
constexpr u32 EHCI_ITD_ACTIVE = 1u << 31, EHCI_ISOC_BUF_ERR = 1u << 30, EHCI_ISOC_BABBLE = 1u << 29,
	      EHCI_ISOC_XACTERR = 1u << 28;
struct ehci_itd {
	// the controller's part
	u32 hw_next;
	u32 hw_transaction[8];
	u32 hw_bufp[7];
	u32 hw_bufp_hi[7];
	// ours
	dma_addr_t itd_dma;
	union ehci_shadow itd_next;
	struct urb *urb;
	struct ehci_iso_stream *stream;
	struct list_head itd_list; // on the stream's lists or the controller's cache
	unsigned int frame;
	unsigned int pg;
	unsigned int index[8]; // packet per microframe; ~0: none
} __aligned(32);
static_assert(__builtin_offsetof(struct ehci_itd, hw_bufp) == 36);
static_assert(__builtin_offsetof(struct ehci_itd, itd_dma) >= 92);
static_assert(sizeof(struct ehci_itd) <= 192);

// A split isochronous descriptor: one full-speed packet in one frame.
constexpr u32 SITD_IOC = 1u << 31, SITD_STS_ACTIVE = 1u << 7, SITD_STS_ERR = 1u << 6, SITD_STS_DBE = 1u << 5,
	      SITD_STS_BABBLE = 1u << 4, SITD_STS_XACT = 1u << 3, SITD_STS_MMF = 1u << 2, SITD_STS_STS = 1u << 1;
constexpr u32 SITD_DIR_IN = 1u << 31;
constexpr u32 SITD_TP_BEGIN = 1u << 3; // position of a multi-transaction OUT's first part
struct ehci_sitd {
	// the controller's part
	u32 hw_next;
	u32 hw_fullspeed_ep;
	u32 hw_uframe; // S-mask, C-mask
	u32 hw_results;
	u32 hw_buf[2];
	u32 hw_backpointer;
	u32 hw_buf_hi[2];
	// ours
	dma_addr_t sitd_dma;
	union ehci_shadow sitd_next;
	struct urb *urb;
	struct ehci_iso_stream *stream;
	struct list_head sitd_list;
	unsigned int frame;
	unsigned int index;
} __aligned(32);
static_assert(__builtin_offsetof(struct ehci_sitd, hw_backpointer) == 24);
static_assert(sizeof(struct ehci_sitd) <= 96);

// Where an isochronous endpoint's packets go in the frame list.
struct ehci_iso_stream {
	int refcount; // 1 for the endpoint, 1 per URB
	u8 bEndpointAddress; // | 0x80 for IN
	u8 highspeed;
	u16 depth; // microframes queued
	struct list_head td_list; // scheduled descriptors
	struct list_head free_list;
	struct usb_device *udev;
	struct usb_ep_record *ep;
	int next_uframe; // -1: not scheduled
	u32 start;
	u32 splits; // siTD S- and C-masks
	u8 usecs, c_usecs;
	u16 interval; // microframes at high speed, else frames
	u16 tt_usecs;
	u16 maxp; // bytes per microframe
	u16 raw_mask;
	unsigned int bandwidth; // microseconds per frame
	u32 buf0, buf1, buf2; // high speed: the iTD page words
	u32 address; // full speed: the siTD endpoint word
};

static inline unsigned int ehci_itd_usecs(const struct ehci_itd *itd);
static inline unsigned int ehci_sitd_usecs(const struct ehci_sitd *sitd);
static inline unsigned int ehci_sitd_c_usecs(const struct ehci_sitd *sitd);
static inline unsigned int ehci_sitd_tt_usecs(const struct ehci_sitd *sitd);

// ---- The controller ----
constexpr unsigned int EHCI_MAX_ROOT_PORTS = 15;
constexpr unsigned int DEFAULT_I_TDPS = 1024;

enum ehci_timer_action : unsigned int {
	TIMER_IO_WATCHDOG = 0,
	TIMER_ASYNC_SHRINK = 1,
	TIMER_ASYNC_OFF = 2,
};

struct ehci_hcd {
	irq_spinlock_t lock; // "&ehci->lock": registers and schedules; the interrupt takes it
	// constant after set-up:
	u8 *caps;
	u8 *regs;
	u32 *debug;
	u32 hcs_params;
	u8 sbrn;
	unsigned int is_tdi_rh_tt : 1;
	unsigned int no_selective_suspend : 1;
	unsigned int has_companion_file : 1;
	// under lock: the asynchronous schedule
	struct ehci_qh *async;
	struct ehci_qh *reclaim;
	unsigned int scanning : 1;
	// under lock: the periodic schedule
	unsigned int periodic_size;
	unsigned int periodic_alloc; // entries allocated
	u32 *periodic;
	dma_addr_t periodic_dma;
	union ehci_shadow *pshadow;
	int next_uframe; // -1: periodic schedule off
	unsigned int periodic_sched;
	unsigned int i_thresh;
	unsigned int clock_frame;
	struct list_head cached_itd_list;
	// under lock: root hub
	unsigned long reset_done[EHCI_MAX_ROOT_PORTS];
	unsigned long bus_suspended;
	unsigned long companion_ports;
	unsigned long owned_ports;
	unsigned long port_c_suspend;
	unsigned long next_statechange;
	u32 command; // the USBCMD image
	unsigned int stamp;
	// pools
	struct dma_pool *qh_pool;
	struct dma_pool *qtd_pool;
	struct dma_pool *itd_pool;
	struct dma_pool *sitd_pool;
	struct wheel_timer watchdog;
	struct wheel_timer iaa_watchdog;
	unsigned long actions;
};
constexpr size_t EHCI_PRIV_SIZE = 520;
static_assert(sizeof(struct ehci_hcd) <= EHCI_PRIV_SIZE);

static inline struct ehci_hcd *hcd_to_ehci(struct usb_hcd *hcd) { return reinterpret_cast<struct ehci_hcd *>(hcd->hcd_priv); }
static inline struct usb_hcd *ehci_to_hcd(struct ehci_hcd *ehci)
{
	return reinterpret_cast<struct usb_hcd *>(reinterpret_cast<char *>(ehci) - __builtin_offsetof(struct usb_hcd, hcd_priv));
}
static inline struct device *ehci_dev(struct ehci_hcd *ehci) { return ehci_to_hcd(ehci)->self.controller; }

static inline u32 ehci_readl(struct ehci_hcd *ehci, unsigned int off) { return readl(ehci->regs + off); }
static inline void ehci_writel(struct ehci_hcd *ehci, u32 v, unsigned int off) { writel(v, ehci->regs + off); }
static inline unsigned int portsc_off(int port) { return EHCI_PORTSC0 + 4 * port; } // port 0-based

// Stores to coherent memory reach the controller in program order on
// this processor: keeping the compiler from reordering them is enough.
static inline void ehci_wmb() { __asm__ __volatile__("" ::: "memory"); }

extern int ehci_log2_irq_thresh;
extern unsigned int ehci_park;
extern int ehci_ignore_oc;
extern const struct hc_driver ehci_pci_hc_driver;

// Controller state (ehci_hcd.cpp).
int handshake(struct ehci_hcd *ehci, unsigned int off, u32 mask, u32 done, int usec);
int handshake_on_error_set_halt(struct ehci_hcd *ehci, unsigned int off, u32 mask, u32 done, int usec);
int ehci_halt(struct ehci_hcd *ehci);
int ehci_reset(struct ehci_hcd *ehci);
void ehci_quiesce(struct ehci_hcd *ehci);
int ehci_hub_control(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength);
int ehci_hub_status_data(struct usb_hcd *hcd, char *buf);
int ehci_bus_suspend(struct usb_hcd *hcd);
int ehci_bus_resume(struct usb_hcd *hcd);
void ehci_relinquish_port(struct usb_hcd *hcd, int portnum);
int ehci_port_handed_over(struct usb_hcd *hcd, int portnum);
int ehci_companion_store(struct ehci_hcd *ehci, const char *buf);
void ehci_port_power(struct ehci_hcd *ehci, int is_on);

// The schedules (ehci_q.cpp, ehci_sched.cpp).
int ehci_mem_init(struct ehci_hcd *ehci, gfp_t flags);
void ehci_mem_cleanup(struct ehci_hcd *ehci);
void ehci_timers_init(struct ehci_hcd *ehci);
void timer_action(struct ehci_hcd *ehci, enum ehci_timer_action action);
void timer_action_done(struct ehci_hcd *ehci, enum ehci_timer_action action);
void ehci_work(struct ehci_hcd *ehci);
void end_unlink_async(struct ehci_hcd *ehci);
void start_unlink_async(struct ehci_hcd *ehci, struct ehci_qh *qh);
void ehci_urb_done(struct ehci_hcd *ehci, struct urb *urb, int status);
int ehci_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags);
int ehci_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status);
void ehci_endpoint_disable(struct usb_hcd *hcd, struct usb_ep_record *ep);
struct ehci_qh *qh_get(struct ehci_qh *qh);
void qh_put(struct ehci_qh *qh);
unsigned int qh_completions(struct ehci_hcd *ehci, struct ehci_qh *qh);
void qh_refresh(struct ehci_hcd *ehci, struct ehci_qh *qh);
void qtd_list_free(struct ehci_hcd *ehci, struct list_head *head);
int qh_urb_transaction(struct ehci_hcd *ehci, struct urb *urb, struct list_head *head, gfp_t flags);
struct ehci_qh *qh_make(struct ehci_hcd *ehci, struct urb *urb, gfp_t flags);
int intr_submit(struct ehci_hcd *ehci, struct urb *urb, struct list_head *qtd_list, gfp_t mem_flags);
int qh_schedule(struct ehci_hcd *ehci, struct ehci_qh *qh);
void intr_deschedule(struct ehci_hcd *ehci, struct ehci_qh *qh);
void scan_periodic(struct ehci_hcd *ehci);
struct ehci_qh *qh_append_tds(struct ehci_hcd *ehci, struct urb *urb, struct list_head *qtd_list);
struct ehci_qh *ehci_qh_alloc(struct ehci_hcd *ehci, gfp_t flags);

// Isochronous streams (ehci_iso.cpp).
int ehci_iso_submit(struct ehci_hcd *ehci, struct urb *urb, gfp_t mem_flags);
bool ehci_iso_stream_idle(struct ehci_hcd *ehci, struct usb_ep_record *ep);
unsigned int itd_complete(struct ehci_hcd *ehci, struct ehci_itd *itd);
unsigned int sitd_complete(struct ehci_hcd *ehci, struct ehci_sitd *sitd);
void free_cached_itd_list(struct ehci_hcd *ehci);
unsigned int periodic_usecs(struct ehci_hcd *ehci, unsigned int frame, unsigned int uframe);
int check_period(struct ehci_hcd *ehci, unsigned int frame, unsigned int uframe, unsigned int period,
		 unsigned int usecs);
bool tt_available(struct ehci_hcd *ehci, unsigned int period, struct usb_device *dev, unsigned int frame,
		  unsigned int uframe, u16 usecs);
int enable_periodic(struct ehci_hcd *ehci);
int disable_periodic(struct ehci_hcd *ehci);

static inline unsigned int ehci_itd_usecs(const struct ehci_itd *itd) { return itd->stream->usecs; }
static inline unsigned int ehci_sitd_usecs(const struct ehci_sitd *sitd) { return sitd->stream->usecs; }
static inline unsigned int ehci_sitd_c_usecs(const struct ehci_sitd *sitd) { return sitd->stream->c_usecs; }
static inline unsigned int ehci_sitd_tt_usecs(const struct ehci_sitd *sitd) { return sitd->stream->tt_usecs; }

// The USBCMD image a controller starts with: the interrupt threshold,
// park mode, and a programmable frame list cut to 256 entries
// (*periodic_size follows).
static inline u32 ehci_command_image(u32 hcc_params, unsigned int *periodic_size)
{
	int thresh = ehci_log2_irq_thresh < 0 || ehci_log2_irq_thresh > 6 ? 0 : ehci_log2_irq_thresh;
	u32 temp = 1u << (16 + thresh);
	if (HCC_CANPARK(hcc_params) && ehci_park) {
		unsigned int park = ehci_park > 3 ? 3 : ehci_park;
		temp |= CMD_PARK | park << 8;
	}
	if (HCC_PGM_FRAMELISTLEN(hcc_params)) {
		temp |= 2 << 2; // 256 entries
		*periodic_size = 256;
	}
	return temp;
}
