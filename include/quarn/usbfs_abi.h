#pragma once
/* The records and ioctl numbers of the USB device files, for user
 * programs as well as the kernel: host byte order, addresses as 64-bit
 * values (the ..32 records: the forms of 32-bit programs). */

struct usbdevfs_control {
	unsigned char bRequestType;
	unsigned char bRequest;
	unsigned short wValue;
	unsigned short wIndex;
	unsigned short wLength;
	unsigned int timeout; /* ms */
	unsigned long long data;
};

struct usbdevfs_bulk {
	unsigned int endpoint;
	unsigned int length;
	unsigned int timeout; /* ms */
	unsigned long long data;
};

struct usbdevfs_setinterface {
	unsigned int interface;
	unsigned int setting;
};

struct usbdevfs_discsignal {
	unsigned int signal;
	unsigned long long context;
};

#define USBDEVFS_DRIVER_NAME_LEN 256

struct usbdevfs_getdriver {
	unsigned int interface;
	char driver[USBDEVFS_DRIVER_NAME_LEN];
};

struct usbdevfs_connectinfo {
	unsigned int address;
	unsigned char low_speed; /* 1: a low-speed device */
	unsigned char pad[3];
};

#define USBDEVFS_URB_TYPE_ISO 0
#define USBDEVFS_URB_TYPE_INTERRUPT 1
#define USBDEVFS_URB_TYPE_CONTROL 2
#define USBDEVFS_URB_TYPE_BULK 3

/* URB flags; they match the kernel's transfer flags bit for bit. */
#define USBDEVFS_URB_SHORT_NOT_OK 0x01
#define USBDEVFS_URB_ISO_ASAP 0x02
#define USBDEVFS_URB_NO_FSBR 0x20
#define USBDEVFS_URB_ZERO_PACKET 0x40
#define USBDEVFS_URB_NO_INTERRUPT 0x80

struct usbdevfs_iso_packet {
	unsigned int length;
	unsigned int actual_length;
	unsigned int status;
};

struct usbdevfs_user_urb {
	unsigned char type;
	unsigned char endpoint;
	int status;
	unsigned int flags;
	unsigned long long buffer;
	int buffer_length;
	int actual_length;
	int first_frame;
	int packet_count;
	int iso_errors;
	unsigned int signal;
	unsigned long long user_context;
	struct usbdevfs_iso_packet packets[];
};

struct usbdevfs_user_urb32 {
	unsigned char type;
	unsigned char endpoint;
	int status;
	unsigned int flags;
	unsigned int buffer;
	int buffer_length;
	int actual_length;
	int first_frame;
	int packet_count;
	int iso_errors;
	unsigned int signal;
	unsigned int user_context;
	struct usbdevfs_iso_packet packets[];
};

struct usbdevfs_ioctl {
	int interface;
	int code;
	unsigned long long data;
};

struct usbdevfs_ioctl32 {
	int interface;
	int code;
	unsigned int data;
};

/* The 32-bit forms the compatibility layer widens before the call. */
struct usbdevfs_control32 {
	unsigned char bRequestType;
	unsigned char bRequest;
	unsigned short wValue;
	unsigned short wIndex;
	unsigned short wLength;
	unsigned int timeout;
	unsigned int data;
};

struct usbdevfs_bulk32 {
	unsigned int endpoint;
	unsigned int length;
	unsigned int timeout;
	unsigned int data;
};

struct usbdevfs_discsignal32 {
	int signal;
	unsigned int context;
};

#define USBDEVFS_CONTROL 0xc0185500u
#define USBDEVFS_CONTROL32 0xc0105500u
#define USBDEVFS_BULK 0xc0185502u
#define USBDEVFS_BULK32 0xc0105502u
#define USBDEVFS_RESETEP 0x80045503u
#define USBDEVFS_SETINTERFACE 0x80085504u
#define USBDEVFS_SETCONFIGURATION 0x80045505u
#define USBDEVFS_GETDRIVER 0x41045508u
#define USBDEVFS_SUBMITURB 0x8038550au
#define USBDEVFS_SUBMITURB32 0x802c550au
#define USBDEVFS_DISCARDURB 0x550bu
#define USBDEVFS_REAPURB 0x4008550cu
#define USBDEVFS_REAPURB32 0x4004550cu
#define USBDEVFS_REAPURBDELAY 0x4008550du
#define USBDEVFS_REAPURBDELAY32 0x4004550du
#define USBDEVFS_DISCSIGNAL 0x8010550eu
#define USBDEVFS_DISCSIGNAL32 0x8008550eu
#define USBDEVFS_CLAIMINTERFACE 0x8004550fu
#define USBDEVFS_RELEASEINTERFACE 0x80045510u
#define USBDEVFS_CONNECTINFO 0x40085511u
#define USBDEVFS_IOCTL 0xc0105512u
#define USBDEVFS_IOCTL32 0xc00c5512u
#define USBDEVFS_RESET 0x5514u
#define USBDEVFS_CLEAR_HALT 0x80045515u
/* Codes of USBDEVFS_IOCTL that the core answers itself. */
#define USBDEVFS_DRIVER_UNBIND 0x5516u
#define USBDEVFS_DRIVER_BIND 0x5517u
#define USBDEVFS_HUB_PORTINFO 0x80805513u

/* The hub driver's answer to USBDEVFS_HUB_PORTINFO: the address of the
 * device on each port, 0 for none. */
struct usbdevfs_hub_portinfo {
	char nports;
	char port[127];
};

/* What one request may carry. */
#define USBFS_MAX_TRANSFER 16384
#define USBFS_MAX_CONTROL_DATA 4096
#define USBFS_MAX_ISO_PACKETS 128
#define USBFS_MAX_ISO_PACKET 8192
#define USBFS_MAX_ISO_TOTAL 32768

#define USBFS_SUPER_MAGIC 0x9fa2

#ifdef __cplusplus
static_assert(sizeof(struct usbdevfs_control) == 24 && __builtin_offsetof(struct usbdevfs_control, wLength) == 6 &&
	      __builtin_offsetof(struct usbdevfs_control, timeout) == 8 &&
	      __builtin_offsetof(struct usbdevfs_control, data) == 16);
static_assert(sizeof(struct usbdevfs_bulk) == 24 && __builtin_offsetof(struct usbdevfs_bulk, timeout) == 8 &&
	      __builtin_offsetof(struct usbdevfs_bulk, data) == 16);
static_assert(sizeof(struct usbdevfs_setinterface) == 8);
static_assert(sizeof(struct usbdevfs_hub_portinfo) == 128);
static_assert(sizeof(struct usbdevfs_discsignal) == 16 && __builtin_offsetof(struct usbdevfs_discsignal, context) == 8);
static_assert(sizeof(struct usbdevfs_getdriver) == 260 && __builtin_offsetof(struct usbdevfs_getdriver, driver) == 4);
static_assert(sizeof(struct usbdevfs_connectinfo) == 8 && __builtin_offsetof(struct usbdevfs_connectinfo, low_speed) == 4);
static_assert(sizeof(struct usbdevfs_iso_packet) == 12);
static_assert(sizeof(struct usbdevfs_user_urb) == 56 && __builtin_offsetof(struct usbdevfs_user_urb, status) == 4 &&
	      __builtin_offsetof(struct usbdevfs_user_urb, flags) == 8 &&
	      __builtin_offsetof(struct usbdevfs_user_urb, buffer) == 16 &&
	      __builtin_offsetof(struct usbdevfs_user_urb, buffer_length) == 24 &&
	      __builtin_offsetof(struct usbdevfs_user_urb, first_frame) == 32 &&
	      __builtin_offsetof(struct usbdevfs_user_urb, packet_count) == 36 &&
	      __builtin_offsetof(struct usbdevfs_user_urb, iso_errors) == 40 &&
	      __builtin_offsetof(struct usbdevfs_user_urb, signal) == 44 &&
	      __builtin_offsetof(struct usbdevfs_user_urb, user_context) == 48 &&
	      __builtin_offsetof(struct usbdevfs_user_urb, packets) == 56);
static_assert(sizeof(struct usbdevfs_user_urb32) == 44 && __builtin_offsetof(struct usbdevfs_user_urb32, buffer) == 12 &&
	      __builtin_offsetof(struct usbdevfs_user_urb32, buffer_length) == 16 &&
	      __builtin_offsetof(struct usbdevfs_user_urb32, packet_count) == 28 &&
	      __builtin_offsetof(struct usbdevfs_user_urb32, signal) == 36 &&
	      __builtin_offsetof(struct usbdevfs_user_urb32, user_context) == 40 &&
	      __builtin_offsetof(struct usbdevfs_user_urb32, packets) == 44);
static_assert(sizeof(struct usbdevfs_ioctl) == 16 && __builtin_offsetof(struct usbdevfs_ioctl, data) == 8);
static_assert(sizeof(struct usbdevfs_ioctl32) == 12);
static_assert(sizeof(struct usbdevfs_control32) == 16 && __builtin_offsetof(struct usbdevfs_control32, data) == 12);
static_assert(sizeof(struct usbdevfs_bulk32) == 16 && __builtin_offsetof(struct usbdevfs_bulk32, data) == 12);
static_assert(sizeof(struct usbdevfs_discsignal32) == 8);
/* The numbers' size fields agree with the records. */
static_assert(((USBDEVFS_SUBMITURB >> 16) & 0x3fff) == sizeof(struct usbdevfs_user_urb));
static_assert(((USBDEVFS_SUBMITURB32 >> 16) & 0x3fff) == sizeof(struct usbdevfs_user_urb32));
static_assert(((USBDEVFS_GETDRIVER >> 16) & 0x3fff) == sizeof(struct usbdevfs_getdriver));
static_assert(((USBDEVFS_CONTROL32 >> 16) & 0x3fff) == sizeof(struct usbdevfs_control32));
static_assert(((USBDEVFS_BULK32 >> 16) & 0x3fff) == sizeof(struct usbdevfs_bulk32));
static_assert(((USBDEVFS_DISCSIGNAL32 >> 16) & 0x3fff) == sizeof(struct usbdevfs_discsignal32));
#endif
