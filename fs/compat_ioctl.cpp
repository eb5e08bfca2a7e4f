// The 32-bit ioctl call: a few commands every file answers natively, then
// the file's own 32-bit method, then a fixed table that says per command
// whether the argument passes unchanged or its record is rebuilt in the
// native layout around the native call.
#include <quarn/vt.h>
#include <quarn/atomic.h>
#include <quarn/blkdev.h>
#include <quarn/compat.h>
#include <quarn/compat_fs.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/inet_abi.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/termbits.h>
#include <quarn/uaccess.h>
#include <quarn/usbfs_abi.h>
#include <quarn/user_ptr.h>
#include <asm/page.h>
#include <asm/thread_info.h>
#include "compat_ioctl.h"

namespace {

// A native call on a record built in kernel memory. The limit is lifted
// only around records that carry no user pointer of their own.
long native_on_kernel_copy(struct file *file, unsigned int fd, unsigned int cmd, void *record)
{
	kernel_limit_guard kernel_record;
	return vfs_ioctl_dispatch(file, fd, cmd, (unsigned long)record);
}

// A native call on a record rebuilt in the caller's scratch space, so
// that a pointer it carries stays a user pointer; *at is where the native
// side may have written its answer.
template <typename Wide>
long native_on_scratch(struct file *file, unsigned int fd, unsigned int cmd, const Wide &wide, Wide **at = nullptr)
{
	auto *scratch = (Wide *)compat_alloc_user_space(sizeof(wide));
	if (copy_to(user_out<Wide>(scratch), &wide))
		return -EFAULT;
	if (at)
		*at = scratch;
	return vfs_ioctl_dispatch(file, fd, cmd, (unsigned long)scratch);
}

int ioctl32_refused(unsigned int, unsigned int, unsigned long, struct file *) { return -EINVAL; }

// The old bridge request: only "get version" is answered, and by a
// constant.
int ioctl32_old_bridge(unsigned int, unsigned int, unsigned long arg, struct file *)
{
	u32 what;
	if (copy_from(&what, user_in<u32>((const u32 *)arg)))
		return -EFAULT;
	return what == 0 ? 2 : -EINVAL;
}

// Font and Unicode map requests: the virtual terminals convert them.
int ioctl32_console(unsigned int, unsigned int cmd, unsigned long arg, struct file *file)
{
	return vt_compat_console_ioctl(file, cmd, arg);
}

int ioctl32_serial(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	struct compat_serial_struct narrow;
	struct serial_struct wide;
	auto *user = (struct compat_serial_struct *)arg;
	if (cmd == TIOCSSERIAL) {
		if (copy_from(&narrow, user_in<struct compat_serial_struct>(user)))
			return -EFAULT;
		serial_from_compat(&wide, &narrow);
		return (int)native_on_kernel_copy(file, fd, cmd, &wide);
	}
	memset(&wide, 0, sizeof(wide));
	if (long err = native_on_kernel_copy(file, fd, cmd, &wide); err < 0)
		return (int)err;
	serial_to_compat(&narrow, &wide);
	return copy_to(user_out<struct compat_serial_struct>(user), &narrow);
}

// Requests whose record is one number: the native command takes a long
// (or a 16-bit word) in kernel memory, and the caller gets 32 bits back.
struct word_request {
	unsigned int cmd, native;
	bool reads_first; // the caller's 32-bit value goes in too
};
constexpr word_request word_requests[] = {
	{0x705, 0x705, false},		  // I2C adapter functions
	{0x80046D03, 0x80086D03, false}, // tape position
	{0xC0049364, 0xC0089364, true},	  // automounter time-out
	{0x80047501, 0x80027501, false}, // SMB mount owner, a 16-bit id
	{0x8004700B, 0x8008700B, false}, // real-time clock periodic rate
	{0x8004700D, 0x8008700D, false}, // real-time clock epoch
};

int ioctl32_word(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	const word_request *w = nullptr;
	for (const word_request &r : word_requests)
		if (r.cmd == cmd)
			w = &r;
	if (!w)
		return -EINVAL;
	auto *user = (u32 *)arg;
	u32 narrow = 0;
	if (w->reads_first && copy_from(&narrow, user_in<u32>(user)))
		return -EFAULT;
	// A 16-bit answer lands in the low bytes of the zeroed long.
	unsigned long wide = narrow;
	long err = native_on_kernel_copy(file, fd, w->native, &wide);
	if (err < 0)
		return (int)err;
	narrow = (u32)wide;
	if (copy_to(user_out<u32>(user), &narrow))
		return -EFAULT;
	return (int)err;
}

// The clock's rate and epoch are set by value: only the size field of the
// command differs.
int ioctl32_rtc_set(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	return (int)vfs_ioctl_dispatch(file, fd, cmd == 0x4004700C ? 0x4008700C : 0x4008700E, arg);
}

// SG_IO from a 32-bit program: the 64-byte header with 32-bit pointers
// (and 8-byte vector entries) is rebuilt natively in the caller's own
// stack, so every pointer in it stays a user pointer.
struct compat_sg_io_hdr {
	int interface_id;
	int dxfer_direction;
	unsigned char cmd_len;
	unsigned char mx_sb_len;
	unsigned short iovec_count;
	u32 dxfer_len;
	u32 dxferp;
	u32 cmdp;
	u32 sbp;
	u32 timeout;
	u32 flags;
	int pack_id;
	u32 usr_ptr;
	unsigned char status;
	unsigned char masked_status;
	unsigned char msg_status;
	unsigned char sb_len_wr;
	unsigned short host_status;
	unsigned short driver_status;
	int resid;
	u32 duration;
	u32 info;
};
static_assert(sizeof(struct compat_sg_io_hdr) == 64, "user layout");

struct compat_sg_iovec {
	u32 iov_base;
	u32 iov_len;
};

// Vectors rebuilt on the caller's stack: a bound keeps that small.
constexpr unsigned COMPAT_SG_MAX_IOV = 1024;

int ioctl32_sg_io(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	auto *user32 = (struct compat_sg_io_hdr *)arg;
	struct compat_sg_io_hdr h32;
	if (copy_from(&h32, user_in<struct compat_sg_io_hdr>(user32)))
		return -EFAULT;
	if (h32.iovec_count > COMPAT_SG_MAX_IOV)
		return -EINVAL;
	unsigned long iov_bytes = h32.iovec_count * sizeof(struct sg_iovec);
	auto *native = static_cast<struct sg_io_hdr *>(compat_alloc_user_space(sizeof(struct sg_io_hdr) + iov_bytes));
	struct sg_io_hdr h = {};
	h.interface_id = h32.interface_id;
	h.dxfer_direction = h32.dxfer_direction;
	h.cmd_len = h32.cmd_len;
	h.mx_sb_len = h32.mx_sb_len;
	h.iovec_count = h32.iovec_count;
	h.dxfer_len = h32.dxfer_len;
	h.dxferp = h32.dxferp;
	h.cmdp = h32.cmdp;
	h.sbp = h32.sbp;
	h.timeout = h32.timeout;
	h.flags = h32.flags;
	h.pack_id = h32.pack_id;
	h.usr_ptr = h32.usr_ptr;
	if (h32.iovec_count) {
		auto *iov = (struct sg_iovec *)(native + 1);
		for (unsigned i = 0; i < h32.iovec_count; i++) {
			struct compat_sg_iovec v32;
			if (copy_from(&v32, user_in<struct compat_sg_iovec>((struct compat_sg_iovec *)(unsigned long)h32.dxferp + i)))
				return -EFAULT;
			struct sg_iovec v = {v32.iov_base, v32.iov_len};
			if (copy_to(user_out<struct sg_iovec>(iov + i), &v))
				return -EFAULT;
		}
		h.dxferp = (unsigned long)iov;
	}
	if (copy_to(user_out<struct sg_io_hdr>(native), &h))
		return -EFAULT;
	long err = vfs_ioctl_dispatch(file, fd, cmd, (unsigned long)native);
	// The native call writes the header back unless it could not read it.
	if (err == -EFAULT)
		return (int)err;
	if (copy_from(&h, user_in<struct sg_io_hdr>(native)))
		return -EFAULT;
	// A reply read later is matched by these two.
	h32.pack_id = h.pack_id;
	h32.usr_ptr = (u32)h.usr_ptr;
	h32.status = h.status;
	h32.masked_status = h.masked_status;
	h32.msg_status = h.msg_status;
	h32.sb_len_wr = h.sb_len_wr;
	h32.host_status = h.host_status;
	h32.driver_status = h.driver_status;
	h32.resid = h.resid;
	h32.duration = h.duration;
	h32.info = h.info;
	if (copy_to(user_out<struct compat_sg_io_hdr>(user32), &h32))
		return -EFAULT;
	return (int)err;
}

// Interface requests: the 32-byte request (16-byte name, 16-byte union)
// is rebuilt as the native 40-byte one in the caller's scratch space, so
// that a data pointer inside stays a user pointer.
struct ifreq32 {
	char name[16];
	union {
		u8 bytes[16];
		u32 data; // a 32-bit pointer
		struct {
			u32 mem_start, mem_end;
			u16 base_addr;
			u8 irq, dma, port;
		} map;
	};
};
static_assert(sizeof(ifreq32) == 32);
struct ifreq64 {
	char name[16];
	union {
		u8 bytes[24];
		u64 data;
		struct {
			u64 mem_start, mem_end;
			u16 base_addr;
			u8 irq, dma, port;
		} map;
	};
};
static_assert(sizeof(ifreq64) == 40);

bool ifreq_copies_back(unsigned int cmd)
{
	switch (cmd) {
	case 0x8913: case 0x8915: case 0x8917: case 0x8919: case 0x891B: case 0x891D: case 0x891F: case 0x8921:
	case 0x8927: case 0x892A: case 0x8933: case 0x893C: case 0x893D: case 0x8942: case 0x400454CA:
	case 0x800454D2: case 0x8910:
		return true;
	}
	return false;
}

int ioctl32_ifreq(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	auto *user = (ifreq32 *)arg;
	ifreq32 narrow;
	if (copy_from(&narrow, user_in<ifreq32>(user)))
		return -EFAULT;
	ifreq64 wide = {};
	memcpy(wide.name, narrow.name, sizeof(wide.name));
	if (cmd == 0x8971) {
		wide.map.mem_start = narrow.map.mem_start;
		wide.map.mem_end = narrow.map.mem_end;
		wide.map.base_addr = narrow.map.base_addr;
		wide.map.irq = narrow.map.irq;
		wide.map.dma = narrow.map.dma;
		wide.map.port = narrow.map.port;
	} else {
		memcpy(wide.bytes, narrow.bytes, sizeof(narrow.bytes));
	}
	auto *scratch = (ifreq64 *)compat_alloc_user_space(sizeof(wide));
	if (copy_to(user_out<ifreq64>(scratch), &wide))
		return -EFAULT;
	long err = vfs_ioctl_dispatch(file, fd, cmd, (unsigned long)scratch);
	if (err < 0)
		return (int)err;
	if (cmd != 0x8970 && !ifreq_copies_back(cmd))
		return (int)err;
	if (copy_from(&wide, user_in<ifreq64>(scratch)))
		return -EFAULT;
	memcpy(narrow.name, wide.name, sizeof(narrow.name));
	if (cmd == 0x8970) {
		narrow.map.mem_start = (u32)wide.map.mem_start;
		narrow.map.mem_end = (u32)wide.map.mem_end;
		narrow.map.base_addr = wide.map.base_addr;
		narrow.map.irq = wide.map.irq;
		narrow.map.dma = wide.map.dma;
		narrow.map.port = wide.map.port;
	} else {
		memcpy(narrow.bytes, wide.bytes, sizeof(narrow.bytes));
	}
	return copy_to(user_out<ifreq32>(user), &narrow) ? -EFAULT : (int)err;
}

// Requests whose union is a data pointer: the name and the widened pointer.
int ioctl32_ifdata(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	ifreq32 narrow;
	if (copy_from(&narrow, user_in<ifreq32>((const ifreq32 *)arg)))
		return -EFAULT;
	ifreq64 wide = {};
	memcpy(wide.name, narrow.name, sizeof(wide.name));
	wide.data = narrow.data;
	auto *scratch = (ifreq64 *)compat_alloc_user_space(sizeof(wide));
	if (copy_to(user_out<ifreq64>(scratch), &wide))
		return -EFAULT;
	return (int)vfs_ioctl_dispatch(file, fd, cmd, (unsigned long)scratch);
}

// USB control and bulk transfers and the disconnect signal: the 32-bit
// record is rebuilt natively in the caller's scratch space, its address
// widened, so the pointer it carries stays a user pointer.
template <typename Wide> int usb_widened(struct file *file, unsigned int fd, unsigned int native, const Wide &wide)
{
	return (int)native_on_scratch(file, fd, native, wide);
}

int ioctl32_usb(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	switch (cmd) {
	case USBDEVFS_CONTROL32: {
		struct usbdevfs_control32 narrow;
		if (copy_from(&narrow, user_in<struct usbdevfs_control32>((const struct usbdevfs_control32 *)arg)))
			return -EFAULT;
		struct usbdevfs_control wide = {narrow.bRequestType, narrow.bRequest, narrow.wValue, narrow.wIndex,
						narrow.wLength, narrow.timeout, narrow.data};
		return usb_widened(file, fd, USBDEVFS_CONTROL, wide);
	}
	case USBDEVFS_BULK32: {
		struct usbdevfs_bulk32 narrow;
		if (copy_from(&narrow, user_in<struct usbdevfs_bulk32>((const struct usbdevfs_bulk32 *)arg)))
			return -EFAULT;
		struct usbdevfs_bulk wide = {narrow.endpoint, narrow.length, narrow.timeout, narrow.data};
		return usb_widened(file, fd, USBDEVFS_BULK, wide);
	}
	default: {
		struct usbdevfs_discsignal32 narrow;
		if (copy_from(&narrow, user_in<struct usbdevfs_discsignal32>((const struct usbdevfs_discsignal32 *)arg)))
			return -EFAULT;
		struct usbdevfs_discsignal wide = {(unsigned int)narrow.signal, narrow.context};
		return usb_widened(file, fd, USBDEVFS_DISCSIGNAL, wide);
	}
	}
}

// Route add and delete: the 32-bit route entry becomes the native one,
// its device name copied alongside (at most 15 bytes, terminated).
struct rtentry32 {
	u32 pad1;
	struct inet_sockaddr_record dst, gateway, genmask;
	u16 flags;
	u16 pad2;
	u32 pad3;
	u8 tos, class_;
	u16 pad4;
	s16 metric;
	u16 pad5;
	u32 dev;
	u32 mtu, window;
	u16 irtt;
	u16 pad6;
};
static_assert(sizeof(rtentry32) == 84 && offsetof(rtentry32, flags) == 52 && offsetof(rtentry32, metric) == 64);
static_assert(offsetof(rtentry32, dev) == 68 && offsetof(rtentry32, mtu) == 72 && offsetof(rtentry32, irtt) == 80);

// The IPv6 route message: only its info word is a long natively.
struct in6_rtmsg32 {
	u8 dst[16], src[16], gateway[16];
	u32 type;
	u16 dst_len, src_len;
	u32 metric;
	u32 info;
	u32 flags;
	s32 ifindex;
};
static_assert(sizeof(in6_rtmsg32) == 72 && offsetof(in6_rtmsg32, info) == 60);
struct in6_rtmsg64 {
	u8 dst[16], src[16], gateway[16];
	u32 type;
	u16 dst_len, src_len;
	u32 metric;
	u32 pad;
	u64 info;
	u32 flags;
	s32 ifindex;
};
static_assert(sizeof(in6_rtmsg64) == 80 && offsetof(in6_rtmsg64, info) == 64);

// A socket file's private data is its socket.
bool on_inet6_socket(struct file *file)
{
	if (!file || !S_ISSOCK(file->f_path.dentry->d_inode->i_mode))
		return false;
	const auto *sock = (const struct socket *)file->private_data;
	return sock && sock->ops && sock->ops->family == AF_INET6;
}

int ioctl32_in6_rtmsg(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	in6_rtmsg32 narrow;
	if (copy_from(&narrow, user_in<in6_rtmsg32>((const in6_rtmsg32 *)arg)))
		return -EFAULT;
	in6_rtmsg64 wide = {};
	memcpy(wide.dst, narrow.dst, sizeof(wide.dst));
	memcpy(wide.src, narrow.src, sizeof(wide.src));
	memcpy(wide.gateway, narrow.gateway, sizeof(wide.gateway));
	wide.type = narrow.type;
	wide.dst_len = narrow.dst_len;
	wide.src_len = narrow.src_len;
	wide.metric = narrow.metric;
	wide.info = narrow.info;
	wide.flags = narrow.flags;
	wide.ifindex = narrow.ifindex;
	return (int)native_on_kernel_copy(file, fd, cmd, &wide);
}

int ioctl32_rtentry(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	if (on_inet6_socket(file))
		return ioctl32_in6_rtmsg(fd, cmd, arg, file);
	rtentry32 narrow;
	if (copy_from(&narrow, user_in<rtentry32>((const rtentry32 *)arg)))
		return -EFAULT;
	struct rtentry_record wide = {};
	wide.rt_dst = narrow.dst;
	wide.rt_gateway = narrow.gateway;
	wide.rt_genmask = narrow.genmask;
	wide.rt_flags = narrow.flags;
	wide.rt_metric = narrow.metric;
	wide.rt_mtu = narrow.mtu;
	wide.rt_window = narrow.window;
	wide.rt_irtt = narrow.irtt;
	char devname[16] = {};
	if (narrow.dev) {
		// the name ends at its terminator or at the 15th byte
		for (int i = 0; i < 15; i++) {
			if (copy_from_user(&devname[i], (const void *)(unsigned long)(narrow.dev + i), 1))
				return -EFAULT;
			if (!devname[i])
				break;
		}
	}
	auto *scratch = (char *)compat_alloc_user_space(sizeof(wide) + sizeof(devname));
	if (narrow.dev)
		wide.rt_dev = (u64)(unsigned long)(scratch + sizeof(wide));
	if (copy_to_user(scratch, &wide, sizeof(wide)) || copy_to_user(scratch + sizeof(wide), devname, sizeof(devname)))
		return -EFAULT;
	return (int)vfs_ioctl_dispatch(file, fd, cmd, (unsigned long)scratch);
}

int ioctl32_bond(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	if (cmd == 0x8993 || cmd == 0x8994)
		return ioctl32_ifdata(fd, cmd, arg, file);
	if (cmd < 0x8990 || cmd > 0x8995)
		return -EINVAL;
	return ioctl32_ifreq(fd, cmd, arg, file);
}

// The interface list: 32-byte entries for the caller, 40-byte ones natively.
int ioctl32_ifconf(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	struct {
		s32 len;
		u32 buf;
	} narrow;
	auto *user = (decltype(narrow) *)arg;
	if (copy_from(&narrow, user_in<decltype(narrow)>(user)))
		return -EFAULT;
	struct {
		s32 len, pad;
		u64 buf;
	} wide = {0, 0, 0};
	if (narrow.len < 0)
		return -EINVAL;
	unsigned int entries = narrow.buf ? (unsigned int)narrow.len / 32 + 1 : 0;
	if (entries > 4096)
		entries = 4096;
	auto *head = (decltype(wide) *)compat_alloc_user_space(sizeof(wide) + entries * sizeof(ifreq64));
	auto *slots = (ifreq64 *)(head + 1);
	if (narrow.buf) {
		wide.len = (s32)(entries * sizeof(ifreq64));
		wide.buf = (u64)(unsigned long)slots;
	}
	if (copy_to(user_out<decltype(wide)>(head), &wide))
		return -EFAULT;
	long err = vfs_ioctl_dispatch(file, fd, cmd, (unsigned long)head);
	if (err < 0)
		return (int)err;
	if (copy_from(&wide, user_in<decltype(wide)>(head)))
		return -EFAULT;
	s32 produced = 0;
	if (!narrow.buf) {
		produced = wide.len / (s32)sizeof(ifreq64) * 32;
	} else {
		auto *out = (ifreq32 *)(unsigned long)narrow.buf;
		for (s32 i = 0; i < wide.len / (s32)sizeof(ifreq64) && produced + 32 <= narrow.len; i++) {
			ifreq64 w;
			ifreq32 n;
			if (copy_from(&w, user_in<ifreq64>(slots + i)))
				return -EFAULT;
			memcpy(n.name, w.name, sizeof(n.name));
			memcpy(n.bytes, w.bytes, sizeof(n.bytes));
			if (copy_to(user_out<ifreq32>(out + i), &n))
				return -EFAULT;
			produced += 32;
		}
	}
	narrow.len = produced;
	return copy_to(user_out<decltype(narrow)>(user), &narrow) ? -EFAULT : 0;
}

// Records of two native longs (a time, or a pair of idle times) that the
// caller sees as two 32-bit values.
int ioctl32_time_pair(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	long wide[2] = {0, 0};
	// PPP's idle times differ from their native command in the size only.
	const unsigned int native = cmd == 0x8008743F ? 0x8010743F : cmd;
	long err = native_on_kernel_copy(file, fd, native, wide);
	if (err < 0)
		return (int)err;
	const s32 narrow[2] = {(s32)wide[0], (s32)wide[1]};
	if (copy_to(user_out<s32>((s32 *)arg), narrow, 2))
		return -EFAULT;
	return (int)err;
}

// Tape status: five longs and two ints natively, seven 32-bit values here.
int ioctl32_tape_status(unsigned int fd, unsigned int, unsigned long arg, struct file *file)
{
	struct {
		long type, resid, dsreg, gstat, erreg;
		s32 fileno, blkno;
	} wide = {};
	static_assert(sizeof(wide) == 0x30);
	long err = native_on_kernel_copy(file, fd, 0x80306D02, &wide);
	if (err < 0)
		return (int)err;
	const u32 narrow[7] = {(u32)wide.type, (u32)wide.resid, (u32)wide.dsreg, (u32)wide.gstat,
			       (u32)wide.erreg, (u32)wide.fileno, (u32)wide.blkno};
	if (copy_to(user_out<u32>((u32 *)arg), narrow, 7))
		return -EFAULT;
	return (int)err;
}

// The video decoder's event: its time stamp narrowed, five 32-bit values.
int ioctl32_video_event(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	struct {
		s32 type;
		long timestamp;
		s32 w, h, aspect_ratio;
	} wide = {};
	static_assert(sizeof(wide) == 0x20);
	long err = native_on_kernel_copy(file, fd, cmd, &wide);
	if (err < 0)
		return (int)err;
	const u32 narrow[5] = {(u32)wide.type, (u32)wide.timestamp, (u32)wide.w, (u32)wide.h, (u32)wide.aspect_ratio};
	if (copy_to(user_out<u32>((u32 *)arg), narrow, 5))
		return -EFAULT;
	return (int)err;
}

// Records of one 32-bit pointer and one 32-bit number that become a
// 16-byte native record with the pointer widened: PPP's compressor and
// packet filters, the video still picture and palette, the printer's
// time-out (a time pair). Each native record's padding is named, as it
// goes to user memory whole.
int ioctl32_widen_pointer(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	u32 narrow[3];
	if (copy_from(narrow, user_in<u32>((const u32 *)arg), cmd == 0x400C744D ? 3 : 2))
		return -EFAULT;
	switch (cmd) {
	case 0x400C744D: { // {pointer, length, transmit}
		struct {
			u64 ptr;
			u32 length;
			s32 transmit;
		} wide = {narrow[0], narrow[1], (s32)narrow[2]};
		return (int)native_on_scratch(file, fd, 0x4010744D, wide);
	}
	case 0x40087447:
	case 0x40087446: { // a filter program: {length u16, program at 4}
		struct {
			u16 len, pad[3];
			u64 filter;
		} wide = {(u16)narrow[0], {}, narrow[1]};
		return (int)native_on_scratch(file, fd, cmd == 0x40087447 ? 0x40107447 : 0x40107446, wide);
	}
	case 0x40106F1E: { // still picture: {frame, size}
		struct {
			u64 frame;
			s32 size;
			u32 pad;
		} wide = {narrow[0], (s32)narrow[1], 0};
		return (int)native_on_scratch(file, fd, cmd, wide);
	}
	case 0x40106F33: { // palette: {length, entries}
		struct {
			s32 length;
			u32 pad;
			u64 palette;
		} wide = {(s32)narrow[0], 0, narrow[1]};
		return (int)native_on_scratch(file, fd, cmd, wide);
	}
	default: { // the printer's time-out
		struct timeval wide = {(s32)narrow[0], (s32)narrow[1]};
		return (int)native_on_scratch(file, fd, cmd, wide);
	}
	}
}

// Flash out-of-band read and write: {start, length, buffer}; the native
// side may move start and length, which the caller gets back.
int ioctl32_mtd_oob(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	auto *user = (u32 *)arg;
	u32 narrow[3];
	if (copy_from(narrow, user_in<u32>(user), 3))
		return -EFAULT;
	struct oob_buf {
		u32 start, length;
		u64 ptr;
	} wide = {narrow[0], narrow[1], narrow[2]}, *at = nullptr;
	long err = native_on_scratch(file, fd, cmd == 0xC00C4D04 ? 0xC0104D04 : 0xC0104D03, wide, &at);
	if (!at)
		return (int)err;
	if (copy_from(&wide, user_in<oob_buf>(at)))
		return -EFAULT;
	narrow[0] = wide.start;
	narrow[1] = wide.length;
	if (copy_to(user_out<u32>(user), narrow, 2))
		return -EFAULT;
	return (int)err;
}

// ATM and SONET requests: {number, length, argument} (or ATM's buffer
// record {length, buffer}) with the pointer widened; the native side's
// length comes back after success. ATM's commands take the native size,
// SONET's keep theirs.
constexpr unsigned int atm_commands[] = {0x400C6181, 0x40086183, 0x400C6184, 0x400C6185, 0x400C6186, 0x400C6187,
					 0x400C6188, 0x400C6189, 0x400C618A, 0x400C618B, 0x400C618C, 0x400C618D,
					 0x400C6150, 0x400C6151, 0x400C6152, 0x400C6153, 0x400C6154};
constexpr unsigned int sonet_commands[] = {0x80246110, 0x80246111, 0xC0046112, 0xC0046113,
					   0x80046114, 0x40046115, 0x80046116, 0x80066117};

bool listed(const unsigned int *cmds, unsigned int n, unsigned int cmd)
{
	for (unsigned int i = 0; i < n; i++)
		if (cmds[i] == cmd)
			return true;
	return false;
}

int ioctl32_atm(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	unsigned int native = cmd;
	if (listed(atm_commands, sizeof(atm_commands) / sizeof(atm_commands[0]), cmd))
		native = (cmd & ~(0x3fffu << 16)) | (16u << 16);
	else if (!listed(sonet_commands, sizeof(sonet_commands) / sizeof(sonet_commands[0]), cmd))
		return -EINVAL;
	auto *user = (s32 *)arg;
	if (cmd == 0x40086183) {
		u32 narrow[2];
		if (copy_from(narrow, user_in<u32>((u32 *)arg), 2))
			return -EFAULT;
		struct iobuf {
			s32 length;
			u32 pad;
			u64 buffer;
		} wide = {(s32)narrow[0], 0, narrow[1]}, *at = nullptr;
		long err = native_on_scratch(file, fd, native, wide, &at);
		if (err < 0)
			return (int)err;
		if (copy_from(&wide, user_in<iobuf>(at)))
			return -EFAULT;
		return copy_to(user_out<s32>(user), &wide.length) ? -EFAULT : (int)err;
	}
	u32 narrow[3];
	if (copy_from(narrow, user_in<u32>((u32 *)arg), 3))
		return -EFAULT;
	struct ifrec {
		s32 number, length;
		u64 arg;
	} wide = {(s32)narrow[0], (s32)narrow[1], narrow[2]}, *at = nullptr;
	long err = native_on_scratch(file, fd, native, wide, &at);
	if (err < 0)
		return (int)err;
	if (copy_from(&wide, user_in<ifrec>(at)))
		return -EFAULT;
	return copy_to(user_out<s32>(user + 1), &wide.length) ? -EFAULT : (int)err;
}

// I2C combined transfers: the messages, at most 42, rebuilt natively
// beside their header in the caller's scratch space.
constexpr unsigned I2C_RDWR_MAX_MSGS = 42;

int ioctl32_i2c_rdwr(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	struct {
		u32 msgs, nmsgs;
	} narrow;
	if (copy_from(&narrow, user_in<decltype(narrow)>((const decltype(narrow) *)arg)))
		return -EFAULT;
	if (narrow.nmsgs > I2C_RDWR_MAX_MSGS)
		return -EINVAL;
	struct msg32 {
		u16 addr, flags, len;
		u32 buf; // at 8
	};
	static_assert(sizeof(msg32) == 12 && offsetof(msg32, buf) == 8);
	struct msg64 {
		u16 addr, flags, len, pad;
		u64 buf;
	};
	struct rdwr64 {
		u64 msgs;
		u32 nmsgs, pad;
	};
	auto *head = (rdwr64 *)compat_alloc_user_space(sizeof(rdwr64) + narrow.nmsgs * sizeof(msg64));
	auto *msgs = (msg64 *)(head + 1);
	for (u32 i = 0; i < narrow.nmsgs; i++) {
		msg32 m;
		if (copy_from(&m, user_in<msg32>((const msg32 *)(unsigned long)narrow.msgs + i)))
			return -EFAULT;
		const msg64 w = {m.addr, m.flags, m.len, 0, m.buf};
		if (copy_to(user_out<msg64>(msgs + i), &w))
			return -EFAULT;
	}
	const rdwr64 h = {(u64)(unsigned long)msgs, narrow.nmsgs, 0};
	if (copy_to(user_out<rdwr64>(head), &h))
		return -EFAULT;
	return (int)vfs_ioctl_dispatch(file, fd, cmd, (unsigned long)head);
}

// An SMBus transfer: {read-write, command, size at 4, data at 8}.
int ioctl32_i2c_smbus(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	struct {
		u8 read_write, command;
		u16 pad;
		u32 size, data;
	} narrow;
	static_assert(sizeof(narrow) == 12);
	if (copy_from(&narrow, user_in<decltype(narrow)>((const decltype(narrow) *)arg)))
		return -EFAULT;
	struct {
		u8 read_write, command;
		u16 pad;
		u32 size;
		u64 data;
	} wide = {narrow.read_write, narrow.command, 0, narrow.size, narrow.data};
	static_assert(sizeof(wide) == 16);
	return (int)native_on_scratch(file, fd, cmd, wide);
}

// Rows after a command's first one: the first is always found, so these
// never run.
int ioctl32_shadowed(unsigned int, unsigned int, unsigned long, struct file *) { return -EINVAL; }

constexpr compat_ioctl_entry ptr(unsigned long cmd) { return {cmd, ioctl32_pass_pointer, nullptr}; }
constexpr compat_ioctl_entry val(unsigned long cmd) { return {cmd, ioctl32_pass_int, nullptr}; }
constexpr compat_ioctl_entry conv(unsigned long cmd, ioctl32_handler_t *h) { return {cmd, h, nullptr}; }

} // namespace

// In table order; a command listed twice is found at its first row.
struct compat_ioctl_entry ioctl32_rows[] = {
	// Pointer arguments, by type byte.
	// type 0x00: generic file commands
	ptr(0x1), ptr(0x1), ptr(0x2), ptr(0x2),
	// type 0x06: line printer
	ptr(0x601), ptr(0x602), ptr(0x605), ptr(0x608), ptr(0x609), ptr(0x60A), ptr(0x60B), ptr(0x60B), ptr(0x60B),
	ptr(0x60C), ptr(0x60E),
	// type 0x07: I2C devices
	ptr(0x701), ptr(0x702), ptr(0x703), ptr(0x704), ptr(0x706), ptr(0x708),
	// type 0x09: software RAID
	ptr(0x913), ptr(0x914), ptr(0x920), ptr(0x924), ptr(0x925), ptr(0x926), ptr(0x927), ptr(0x932), ptr(0x933),
	ptr(0x934), ptr(0x400C0930), ptr(0x40140921), ptr(0x40480923), ptr(0x800C0910), ptr(0x80140912),
	ptr(0x80480911), ptr(0x90000915),
	// type 0x22: SCSI generic
	ptr(0x2201), ptr(0x2202), ptr(0x2203), ptr(0x2205), ptr(0x2270), ptr(0x2271), ptr(0x2272), ptr(0x2275),
	ptr(0x2276), ptr(0x2279), ptr(0x227A), ptr(0x227B), ptr(0x227C), ptr(0x227D), ptr(0x227E), ptr(0x227F),
	ptr(0x2282), ptr(0x2283), ptr(0x2284), ptr(0x2286), ptr(0x2287), ptr(0x2288),
	// type 0x42
	ptr(0x400442C8), ptr(0x400442C9), ptr(0x800442D2), ptr(0x800442D3),
	// type 0x43
	ptr(0x4300), ptr(0x400443C8), ptr(0x400443C9), ptr(0x400C4301), ptr(0x40144304), ptr(0x40144305),
	ptr(0x80024321), ptr(0x80024322), ptr(0x80044323), ptr(0x80044324), ptr(0x80044325), ptr(0x80044326),
	ptr(0x80044327), ptr(0x800443D2), ptr(0x800443D3), ptr(0x8FA44309), ptr(0xC0044306), ptr(0xC0044308),
	ptr(0xC0104307), ptr(0xC0104320), ptr(0xC0144302), ptr(0xC0144303), ptr(0xC0144306), ptr(0xC0144307),
	ptr(0xC0404309), ptr(0xCFA44308), ptr(0xCFB04301),
	// type 0x47
	ptr(0x40064702), ptr(0xC0044700), ptr(0xC0044701), ptr(0xC0104703),
	// type 0x48
	ptr(0x4802), ptr(0x4805), ptr(0x4004480F), ptr(0x400448C8), ptr(0x400448C9), ptr(0x400448C9), ptr(0x400448CA),
	ptr(0x400448CB), ptr(0x400448CC), ptr(0x400448DC), ptr(0x400448DD), ptr(0x400448DE), ptr(0x400448DF),
	ptr(0x400448E0), ptr(0x400448E1), ptr(0x400448E2), ptr(0x400448E3), ptr(0x400448E4), ptr(0x400C4807),
	ptr(0x400C4808), ptr(0x4018480C), ptr(0x40184810), ptr(0x80044801), ptr(0x8004480E), ptr(0x800448D2),
	ptr(0x800448D2), ptr(0x800448D3), ptr(0x800448D3), ptr(0x800448D4), ptr(0x800448D5), ptr(0x800448D7),
	ptr(0x800448F0), ptr(0x801C4803), ptr(0x81044804), ptr(0xC00C4809), ptr(0xC0104811), ptr(0xC018480B),
	ptr(0xC018480D), ptr(0xC038480A),
	// type 0x49: PCI bus files
	ptr(0x50434900), ptr(0x50434901), ptr(0x50434902), ptr(0x50434903),
	// type 0x4B: console
	ptr(0x4B31), ptr(0x4B33), ptr(0x4B3B), ptr(0x4B40), ptr(0x4B41), ptr(0x4B44), ptr(0x4B46), ptr(0x4B47),
	ptr(0x4B48), ptr(0x4B49), ptr(0x4B4A), ptr(0x4B4B), ptr(0x4B4C), ptr(0x4B4D), ptr(0x4B50), ptr(0x4B51),
	ptr(0x4B52), ptr(0x4B60), ptr(0x4B61), ptr(0x4B62), ptr(0x4B64), ptr(0x4B68), ptr(0x4B69), ptr(0x4B6A),
	ptr(0x4B6D), ptr(0x4B70), ptr(0x4B71),
	// type 0x4C: loop
	ptr(0x4C01),
	// type 0x4D: memory technology devices, sound mixer
	ptr(0x40084D02), ptr(0x40084D05), ptr(0x40084D06), ptr(0x40084D0B), ptr(0x40084D0C), ptr(0x80044D00),
	ptr(0x80044D01), ptr(0x80044D02), ptr(0x80044D03), ptr(0x80044D04), ptr(0x80044D05), ptr(0x80044D06),
	ptr(0x80044D07), ptr(0x80044D07), ptr(0x80044D08), ptr(0x80044D09), ptr(0x80044D0A), ptr(0x80044D0B),
	ptr(0x80044D0C), ptr(0x80044D0D), ptr(0x80044D0E), ptr(0x80044D0F), ptr(0x80044D10), ptr(0x80044D11),
	ptr(0x80044D12), ptr(0x80044D13), ptr(0x80044D14), ptr(0x80044D15), ptr(0x80044D16), ptr(0x80044D17),
	ptr(0x80044D18), ptr(0x80044D1F), ptr(0x80044D76), ptr(0x80044DFB), ptr(0x80044DFC), ptr(0x80044DFD),
	ptr(0x80044DFE), ptr(0x80044DFF), ptr(0x80204D01), ptr(0x80304D65), ptr(0x805C4D65), ptr(0xC0044D00),
	ptr(0xC0044D01), ptr(0xC0044D02), ptr(0xC0044D03), ptr(0xC0044D04), ptr(0xC0044D05), ptr(0xC0044D06),
	ptr(0xC0044D07), ptr(0xC0044D08), ptr(0xC0044D09), ptr(0xC0044D0A), ptr(0xC0044D0B), ptr(0xC0044D0C),
	ptr(0xC0044D0D), ptr(0xC0044D0E), ptr(0xC0044D0F), ptr(0xC0044D10), ptr(0xC0044D11), ptr(0xC0044D12),
	ptr(0xC0044D13), ptr(0xC0044D14), ptr(0xC0044D15), ptr(0xC0044D16), ptr(0xC0044D17), ptr(0xC0044D18),
	ptr(0xC0044D1F), ptr(0xC0044D67), ptr(0xC0044D68), ptr(0xC0044D6F), ptr(0xC0044D70), ptr(0xC0044D71),
	ptr(0xC0044D72), ptr(0xC0044D73), ptr(0xC0044DFF), ptr(0xC0104D08), ptr(0xC0804D66), ptr(0xC0A44D74),
	ptr(0xC0A44D75),
	// type 0x50: sound
	ptr(0x5000), ptr(0x5001), ptr(0x5008), ptr(0x500E), ptr(0x5015), ptr(0x5016), ptr(0x40045010),
	ptr(0x40045017), ptr(0x80045002), ptr(0x80045005), ptr(0x80045006), ptr(0x80045007), ptr(0x8004500B),
	ptr(0x8004500F), ptr(0x80045010), ptr(0x80045017), ptr(0x800C5011), ptr(0x800C5012), ptr(0x8010500C),
	ptr(0x8010500D), ptr(0xC0045002), ptr(0xC0045003), ptr(0xC0045004), ptr(0xC0045005), ptr(0xC0045006),
	ptr(0xC0045007), ptr(0xC0045009), ptr(0xC004500A),
	// type 0x51: sound sequencer
	ptr(0x5100), ptr(0x5101), ptr(0x5111), ptr(0x40045106), ptr(0x40045108), ptr(0x40045109), ptr(0x4004510D),
	ptr(0x4004510F), ptr(0x40085112), ptr(0x40285107), ptr(0x80045104), ptr(0x80045105), ptr(0x8004510A),
	ptr(0x8004510B), ptr(0x80045113), ptr(0xC0045103), ptr(0xC004510E), ptr(0xC00C5116), ptr(0xC074510C),
	ptr(0xC08C5102), ptr(0xC08C5114), ptr(0xCFA45115),
	// type 0x52
	ptr(0x5204), ptr(0x5206), ptr(0x40045201), ptr(0x400452C8), ptr(0x400452C9), ptr(0x400452DC), ptr(0x40085203),
	ptr(0x80045200), ptr(0x800452D2), ptr(0x800452D3), ptr(0x80085202),
	// type 0x53: SCSI
	ptr(0x5380), ptr(0x5381), ptr(0x5382), ptr(0x5385), ptr(0x5386), ptr(0x5387),
	// type 0x54: terminals, tunnel devices
	ptr(0x5401), ptr(0x5402), ptr(0x5402), ptr(0x5403), ptr(0x5403), ptr(0x5404), ptr(0x5404), ptr(0x5405),
	ptr(0x5406), ptr(0x5407), ptr(0x5408), ptr(0x5409), ptr(0x540A), ptr(0x540B), ptr(0x540C), ptr(0x540D),
	ptr(0x540F), ptr(0x5410), ptr(0x5411), ptr(0x5412), ptr(0x5413), ptr(0x5414), ptr(0x5415), ptr(0x5416),
	ptr(0x5417), ptr(0x5418), ptr(0x5419), ptr(0x541A), ptr(0x541B), ptr(0x541C), ptr(0x541D), ptr(0x5420),
	ptr(0x5421), ptr(0x5422), ptr(0x5423), ptr(0x5424), ptr(0x5427), ptr(0x5428), ptr(0x5450), ptr(0x5451),
	ptr(0x5452), ptr(0x5459), ptr(0x545D), ptr(0x5460), ptr(0x40045407), ptr(0x40045408), ptr(0x40045431),
	ptr(0x400454C8), ptr(0x400454C9), ptr(0x400454CB), ptr(0x400454CC), ptr(0x400454CD), ptr(0x400454CE),
	ptr(0x400454D0), ptr(0x400454D1), ptr(0x402C542B), ptr(0x402C542C), ptr(0x402C542D), ptr(0x80045430),
	ptr(0x800454CF), ptr(0x802C542A), ptr(0xC0045401), ptr(0xC0045405), ptr(0xC0045406),
	// A terminal's session, the same int in both widths: without its row a
	// 32-bit program could not ask for it.
	ptr(TIOCGSID),
	// type 0x55: USB device files
	ptr(0x550B), ptr(0x5514), ptr(0x4004550C), ptr(0x4004550D), ptr(0x400455C8), ptr(0x40085511), ptr(0x41045508),
	ptr(0x80045503), ptr(0x80045505), ptr(0x8004550F), ptr(0x80045510), ptr(0x80045515), ptr(0x800455C9),
	ptr(0x80085504), ptr(0x802C550A), ptr(0x80805513), ptr(0xC00C5512),
	// type 0x56: virtual terminals
	ptr(0x5600), ptr(0x5601), ptr(0x5602), ptr(0x5603), ptr(0x5609), ptr(0x560A), ptr(0x560B), ptr(0x560C),
	ptr(0x560D),
	// type 0x57: watchdog
	ptr(0x80045701), ptr(0x80045702), ptr(0x80045703), ptr(0x80045704), ptr(0x80045705), ptr(0x80045707),
	ptr(0x80285700), ptr(0xC0045706),
	// type 0x58
	ptr(0xC0185801),
	// type 0x59
	ptr(0x41545900), ptr(0x41545901),
	// type 0x61: ATM
	ptr(0x6180), ptr(0x618E), ptr(0x618F), ptr(0x61D0), ptr(0x61D1), ptr(0x61D2), ptr(0x61D8), ptr(0x61D9),
	ptr(0x61E0), ptr(0x61E1), ptr(0x61E2), ptr(0x61E3), ptr(0x61E5), ptr(0x61F0), ptr(0x400461F1),
	// type 0x6A: joystick
	ptr(0x80006A13), ptr(0x80016A11), ptr(0x80016A12), ptr(0x80046A01),
	// type 0x6D: magnetic tape
	ptr(0x40086D01), ptr(0xC0046D00), ptr(0xC0046D01), ptr(0xC0216D02),
	// type 0x6F: digital video broadcast
	ptr(0x6F01), ptr(0x6F02), ptr(0x6F03), ptr(0x6F04), ptr(0x6F05), ptr(0x6F06), ptr(0x6F07), ptr(0x6F08),
	ptr(0x6F09), ptr(0x6F0C), ptr(0x6F0D), ptr(0x6F0F), ptr(0x6F10), ptr(0x6F15), ptr(0x6F16), ptr(0x6F17),
	ptr(0x6F18), ptr(0x6F19), ptr(0x6F1A), ptr(0x6F1D), ptr(0x6F1F), ptr(0x6F20), ptr(0x6F22), ptr(0x6F23),
	ptr(0x6F24), ptr(0x6F25), ptr(0x6F26), ptr(0x6F29), ptr(0x6F2A), ptr(0x6F2D), ptr(0x6F35), ptr(0x6F3E),
	ptr(0x6F41), ptr(0x6F42), ptr(0x6F43), ptr(0x6F44), ptr(0x6F50), ptr(0x40026F11), ptr(0x40046F31),
	ptr(0x40076F3F), ptr(0x40086F0E), ptr(0x40086F32), ptr(0x400C6F12), ptr(0x40106F27), ptr(0x40146F2C),
	ptr(0x40246F4C), ptr(0x403C6F2B), ptr(0x80026F47), ptr(0x80026F48), ptr(0x80046F0B), ptr(0x80046F21),
	ptr(0x80046F38), ptr(0x80046F45), ptr(0x80046F46), ptr(0x80046F49), ptr(0x80086F30), ptr(0x800A6F2F),
	ptr(0x800C6F37), ptr(0x800C6F40), ptr(0x80146F1B), ptr(0x80206F0A), ptr(0x80246F4D), ptr(0x80286F4E),
	ptr(0x80A86F3D), ptr(0x84046F34), ptr(0xC0106F32),
	// type 0x70: real-time clock, parallel port
	ptr(0x7001), ptr(0x7002), ptr(0x7003), ptr(0x7004), ptr(0x7005), ptr(0x7006), ptr(0x700F), ptr(0x7010),
	ptr(0x708B), ptr(0x708C), ptr(0x708D), ptr(0x708F), ptr(0x40017084), ptr(0x40017086), ptr(0x40017092),
	ptr(0x4002708E), ptr(0x40047080), ptr(0x40047090), ptr(0x40047091), ptr(0x40047094), ptr(0x4004709B),
	ptr(0x401C7015), ptr(0x40247007), ptr(0x4024700A), ptr(0x4028700F), ptr(0x80017081), ptr(0x80017083),
	ptr(0x80017085), ptr(0x80047093), ptr(0x80047097), ptr(0x80047098), ptr(0x80047099), ptr(0x8004709A),
	ptr(0x801C7014), ptr(0x80247008), ptr(0x80247009), ptr(0x80287010),
	// type 0x72: FAT directory reading
	ptr(0x82187201), ptr(0x82187202),
	// type 0x74: PPP
	ptr(0x7439), ptr(0x744E), ptr(0x40047438), ptr(0x4004743A), ptr(0x4004743B), ptr(0x4004743C), ptr(0x4004743D),
	ptr(0x40047440), ptr(0x40047451), ptr(0x40047452), ptr(0x40047454), ptr(0x40047457), ptr(0x40047459),
	ptr(0x4008744B), ptr(0x4020744F), ptr(0x80047437), ptr(0x80047441), ptr(0x80047453), ptr(0x80047455),
	ptr(0x80047456), ptr(0x80047458), ptr(0x8004745A), ptr(0x80207450), ptr(0xC004743E), ptr(0xC008744C),
	// type 0x75
	ptr(0x402C7502),
	// type 0x89: sockets
	ptr(0x8901), ptr(0x8902), ptr(0x8903), ptr(0x8904), ptr(0x8905), ptr(0x8911), ptr(0x8923), ptr(0x8925),
	ptr(0x8926), ptr(0x8938), ptr(0x8947), ptr(0x8948), ptr(0x8949), ptr(0x8953), ptr(0x8954), ptr(0x8955),
	ptr(0x8960), ptr(0x8961), ptr(0x8962), ptr(0x8980), ptr(0x8981), ptr(0x8982), ptr(0x8983), ptr(0x89A0),
	ptr(0x89A1),
	// type 0x93: automounter
	ptr(0x9362), ptr(0x40049366), ptr(0x80049363), ptr(0x80049367), ptr(0x80049370), ptr(0x810C9365),
	// type 0xAB: network block device
	ptr(0xAB03), ptr(0xAB04), ptr(0xAB05), ptr(0xAB06), ptr(0xAB08),
	// type 0xAC: raw devices
	ptr(0xAC00), ptr(0xAC01),
	// type 0xB1
	ptr(0xB101), ptr(0x4008B100),
	// Integer arguments.
	val(0x5425), val(0x545C), val(0x540E), val(0x922), val(0x928), val(0x929), val(0x4004092B), val(0x4B4E),
	val(0x4B2F), val(0x4B30), val(0x4B3A), val(0x4B45), val(0x4B63), val(0x4B65), val(0x4B32), val(0x5606),
	val(0x5607), val(0x5605), val(0x5608), val(0x2204), val(0x9360), val(0x9361), val(0xAB00), val(0xAB01),
	val(0xAB02), val(0xAB07),
	// Converted records.
	// Interface requests (sockets).
	conv(0x8913, ioctl32_ifreq), conv(0x8914, ioctl32_ifreq), conv(0x891D, ioctl32_ifreq),
	conv(0x891E, ioctl32_ifreq), conv(0x8921, ioctl32_ifreq), conv(0x8922, ioctl32_ifreq),
	conv(0x891F, ioctl32_ifreq), conv(0x8920, ioctl32_ifreq), conv(0x8927, ioctl32_ifreq),
	conv(0x8924, ioctl32_ifreq), conv(0x8931, ioctl32_ifreq), conv(0x8932, ioctl32_ifreq),
	conv(0x8933, ioctl32_ifreq), conv(0x8970, ioctl32_ifreq), conv(0x8971, ioctl32_ifreq),
	conv(0x8915, ioctl32_ifreq), conv(0x8916, ioctl32_ifreq), conv(0x8937, ioctl32_ifreq),
	conv(0x8939, ioctl32_ifreq), conv(0x893D, ioctl32_ifreq), conv(0x893A, ioctl32_ifreq),
	conv(0x893B, ioctl32_ifreq), conv(0x893C, ioctl32_ifreq), conv(0x892A, ioctl32_ifreq),
	conv(0x89E0, ioctl32_ifreq), conv(0x8936, ioctl32_ifreq), conv(0x8919, ioctl32_ifreq),
	conv(0x891A, ioctl32_ifreq), conv(0x8917, ioctl32_ifreq), conv(0x8918, ioctl32_ifreq),
	conv(0x891B, ioctl32_ifreq), conv(0x891C, ioctl32_ifreq), conv(0x8934, ioctl32_ifreq),
	conv(0x8935, ioctl32_ifreq), conv(0x8942, ioctl32_ifreq), conv(0x8943, ioctl32_ifreq),
	conv(0x400454CA, ioctl32_ifreq), conv(0x800454D2, ioctl32_ifreq), conv(0x89A2, ioctl32_ifreq),
	conv(0x89A3, ioctl32_ifreq),
	// Interface name, interface list, device tool requests, bonding.
	conv(0x8910, ioctl32_ifreq), conv(0x8912, ioctl32_ifconf), conv(0x8946, ioctl32_ifdata),
	conv(0x893E, ioctl32_ifdata),
	conv(0x8990, ioctl32_bond), conv(0x8991, ioctl32_bond), conv(0x8992, ioctl32_bond), conv(0x8993, ioctl32_bond),
	conv(0x8994, ioctl32_bond), conv(0x8995, ioctl32_bond),
	// Routes, the refused one, packet time stamps.
	conv(0x890B, ioctl32_rtentry), conv(0x890C, ioctl32_rtentry), conv(0x890D, ioctl32_refused),
	conv(0x8906, ioctl32_time_pair), conv(0x8907, ioctl32_time_pair),
	// Old bridge requests.
	conv(0x8940, ioctl32_old_bridge), conv(0x8941, ioctl32_old_bridge),
	// SCSI generic I/O; PPP idle times, compressor and packet filters.
	conv(0x2285, ioctl32_sg_io), conv(0x8008743F, ioctl32_time_pair),
	conv(0x400C744D, ioctl32_widen_pointer), conv(0x40087447, ioctl32_widen_pointer),
	conv(0x40087446, ioctl32_widen_pointer),
	// Flash out-of-band access; tape status and position; automounter.
	conv(0xC00C4D04, ioctl32_mtd_oob), conv(0xC00C4D03, ioctl32_mtd_oob), conv(0x801C6D02, ioctl32_tape_status),
	conv(0x80046D03, ioctl32_word), conv(0xC0049364, ioctl32_word),
	// Console fonts and Unicode maps.
	conv(0x4B6B, ioctl32_console), conv(0x4B6C, ioctl32_console), conv(0x4B66, ioctl32_console),
	conv(0x4B67, ioctl32_console), conv(0x4B72, ioctl32_console),
	// SMB mount owner.
	conv(0x80047501, ioctl32_word),
	// ATM, then SONET.
	conv(0x400C6181, ioctl32_atm), conv(0x40086183, ioctl32_atm), conv(0x400C6184, ioctl32_atm),
	conv(0x400C6185, ioctl32_atm), conv(0x400C6186, ioctl32_atm), conv(0x400C6187, ioctl32_atm),
	conv(0x400C6188, ioctl32_atm), conv(0x400C6189, ioctl32_atm), conv(0x400C618A, ioctl32_atm),
	conv(0x400C618B, ioctl32_atm), conv(0x400C618C, ioctl32_atm), conv(0x400C618D, ioctl32_atm),
	conv(0x400C6150, ioctl32_atm), conv(0x400C6151, ioctl32_atm), conv(0x400C6152, ioctl32_atm),
	conv(0x400C6153, ioctl32_atm), conv(0x400C6154, ioctl32_atm),
	conv(0x80246110, ioctl32_atm), conv(0x80246111, ioctl32_atm), conv(0xC0046112, ioctl32_atm),
	conv(0xC0046113, ioctl32_atm), conv(0x80046114, ioctl32_atm), conv(0x40046115, ioctl32_atm),
	conv(0x80046116, ioctl32_atm), conv(0x80066117, ioctl32_atm),
	// Serial port information.
	conv(TIOCGSERIAL, ioctl32_serial), conv(TIOCSSERIAL, ioctl32_serial),
	// USB transfers; I2C; real-time clock rate and epoch; DVB; printer time-out.
	conv(0xC0105500, ioctl32_usb), conv(0xC0105502, ioctl32_usb), conv(0x8008550E, ioctl32_usb),
	conv(0x705, ioctl32_word), conv(0x707, ioctl32_i2c_rdwr), conv(0x720, ioctl32_i2c_smbus),
	conv(0x8004700B, ioctl32_word), conv(0x4004700C, ioctl32_rtc_set), conv(0x8004700D, ioctl32_word),
	conv(0x4004700E, ioctl32_rtc_set),
	conv(0x80206F1C, ioctl32_video_event), conv(0x40106F1E, ioctl32_widen_pointer),
	conv(0x40106F33, ioctl32_widen_pointer), conv(0x60F, ioctl32_widen_pointer),
	// Second rows of commands passed through above: never reached.
	conv(0x2286, ioctl32_shadowed), conv(0x8953, ioctl32_shadowed), conv(0x8955, ioctl32_shadowed),
	conv(0xAC00, ioctl32_shadowed), conv(0xAC01, ioctl32_shadowed),
};
const unsigned int ioctl32_row_count = sizeof(ioctl32_rows) / sizeof(ioctl32_rows[0]);
static_assert(sizeof(ioctl32_rows) / sizeof(ioctl32_rows[0]) == 753);

namespace {

constinit struct compat_ioctl_entry *ioctl32_heads[IOCTL32_HASH_SIZE];
constinit atomic_t unknown_reports = ATOMIC_INIT(0);
constexpr int max_unknown_reports = 50;

constexpr unsigned int ioc_type(unsigned int cmd) { return (cmd >> 8) & 0xff; }
constexpr unsigned int ioc_size(unsigned int cmd) { return (cmd >> 16) & 0x3fff; }

// The first fifty unknown commands are logged, each with what it was
// sent to; after that they are only refused.
void report_unknown(unsigned int fd, unsigned int cmd, unsigned int arg, struct file *file)
{
	if (atomic_inc_return(&unknown_reports) > max_unknown_reports)
		return;
	char type[8];
	const unsigned int t = ioc_type(cmd);
	if (t >= 0x20 && t < 0x7f)
		snprintf(type, sizeof(type), "'%c'", (int)t);
	else
		snprintf(type, sizeof(type), "%02x", t);
	unsigned long page = __get_free_page(GFP_KERNEL);
	const char *path = "?";
	if (page) {
		char *p = d_path(&file->f_path, (char *)page, PAGE_SIZE);
		if (!IS_ERR(p))
			path = p;
	}
	compat_printk("ioctl32(%s:%d): Unknown cmd fd(%d) cmd(%08x){t:%s;sz:%u} arg(%08x) on %s\n", current->comm,
		      pid_vnr(task_tgid(current)), (int)fd, cmd, type, ioc_size(cmd), arg, path);
	if (page)
		free_page(page);
}

// The commands that reach the table without the file's own method.
bool generic_command(unsigned int cmd, struct file *file)
{
	switch (cmd) {
	case FIOCLEX:
	case FIONCLEX:
	case FIONBIO:
	case FIOASYNC:
	case FIOQSIZE:
		return true;
	case FIBMAP:
	case FIGETBSZ:
	case FIONREAD:
		return S_ISREG(file->f_path.dentry->d_inode->i_mode);
	}
	return false;
}

bool passes_through(const struct compat_ioctl_entry *row)
{
	return row->handler == ioctl32_pass_pointer || row->handler == ioctl32_pass_int;
}

long dispatch(unsigned int fd, unsigned int cmd, unsigned int arg, struct file *file)
{
	if (!generic_command(cmd, file)) {
		const struct file_operations *op = file->f_op;
		if (op && op->compat_ioctl) {
			long err = op->compat_ioctl(file, cmd, arg);
			if (err != -ENOIOCTLCMD)
				return err;
		}
		if (!op || (!op->ioctl && !op->unlocked_ioctl))
			return vfs_ioctl_dispatch(file, fd, cmd, arg);
	}
	if (const struct compat_ioctl_entry *row = ioctl32_find(ioctl32_heads, cmd)) {
		if (passes_through(row))
			return row->handler(fd, cmd, arg, file);
		lock_kernel();
		int err = row->handler(fd, cmd, arg, file);
		unlock_kernel();
		// A driver's "not mine" is an invalid request to the caller.
		return err == -ENOIOCTLCMD ? -EINVAL : err;
	}
	// A device-private interface request carries a data pointer that only
	// the driver understands: widen it and let the driver read the rest.
	if (S_ISSOCK(file->f_path.dentry->d_inode->i_mode) && cmd >= 0x89F0 && cmd <= 0x89FF)
		return ioctl32_ifdata(fd, cmd, arg, file);
	report_unknown(fd, cmd, arg, file);
	return -EINVAL;
}

} // namespace

extern "C" {

unsigned int ioctl32_hash(unsigned long cmd) { return (unsigned int)(((cmd >> 6) ^ (cmd >> 4) ^ cmd) & 0xff); }

int ioctl32_hash_rows(struct compat_ioctl_entry *rows, unsigned int n, struct compat_ioctl_entry **heads)
{
	for (unsigned int i = 0; i < n; i++) {
		struct compat_ioctl_entry *row = &rows[i];
		if (row->next) {
			printk("ioctl translation %d bad\n", (int)i);
			return -1;
		}
		struct compat_ioctl_entry **at = &heads[ioctl32_hash(row->cmd)];
		while (*at)
			at = &(*at)->next;
		*at = row;
	}
	return 0;
}

const struct compat_ioctl_entry *ioctl32_find(struct compat_ioctl_entry *const *heads, unsigned long cmd)
{
	for (const struct compat_ioctl_entry *row = heads[ioctl32_hash(cmd)]; row; row = row->next)
		if (row->cmd == cmd)
			return row;
	return nullptr;
}

int ioctl32_pass_pointer(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	return (int)vfs_ioctl_dispatch(file, fd, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
}

int ioctl32_pass_int(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file)
{
	return (int)vfs_ioctl_dispatch(file, fd, cmd, arg);
}

void serial_from_compat(struct serial_struct *to, const struct compat_serial_struct *from)
{
	static_assert(__builtin_offsetof(struct serial_struct, iomem_base) == 48);
	memset(to, 0, sizeof(*to));
	memcpy(to, from, __builtin_offsetof(struct compat_serial_struct, iomem_base));
	to->iomem_base = (unsigned char *)compat_ptr(from->iomem_base);
	to->iomem_reg_shift = from->iomem_reg_shift;
	to->port_high = from->port_high;
	to->iomap_base = 0;
}

void serial_to_compat(struct compat_serial_struct *to, const struct serial_struct *from)
{
	memset(to, 0, sizeof(*to));
	memcpy(to, from, __builtin_offsetof(struct compat_serial_struct, iomem_base));
	const unsigned long base = (unsigned long)from->iomem_base;
	to->iomem_base = base > 0xffffffffu ? 0xffffffffu : (compat_uptr_t)base;
	to->iomem_reg_shift = from->iomem_reg_shift;
	to->port_high = from->port_high;
}

int ioctl32_table_init(void) { return ioctl32_hash_rows(ioctl32_rows, ioctl32_row_count, ioctl32_heads); }

long ioctl32_dispatch(unsigned int fd, unsigned int cmd, unsigned int arg)
{
	int fput_needed;
	struct file *file = fget_fast(fd, &fput_needed);
	if (!file)
		return -EBADF;
	long err = security_file_ioctl(file, cmd, arg);
	if (!err)
		err = dispatch(fd, cmd, arg, file);
	if (fput_needed)
		fput(file);
	return err;
}

long compat_sys_ioctl(unsigned int fd, unsigned int cmd, unsigned int arg) { return ioctl32_dispatch(fd, cmd, arg); }

} // extern "C"

core_initcall(ioctl32_table_init);
