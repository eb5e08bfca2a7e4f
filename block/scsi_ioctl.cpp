// Packet commands from user programs: which opcodes an opener without
// CAP_SYS_RAWIO may send, by whether the file is open for writing.
#include "blk.h"
#include <quarn/bitops.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>

// Each opcode here is used as a bit number in read_ok. 0xa3 stands in both lists, and since
// blk_verify_command tests read_ok first, it passes without write access.
static constexpr unsigned char read_safe_cmds[] = {
	0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
	0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
	0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe,
};
// The count fails the build when an entry is dropped or added by accident. A mistyped value still
// gets through.
static_assert(sizeof(read_safe_cmds) == 43);
static constexpr unsigned char write_safe_cmds[] = {
	0x04, 0x0a, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x4c, 0x53, 0x54, 0x55, 0x58,
	0x5b, 0x5d, 0x8a, 0xa1, 0xa2, 0xa3, 0xa6, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea,
};
static_assert(sizeof(write_safe_cmds) == 27);

// Clearing comes first, so an opcode on neither list ends with both bits clear and needs
// CAP_SYS_RAWIO.
extern "C" void blk_set_cmd_filter_defaults(struct scsi_command_filter *filter)
{
	memset(filter, 0, sizeof(*filter));
	for (unsigned char c : read_safe_cmds)
		set_bit(c, filter->read_ok);
	for (unsigned char c : write_safe_cmds)
		set_bit(c, filter->write_ok);
}

// Returns 0 to let the command run and -1 to refuse it. Only cmd[0] is looked at, so the command
// must already be in kernel memory. With the default filter and no capability, 0x28 passes on any
// open file, while 0x2a passes only with write permission.
extern "C" int blk_verify_command(struct scsi_command_filter *filter, unsigned char *cmd, int has_write_perm)
{
	if (capable(CAP_SYS_RAWIO))
		return 0;
	if (test_bit(cmd[0], filter->read_ok))
		return 0;
	if (has_write_perm && test_bit(cmd[0], filter->write_ok))
		return 0;
	return -1;
}

// ---- packet commands from user programs ----

#define SG_VERSION 30527
#define BLK_MIN_SG_TIMEOUT 7000

// Splits error_status into its four bytes, lowest first. A value of 2 gives status 2,
// masked_status 1 (the byte without its lowest bit) and info 1. msg_status alone does not set
// info.
static int blk_fill_sghdr_status(struct sg_io_hdr *hdr, struct request *rq)
{
	hdr->status = rq->error_status & 0xff;
	hdr->masked_status = (rq->error_status >> 1) & 0x7f;
	hdr->msg_status = (rq->error_status >> 8) & 0xff;
	hdr->host_status = (rq->error_status >> 16) & 0xff;
	hdr->driver_status = (rq->error_status >> 24) & 0xff;
	hdr->info = (hdr->masked_status || hdr->host_status || hdr->driver_status) ? 1 : 0;
	hdr->resid = rq->data_length;
	// Zero until sense bytes have really reached the caller; scsi_sg_io_run sets it after its
	// copy, so this function has to run before that.
	hdr->sb_len_wr = 0;
	return 0;
}

// A vector element of length 0, one whose end wraps, or a total that
// overflows is refused before anything is sized from it.
static int sg_check_vector(const struct sg_iovec *iov, int count, unsigned int len)
{
	u64 total = 0;
	for (int i = 0; i < count; i++) {
		if (!iov[i].iov_len || iov[i].iov_base + iov[i].iov_len < iov[i].iov_base)
			return -EINVAL;
		if (iov[i].iov_len > 0xffffffffull || total + iov[i].iov_len < total)
			return -EINVAL;
		total += iov[i].iov_len;
	}
	// The pieces must add up to the transfer length exactly: 20 and 16 pass for 36, but fail for
	// 40.
	return total == len ? 0 : -EINVAL;
}

// The caller's milliseconds win, then the queue's own timeout, then the default. The floor applies
// to whichever was chosen, in jiffies: SG_SET_TIMEOUT with 600 stores 6000, which is raised to
// 7000 here.
static unsigned int blk_packet_timeout(struct request_queue *q, unsigned int ms)
{
	unsigned long t = ms ? msecs_to_jiffies(ms) : q->packet_timeout ? q->packet_timeout : BLK_DEFAULT_SG_TIMEOUT;
	return t < BLK_MIN_SG_TIMEOUT ? BLK_MIN_SG_TIMEOUT : t;
}

// The data is mapped from the caller's memory into the request: in place
// when the queue can reach it, else through kernel pages copied back after.
static int scsi_sg_io_run(struct file *file, struct request_queue *q, struct gendisk *disk, struct sg_io_hdr *hdr)
{
	// The length bound must hold before the copy into rq->command below; a 17-byte command is
	// refused.
	if (hdr->interface_id != 'S' || hdr->cmd_len > BLK_MAX_CDB)
		return -EINVAL;
	// Sectors to bytes: a limit of 8 sectors allows 4096 bytes.
	if (hdr->dxfer_len > (q->max_hw_sectors << 9))
		return -EIO;
	int writing = 0;
	// The direction matters only when there is data; with a zero length any value is accepted and
	// the request is a read.
	if (hdr->dxfer_len) {
		switch (hdr->dxfer_direction) {
		case SG_DXFER_TO_DEV:
			writing = 1;
			break;
		case SG_DXFER_FROM_DEV:
		case SG_DXFER_TO_FROM_DEV:
			break;
		default:
			return -EINVAL;
		}
	}
	struct request *rq = blk_get_request(q, writing, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	// These are initialised ahead of the first goto because C++ does not let a jump to out pass
	// over an initialised variable.
	int ret = 0;
	struct bio *bio = nullptr;
	unsigned char sense[SENSE_BUFFER_BYTES];
	unsigned long start;

	// The check is made on the request's own copy, so the bytes examined are the bytes that run. A
	// refused opcode gives -EFAULT, just as an unreadable command does, and the callers then write
	// no header back.
	if (copy_from_user(rq->command, (const void *)hdr->cmdp, hdr->cmd_len) ||
	    blk_verify_command(&q->command_filter, rq->command, file->f_mode & FILE_MODE_WRITE)) {
		ret = -EFAULT;
		goto out;
	}
	rq->command_length = hdr->cmd_len;
	rq->type = REQ_TYPE_BLOCK_PC;
	rq->timeout = blk_packet_timeout(q, hdr->timeout);

	// With a vector, dxferp points at the array of pieces and not at the data. The kernel copy of
	// the array is needed only until the mapping is made.
	if (hdr->iovec_count) {
		auto *iov = static_cast<struct sg_iovec *>(kmalloc(hdr->iovec_count * sizeof(struct sg_iovec), GFP_KERNEL));
		if (!iov) {
			ret = -ENOMEM;
			goto out;
		}
		if (copy_from_user(iov, (const void *)hdr->dxferp, hdr->iovec_count * sizeof(struct sg_iovec)))
			ret = -EFAULT;
		else if (!(ret = sg_check_vector(iov, hdr->iovec_count, hdr->dxfer_len)))
			ret = blk_rq_map_user_iov(q, rq, iov, hdr->iovec_count, hdr->dxfer_len);
		kfree(iov);
		if (ret)
			goto out;
	} else if (hdr->dxfer_len && (ret = blk_rq_map_user(q, rq, hdr->dxferp, hdr->dxfer_len))) {
		goto out;
	}
	// Saved before the run, because the unmap below needs the head of the mapped chain whatever
	// the request holds by then. It stays null when there is no data.
	bio = rq->bio_head;
	memset(sense, 0, sizeof(sense));
	rq->sense = sense;
	rq->sense_length = 0;
	rq->retries = 0;
	start = jiffies;
	(void)blk_execute_rq(q, disk, rq, 0);
	hdr->duration = jiffies_to_msecs(jiffies - start);
	// Must follow the run, whose result it reads, and precede the sense copy, whose length it
	// would otherwise wipe.
	blk_fill_sghdr_status(hdr, rq);
	if (rq->sense_length && hdr->sbp) {
		unsigned len = rq->sense_length < hdr->mx_sb_len ? rq->sense_length : hdr->mx_sb_len;
		if (copy_to_user((void *)hdr->sbp, sense, len))
			ret = -EFAULT;
		else
			hdr->sb_len_wr = len;
	}
	// Done even when the sense copy failed, so the mapping is given up on every path that ran the
	// command.
	if (bio)
		(void)blk_rq_unmap_user(bio);
// A command the device failed still leaves ret at 0: the failure is told in the header's status
// fields.
out:
	blk_put_request(rq);
	return ret;
}

// The legacy send-command record: input and output lengths, then the
// command and data.
static int sg_scsi_ioctl(struct file *file, struct request_queue *q, struct gendisk *disk, unsigned long arg)
{
	// Indexed by the opcode's top three bits: 0x12 is group 0 and 6 bytes long, 0x5a is group 2
	// and 10, 0xa5 is group 5 and 12.
	static constexpr unsigned char cmd_len_of_group[8] = {6, 10, 10, 12, 16, 12, 10, 10};
	u32 in_len, out_len;
	unsigned char opcode;
	const char *sic = (const char *)arg;
	if (copy_from_user(&in_len, sic, 4) || copy_from_user(&out_len, sic + 4, 4))
		return -EFAULT;
	if (in_len > PAGE_SIZE || out_len > PAGE_SIZE)
		return -EINVAL;
	if (copy_from_user(&opcode, sic + 8, 1))
		return -EFAULT;
	// One buffer serves both directions, so it takes the larger length. It is zeroed because
	// out_len bytes go back to the caller even if the device filled fewer.
	unsigned bytes = in_len > out_len ? in_len : out_len;
	char *buffer = nullptr;
	if (bytes) {
		buffer = static_cast<char *>(kzalloc(bytes, q->bounce_alloc_flags | GFP_KERNEL | __GFP_NOWARN));
		if (!buffer)
			return -ENOMEM;
	}
	struct request *rq = blk_get_request(q, in_len ? WRITE : READ, GFP_KERNEL);
	unsigned cmdlen = cmd_len_of_group[opcode >> 5];
	unsigned char sense[SENSE_BUFFER_BYTES];
	int err;
	// Input data follows the command directly: after a 6-byte command it starts at offset 14 of
	// the record.
	if (copy_from_user(rq->command, sic + 8, cmdlen) || (in_len && copy_from_user(buffer, sic + 8 + cmdlen, in_len))) {
		err = -EFAULT;
		goto out;
	}
	if ((err = blk_verify_command(&q->command_filter, rq->command, file->f_mode & FILE_MODE_WRITE)))
		goto out;
	rq->retries = 5;
	rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
	// Timeouts here are in jiffies, like the default they replace. 0x37 keeps the default time and
	// only loses its retries.
	switch (opcode) {
	case 0x1d:
	case 0x04:
		rq->timeout = 7200000;
		rq->retries = 1;
		break;
	case 0xa5:
	case 0xb8:
		rq->timeout = 300000;
		break;
	case 0x37:
		rq->retries = 1;
		break;
	}
	// A buffer that cannot be mapped runs no command: its error is the result.
	if (bytes && (err = blk_rq_map_kern(q, rq, buffer, bytes, GFP_NOIO)))
		goto out;
	memset(sense, 0, sizeof(sense));
	rq->sense = sense;
	rq->sense_length = 0;
	rq->command_length = cmdlen;
	rq->type = REQ_TYPE_BLOCK_PC;
	(void)blk_execute_rq(q, disk, rq, 0);
	// A failed command returns its positive status byte, such as 2, not a negative error. Sense
	// data or output then overwrites the record from offset 8, where the command was.
	err = rq->error_status & 0xff;
	if (err) {
		if (rq->sense_length) {
			unsigned n = rq->sense_length < 16 ? rq->sense_length : 16;
			if (copy_to_user((void *)(sic + 8), sense, n))
				err = -EFAULT;
		}
	} else if (out_len && copy_to_user((void *)(sic + 8), buffer, out_len)) {
		err = -EFAULT;
	}
out:
	kfree(buffer);
	blk_put_request(rq);
	return err;
}

// data becomes byte 4 of a 6-byte command: 0x03 for CDROMCLOSETRAY, 0x02 for CDROMEJECT. The other
// bytes after the opcode stay zero.
static int scsi_send_start_stop(struct request_queue *q, struct gendisk *disk, int data)
{
	struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
	rq->type = REQ_TYPE_BLOCK_PC;
	rq->data = nullptr;
	rq->data_length = 0;
	rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
	memset(rq->command, 0, BLK_MAX_CDB);
	rq->command[0] = 0x1b;
	rq->command[4] = data;
	rq->command_length = 6;
	int err = blk_execute_rq(q, disk, rq, 0);
	blk_put_request(rq);
	return err;
}

// The record is copied whole to and from user programs, so its size and offsets must not move.
static_assert(sizeof(struct cdrom_generic_command) == 64);
static_assert(__builtin_offsetof(struct cdrom_generic_command, buffer) == 16);
static_assert(__builtin_offsetof(struct cdrom_generic_command, buflen) == 24);
static_assert(__builtin_offsetof(struct cdrom_generic_command, sense) == 32);
static_assert(__builtin_offsetof(struct cdrom_generic_command, data_direction) == 40);
static_assert(__builtin_offsetof(struct cdrom_generic_command, timeout) == 48);

// A packet command is run as an SG_IO header built from the record; the
// command bytes stay in the caller's record.
static int scsi_send_packet(struct file *file, struct request_queue *q, struct gendisk *disk, unsigned long arg)
{
	auto *ucgc = (struct cdrom_generic_command *)arg;
	struct cdrom_generic_command cgc;
	if (copy_from(&cgc, user_in<struct cdrom_generic_command>(ucgc)))
		return -EFAULT;
	struct sg_io_hdr hdr;
	memset(&hdr, 0, sizeof(hdr));
	hdr.interface_id = 'S';
	hdr.cmd_len = sizeof(cgc.cmd);
	hdr.dxfer_len = cgc.buflen;
	switch (cgc.data_direction) {
	case CGC_DATA_UNKNOWN:
		hdr.dxfer_direction = SG_DXFER_UNKNOWN;
		break;
	case CGC_DATA_WRITE:
		hdr.dxfer_direction = SG_DXFER_TO_DEV;
		break;
	case CGC_DATA_READ:
		hdr.dxfer_direction = SG_DXFER_FROM_DEV;
		break;
	// This passes here even with a nonzero buflen, but scsi_sg_io_run then refuses it with
	// -EINVAL.
	case CGC_DATA_NONE:
		hdr.dxfer_direction = SG_DXFER_NONE;
		break;
	default:
		return -EINVAL;
	}
	hdr.dxferp = cgc.buffer;
	hdr.sbp = cgc.sense;
	if (hdr.sbp)
		hdr.mx_sb_len = 64;
	// Clock ticks of 10 ms, as jiffies, then as the header's milliseconds.
	unsigned long ticks = cgc.timeout > 0 ? (unsigned long)cgc.timeout * HZ / 100 : 0;
	// A timeout of 500 becomes 5 * HZ jiffies and then 5000 ms. Zero or negative becomes 0, which
	// leaves the choice to blk_packet_timeout.
	hdr.timeout = jiffies_to_msecs(ticks);
	// cmd is an array, so this only computes a user address and reads nothing. It must be the
	// caller's record and not cgc, because scsi_sg_io_run fetches the command with copy_from_user.
	hdr.cmdp = (unsigned long long)(unsigned long)ucgc->cmd;
	int err = scsi_sg_io_run(file, q, disk, &hdr);
	// After -EFAULT the record is left untouched; any other error is also stored in stat.
	if (err == -EFAULT)
		return err;
	if (hdr.status)
		err = -EIO;
	cgc.stat = err;
	// The length comes back as what was not transferred: 0 after a full 36-byte read.
	cgc.buflen = hdr.resid;
	if (copy_to(user_out<struct cdrom_generic_command>(ucgc), &cgc))
		err = -EFAULT;
	return err;
}

// Callers name T, which fixes how many bytes are written at arg whatever the type of the value
// passed.
template <typename T> static int sg_put(unsigned long arg, T v) { return copy_to(user_out<T>((T *)arg), &v); }

extern "C" int scsi_cmd_ioctl(struct file *file, struct request_queue *q, struct gendisk *disk, unsigned int cmd,
			      unsigned long arg)
{
	// The reference taken here is dropped at the end, so the cases below must break and not
	// return.
	if (!q || blk_queue_get_ref(q))
		return -ENXIO;
	int err;
	switch (cmd) {
	case SG_GET_VERSION_NUM:
		err = sg_put<int>(arg, SG_VERSION);
		break;
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
		err = sg_put<int>(arg, 0);
		break;
	case SG_SET_TIMEOUT: {
		// One tick counts as 10 jiffies. Storing 0 brings the default timeout back.
		int ticks;
		err = copy_from(&ticks, user_in<int>((const int *)arg));
		if (!err)
			q->packet_timeout = ticks * 10;
		break;
	}
	case SG_GET_TIMEOUT:
		// The value is the ioctl's result itself; nothing is written through arg.
		err = q->packet_timeout / 10;
		break;
	case SG_GET_RESERVED_SIZE: {
		// Bounded on reading as well as on setting, so a max_sectors lowered in between still
		// holds. With 1024 sectors the limit is 524288 bytes.
		unsigned limit = q->max_sectors << 9;
		err = sg_put<int>(arg, q->packet_reserved_size < limit ? q->packet_reserved_size : limit);
		break;
	}
	case SG_SET_RESERVED_SIZE: {
		int size;
		err = copy_from(&size, user_in<int>((const int *)arg));
		if (err)
			break;
		// Has to come before the unsigned comparison, where -1 would count as 4294967295 and be
		// stored as the limit.
		if (size < 0) {
			err = -EINVAL;
			break;
		}
		unsigned limit = q->max_sectors << 9;
		q->packet_reserved_size = (unsigned)size < limit ? size : limit;
		break;
	}
	case SG_EMULATED_HOST:
		err = sg_put<int>(arg, 1);
		break;
	case SG_IO: {
		struct sg_io_hdr hdr;
		if (copy_from(&hdr, user_in<struct sg_io_hdr>((const struct sg_io_hdr *)arg))) {
			err = -EFAULT;
			break;
		}
		err = scsi_sg_io_run(file, q, disk, &hdr);
		// Other errors, -EINVAL among them, still copy the header back.
		if (err == -EFAULT)
			break;
		if (copy_to(user_out<struct sg_io_hdr>((struct sg_io_hdr *)arg), &hdr))
			err = -EFAULT;
		break;
	}
	case SCSI_IOCTL_SEND_COMMAND:
		printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", current->comm);
		err = arg ? sg_scsi_ioctl(file, q, disk, arg) : -EINVAL;
		break;
	case CDROM_SEND_PACKET:
		err = scsi_send_packet(file, q, disk, arg);
		break;
	case CDROMCLOSETRAY:
		err = scsi_send_start_stop(q, disk, 0x03);
		break;
	case CDROMEJECT:
		err = scsi_send_start_stop(q, disk, 0x02);
		break;
	default:
		err = -ENOTTY;
	}
	blk_queue_put_ref(q);
	return err;
}
