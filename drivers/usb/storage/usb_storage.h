/*
 * Gives the driver's pieces one record to work on, struct usb_stor_device, which lives inside the
 * SCSI host's private area and so shares the host's lifetime. Three function pointers in it steer
 * a device: proto_handler for its command set, transport for moving a command and transport_reset
 * for recovery. The choice can come from an unusual-devices row or from the interface's own codes,
 * and a vendor transport may replace the transport pointer, as usbat does. Transfer helpers and
 * transports report on two different scales, so a result has to be translated between them.
 */
#pragma once
// The mass-storage driver's own record and the interfaces its pieces share:
// the device record, its quirk and state bits, the unusual-devices table,
// the protocol handlers, the transports and the transfer helpers.
#include <quarn/completion.h>
#include <quarn/mutex.h>
#include <quarn/scsi.h>
#include <quarn/types.h>
#include <quarn/usb.h>
#include <quarn/usb_activity.h>
#include <quarn/wait.h>

// Named ahead of its definition because the function types and the table row below take pointers
// to it, while the record in turn holds members of those types.
struct usb_stor_device;

// Quirk flags (fflags); the /proc text prints their names in this order.
#define US_FL_SINGLE_LUN 0x00000001
// Each quirk is a separate mask, so several can be ORed into fflags: 0x00000420 asks for both
// US_FL_IGNORE_RESIDUE and US_FL_MAX_SECTORS_64.
#define US_FL_NEED_OVERRIDE 0x00000002
#define US_FL_SCM_MULT_TARG 0x00000004
#define US_FL_FIX_INQUIRY 0x00000008
#define US_FL_FIX_CAPACITY 0x00000010
#define US_FL_IGNORE_RESIDUE 0x00000020
#define US_FL_BULK32 0x00000040
#define US_FL_NOT_LOCKABLE 0x00000080
#define US_FL_GO_SLOW 0x00000100
#define US_FL_NO_WP_DETECT 0x00000200
#define US_FL_MAX_SECTORS_64 0x00000400
#define US_FL_IGNORE_DEVICE 0x00000800
#define US_FL_CAPACITY_HEURISTICS 0x00001000
#define US_FL_MAX_SECTORS_MIN 0x00002000
#define US_FL_BULK_IGNORE_TAG 0x00004000
#define US_FL_CAPACITY_OK 0x00010000

// State bits (dflags), changed with atomic bit operations.
#define US_FLIDX_URB_ACTIVE 0
// These are bit numbers, not masks like the quirks above: US_FLIDX_TIMED_OUT is 5 and selects mask
// 0x20. A plain dflags & US_FLIDX_TIMED_OUT would look at bits 0 and 2 instead.
#define US_FLIDX_SG_ACTIVE 1
#define US_FLIDX_ABORTING 2
#define US_FLIDX_DISCONNECTING 3
#define US_FLIDX_RESETTING 4
#define US_FLIDX_TIMED_OUT 5
#define US_FLIDX_DONT_SCAN 6

// Command-protocol codes (the interface subclass).
#define US_SC_RBC 0x01
#define US_SC_8020 0x02
#define US_SC_QIC 0x03
#define US_SC_UFI 0x04
#define US_SC_8070 0x05
#define US_SC_SCSI 0x06
// A command-set code past the standard ones whose devices take six-byte
// commands, as Transparent SCSI devices do.
#define US_SC_SCSI_MS6 0xf1
#define US_SC_DEVICE 0xff

// Transport codes (the interface protocol).
#define US_PR_CBI 0x00
#define US_PR_CB 0x01
#define US_PR_BULK 0x50
#define US_PR_USBAT 0x80
#define US_PR_EUSB_SDDR09 0x81
#define US_PR_SDDR55 0x82
#define US_PR_DPCM_USB 0xf0
// Transport codes and command-protocol codes are separate number spaces: 0xf1 is US_PR_FREECOM
// here but US_SC_SCSI_MS6 above.
#define US_PR_FREECOM 0xf1
#define US_PR_DATAFAB 0xf2
#define US_PR_JUMPSHOT 0xf3
#define US_PR_DEVICE 0xff

// Transfer outcomes.
#define USB_STOR_XFER_GOOD 0
#define USB_STOR_XFER_SHORT 1
#define USB_STOR_XFER_STALLED 2
#define USB_STOR_XFER_LONG 3
#define USB_STOR_XFER_ERROR 4

// Transport outcomes.
#define USB_STOR_TRANSPORT_GOOD 0
// The numbers overlap the transfer outcomes with other meanings: a raw USB_STOR_XFER_SHORT
// returned from a transport would read as USB_STOR_TRANSPORT_FAILED, both being 1, and
// USB_STOR_XFER_ERROR is 4, which stands for nothing on this scale.
#define USB_STOR_TRANSPORT_FAILED 1
#define USB_STOR_TRANSPORT_NO_SENSE 2
#define USB_STOR_TRANSPORT_ERROR 3

// Bulk-Only wrappers.
#define US_BULK_CB_SIGN 0x43425355 // "USBC"
// Wire fields are little-endian, so this value travels as the bytes 55 53 42 53, which spell the
// text in ASCII.
#define US_BULK_CS_SIGN 0x53425355 // "USBS"
#define US_BULK_FLAG_IN 0x80
#define US_BULK_CB_WRAP_LEN 31
#define US_BULK_CS_WRAP_LEN 13
#define US_BULK_STAT_OK 0
#define US_BULK_STAT_FAIL 1
#define US_BULK_STAT_PHASE 2
#define US_BULK_RESET_REQUEST 0xff
#define US_BULK_GET_MAX_LUN 0xfe
#define US_CBI_ADSC 0

// Three u32 take 12 bytes, three u8 take 3 and the CDB field 16, which makes 31. Without __packed
// the size would round up to 32 for the alignment of the u32 fields, and the assertion below would
// stop the build.
struct bulk_cb_wrap {
	u32 Signature;
	u32 Tag;
	u32 DataTransferLength;
	u8 Flags;
	u8 Lun;
	// Counts the meaningful bytes in CDB; the wrapper keeps its full 31 bytes even for a six-byte
	// command.
	u8 Length;
	u8 CDB[16];
} __packed;
static_assert(sizeof(struct bulk_cb_wrap) == US_BULK_CB_WRAP_LEN);

struct bulk_cs_wrap {
	u32 Signature;
	// Echoes the Tag of the command wrapper it answers, which lets a status be matched to its
	// command.
	u32 Tag;
	// The part of DataTransferLength that was not processed: 4096 bytes announced and 4000
	// processed leave 96.
	u32 Residue;
	u8 Status;
} __packed;
static_assert(sizeof(struct bulk_cs_wrap) == US_BULK_CS_WRAP_LEN);

// Bounds what may be built in iobuf. The usbat code depends on it: 32 register and value pairs
// take all 64 bytes.
#define US_IOBUF_SIZE 64
#define US_SENSE_SIZE 18

typedef int (*usb_stor_transport_fn)(struct scsi_command *srb, struct usb_stor_device *us);
typedef int (*usb_stor_reset_fn)(struct usb_stor_device *us);
// Returns nothing, so a protocol handler can report its outcome only through srb or us.
typedef void (*usb_stor_proto_fn)(struct scsi_command *srb, struct usb_stor_device *us);
typedef void (*usb_stor_extra_destructor)(void *extra);
typedef void (*usb_stor_pm_hook)(struct usb_stor_device *us, int state);

// One row of the unusual-devices table; row i describes the id table's row i.
struct usb_stor_unusual_dev {
	const char *vendorName;
	const char *productName;
	u8 useProtocol;	 // the command protocol, US_SC_DEVICE: the interface's
	u8 useTransport; // the transport, US_PR_DEVICE: the interface's
	// The usbat initialisers return 0 for success and a positive number otherwise, so a test for
	// negative values alone would miss their failures.
	int (*initFunction)(struct usb_stor_device *us);
};

struct usb_stor_device {
	struct mutex dev_mutex; // held while a command, a reset or a PM hook runs
	struct usb_device *pusb_dev;
	struct usb_interface *pusb_intf;
	const struct usb_stor_unusual_dev *unusual_dev;
	unsigned long fflags;
	unsigned long dflags;
	unsigned int send_bulk_pipe;
	unsigned int recv_bulk_pipe;
	unsigned int send_ctrl_pipe;
	unsigned int recv_ctrl_pipe;
	unsigned int recv_intr_pipe;
	const char *transport_name;
	const char *protocol_name;
	u32 bcs_signature;
	u8 subclass;
	u8 protocol;
	u8 max_lun;
	u8 ifnum;
	u8 ep_bInterval;
	// Can change while commands run: usbat_transport has set_transport store the flash or the CD
	// transport here and then calls through the pointer.
	usb_stor_transport_fn transport;
	usb_stor_reset_fn transport_reset;
	usb_stor_proto_fn proto_handler;
	// under the host lock:
	struct scsi_command *srb;
	u32 tag;
	struct urb *current_urb;
	struct usb_ctrlrequest *cr;
	struct usb_sg_request current_sg;
	// Scratch space shared by short transfers. In usbat a register read puts its byte in iobuf[0],
	// so a bridge command built here has to be sent before the next register read.
	unsigned char *iobuf;
	unsigned char *sensebuf;
	dma_addr_t cr_dma;
	dma_addr_t iobuf_dma;
	struct task_struct *ctl_thread;
	struct completion cmnd_ready;
	struct completion notify;
	wait_queue_head_t delay_wait;
	struct completion scanning_done;
	void *extra;
	usb_stor_extra_destructor extra_destructor;
	usb_stor_pm_hook suspend_resume_hook;
	int use_last_sector_hacks;
	int last_sector_retries;
};

// Subtracts the offset of hostdata from the record's address, so us has to be the record that sits
// inside a scsi_host. A copy kept elsewhere would yield a bogus host pointer.
static inline struct scsi_host *us_to_host(struct usb_stor_device *us)
{
	return container_of(static_cast<void *>(us), struct scsi_host, hostdata);
}
static inline struct usb_stor_device *host_to_us(struct scsi_host *host)
{
	return reinterpret_cast<struct usb_stor_device *>(host->hostdata);
}

EXTERN_C_BEGIN

// The tables, in parallel; both end with an all-zero row.
extern const struct usb_id_entry usb_storage_usb_ids[];
// Adding a row to one table but not the other shifts the pairing, and the rows after it would
// describe their neighbours.
extern const struct usb_stor_unusual_dev us_unusual_dev_list[];
extern const unsigned int us_unusual_dev_count;

extern struct scsi_host_template usb_stor_host_template;
extern unsigned int delay_use;
extern unsigned int swi_tru_install;

// Probe's pieces.
int usb_stor_probe(struct usb_interface *intf, const struct usb_id_entry *id);
void usb_stor_disconnect(struct usb_interface *intf);
// Fills the record's choices from the entry and the interface (step 3 to
// 6 of probe): 0, -ENODEV for an ignored device, -EIO for an unknown code.
int usb_stor_get_device_info(struct usb_stor_device *us, const struct usb_id_entry *id);
// The notice for a table row whose overrides the device does not need.
void usb_stor_report_unneeded_entry(struct usb_stor_device *us);
int usb_stor_get_transport(struct usb_stor_device *us);
int usb_stor_get_protocol(struct usb_stor_device *us);
int usb_stor_get_pipes(struct usb_stor_device *us);
int usb_stor_control_loop(void *arg);
int usb_stor_scan_loop(void *arg);
void usb_stor_report_activity(int state, int port, int bus);
int usb_stor_root_port(const struct usb_device *udev);


// The SCSI side.
const char *usb_stor_host_info(struct scsi_host *host);
int usb_stor_queuecommand(struct scsi_command *srb, void (*done)(struct scsi_command *));
int usb_stor_abort(struct scsi_command *srb);
int usb_stor_device_reset(struct scsi_command *srb);
int usb_stor_bus_reset(struct scsi_command *srb);
int usb_stor_slave_alloc(struct scsi_device *sdev);
int usb_stor_slave_configure(struct scsi_device *sdev);
int usb_stor_proc_info(struct scsi_host *host, char *buffer, char **start, long offset, int length, int write);
// Names the device in a locally made INQUIRY answer and hands it to the
// current command.
void usb_stor_fill_inquiry(struct usb_stor_device *us, unsigned char *data, unsigned int length);
void usb_stor_report_device_reset(struct usb_stor_device *us);
void usb_stor_report_bus_reset(struct usb_stor_device *us);

// Protocols.
void usb_stor_transparent_command(struct scsi_command *srb, struct usb_stor_device *us);
void usb_stor_atapi_command(struct scsi_command *srb, struct usb_stor_device *us);
void usb_stor_qic157_command(struct scsi_command *srb, struct usb_stor_device *us);
void usb_stor_ufi_command(struct scsi_command *srb, struct usb_stor_device *us);
// Keeps its place in *sgptr and *offset, so repeated calls walk on through the command's data. A
// caller starts with a null pointer and 0 and leaves both alone between chunks, as flash_rw does.
unsigned int usb_stor_access_xfer_buf(unsigned char *buffer, unsigned int buflen, struct scsi_command *srb,
				      struct scatterlist **sgptr, unsigned int *offset, int dir);
void usb_stor_set_xfer_buf(unsigned char *buffer, unsigned int buflen, struct scsi_command *srb);
// The direction is seen from the command's buffer: a read from the device ends with TO_XFER_BUF, a
// write begins with FROM_XFER_BUF.
#define TO_XFER_BUF 0
#define FROM_XFER_BUF 1

// Transports.
void usb_stor_invoke_transport(struct scsi_command *srb, struct usb_stor_device *us);
int usb_stor_bulk_transport(struct scsi_command *srb, struct usb_stor_device *us);
int usb_stor_cb_transport(struct scsi_command *srb, struct usb_stor_device *us);
int usb_stor_cbi_transport(struct scsi_command *srb, struct usb_stor_device *us);
int usb_stor_bulk_reset(struct usb_stor_device *us);
int usb_stor_cb_reset(struct usb_stor_device *us);
int usb_stor_reset_common(struct usb_stor_device *us, u8 request, u8 requesttype, u16 value, u16 index,
			  void *data, u16 size);
int usb_stor_port_reset(struct usb_stor_device *us);
int usb_stor_bulk_max_lun(struct usb_stor_device *us);
void usb_stor_stop_transport(struct usb_stor_device *us);
void usb_stor_last_sector_fixup(struct scsi_command *srb, struct usb_stor_device *us);

int usb_stor_control_msg(struct usb_stor_device *us, unsigned int pipe, u8 request, u8 requesttype, u16 value,
			 u16 index, void *data, u16 size, int timeout);
// The usbat code takes a negative result as failure here, unlike the USB_STOR_XFER outcomes of the
// transfer helpers below.
int usb_stor_clear_halt(struct usb_stor_device *us, unsigned int pipe);
int usb_stor_ctrl_transfer(struct usb_stor_device *us, unsigned int pipe, u8 request, u8 requesttype,
			   u16 value, u16 index, void *data, u16 size);
int usb_stor_bulk_transfer_buf(struct usb_stor_device *us, unsigned int pipe, void *buf, unsigned int length,
			       unsigned int *act_len);
int usb_stor_bulk_transfer_sglist(struct usb_stor_device *us, unsigned int pipe, struct scatterlist *sg,
				  int num_sg, unsigned int length, unsigned int *act_len);
// With use_sg at 0, buf is plain memory; otherwise buf points to a scatter list of use_sg entries.
// The usbat code uses both forms and passes null for residual.
int usb_stor_bulk_transfer_sg(struct usb_stor_device *us, unsigned int pipe, void *buf, unsigned int length,
			      int use_sg, int *residual);
int usb_stor_bulk_srb(struct usb_stor_device *us, unsigned int pipe, struct scsi_command *srb);
int usb_stor_interpret_urb_result(struct usb_stor_device *us, unsigned int pipe, unsigned int length,
				  int result, unsigned int partial);
int usb_stor_intr_transfer(struct usb_stor_device *us, void *buf, unsigned int length);

// Unusual-device initialisers.
int usb_stor_set_feature_init(struct usb_stor_device *us);
int usb_stor_euscsi_init(struct usb_stor_device *us);
int usb_stor_ucr61s2b_init(struct usb_stor_device *us);
int sierra_ms_init(struct usb_stor_device *us);

// Vendor transports and their initialisers.
int usbat_transport(struct scsi_command *srb, struct usb_stor_device *us);
int usbat_flash_transport(struct scsi_command *srb, struct usb_stor_device *us);
int usbat_cd_transport(struct scsi_command *srb, struct usb_stor_device *us);
int usbat_probe_init(struct usb_stor_device *us);
int usbat_flash_init(struct usb_stor_device *us);
int usbat_cd_init(struct usb_stor_device *us);
int sddr09_transport(struct scsi_command *srb, struct usb_stor_device *us);
int dpcm_transport(struct scsi_command *srb, struct usb_stor_device *us);
int sddr09_init(struct usb_stor_device *us);
int sddr09_dpcm_init(struct usb_stor_device *us);
int sddr55_transport(struct scsi_command *srb, struct usb_stor_device *us);
int sddr55_reset(struct usb_stor_device *us);
int freecom_transport(struct scsi_command *srb, struct usb_stor_device *us);
int freecom_reset(struct usb_stor_device *us);
int freecom_init(struct usb_stor_device *us);
int datafab_transport(struct scsi_command *srb, struct usb_stor_device *us);
int jumpshot_transport(struct scsi_command *srb, struct usb_stor_device *us);

EXTERN_C_END
