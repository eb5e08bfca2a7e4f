// The SCSI generic driver: a character device sg0, sg1, ... (major 21)
// for every SCSI unit. A program writes a command with a version-2 or
// version-3 header and reads the reply, or does both with SG_IO; each open
// file has 16 request slots and a reserve buffer that requests borrow.
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/capability.h>
#include <quarn/cdev.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/gfp.h>
#include <quarn/idr.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/moduleparam.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/scatterlist.h>
#include <quarn/sched.h>
#include <quarn/signal_types.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include <quarn/uaccess.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>

#include "scsi_priv.h"
#include "sg_rules.h"

#undef MODULE_PARAM_PREFIX
// Commands enter through sg_write or sg_io and claim a slot on the open file's request list;
// sg_common_write then gives them a buffer, copies outgoing data in and queues them with the
// midlayer. On completion sg_cmd_done records status and sense in the slot and wakes the file's
// waiters, after which sg_read or sg_io copies the reply out and gives back buffer and slot. The
// index map, file lists and the detached and excl flags change under sg_index_mutex, while a
// file's rq_list_lock covers its request list. A detached device's record lives on until its last
// open file is freed.
#define MODULE_PARAM_PREFIX "sg."

namespace {

constexpr unsigned SCSI_GENERIC_MAJOR = 21;
constexpr int SG_MAX_DEVS = 32768; // the minors of the region
constexpr int SG_VERSION_NUM = 30534;
constexpr int SG_DEFAULT_TIMEOUT = 60 * HZ;
constexpr int SG_MAX_QUEUE = 16;
constexpr int SG_SENSE_BYTES = 96;
// sg_cmd_done copies this many bytes from the sense pointer it is handed without a length
// argument, so the two sizes have to agree.
static_assert(SG_SENSE_BYTES == SCSI_SENSE_BUFFERSIZE, "the midlayer hands back its whole sense buffer");
constexpr int SG_V2_HEADER = 36;
constexpr int SG_V3_HEADER = 88;
constexpr int SG_MAX_RESERVED = 1048576;
constexpr int SG_TYPE_SCANNER = 0x06; // scanners take any command

constexpr unsigned SG_FLAG_DIRECT_IO = 0x1, SG_FLAG_MMAP_IO = 0x4, SG_FLAG_NO_DXFER = 0x10000;
constexpr unsigned SG_INFO_CHECK = 0x1;

// The version-2 header as programs lay it out in memory: five 4-byte words plus 16 sense bytes
// make the 36 bytes asserted below. The layout is shared with user space, so fields cannot be
// moved or resized.
struct sg_header {
	int pack_len;
	int reply_len;
	int pack_id;
	int result;
	unsigned int bits; // is_12_byte, target, host and driver status
	unsigned char sense_buffer[16];
};
static_assert(sizeof(struct sg_header) == SG_V2_HEADER);
static_assert(sizeof(struct sg_io_hdr) == SG_V3_HEADER);

// Copied whole to the program by SG_GET_SCSI_ID. Five ints, two shorts and two spare ints give 32
// bytes with no padding, and sg_ioctl_scsi_id fills it by position, so the field order matters
// there too.
struct sg_device_id {
	int host_no, channel, scsi_id, lun, scsi_type;
	short h_cmd_per_lun, d_queue_depth;
	int unused[2];
};
static_assert(sizeof(struct sg_device_id) == 32);

// One row of the SG_GET_REQUEST_TABLE answer. The four chars and pack_id fill the first 8 bytes,
// which keeps usr_ptr aligned without hidden padding.
struct sg_req_info {
	char req_state, orphan, sg_io_owned, problem;
	int pack_id;
	u64 usr_ptr;
	unsigned int duration;
	int unused;
};
static_assert(sizeof(struct sg_req_info) == 24);

struct sg_iovec_user {
	u64 base;
	// sg_pieces::next casts this to unsigned, so a length of 0x100000010 is taken as 16.
	u64 len; // the low 32 bits count
};

int allow_dio;
// A negative value means not set; init_sg then copies sg_reserve_size into it.
int def_reserved_size = -1;
int scatter_elem_sz = 32768;
int sg_reserve_size = 32768;
// The element size in force. It trails scatter_elem_sz, which can change at run time as a module
// parameter; sg_build_indirect notices the difference, raises the new value to at least a page and
// adopts it.
int scatter_elem_sz_used = 32768;

struct sg_fd;

// A request's data: blocks of pages, element i's block of order
// elements[i].dma_length (the DMA fields are unused here).
struct sg_buffer {
	// Elements that hold data, counted from the front. The table itself is allocated for the
	// device's full sg_tablesize, so this can be smaller than the number of entries.
	unsigned short k_use_sg;
	unsigned list_bytes;
	// The usable length. For a buffer built by sg_build_indirect it is rounded up to 512 bytes;
	// for a borrowed reserve it is the exact size the request asked for.
	unsigned bufflen;
	struct scatterlist *elements;
	bool dio;
	unsigned char opcode;
};

// One command from submission to reply. The slots live inside sg_fd, so a request is never
// allocated or freed on its own: sg_add_request clears and links it, sg_remove_request unlinks it
// and clears owner.
struct sg_request {
	struct sg_request *next;
	struct sg_fd *owner; // none: the slot is free
	struct sg_buffer data;
	// Until completion, duration holds the start time in milliseconds; sg_cmd_done replaces it by
	// the elapsed time. For a version-2 request, interface_id is 0, flags holds the number of
	// bytes to write and timeout holds reply_len.
	struct sg_io_hdr header;
	unsigned char sense[SG_SENSE_BYTES];
	// res_used: data points into the file's reserve and must not be freed. io_owned: an SG_IO
	// caller waits for the reply, so reads and polls pass over it. orphan: that caller was
	// interrupted before completion.
	bool res_used, orphan, io_owned;
	// Moves 0 to 1 in sg_cmd_done, then 1 to 2 when a reader claims the reply. Only a request at 1
	// can be claimed by sg_take_done_request.
	int done; // 0 in flight, 1 complete, 2 being read
};

// The record for one unit, found through its index in sg_index_idr. With files still open at
// removal it is only marked detached, and sg_free_sfp frees it together with the last file.
struct sg_device {
	struct scsi_device *device;
	struct wait_queue_head excl_wait;
	int sg_tablesize;
	int index;
	struct sg_fd *first_file; // under sg_index_mutex
	bool detached;
	bool excl;
	unsigned char debug_level;
	struct device *class_dev;
	struct gendisk *disk; // the name and minor only; never added
	struct cdev *cdev;
};

// State of one open file. It can outlive the close: when commands are still in flight sg_release
// only sets closed, and the last completion schedules release_work to free it.
struct sg_fd {
	struct sg_fd *next_file;
	struct sg_device *parent;
	struct wait_queue_head reply_wait;
	irq_spinlock_t rq_list_lock; // the request list and done states; completion takes it
	int timeout;
	// The timeout in hundredths of a second, as set by the program, kept beside the jiffies value
	// so that SG_GET_TIMEOUT returns the number that was set.
	int timeout_centis;
	struct sg_buffer reserve;
	// The original length of the reserve element that sg_link_reserve shortened. It is 0 while no
	// request borrows the reserve.
	unsigned save_scat_len;
	struct sg_request *first_request;
	struct fasync_struct *async_listeners;
	struct sg_request slots[SG_MAX_QUEUE];
	bool low_dma, f_packid, closed, cmd_q;
	// Set by SG_NEXT_CMD_LEN and used up by the next version-2 write, which resets it to 0; 0
	// means the length is derived from the opcode.
	unsigned char next_cmd_size;
	// mapped is set by sg_mmap and not cleared again for the life of the file; from then on the
	// reserve keeps its size, because its pages may be visible in the program's address space.
	bool k_orphan, mapped;
	struct work_struct release_work; // a closed file's last completion frees it from here
};

DEFINE_MUTEX(sg_index_mutex); // the index map, file lists, detached, excl
DEFINE_IDR(sg_index_idr);
struct dev_class *sg_sysfs_class;
bool sg_sysfs_valid;

unsigned int now_ms() { return jiffies_to_msecs(jiffies); }

// Traces follow the SCSI time-out logging level: the deeper the level, the
// finer the detail.
#define SG_TRACE(above, ...)                                              \
	do {                                                              \
		if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > (above))     \
			printk(__VA_ARGS__);                              \
	} while (0)

// Wrapping the text in a struct lets sg_name return it by value, so trace calls can use it inline
// without a shared buffer or a caller's array.
struct sg_devname {
	char s[16];
};

struct sg_devname sg_name(const struct sg_device *sdp)
{
	struct sg_devname n;
	snprintf(n.s, sizeof(n.s), "sg%d", sdp->index);
	return n;
}

// max_sectors counts 512-byte sectors, hence the shift by 9: 1024 sectors give 524288 bytes. The
// result caps both the initial reserve and the size a program can ask for.
int sg_queue_max_bytes(struct sg_device *sdp)
{
	return (int)(sdp->device->request_queue->max_sectors << 9);
}

// ---- buffers ----

int sg_build_sgat(struct sg_buffer *b, struct sg_fd *sfp, int n)
{
	const unsigned bytes = n * sizeof(struct scatterlist);
	gfp_t gfp = GFP_KERNEL | __GFP_NOWARN | (sfp->low_dma ? GFP_DMA : 0);
	b->elements = static_cast<struct scatterlist *>(kzalloc(bytes, gfp));
	if (!b->elements)
		return -ENOMEM;
	sg_init_table(b->elements, n);
	b->list_bytes = bytes;
	return n;
}

// The smallest order whose block holds the given bytes. With 4096-byte pages, 32768 gives order 3
// and 32769 gives order 4; 0 gives order 0.
unsigned order_for(unsigned bytes)
{
	unsigned order = 0;
	while ((PAGE_SIZE << order) < bytes)
		order++;
	return order;
}

// Frees the page blocks and the table, then zeroes the record, so a second call does nothing. It
// also handles a partly built buffer, since k_use_sg counts only elements that received pages. It
// must not be used on a borrowed reserve; sg_unlink_reserve is the counterpart for that.
void sg_remove_scat(struct sg_buffer *b)
{
	SG_TRACE(4, "sg_remove_scat: k_use_sg=%d\n", b->k_use_sg);
	if (b->elements) {
		for (int k = 0; k < b->k_use_sg; k++) {
			struct scatterlist *e = &b->elements[k];
			SG_TRACE(5, "sg_remove_scat: k=%d, pg=0x%p, len=%d\n", k, sg_page(e), (int)e->length);
			// The block is freed by its stored order, not by its length, because an element can
			// use less than its whole block.
			if (struct page *pg = sg_page(e))
				__free_pages(pg, e->dma_length);
		}
		kfree(b->elements);
	}
	memset(b, 0, sizeof(*b));
}

// Builds a buffer of at least buff_size bytes out of separate page blocks. On failure after the
// table was allocated, the pages obtained so far stay in b, and the caller has to release them:
// sg_build_reserve does so with sg_remove_scat, sg_common_write through sg_finish_rem_req.
int sg_build_indirect(struct sg_buffer *b, struct sg_fd *sfp, int buff_size)
{
	// A dxfer_len of 2 GiB or more arrives here as a negative int and is refused.
	if (buff_size < 0)
		return -EFAULT;
	if (!buff_size)
		buff_size = 1;
	// Rounds up to whole 512-byte units: a request for 1000 bytes becomes 1511 & ~511 = 1024, and
	// a request for 0, raised to 1 above, becomes 512.
	const unsigned size = ((unsigned)buff_size + 511) & ~511u;
	SG_TRACE(4, "sg_build_indirect: buff_size=%d, blk_size=%d\n", buff_size, (int)size);
	const int tablesize = sfp->parent->sg_tablesize;
	int n = sg_build_sgat(b, sfp, tablesize);
	if (n < 0)
		return n;
	if (scatter_elem_sz != scatter_elem_sz_used) {
		if (scatter_elem_sz < (int)PAGE_SIZE)
			scatter_elem_sz = PAGE_SIZE;
		scatter_elem_sz_used = scatter_elem_sz;
	}
	// pages go back unzeroed only to a caller who may read any of them
	const bool zero = !(capable(CAP_SYS_ADMIN) && capable(CAP_SYS_RAWIO));
	// __GFP_COMP ties a multi-page block together, so the reference sg_vma_fault takes on a page
	// inside it counts for the whole block. low_dma restricts the pages to the DMA zone.
	gfp_t gfp = GFP_KERNEL | __GFP_NOWARN | __GFP_COMP | (sfp->low_dma ? GFP_DMA : 0) | (zero ? __GFP_ZERO : 0);
	unsigned left = size;
	int k = 0;
	for (; k < n && left; k++) {
		// Each element takes up to scatter_elem_sz_used bytes. With 32768 in force, 81920 bytes
		// become elements of 32768, 32768 and 16384.
		unsigned want = left < (unsigned)scatter_elem_sz_used ? left : (unsigned)scatter_elem_sz_used;
		unsigned order = order_for(want);
		struct page *pg = nullptr;
		for (;;) {
			pg = alloc_pages(gfp, order);
			if (pg || !order)
				break;
			// When memory is fragmented, the order drops until a block is found or a single page
			// fails. A smaller block covers less of the request, so more elements are needed and
			// the table may run out before left reaches 0.
			order--;
		}
		if (!pg)
			break;
		const unsigned got = PAGE_SIZE << order;
		// An element size that is not a power-of-two number of pages is raised to what the
		// allocator really gave, so later elements use their whole block. With 4096-byte pages,
		// 40000 gets a block of 65536, and that becomes the new size.
		if (want == (unsigned)scatter_elem_sz_used && got > want)
			scatter_elem_sz = scatter_elem_sz_used = got;
		const unsigned len = want < got ? want : got;
		sg_set_page(&b->elements[k], pg, len, 0);
		b->elements[k].dma_length = order;
		left -= len;
		SG_TRACE(5, "sg_build_indirect: k=%d, num=%d, ret_sz=%d\n", k, (int)got, (int)len);
	}
	SG_TRACE(5, "sg_build_indirect: k_use_sg=%d, rem_sz=%d\n", k, (int)left);
	// Recorded before the failure test below, so that a cleanup finds the pages of an incomplete
	// buffer.
	b->k_use_sg = (unsigned short)k;
	b->bufflen = size;
	if (!k || left)
		return -ENOMEM;
	return 0;
}

// Tries the requested size and halves it on failure, with one page as the floor. With 4096-byte
// pages, 32768 is followed by 16384, 8192 and 4096. If even one page fails, the reserve is left
// empty and the caller is not told; requests then build their own buffers.
void sg_build_reserve(struct sg_fd *sfp, int req_size)
{
	SG_TRACE(4, "sg_build_reserve: req_size=%d\n", req_size);
	for (int size = req_size;; size >>= 1) {
		if (size < (int)PAGE_SIZE)
			size = PAGE_SIZE;
		if (!sg_build_indirect(&sfp->reserve, sfp, size))
			return;
		sg_remove_scat(&sfp->reserve);
		if (size == (int)PAGE_SIZE)
			return;
	}
}

// Lends the reserve to a request by pointing the request's data at the same element table. The
// element in which the request ends is shortened in place, so only one request can borrow at a
// time; sg_common_write checks sg_reserve_in_use first.
void sg_link_reserve(struct sg_fd *sfp, struct sg_request *srp, int size)
{
	struct sg_buffer *rsv = &sfp->reserve;
	SG_TRACE(4, "sg_link_reserve: size=%d\n", size);
	srp->res_used = true;
	int rem = size;
	for (int k = 0; k < rsv->k_use_sg; k++) {
		struct scatterlist *e = &rsv->elements[k];
		// Finds the element where the data ends. With two elements of 32768 and a size of 40000,
		// the first leaves rem at 7232; the second is cut to 7232, save_scat_len keeps 32768 and
		// k_use_sg becomes 2.
		if (rem <= (int)e->length) {
			sfp->save_scat_len = e->length;
			e->length = rem;
			srp->data.k_use_sg = (unsigned short)(k + 1);
			srp->data.elements = rsv->elements;
			srp->data.bufflen = size;
			srp->data.list_bytes = rsv->list_bytes;
			return;
		}
		rem -= e->length;
	}
	if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
		printk("sg_link_reserve: BAD size\n");
}

// Ends the loan: restores the length of the shortened element, which is the last one the request
// used, and clears the request's record without freeing anything, since table and pages belong to
// the reserve.
void sg_unlink_reserve(struct sg_fd *sfp, struct sg_request *srp)
{
	struct sg_buffer *d = &srp->data;
	SG_TRACE(4, "sg_unlink_reserve: req->k_use_sg=%d\n", d->k_use_sg);
	if (d->k_use_sg > 0 && sfp->save_scat_len)
		d->elements[d->k_use_sg - 1].length = sfp->save_scat_len;
	else if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
		printk("sg_unlink_reserve: BAD save_scat_len\n");
	memset(d, 0, sizeof(*d));
	sfp->save_scat_len = 0;
	srp->res_used = false;
}

// ---- slots ----

struct sg_request *sg_add_request(struct sg_fd *sfp)
{
	irqsave_guard g(sfp->rq_list_lock);
	struct sg_request *rp = sfp->first_request, *srp = nullptr;
	if (!rp) {
		// An empty list means that no slot is in use, so the first one can be taken without a
		// search.
		srp = &sfp->slots[0];
		memset(srp, 0, sizeof(*srp));
		sfp->first_request = srp;
	} else {
		if (!sfp->cmd_q)
			return nullptr;
		for (int k = 0; k < SG_MAX_QUEUE; k++)
			if (!sfp->slots[k].owner) {
				srp = &sfp->slots[k];
				break;
			}
		if (!srp)
			return nullptr;
		memset(srp, 0, sizeof(*srp));
		while (rp->next)
			rp = rp->next;
		rp->next = srp;
	}
	srp->owner = sfp;
	srp->header.duration = now_ms();
	return srp;
}

// Unlinks the request and clears its owner, which makes the slot available at once; the request
// must not be touched afterwards. A request that is not on the list is left alone. Buffers are not
// released here, which is why sg_finish_rem_req is the usual way out.
void sg_remove_request(struct sg_fd *sfp, struct sg_request *srp)
{
	irqsave_guard g(sfp->rq_list_lock);
	for (struct sg_request **pp = &sfp->first_request; *pp; pp = &(*pp)->next)
		if (*pp == srp) {
			*pp = srp->next;
			srp->next = nullptr;
			srp->owner = nullptr;
			return;
		}
}

// Releases a request completely. The buffer goes back first, because once the slot is unlinked
// another thread could claim and clear it.
void sg_finish_rem_req(struct sg_request *srp)
{
	struct sg_fd *sfp = srp->owner;
	SG_TRACE(4, "sg_finish_rem_req: res_used=%d\n", (int)srp->res_used);
	if (srp->res_used)
		sg_unlink_reserve(sfp, srp);
	else
		sg_remove_scat(&srp->data);
	sg_remove_request(sfp, srp);
}

// Claims the oldest completed reply with the given pack id, or with any id for -1. Moving done to
// 2 under the lock keeps two readers from taking the same reply. The caller then has to finish the
// request.
struct sg_request *sg_take_done_request(struct sg_fd *sfp, int pack_id)
{
	irqsave_guard g(sfp->rq_list_lock);
	for (struct sg_request *r = sfp->first_request; r; r = r->next)
		if (r->done == 1 && !r->io_owned && (pack_id == -1 || r->header.pack_id == pack_id)) {
			r->done = 2;
			return r;
		}
	return nullptr;
}

bool sg_reserve_in_use(struct sg_fd *sfp)
{
	irqsave_guard g(sfp->rq_list_lock);
	for (struct sg_request *r = sfp->first_request; r; r = r->next)
		if (r->res_used)
			return true;
	return false;
}

// ---- moving data between the program and a buffer ----

// The program's pieces: its buffer, or its vector of iovec_count pieces.
struct sg_pieces {
	const struct sg_io_hdr *h;
	int index;
	u64 base;
	unsigned len;
	int next(void)
	{
		if (!h->iovec_count) {
			// Without a vector the whole buffer is one piece: index is 0 on the first call and
			// nonzero on later ones, which end the walk.
			if (index++)
				return 0;
			base = h->dxferp;
			len = h->dxfer_len;
			return 1;
		}
		if (index >= h->iovec_count)
			return 0;
		struct sg_iovec_user v;
		if (copy_from_user(&v, reinterpret_cast<const void *>(h->dxferp + index * sizeof(v)), sizeof(v)))
			return -EFAULT;
		index++;
		base = v.base;
		len = (unsigned)v.len;
		return 1;
	}
};

// Copies up to num bytes between the pieces and the elements, in order.
int sg_move(struct sg_buffer *b, const struct sg_io_hdr *h, unsigned num, bool to_user)
{
	struct sg_pieces p = {h, 0, 0, 0};
	int k = 0;
	unsigned e_done = 0, p_done = 0, moved = 0;
	int r = p.next();
	while (r > 0 && moved < num && k < b->k_use_sg) {
		struct scatterlist *e = &b->elements[k];
		unsigned n = e->length - e_done;
		if (n > p.len - p_done)
			n = p.len - p_done;
		if (n > num - moved)
			n = num - moved;
		char *kaddr = static_cast<char *>(sg_virt(e)) + e_done;
		void *uaddr = reinterpret_cast<void *>(p.base + p_done);
		if (n && (to_user ? copy_to_user(uaddr, kaddr, n) : copy_from_user(kaddr, uaddr, n)))
			return -EFAULT;
		moved += n;
		e_done += n;
		p_done += n;
		// Both ends are tested in each round, since one copy can finish the element and the piece
		// together. A piece of length 0 copies nothing and is stepped over here too.
		if (e_done == e->length) {
			k++;
			e_done = 0;
		}
		if (p_done == p.len) {
			p_done = 0;
			r = p.next();
		}
	}
	return r < 0 ? r : 0;
}

bool sg_v2(const struct sg_request *srp) { return !srp->header.interface_id; }

// Copies the program's outgoing data into the buffer before the command is issued.
// SG_DXFER_TO_FROM_DEV is included, so the buffer holds the program's bytes wherever the device
// transfers less than asked.
int sg_write_xfer(struct sg_request *srp)
{
	const struct sg_io_hdr *h = &srp->header;
	const int dir = h->dxfer_direction;
	if (dir != SG_DXFER_UNKNOWN && dir != SG_DXFER_TO_DEV && dir != SG_DXFER_TO_FROM_DEV)
		return 0;
	// A mapped request needs no copy, since the program has written straight into the reserve
	// pages. Version-2 requests skip this test because their flags field holds a byte count.
	if (!sg_v2(srp) && (h->flags & (SG_FLAG_NO_DXFER | SG_FLAG_MMAP_IO)))
		return 0;
	// For version 2 the count comes from flags, where sg_write stored the data length, as
	// dxfer_len may be larger to cover the reply. Either way it is cut to dxfer_len and to the
	// buffer size.
	long num = sg_v2(srp) ? (long)h->flags : (long)h->dxfer_len;
	if (num > (long)h->dxfer_len)
		num = h->dxfer_len;
	if (num > (long)srp->data.bufflen)
		num = srp->data.bufflen;
	SG_TRACE(4, "sg_write_xfer: num_xfer=%d, iovec_count=%d, k_use_sg=%d\n", (int)num, (int)h->iovec_count,
		 srp->data.k_use_sg);
	if (num <= 0 || srp->data.dio)
		return 0;
	if (sg_v2(srp)) {
		// the data follows the command in the program's write
		struct sg_io_hdr one = *h;
		one.iovec_count = 0;
		return sg_move(&srp->data, &one, (unsigned)num, false);
	}
	return sg_move(&srp->data, h, (unsigned)num, false);
}

// Copies the reply data of a version-3 request to the program; sg_read handles version 2 itself.
// The length is the smaller of dxfer_len and the buffer size.
int sg_read_xfer(struct sg_request *srp)
{
	const struct sg_io_hdr *h = &srp->header;
	const int dir = h->dxfer_direction;
	if (dir != SG_DXFER_UNKNOWN && dir != SG_DXFER_FROM_DEV && dir != SG_DXFER_TO_FROM_DEV)
		return 0;
	if (h->flags & (SG_FLAG_NO_DXFER | SG_FLAG_MMAP_IO))
		return 0;
	unsigned num = h->dxfer_len < srp->data.bufflen ? h->dxfer_len : srp->data.bufflen;
	SG_TRACE(4, "sg_read_xfer: num_xfer=%d, iovec_count=%d, k_use_sg=%d\n", (int)num, (int)h->iovec_count,
		 srp->data.k_use_sg);
	if (!num || srp->data.dio)
		return 0;
	return sg_move(&srp->data, h, num, true);
}

// ---- issue and completion ----

void sg_cmd_done(void *data, unsigned char *sense, int result, int resid);

// Takes a filled-in request, attaches a buffer, copies data in and hands the command to the
// midlayer. It owns the request from here on: on every error it has already finished it, so
// callers just return the code and must not remove the slot again.
int sg_common_write(struct sg_fd *sfp, struct sg_request *srp, const unsigned char *cmnd, int timeout, bool blocking)
{
	struct sg_io_hdr *h = &srp->header;
	struct sg_device *sdp = sfp->parent;
	srp->data.opcode = cmnd[0];
	SG_TRACE(4, "sg_common_write:  scsi opcode=0x%02x, cmd_size=%d\n", (int)cmnd[0], (int)h->cmd_len);
	h->status = h->masked_status = h->msg_status = 0;
	h->info = 0;
	h->host_status = h->driver_status = 0;
	h->resid = 0;

	// the buffer
	SG_TRACE(4, "sg_start_req: dxfer_len=%d\n", (int)h->dxfer_len);
	if (h->dxfer_len > 0 && h->dxfer_direction != SG_DXFER_NONE) {
		int err = 0;
		// The reserve is used when it is free and large enough; otherwise the request gets a
		// buffer of its own, allocated for this command alone.
		if (!sg_reserve_in_use(sfp) && h->dxfer_len <= sfp->reserve.bufflen)
			sg_link_reserve(sfp, srp, h->dxfer_len);
		else
			err = sg_build_indirect(&srp->data, sfp, h->dxfer_len);
		if (!err && !srp->data.k_use_sg)
			err = -ENOMEM;
		if (err) {
			if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
				printk("sg_common_write: start_req err=%d\n", err);
			sg_finish_rem_req(srp);
			return err;
		}
	}
	if (int err = sg_write_xfer(srp)) {
		if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
			printk("sg_common_write: write_xfer, bad address\n");
		sg_finish_rem_req(srp);
		return err;
	}
	if (sdp->detached) {
		sg_finish_rem_req(srp);
		return -ENODEV;
	}
	int dir;
	switch (h->dxfer_direction) {
	case SG_DXFER_FROM_DEV:
	// A to-from transfer counts as a read from the device: the program's bytes are already in the
	// buffer, and the device overwrites what it sends.
	case SG_DXFER_TO_FROM_DEV:
		dir = DMA_FROM_DEVICE;
		break;
	case SG_DXFER_TO_DEV:
		dir = DMA_TO_DEVICE;
		break;
	case SG_DXFER_UNKNOWN:
		dir = DMA_BIDIRECTIONAL;
		break;
	default:
		dir = DMA_NONE;
	}
	// Only a built data buffer is handed down: without one there is
	// nothing to map, whatever length the header gave.
	const bool data = srp->data.k_use_sg && dir != DMA_NONE;
	// Restarts the clock before submission, because the completion may run before
	// scsi_execute_async returns.
	h->duration = now_ms();
	if (scsi_execute_async(sdp->device, cmnd, h->cmd_len, dir, srp->data.elements, data ? h->dxfer_len : 0,
			       data ? srp->data.k_use_sg : 0, timeout, 0, srp, sg_cmd_done, GFP_ATOMIC)) {
		if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
			printk("sg_common_write: scsi_execute_async failed\n");
		sg_finish_rem_req(srp);
		return -ENOMEM;
	}
	return 0;
}

void sg_release_work(struct work_struct *work);

// The midlayer's completion callback; data is the request given to scsi_execute_async. It decodes
// the result, then either frees the request, for a closed file or an abandoned SG_IO, or marks it
// complete and wakes the waiters.
void sg_cmd_done(void *data, unsigned char *sense, int result, int resid)
{
	auto *srp = static_cast<struct sg_request *>(data);
	struct sg_fd *sfp = srp ? srp->owner : nullptr;
	if (!srp) {
		printk(KERN_ERR "sg_cmd_done: NULL request\n");
		return;
	}
	struct sg_device *sdp = sfp ? sfp->parent : nullptr;
	if (!sdp || sdp->detached) {
		printk(KERN_INFO "sg_cmd_done: device detached\n");
		return;
	}
	struct sg_io_hdr *h = &srp->header;
	SG_TRACE(4, "sg_cmd_done: %s, pack_id=%d, res=0x%x\n", sg_name(sdp).s, h->pack_id, result);
	memcpy(srp->sense, sense, SG_SENSE_BYTES);
	h->resid = resid;
	const unsigned now = now_ms();
	// header.duration held the start time until now. If the millisecond counter has wrapped in
	// between, the duration is reported as 0.
	h->duration = now >= h->duration ? now - h->duration : 0;
	if (result) {
		// Splits the result word into its four bytes. 0x08000002 gives status 0x02, masked_status
		// 0x01, msg_status and host_status 0, and driver_status 0x08.
		h->status = result & 0xff;
		h->masked_status = (result >> 1) & 0x7f;
		h->msg_status = (result >> 8) & 0xff;
		h->host_status = (result >> 16) & 0xff;
		h->driver_status = (result >> 24) & 0xff;
		if (sdp->debug_level && (h->masked_status == 0x01 || h->masked_status == 0x11))
			__scsi_print_sense("sg_cmd_done", srp->sense, SG_SENSE_BYTES);
		struct scsi_sense_hdr sshdr;
		// A current unit attention on a removable unit means that the medium may have been
		// replaced, so the unit is marked changed. Deferred sense belongs to an earlier command
		// and is passed over.
		if (h->driver_status && scsi_normalize_sense(srp->sense, SG_SENSE_BYTES, &sshdr) &&
		    !scsi_sense_is_deferred(&sshdr) && sshdr.sense_key == UNIT_ATTENTION && sdp->device->removable)
			sdp->device->changed = 1;
	}
	if (sfp->closed) {
		if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
			printk("sg_cmd_done: already closed, freeing ...\n");
		sg_finish_rem_req(srp);
		if (!sfp->first_request) {
			if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
				printk("sg_cmd_done: already closed, final cleanup\n");
			// Freeing the file takes sg_index_mutex, which can sleep, so it is left to a work item
			// instead of being done in the completion callback.
			schedule_work(&sfp->release_work);
		}
		return;
	}
	if (srp->orphan) {
		// The SG_IO caller has gone. With k_orphan set, the reply loses its owner mark and becomes
		// an ordinary one that sg_read can fetch; otherwise it is dropped.
		if (sfp->k_orphan) {
			srp->io_owned = false;
		} else {
			sg_finish_rem_req(srp);
			return;
		}
	}
	kill_fasync(&sfp->async_listeners, SIGIO, POLL_IN);
	{
		irqsave_guard g(sfp->rq_list_lock);
		// done has to be set before the wake-up below, since the waiters test it to decide whether
		// to go on sleeping.
		srp->done = 1;
	}
	wake_up_interruptible(&sfp->reply_wait);
}

// ---- files ----

void sg_device_free(struct sg_device *sdp)
{
	idr_remove(&sg_index_idr, sdp->index);
	kfree(sdp);
}

// Creates the state of a new open file, appends it to the device's list and builds its reserve.
// Only a failure to allocate the file itself gives null; a reserve that came out smaller than
// wanted, or empty, is accepted.
struct sg_fd *sg_add_sfp(struct sg_device *sdp)
{
	auto *sfp = static_cast<struct sg_fd *>(kzalloc(sizeof(struct sg_fd), GFP_KERNEL | __GFP_NOWARN));
	if (!sfp)
		return nullptr;
	init_waitqueue_head(&sfp->reply_wait);
	irq_spin_lock_init(&sfp->rq_list_lock);
	INIT_WORK(&sfp->release_work, sg_release_work);
	sfp->timeout = SG_DEFAULT_TIMEOUT;
	sfp->timeout_centis = SG_DEFAULT_TIMEOUT * 100 / HZ;
	sfp->low_dma = sdp->device->host->unchecked_isa_dma;
	sfp->parent = sdp;
	{
		mutex_guard g(sg_index_mutex);
		struct sg_fd **pp = &sdp->first_file;
		while (*pp)
			pp = &(*pp)->next_file;
		*pp = sfp;
	}
	SG_TRACE(3, "sg_add_sfp: sfp=0x%p\n", sfp);
	// def_reserved_size can be changed at run time as a module parameter, so each open compares it
	// and takes over a new value.
	if (def_reserved_size >= 0 && sg_reserve_size != def_reserved_size)
		sg_reserve_size = def_reserved_size;
	int size = sg_reserve_size < sg_queue_max_bytes(sdp) ? sg_reserve_size : sg_queue_max_bytes(sdp);
	sg_build_reserve(sfp, size);
	SG_TRACE(3, "sg_add_sfp:   bufflen=%d, k_use_sg=%d\n", (int)sfp->reserve.bufflen, sfp->reserve.k_use_sg);
	return sfp;
}

// Unlinks and frees a file with nothing in flight; true when the device
// record went with it (a detached device's last file).
bool sg_free_sfp(struct sg_fd *sfp)
{
	struct sg_device *sdp = sfp->parent;
	bool gone = false;
	{
		mutex_guard g(sg_index_mutex);
		for (struct sg_fd **pp = &sdp->first_file; *pp; pp = &(*pp)->next_file)
			if (*pp == sfp) {
				*pp = sfp->next_file;
				break;
			}
		// The list is checked under the same lock that removed the file, so only one closer can
		// see it empty and free the device record.
		if (sdp->detached && !sdp->first_file) {
			sg_device_free(sdp);
			gone = true;
		}
	}
	if (sfp->reserve.elements)
		SG_TRACE(6, "__sg_remove_sfp:    bufflen=%d, k_use_sg=%d\n", (int)sfp->reserve.bufflen,
			 sfp->reserve.k_use_sg);
	sg_remove_scat(&sfp->reserve);
	SG_TRACE(6, "__sg_remove_sfp:    sfp=0x%p\n", sfp);
	kfree(sfp);
	return gone;
}

// Runs in process context after the last completion of a closed file. The unit and the detached
// flag are read first, because sg_free_sfp may free the device record that holds them.
void sg_release_work(struct work_struct *work)
{
	struct sg_fd *sfp = container_of(work, struct sg_fd, release_work);
	struct scsi_device *sdev = sfp->parent->device;
	const bool detached = sfp->parent->detached;
	if (!sg_free_sfp(sfp) && !detached)
		scsi_device_put(sdev);
}

struct sg_fd *file_sfp(struct file *filp) { return static_cast<struct sg_fd *>(filp->private_data); }

// A wait condition for sg_open. It takes sg_index_mutex itself, so the mutex must be released
// before waiting on it.
bool no_file_open(struct sg_device *sdp)
{
	mutex_guard g(sg_index_mutex);
	return !sdp->first_file && !sdp->excl;
}

bool not_exclusive(struct sg_device *sdp)
{
	mutex_guard g(sg_index_mutex);
	return !sdp->excl;
}

// Looks up the device, takes a reference on the unit, settles exclusive access and creates the
// file state. Errors before exclusive access is claimed leave through fail, which drops only the
// reference; later ones go through fail_excl, which also clears the claim and wakes other openers.
int sg_open(struct inode *inode, struct file *filp)
{
	const int index = MINOR(inode->i_rdev);
	const int flags = filp->f_flags;
	(void)nonseekable_open(inode, filp);
	if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 3)
		printk("sg_open: dev=%d, flags=0x%x\n", index, flags);
	struct sg_device *sdp;
	{
		mutex_guard g(sg_index_mutex);
		sdp = static_cast<struct sg_device *>(idr_find(&sg_index_idr, index));
		// sg_alloc enters the record in the index map before it sets device, so a record without a
		// device is still being set up.
		if (!sdp || !sdp->device)
			return -ENXIO;
		if (sdp->detached)
			return -ENODEV;
		// Taken under the mutex, so the unit is pinned before the record's state can change. The
		// reference is held while the file is open.
		if (int err = scsi_device_get(sdp->device))
			return err;
	}
	int err = 0;
	if (!(flags & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->device)) {
		err = -ENXIO;
		goto fail;
	}
	if (flags & O_EXCL) {
		// An exclusive open shuts out other users, so a read-only one is refused.
		if ((flags & O_ACCMODE) == O_RDONLY) {
			err = -EPERM;
			goto fail;
		}
		// A wake-up only says that the device may be free. The test is repeated under the mutex,
		// because another opener can get in first; claiming excl in the same locked section makes
		// the claim stick.
		for (;;) {
			{
				mutex_guard g(sg_index_mutex);
				if (!sdp->first_file && !sdp->excl) {
					sdp->excl = true;
					break;
				}
				if (flags & O_NONBLOCK) {
					err = -EBUSY;
					goto fail;
				}
			}
			if (wait_event_interruptible(sdp->excl_wait, no_file_open(sdp) || sdp->detached)) {
				err = -ERESTARTSYS;
				goto fail;
			}
		}
	} else {
		for (;;) {
			{
				mutex_guard g(sg_index_mutex);
				if (!sdp->excl)
					break;
				if (flags & O_NONBLOCK) {
					err = -EBUSY;
					goto fail;
				}
			}
			if (wait_event_interruptible(sdp->excl_wait, not_exclusive(sdp) || sdp->detached)) {
				err = -ERESTARTSYS;
				goto fail;
			}
		}
	}
	if (sdp->detached) {
		err = -ENODEV;
		goto fail_excl;
	}
	{
		bool first;
		{
			mutex_guard g(sg_index_mutex);
			first = !sdp->first_file;
		}
		// The first opener resets the debug level and reads the queue limits again, so changes
		// made while nobody had the device open take effect before the reserve is built.
		if (first) {
			struct request_queue *q = sdp->device->request_queue;
			sdp->debug_level = 0;
			sdp->sg_tablesize = q->max_hw_segments < q->max_phys_segments ? q->max_hw_segments
										: q->max_phys_segments;
		}
	}
	if (struct sg_fd *sfp = sg_add_sfp(sdp)) {
		filp->private_data = sfp;
		return 0;
	}
	err = -ENOMEM;
fail_excl:
	if (flags & O_EXCL) {
		mutex_guard g(sg_index_mutex);
		sdp->excl = false;
	}
	wake_up_interruptible(&sdp->excl_wait);
fail:
	scsi_device_put(sdp->device);
	return err;
}

// Finishes the replies nobody read, then either frees the file at once or, with commands still in
// flight, marks it closed and leaves the freeing to sg_cmd_done and sg_release_work.
int sg_release(struct inode *inode, struct file *filp)
{
	struct sg_fd *sfp = file_sfp(filp);
	if (!sfp || !sfp->parent)
		return -ENXIO;
	struct sg_device *sdp = sfp->parent;
	struct scsi_device *sdev = sdp->device;
	SG_TRACE(3, "sg_release: %s\n", sg_name(sdp).s);
	(void)fasync_helper(-1, filp, 0, &sfp->async_listeners);
	// what is done is finished now; what is in flight frees the file later
	int in_flight = 0;
	// One completed request is finished per pass, because sg_finish_rem_req takes the same lock
	// and so has to run outside the locked section. The last pass finds none completed and leaves
	// in_flight with the number still running.
	for (;;) {
		struct sg_request *done = nullptr;
		{
			irqsave_guard g(sfp->rq_list_lock);
			in_flight = 0;
			for (struct sg_request *r = sfp->first_request; r; r = r->next) {
				if (r->done && !done)
					done = r;
				else if (!r->done)
					in_flight++;
			}
			if (!done && in_flight)
				sfp->closed = true;
		}
		if (!done)
			break;
		sg_finish_rem_req(done);
	}
	bool gone = false;
	const bool detached = sdp->detached;
	if (!in_flight) {
		gone = sg_free_sfp(sfp);
	} else {
		// the file's last completion drops this one
		(void)scsi_device_get(sdev);
		if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
			printk("sg_remove_sfp: worrisome, %d writes pending\n", in_flight);
	}
	// When the device record went with the file, sdp points to freed memory, so the exclusive flag
	// and its waiters are touched only if the record is still there.
	if (!gone) {
		if (!detached)
			scsi_device_put(sdev);
		{
			mutex_guard g(sg_index_mutex);
			sdp->excl = false;
		}
		wake_up_interruptible(&sdp->excl_wait);
	}
	return 0;
}

// ---- write and read ----

int sg_new_write(struct sg_fd *sfp, struct file *filp, const char *buf, size_t count, bool blocking, bool read_only,
		 bool sg_io_owned, struct sg_request **o_srp)
{
	if (count < SG_V3_HEADER)
		return -EINVAL;
	// Using the version-3 interface turns on queueing for the file, so up to 16 requests can be
	// outstanding without SG_SET_COMMAND_Q.
	sfp->cmd_q = true;
	struct sg_request *srp = sg_add_request(sfp);
	if (!srp) {
		if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
			printk("sg_new_write: queue full\n");
		return -EDOM;
	}
	// Set before the command is issued, so a reader of the same file cannot take the reply meant
	// for the SG_IO caller.
	srp->io_owned = sg_io_owned;
	struct sg_io_hdr *h = &srp->header;
	// The header copied from the program overwrites the whole structure, so the start time set by
	// sg_add_request is saved here and put back afterwards.
	const unsigned start = h->duration;
	int err;
	unsigned char cmnd[MAX_COMMAND_SIZE];
	if (copy_from_user(h, buf, SG_V3_HEADER)) {
		err = -EFAULT;
		goto fail;
	}
	h->duration = start;
	if (h->interface_id != 'S') {
		err = -ENOSYS;
		goto fail;
	}
	// A mapped transfer uses the reserve pages themselves, so the data must fit in the reserve,
	// direct I/O cannot be combined with it, and no other request may be borrowing the reserve.
	if (h->flags & SG_FLAG_MMAP_IO) {
		if ((int)h->dxfer_len > (int)sfp->reserve.bufflen) {
			err = -ENOMEM;
			goto fail;
		}
		if (h->flags & SG_FLAG_DIRECT_IO) {
			err = -EINVAL;
			goto fail;
		}
		if (sg_reserve_in_use(sfp)) {
			err = -EBUSY;
			goto fail;
		}
	}
	if (!h->cmdp || h->cmd_len < 6 || h->cmd_len > MAX_COMMAND_SIZE) {
		err = -EMSGSIZE;
		goto fail;
	}
	if (copy_from_user(cmnd, reinterpret_cast<const void *>(h->cmdp), h->cmd_len)) {
		err = -EFAULT;
		goto fail;
	}
	if (read_only && sfp->parent->device->type != SG_TYPE_SCANNER &&
	    blk_verify_command(&sfp->parent->device->request_queue->command_filter, cmnd,
			       filp->f_mode & FILE_MODE_WRITE)) {
		err = -EPERM;
		goto fail;
	}
	{
		unsigned long t = msecs_to_jiffies(h->timeout);
		// The program's timeout is in milliseconds; the jiffies value is capped at the largest
		// int, which is the type sg_common_write takes.
		const int timeout = t > 0x7fffffff ? 0x7fffffff : (int)t;
		if ((err = sg_common_write(sfp, srp, cmnd, timeout, blocking)))
			return err; // the request is finished
	}
	if (o_srp)
		*o_srp = srp;
	return (int)count;
fail:
	sg_remove_request(sfp, srp);
	return err;
}

// Delivers a version-3 reply in order: sense bytes, header, data. The request is finished on every
// path, so a reply whose copy fails cannot be read again.
int sg_new_read(struct sg_fd *sfp, char *buf, size_t count, struct sg_request *srp)
{
	struct sg_io_hdr *h = &srp->header;
	int err = 0;
	if (count < SG_V3_HEADER) {
		err = -EINVAL;
		goto out;
	}
	h->sb_len_wr = 0;
	if (h->mx_sb_len > 0 && h->sbp && ((h->masked_status & 0x01) || (h->driver_status & 0x08))) {
		// Byte 7 of the sense data gives the number of bytes that follow the first 8. With 10
		// there, len is 18; if the program left room for 16, it gets 16 and sb_len_wr says so. The
		// cap at 96 keeps the copy inside the stored sense.
		int len = 8 + srp->sense[7];
		if (len > SG_SENSE_BYTES)
			len = SG_SENSE_BYTES;
		if (len > h->mx_sb_len)
			len = h->mx_sb_len;
		if (copy_to_user(reinterpret_cast<void *>(h->sbp), srp->sense, len)) {
			err = -EFAULT;
			goto out;
		}
		h->sb_len_wr = (unsigned char)len;
	}
	if (h->masked_status || h->host_status || h->driver_status)
		h->info |= SG_INFO_CHECK;
	if (copy_to_user(buf, h, SG_V3_HEADER)) {
		err = -EFAULT;
		goto out;
	}
	err = sg_read_xfer(srp);
out:
	sg_finish_rem_req(srp);
	return err ? err : (int)count;
}

// Accepts both header versions. A version-2 write is header, command, then data in one buffer; its
// fields are translated into a version-3 style header with interface_id 0, so sg_common_write
// serves both.
ssize_t sg_write(struct file *filp, const char *buf, size_t count, loff_t *ppos)
{
	struct sg_fd *sfp = file_sfp(filp);
	if (!sfp || !sfp->parent)
		return -ENXIO;
	struct sg_device *sdp = sfp->parent;
	if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 3)
		printk("sg_write: sg%d, count=%d\n", sdp->index, (int)count);
	if (sdp->detached)
		return -ENODEV;
	if (!(filp->f_flags & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->device))
		return -ENXIO;
	struct sg_header old;
	if (count < SG_V2_HEADER)
		return -EIO;
	if (copy_from_user(&old, buf, SG_V2_HEADER))
		return -EFAULT;
	// A version-3 header has its transfer direction at this offset, and the direction codes are
	// negative, whereas a version-2 reply length is not. The sign tells the two apart.
	if (old.reply_len < 0)
		return sg_new_write(sfp, filp, buf, count, !(filp->f_flags & O_NONBLOCK), false, false, nullptr);
	if (count < SG_V2_HEADER + 6)
		return -EIO;
	struct sg_request *srp = sg_add_request(sfp);
	if (!srp) {
		if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
			printk("sg_write: queue full\n");
		return -EDOM;
	}
	unsigned char opcode;
	// The opcode is fetched ahead of the rest because the command's length may depend on it.
	if (copy_from_user(&opcode, buf + SG_V2_HEADER, 1)) {
		sg_remove_request(sfp, srp);
		return -EFAULT;
	}
	int cmd_size;
	if (sfp->next_cmd_size > 0) {
		if (sfp->next_cmd_size > MAX_COMMAND_SIZE) {
			if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 1)
				printk("sg_write: command length too long\n");
			sfp->next_cmd_size = 0;
			sg_remove_request(sfp, srp);
			return -EIO;
		}
		cmd_size = sfp->next_cmd_size;
		sfp->next_cmd_size = 0;
	} else {
		cmd_size = sg_v2_command_size(opcode, old.bits & 1);
	}
	SG_TRACE(4, "sg_write:   scsi opcode=0x%02x, cmd_size=%d\n", (int)opcode, cmd_size);
	// Works out direction and lengths from the sizes of the write and of the expected reply. A
	// negative write_len means that the write is too short for its command.
	struct sg_v2_shape shape = sg_v2_shape_of((long)count, cmd_size, old.reply_len);
	if (shape.write_len < 0) {
		sg_remove_request(sfp, srp);
		return -EIO;
	}
	struct sg_io_hdr *h = &srp->header;
	h->interface_id = 0;
	h->cmd_len = (unsigned char)cmd_size;
	h->iovec_count = 0;
	h->mx_sb_len = 0;
	h->dxfer_direction = shape.direction;
	h->dxfer_len = (unsigned)shape.max_len;
	// The data follows the command in the same write: with a 10-byte command it starts at buf +
	// 46.
	h->dxferp = (u64)(unsigned long)(buf + SG_V2_HEADER + cmd_size);
	h->sbp = 0;
	// Version 2 carries no timeout of its own, so this field stores reply_len for sg_read, and the
	// command runs with the file's timeout.
	h->timeout = old.reply_len;
	h->flags = (unsigned)shape.write_len;
	h->pack_id = old.pack_id;
	h->usr_ptr = 0;
	unsigned char cmnd[MAX_COMMAND_SIZE];
	if (copy_from_user(cmnd, buf + SG_V2_HEADER, cmd_size)) {
		sg_remove_request(sfp, srp);
		return -EFAULT;
	}
	if (shape.direction == SG_DXFER_TO_FROM_DEV) {
		static char last_warned[16];
		// Remembers the last program warned about, so that one program repeating such commands
		// does not fill the log.
		if (strncmp(last_warned, current->comm, sizeof(last_warned)) && printk_ratelimit()) {
			printk(KERN_WARNING "sg_write: data in/out %d/%d bytes for SCSI command 0x%x--guessing data in;\n"
			       "<4>   program %s not setting count and/or reply_len properly\n",
			       old.reply_len - SG_V2_HEADER, (int)shape.write_len, cmnd[0], current->comm);
			strncpy(last_warned, current->comm, sizeof(last_warned));
		}
	}
	if (int err = sg_common_write(sfp, srp, cmnd, sfp->timeout, !(filp->f_flags & O_NONBLOCK)))
		return err;
	return count;
}

// The wait condition of sg_read. It claims the reply as part of the test, so no other reader can
// take it between the wake-up and the return. On a detached device it is true without touching
// srp, which stays null.
bool reply_ready(struct sg_fd *sfp, int pack_id, struct sg_request **srp)
{
	return sfp->parent->detached || (*srp = sg_take_done_request(sfp, pack_id));
}

// Hands out one completed reply, sleeping for it unless the file is non-blocking. Completed
// replies are looked for before the detached flag, so they can still be read after the unit has
// gone.
ssize_t sg_read(struct file *filp, char *buf, size_t count, loff_t *ppos)
{
	struct sg_fd *sfp = file_sfp(filp);
	if (!sfp || !sfp->parent)
		return -ENXIO;
	struct sg_device *sdp = sfp->parent;
	if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 3)
		printk("sg_read: sg%d, count=%d\n", sdp->index, (int)count);
	if (!access_ok(buf, count))
		return -EFAULT;
	int pack_id = -1;
	// With SG_SET_FORCE_PACK_ID on, the buffer passed to read already holds a header that names
	// the wanted pack id. A version-3 header that does not fit in count leaves the id at -1, which
	// matches any reply.
	if (sfp->f_packid && count >= SG_V2_HEADER) {
		struct sg_header old;
		if (copy_from_user(&old, buf, SG_V2_HEADER))
			return -EFAULT;
		if (old.reply_len < 0) {
			if (count >= SG_V3_HEADER) {
				struct sg_io_hdr h;
				if (copy_from_user(&h, buf, SG_V3_HEADER))
					return -EFAULT;
				pack_id = h.pack_id;
			}
		} else {
			pack_id = old.pack_id;
		}
	}
	struct sg_request *srp = sg_take_done_request(sfp, pack_id);
	if (!srp) {
		if (sdp->detached)
			return -ENODEV;
		if (filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (wait_event_interruptible(sfp->reply_wait, reply_ready(sfp, pack_id, &srp)))
			return -ERESTARTSYS;
		if (!srp)
			return -ENODEV;
	}
	if (srp->header.interface_id)
		return sg_new_read(sfp, buf, count, srp);

	const struct sg_io_hdr *h = &srp->header;
	struct sg_header old;
	memset(&old, 0, sizeof(old));
	old.reply_len = old.pack_len = (int)h->timeout;
	old.pack_id = h->pack_id;
	old.bits = sg_v2_bits(srp->data.opcode, h->cmd_len, h->masked_status, h->host_status, h->driver_status);
	if ((h->masked_status & 0x01) || (h->driver_status & 0x08))
		memcpy(old.sense_buffer, srp->sense, sizeof(old.sense_buffer));
	old.result = sg_v2_result(h->host_status, srp->sense[0], h->masked_status);
	long ret;
	if (count >= SG_V2_HEADER) {
		if (copy_to_user(buf, &old, SG_V2_HEADER)) {
			ret = -EFAULT;
			goto out;
		}
		// The program gets no more than the reply_len it announced. With reply_len 136 and a count
		// of 4096, count becomes 136 and up to 100 data bytes follow the header.
		if (count > (size_t)old.reply_len)
			count = old.reply_len;
		if (count > SG_V2_HEADER) {
			struct sg_io_hdr out = *h;
			out.iovec_count = 0;
			out.dxferp = (u64)(unsigned long)(buf + SG_V2_HEADER);
			unsigned n = count - SG_V2_HEADER;
			if (n > srp->data.bufflen)
				n = srp->data.bufflen;
			SG_TRACE(4, "sg_read_oxfer: num_read_xfer=%d\n", (int)n);
			if (n && sg_move(&srp->data, &out, n, true)) {
				ret = -EFAULT;
				goto out;
			}
		}
		ret = count;
	} else {
		// A buffer too small for the header yields just success or failure; the reply is used up
		// all the same.
		ret = old.result ? -EIO : 0;
	}
out:
	sg_finish_rem_req(srp);
	return ret;
}

// ---- poll, mapping, notification ----

unsigned int sg_poll(struct file *filp, poll_table *wait)
{
	struct sg_fd *sfp = file_sfp(filp);
	if (!sfp || !sfp->parent || sfp->closed)
		return POLLERR;
	struct sg_device *sdp = sfp->parent;
	poll_wait(filp, &sfp->reply_wait, wait);
	unsigned int res = 0;
	int count = 0;
	{
		irqsave_guard g(sfp->rq_list_lock);
		for (struct sg_request *r = sfp->first_request; r; r = r->next) {
			if (!res && r->done == 1 && !r->io_owned)
				res = POLLIN | POLLRDNORM;
			count++;
		}
	}
	if (sdp->detached)
		res |= POLLHUP;
	else if (!sfp->cmd_q ? !count : count < SG_MAX_QUEUE)
		res |= POLLOUT | POLLWRNORM;
	SG_TRACE(3, "sg_poll: %s, res=0x%x\n", sg_name(sdp).s, res);
	return res;
}

int sg_fasync(int fd, struct file *filp, int on)
{
	struct sg_fd *sfp = file_sfp(filp);
	if (!sfp || !sfp->parent)
		return -ENXIO;
	SG_TRACE(3, "sg_fasync: %s, mode=%d\n", sg_name(sfp->parent).s, on);
	int ret = fasync_helper(fd, filp, on, &sfp->async_listeners);
	return ret < 0 ? ret : 0;
}

// Supplies the page of the reserve behind a faulting address. sg_mmap allows only offset 0, so the
// page offset is also the position in the reserve.
int sg_vma_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	auto *sfp = static_cast<struct sg_fd *>(vma->vm_private_data);
	if (!sfp)
		return VM_FAULT_SIGBUS;
	const unsigned long offset = vmf->pgoff << PAGE_SHIFT;
	if (offset >= sfp->reserve.bufflen)
		return VM_FAULT_SIGBUS;
	SG_TRACE(3, "sg_vma_fault: offset=%lu, scatg=%d\n", offset, sfp->reserve.k_use_sg);
	unsigned long sa = vma->vm_start, base = 0;
	for (int k = 0; k < sfp->reserve.k_use_sg && sa < vma->vm_end; k++) {
		struct scatterlist *e = &sfp->reserve.elements[k];
		unsigned long len = vma->vm_end - sa;
		if (len > e->length)
			len = e->length;
		// Finds the element that covers the offset. With 32768-byte elements and 4096-byte pages,
		// offset 36864 falls in the second one, 4096 bytes in, which is its page 1.
		if (offset < base + len) {
			struct page *pg = sg_page(e) + ((offset - base) >> PAGE_SHIFT);
			// The mapping holds its own reference, which is dropped when the page is unmapped.
			get_page(pg);
			vmf->page = pg;
			return 0;
		}
		sa += len;
		base += len;
	}
	return VM_FAULT_SIGBUS;
}

const struct vm_operations sg_mmap_vm_ops = {.fault = sg_vma_fault};

int sg_mmap(struct file *filp, struct vm_area_struct *vma)
{
	struct sg_fd *sfp = file_sfp(filp);
	if (!sfp || !vma)
		return -ENXIO;
	SG_TRACE(3, "sg_mmap starting, vm_start=%p, len=%d\n", (void *)vma->vm_start, (int)(vma->vm_end - vma->vm_start));
	if (vma->vm_pgoff)
		return -EINVAL;
	// The mapping must lie within the reserve. A program that needs more has to enlarge it with
	// SG_SET_RESERVED_SIZE first, because the size is fixed once mapped is set.
	if (vma->vm_end - vma->vm_start > sfp->reserve.bufflen)
		return -ENOMEM;
	sfp->mapped = true;
	vma->vm_flags |= VM_RESERVED;
	vma->vm_private_data = sfp;
	vma->vm_ops = &sg_mmap_vm_ops;
	return 0;
}

// ---- ioctls ----

int get_int(void *p, int *v) { return copy_from_user(v, p, sizeof(*v)) ? -EFAULT : 0; }
int put_int(void *p, int v) { return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0; }

bool sg_io_finished(struct sg_fd *sfp, struct sg_request *srp)
{
	irqsave_guard g(sfp->rq_list_lock);
	return srp->done;
}

// Does a write and its read in one call: submits the header at p, waits for the completion, then
// overwrites the same header with the result.
int sg_io(struct sg_fd *sfp, struct file *filp, void *p, bool read_only)
{
	struct sg_device *sdp = sfp->parent;
	if (sdp->detached)
		return -ENODEV;
	if (!scsi_block_when_processing_errors(sdp->device))
		return -ENXIO;
	if (!access_ok(p, SG_V3_HEADER))
		return -EFAULT;
	struct sg_request *srp = nullptr;
	int ret = sg_new_write(sfp, filp, static_cast<const char *>(p), SG_V3_HEADER, true, read_only, true, &srp);
	if (ret < 0)
		return ret;
	if (wait_event_interruptible(sfp->reply_wait, sdp->detached || sfp->closed || sg_io_finished(sfp, srp))) {
		irqsave_guard g(sfp->rq_list_lock);
		// A signal and the completion can race. The check and the orphan mark share one locked
		// section: a request already done goes on to be read, and an unfinished one is left for
		// sg_cmd_done to deal with.
		if (!srp->done) {
			srp->orphan = true;
			return -ERESTARTSYS;
		}
	}
	if (sdp->detached)
		return -ENODEV;
	{
		irqsave_guard g(sfp->rq_list_lock);
		srp->done = 2;
	}
	ret = sg_new_read(sfp, static_cast<char *>(p), SG_V3_HEADER, srp);
	return ret < 0 ? ret : 0;
}

constexpr unsigned SG_GET_EMULATED = 0x2203, SG_TRANSFORM = 0x2205, SG_GET_COMMAND_Q = 0x2270,
		   SG_SET_COMMAND_Q = 0x2271, SG_GET_SCSI_ID = 0x2276, SG_SET_FORCE_LOW_DMA = 0x2279,
		   SG_GET_LOW_DMA = 0x227a, SG_SET_FORCE_PACK_ID = 0x227b, SG_GET_PACK_ID = 0x227c,
		   SG_GET_NUM_WAITING = 0x227d, SG_SET_DEBUG = 0x227e, SG_GET_SG_TABLESIZE = 0x227f,
		   SG_NEXT_CMD_LEN = 0x2283, SG_GET_REQUEST_TABLE = 0x2286, SG_SET_KEEP_ORPHAN = 0x2287,
		   SG_GET_KEEP_ORPHAN = 0x2288, SG_GET_ACCESS_COUNT = 0x2289, BLKSECTGET = 0x1267;

// The open file's own settings, read and set; -ENOIOCTLCMD for any other
// command.
long sg_ioctl_setting(struct sg_fd *sfp, unsigned int cmd, void *p)
{
	struct sg_device *sdp = sfp->parent;
	int val, err;
	switch (cmd) {
	case SG_SET_TIMEOUT:
		if ((err = get_int(p, &val)))
			return err;
		if (val < 0)
			return -EIO;
		// The cap is a tenth of the largest int, so with a HZ of 1000 the product below is at most
		// 2147483640 and still fits.
		if (val >= 214748364)
			val = 214748364;
		sfp->timeout_centis = val;
		// Scaled first: the capped value times HZ would not fit an int.
		sfp->timeout = val * (HZ / 100);
		return 0;
	// The value is the ioctl's return value; nothing is stored through p.
	case SG_GET_TIMEOUT:
		return sfp->timeout_centis;
	case SG_GET_COMMAND_Q:
		return put_int(p, sfp->cmd_q);
	case SG_SET_COMMAND_Q:
		if ((err = get_int(p, &val)))
			return err;
		sfp->cmd_q = val != 0;
		return 0;
	case SG_SET_FORCE_LOW_DMA:
		if ((err = get_int(p, &val)))
			return err;
		if (val) {
			sfp->low_dma = true;
		} else {
			if (sdp->detached)
				return -ENODEV;
			sfp->low_dma = sdp->device->host->unchecked_isa_dma;
		}
		return 0;
	case SG_GET_LOW_DMA:
		return put_int(p, sfp->low_dma);
	case SG_SET_FORCE_PACK_ID:
		if ((err = get_int(p, &val)))
			return err;
		sfp->f_packid = val != 0;
		return 0;
	case SG_SET_DEBUG:
		if ((err = get_int(p, &val)))
			return err;
		sdp->debug_level = (unsigned char)val;
		return 0;
	case SG_NEXT_CMD_LEN:
		if ((err = get_int(p, &val)))
			return err;
		sfp->next_cmd_size = val > 0 ? (unsigned char)val : 0;
		return 0;
	case SG_SET_KEEP_ORPHAN:
		if ((err = get_int(p, &val)))
			return err;
		sfp->k_orphan = (unsigned char)val;
		return 0;
	case SG_GET_KEEP_ORPHAN:
		return put_int(p, sfp->k_orphan);
	}
	return -ENOIOCTLCMD;
}

// The reserve buffer's size, read and set.
long sg_ioctl_reserve(struct sg_fd *sfp, unsigned int cmd, void *p)
{
	struct sg_device *sdp = sfp->parent;
	if (cmd == SG_GET_RESERVED_SIZE)
		return put_int(p, (int)sfp->reserve.bufflen < sg_queue_max_bytes(sdp) ? (int)sfp->reserve.bufflen
										  : sg_queue_max_bytes(sdp));
	int val, err;
	if ((err = get_int(p, &val)))
		return err;
	if (val < 0)
		return -EINVAL;
	if (val > sg_queue_max_bytes(sdp))
		val = sg_queue_max_bytes(sdp);
	if (val == (int)sfp->reserve.bufflen)
		return 0;
	// Changing the size frees the present pages, which must not happen while a mapping or a
	// running request uses them.
	if (sfp->mapped || sg_reserve_in_use(sfp))
		return -EBUSY;
	sg_remove_scat(&sfp->reserve);
	sg_build_reserve(sfp, val);
	return 0;
}

// The unit's address and properties.
long sg_ioctl_scsi_id(struct sg_device *sdp, void *p)
{
	if (!access_ok(p, sizeof(struct sg_device_id)))
		return -EFAULT;
	if (sdp->detached)
		return -ENODEV;
	struct scsi_device *sd = sdp->device;
	struct sg_device_id id = {(int)sd->host->host_no, (int)sd->channel, (int)sd->id, (int)sd->lun,
				  sd->type, sd->host->cmd_per_lun, (short)sd->queue_depth, {0, 0}};
	return copy_to_user(p, &id, sizeof(id)) ? -EFAULT : 0;
}

// The replies waiting to be read: the first one's pack id (-1 for none)
// or their count.
long sg_ioctl_waiting(struct sg_fd *sfp, unsigned int cmd, void *p)
{
	if (cmd == SG_GET_PACK_ID && !access_ok(p, sizeof(int)))
		return -EFAULT;
	int id = -1, n = 0;
	{
		irqsave_guard g(sfp->rq_list_lock);
		for (struct sg_request *r = sfp->first_request; r; r = r->next)
			if (r->done == 1 && !r->io_owned) {
				if (!n++)
					id = r->header.pack_id;
			}
	}
	return put_int(p, cmd == SG_GET_PACK_ID ? id : n);
}

// Every request slot's state, SG_MAX_QUEUE records.
long sg_ioctl_request_table(struct sg_fd *sfp, void *p)
{
	if (!access_ok(p, SG_MAX_QUEUE * sizeof(struct sg_req_info)))
		return -EFAULT;
	// The table is put together in kernel memory, because copying to the program can fault and
	// sleep, which is not allowed under rq_list_lock. Zeroed rows stand for unused slots.
	auto *info =
		static_cast<struct sg_req_info *>(kzalloc(SG_MAX_QUEUE * sizeof(struct sg_req_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	{
		irqsave_guard g(sfp->rq_list_lock);
		struct sg_request *r = sfp->first_request;
		for (int k = 0; k < SG_MAX_QUEUE && r; k++, r = r->next) {
			const struct sg_io_hdr *h = &r->header;
			// Shifts the state by one so that 0 is left for an unused slot: 1 is in flight, 2 is
			// complete, 3 is being read.
			info[k].req_state = (char)(r->done + 1);
			info[k].orphan = r->orphan;
			info[k].sg_io_owned = r->io_owned;
			info[k].problem = (char)(h->masked_status & h->host_status & h->driver_status);
			info[k].pack_id = h->pack_id;
			info[k].usr_ptr = h->usr_ptr;
			info[k].duration = r->done ? h->duration : now_ms() - h->duration;
		}
	}
	const long err = copy_to_user(p, info, SG_MAX_QUEUE * sizeof(struct sg_req_info)) ? -EFAULT : 0;
	kfree(info);
	return err;
}

// A command passed through the block layer's filter: a file opened
// without write access may send only what the filter allows.
long sg_ioctl_send_command(struct file *filp, struct sg_device *sdp, void *p, unsigned long arg,
			   bool read_only)
{
	if (sdp->detached)
		return -ENODEV;
	if (read_only) {
		unsigned char opcode = 0x0a;
		// The opcode comes after two 4-byte length words in this ioctl's argument, hence the
		// offset of 8.
		if (copy_from_user(&opcode, static_cast<char *>(p) + 8, 1))
			return -EFAULT;
		if (blk_verify_command(&sdp->device->request_queue->command_filter, &opcode,
				       filp->f_mode & FILE_MODE_WRITE))
			return -EPERM;
	}
	return scsi_cmd_ioctl(filp, sdp->device->request_queue, nullptr, SCSI_IOCTL_SEND_COMMAND, arg);
}

// Block tracing of the unit under the name "sg<index>".
long sg_ioctl_trace(struct sg_device *sdp, unsigned int cmd, void *p)
{
	// Static, so one mutex serialises trace control for all sg devices.
	static DEFINE_MUTEX(sg_trace_mutex);
	char name[16];
	snprintf(name, sizeof(name), "sg%d", sdp->index);
	mutex_guard g(sg_trace_mutex);
	return blk_trace_queue_ctl(sdp->device->request_queue, name, MKDEV(SCSI_GENERIC_MAJOR, sdp->index), cmd, p);
}

// What the SCSI layer answers for the unit; any other command needs a file
// open for writing.
long sg_ioctl_scsi(struct file *filp, struct sg_device *sdp, unsigned int cmd, void *p, bool read_only)
{
	switch (cmd) {
	case SG_TRANSFORM:
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
	case SCSI_IOCTL_PROBE_HOST:
		if (sdp->detached)
			return -ENODEV;
		return scsi_ioctl(sdp->device, cmd, p);
	case SG_SCSI_RESET:
		if (sdp->detached)
			return -ENODEV;
		return scsi_nonblockable_ioctl(sdp->device, cmd, p, filp);
	}
	if (read_only)
		return -EPERM;
	return scsi_ioctl(sdp->device, cmd, p);
}

long sg_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct sg_fd *sfp = file_sfp(filp);
	if (!sfp || !sfp->parent)
		return -ENXIO;
	struct sg_device *sdp = sfp->parent;
	void *p = reinterpret_cast<void *>(arg);
	// Anything but read-write counts as read_only here, including a file opened for writing only.
	const bool read_only = (filp->f_flags & O_ACCMODE) != O_RDWR;
	if (scsi_log_field(SCSI_LOG_TIMEOUT_SHIFT) > 3)
		printk("sg_ioctl: sg%d, cmd=0x%x\n", sdp->index, cmd);
	// Settings are tried first; -ENOIOCTLCMD means the command is not one of them, and the search
	// goes on here and finally in sg_ioctl_scsi.
	const long setting = sg_ioctl_setting(sfp, cmd, p);
	if (setting != -ENOIOCTLCMD)
		return setting;
	switch (cmd) {
	case SG_IO:
		return sg_io(sfp, filp, p, read_only);
	case SG_GET_EMULATED:
		if (sdp->detached)
			return -ENODEV;
		return put_int(p, sdp->device->host->hostt->emulated);
	case SG_GET_RESERVED_SIZE:
	case SG_SET_RESERVED_SIZE:
		return sg_ioctl_reserve(sfp, cmd, p);
	case SG_GET_SCSI_ID:
		return sg_ioctl_scsi_id(sdp, p);
	case SG_GET_PACK_ID:
	case SG_GET_NUM_WAITING:
		return sg_ioctl_waiting(sfp, cmd, p);
	case SG_GET_SG_TABLESIZE:
		return put_int(p, sdp->sg_tablesize);
	case SG_GET_VERSION_NUM:
		return put_int(p, SG_VERSION_NUM);
	case SG_GET_REQUEST_TABLE:
		return sg_ioctl_request_table(sfp, p);
	case SG_GET_ACCESS_COUNT:
		return put_int(p, sdp->device ? 1 : 0);
	case SCSI_IOCTL_SEND_COMMAND:
		return sg_ioctl_send_command(filp, sdp, p, arg, read_only);
	case BLKSECTGET:
		return put_int(p, sg_queue_max_bytes(sdp));
	case BLKTRACESETUP:
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
		return sg_ioctl_trace(sdp, cmd, p);
	}
	return sg_ioctl_scsi(filp, sdp, cmd, p, read_only);
}

// 32-bit callers: the host's own conversions, else the common table's
// (SG_IO's header among them) before the native ioctl.
long sg_compat_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct sg_fd *sfp = file_sfp(filp);
	if (!sfp || !sfp->parent)
		return -ENXIO;
	struct scsi_device *sdev = sfp->parent->device;
	if (sdev->host->hostt->compat_ioctl)
		return sdev->host->hostt->compat_ioctl(sdev, cmd, reinterpret_cast<void *>(arg));
	return -ENOIOCTLCMD;
}

const struct file_operations sg_fops = {
	.llseek = no_llseek,
	.read = sg_read,
	.write = sg_write,
	.poll = sg_poll,
	.unlocked_ioctl = sg_ioctl,
	.compat_ioctl = sg_compat_ioctl,
	.mmap = sg_mmap,
	.open = sg_open,
	.release = sg_release,
	.fasync = sg_fasync,
};

// ---- attach and detach ----

// The record and its index; the disk takes the name and minor.
struct sg_device *sg_alloc(struct gendisk *disk, struct scsi_device *sdev)
{
	auto *sdp = static_cast<struct sg_device *>(kzalloc(sizeof(struct sg_device), GFP_KERNEL));
	if (!sdp) {
		printk(KERN_WARNING "kmalloc Sg_device failure\n");
		return static_cast<struct sg_device *>(ERR_PTR(-ENOMEM));
	}
	int err;
	// Sets memory aside for the index map first; the index itself is then assigned under the
	// mutex.
	if (!idr_pre_get(&sg_index_idr, GFP_KERNEL)) {
		printk(KERN_WARNING "idr expansion Sg_device failure\n");
		err = -ENOMEM;
		goto out;
	}
	{
		mutex_guard g(sg_index_mutex);
		err = idr_get_new_above(&sg_index_idr, sdp, 0, &sdp->index);
		if (err) {
			printk(KERN_WARNING "idr allocation Sg_device failure: %d\n", err);
			goto out;
		}
		// The registered region has minors 0 to 32767. A higher index would have no device number,
		// so it is given back.
		if (sdp->index >= SG_MAX_DEVS) {
			idr_remove(&sg_index_idr, sdp->index);
			sdev_printk(KERN_WARNING, sdev, "Unable to attach sg device type=%d, minor number exceeds %d\n",
				    sdev->type, SG_MAX_DEVS - 1);
			err = -ENODEV;
			goto out;
		}
	}
	SG_TRACE(3, "sg_alloc: dev=%d \n", sdp->index);
	snprintf(disk->name, sizeof(disk->name), "sg%d", sdp->index);
	disk->major = SCSI_GENERIC_MAJOR;
	disk->minor_base = sdp->index;
	sdp->disk = disk;
	sdp->device = sdev;
	init_waitqueue_head(&sdp->excl_wait);
	{
		struct request_queue *q = sdev->request_queue;
		sdp->sg_tablesize = q->max_hw_segments < q->max_phys_segments ? q->max_hw_segments : q->max_phys_segments;
	}
	return sdp;
out:
	kfree(sdp);
	printk(KERN_WARNING "sg_alloc failed\n");
	return static_cast<struct sg_device *>(ERR_PTR(err));
}

// Called for a unit that appears. The record comes before cdev_add because its index is the minor
// number; as soon as cdev_add succeeds, programs can open the device. A failed "generic" link is
// only logged.
int sg_add(struct device *cl_dev, struct class_interface *)
{
	struct scsi_device *sdev = to_scsi_device(cl_dev->parent);
	struct gendisk *disk = alloc_disk(1);
	if (!disk) {
		printk(KERN_WARNING "alloc_disk failed\n");
		return -ENOMEM;
	}
	struct cdev *cdev = cdev_alloc();
	if (!cdev) {
		printk(KERN_WARNING "cdev_alloc failed\n");
		put_disk(disk);
		return -ENOMEM;
	}
	cdev->ops = &sg_fops;
	struct sg_device *sdp = sg_alloc(disk, sdev);
	int err;
	if (IS_ERR(sdp)) {
		err = PTR_ERR(sdp);
		goto out;
	}
	err = cdev_add(cdev, MKDEV(SCSI_GENERIC_MAJOR, sdp->index), 1);
	if (err) {
		mutex_lock(&sg_index_mutex);
		sg_device_free(sdp);
		mutex_unlock(&sg_index_mutex);
		goto out;
	}
	sdp->cdev = cdev;
	if (sg_sysfs_valid) {
		struct device *cd = device_create(sg_sysfs_class, &sdev->sdev_gendev,
						  MKDEV(SCSI_GENERIC_MAJOR, sdp->index), sdp, "%s", disk->name);
		if (IS_ERR(cd)) {
			printk(KERN_ERR "sg_add: device_create failed\n");
			err = PTR_ERR(cd);
			// Unregistered first, so no open can reach the record freed below.
			cdev_del(cdev);
			mutex_lock(&sg_index_mutex);
			sg_device_free(sdp);
			mutex_unlock(&sg_index_mutex);
			put_disk(disk);
			return err;
		}
		sdp->class_dev = cd;
		if (sysfs_create_link(&sdev->sdev_gendev.kobj, &cd->kobj, "generic"))
			printk(KERN_ERR "sg_add: unable to make symlink 'generic' back to sg%d\n", sdp->index);
	} else {
		printk(KERN_WARNING "sg_add: sg_sys Invalid\n");
	}
	// sg_remove finds the record through this pointer and does nothing when it is null.
	dev_set_drvdata(cl_dev, sdp);
	sdev_printk(KERN_NOTICE, sdev, "Attached scsi generic sg%d type %d\n", sdp->index, sdev->type);
	return 0;
out:
	put_disk(disk);
	kobject_put(&cdev->kobj); // never added
	return err;
}

// Open files keep the record: their completed replies stay readable, then
// reads end with -ENODEV; the last release frees it.
void sg_remove(struct device *cl_dev, struct class_interface *)
{
	auto *sdp = static_cast<struct sg_device *>(dev_get_drvdata(cl_dev));
	if (!sdp)
		return;
	struct scsi_device *sdev = sdp->device;
	bool files;
	{
		mutex_guard g(sg_index_mutex);
		// Decided under the mutex: with open files the record and its index stay for sg_free_sfp
		// to release; without any, the index goes here and the record is freed at the end of this
		// function.
		files = sdp->first_file != nullptr;
		if (files) {
			sdp->detached = true;
			// Sleeping readers wake and see detached, and programs that asked for signals get a
			// hang-up notice.
			for (struct sg_fd *sfp = sdp->first_file; sfp; sfp = sfp->next_file) {
				wake_up_interruptible(&sfp->reply_wait);
				kill_fasync(&sfp->async_listeners, SIGIO, POLL_HUP);
			}
			SG_TRACE(3, "sg_remove: dev=%d, dirty\n", sdp->index);
		} else {
			SG_TRACE(3, "sg_remove: dev=%d\n", sdp->index);
			idr_remove(&sg_index_idr, sdp->index);
		}
	}
	wake_up_interruptible(&sdp->excl_wait);
	if (sdp->class_dev) {
		sysfs_remove_link(&sdev->sdev_gendev.kobj, "generic");
		device_destroy(sg_sysfs_class, MKDEV(SCSI_GENERIC_MAJOR, sdp->index));
		sdp->class_dev = nullptr;
	}
	cdev_del(sdp->cdev);
	sdp->cdev = nullptr;
	put_disk(sdp->disk);
	sdp->disk = nullptr;
	dev_set_drvdata(cl_dev, nullptr);
	if (!files)
		kfree(sdp);
	else
		msleep(10);
}

struct class_interface sg_interface = {
	.add_dev = sg_add,
	.remove_dev = sg_remove,
};

// ---- /proc/scsi/sg ----

// One past the highest index in use.
int sg_last_index()
{
	mutex_guard g(sg_index_mutex);
	int last = 0;
	for (int i = 0; i < SG_MAX_DEVS; i++)
		if (idr_find(&sg_index_idr, i))
			last = i + 1;
	return last;
}

// Callers hold sg_index_mutex while they use the result, which keeps the record from being freed.
struct sg_device *sg_live_device(int i)
{
	auto *sdp = static_cast<struct sg_device *>(idr_find(&sg_index_idr, i));
	return sdp && sdp->device && !sdp->detached ? sdp : nullptr;
}

int sg_version_show(struct seq_file *s, void *)
{
	seq_printf(s, "%d\t%s [%s]\n", SG_VERSION_NUM, "3.5.34", "20061027");
	return 0;
}

int sg_device_hdr_show(struct seq_file *s, void *)
{
	seq_printf(s, "host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\n");
	return 0;
}

int sg_devices_show(struct seq_file *s, void *)
{
	const int last = sg_last_index();
	for (int i = 0; i < last; i++) {
		mutex_guard g(sg_index_mutex);
		struct sg_device *sdp = sg_live_device(i);
		if (!sdp) {
			// A gap in the index map still gets a line, so that line number and sg index stay in
			// step. The opens column in the line below is a constant 1.
			seq_printf(s, "-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\n");
			continue;
		}
		struct scsi_device *d = sdp->device;
		seq_printf(s, "%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", (int)d->host->host_no, (int)d->channel, (int)d->id,
			   (int)d->lun, (int)d->type, 1, (int)d->queue_depth, (int)d->device_busy,
			   scsi_device_online(d) ? 1 : 0);
	}
	return 0;
}

int sg_device_strs_show(struct seq_file *s, void *)
{
	const int last = sg_last_index();
	for (int i = 0; i < last; i++) {
		mutex_guard g(sg_index_mutex);
		struct sg_device *sdp = sg_live_device(i);
		if (sdp)
			seq_printf(s, "%8.8s\t%16.16s\t%4.4s\n", sdp->device->vendor, sdp->device->model, sdp->device->rev);
		else
			seq_printf(s, "<no active device>\n");
	}
	return 0;
}

int sg_allow_dio_show(struct seq_file *s, void *)
{
	seq_printf(s, "%d\n", allow_dio);
	return 0;
}

int sg_def_reserved_show(struct seq_file *s, void *)
{
	seq_printf(s, "%d\n", sg_reserve_size);
	return 0;
}

int sg_debug_show(struct seq_file *s, void *)
{
	const int last = sg_last_index();
	seq_printf(s, "max_active_device=%d(origin 1)\n", last);
	seq_printf(s, " def_reserved_size=%d\n", sg_reserve_size);
	for (int i = 0; i < last; i++) {
		mutex_guard g(sg_index_mutex);
		auto *sdp = static_cast<struct sg_device *>(idr_find(&sg_index_idr, i));
		if (!sdp)
			continue;
		if (!sdp->device) {
			seq_printf(s, "device %d detached ??\n", i);
			continue;
		}
		if (!sdp->first_file)
			continue;
		seq_printf(s, " >>> device=sg%d ", sdp->index);
		if (sdp->detached) {
			seq_printf(s, "detached pending close ");
		} else {
			struct scsi_device *d = sdp->device;
			seq_printf(s, "scsi%d chan=%d id=%d lun=%d   em=%d", (int)d->host->host_no, (int)d->channel,
				   (int)d->id, (int)d->lun, (int)d->host->hostt->emulated);
		}
		seq_printf(s, " sg_tablesize=%d excl=%d\n", sdp->sg_tablesize, sdp->excl);
		int k = 1;
		for (struct sg_fd *fp = sdp->first_file; fp; fp = fp->next_file, k++) {
			seq_printf(s, "   FD(%d): timeout=%dms bufflen=%d (res)sgat=%d low_dma=%d\n", k,
				   jiffies_to_msecs(fp->timeout), fp->reserve.bufflen, fp->reserve.k_use_sg, fp->low_dma);
			seq_printf(s, "   cmd_q=%d f_packid=%d k_orphan=%d closed=%d\n", fp->cmd_q, fp->f_packid,
				   fp->k_orphan, fp->closed);
			// Taken inside sg_index_mutex; this nesting must keep the same order wherever both
			// locks are held.
			irqsave_guard lg(fp->rq_list_lock);
			if (!fp->first_request)
				seq_printf(s, "     No requests active\n");
			for (struct sg_request *r = fp->first_request; r; r = r->next) {
				const struct sg_io_hdr *h = &r->header;
				const char *prefix = "     ";
				if (r->res_used)
					prefix = h->interface_id && (h->flags & SG_FLAG_MMAP_IO) ? "     mmap>> " : "     rb>> ";
				else if (r->data.dio)
					prefix = "     dio>> ";
				seq_printf(s, "%s%s id=%d blen=%d", prefix,
					   r->done == 1 ? "rcv:" : r->done == 2 ? "fin:" : "act:", h->pack_id,
					   r->data.bufflen);
				if (r->done)
					seq_printf(s, " dur=%d", h->duration);
				else
					seq_printf(s, " t_o/elap=%d/%d",
						   h->interface_id ? (int)h->timeout : jiffies_to_msecs(fp->timeout),
						   now_ms() - h->duration);
				seq_printf(s, "ms sgat=%d op=0x%02x\n", r->data.k_use_sg, r->data.opcode);
			}
		}
	}
	return 0;
}

// A number written by an administrator with raw access.
long sg_proc_number(const char *buf, size_t count, unsigned long *out)
{
	if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
		return -EACCES;
	// At most 10 characters are read, and the eleventh byte stays 0 to end the string. Text
	// without leading digits yields 0.
	char text[11] = {};
	const size_t n = count < 10 ? count : 10;
	if (copy_from_user(text, buf, n))
		return -EFAULT;
	*out = simple_strtoul(text, nullptr, 10);
	return 0;
}

ssize_t sg_allow_dio_write(struct file *filp, const char *buf, size_t count, loff_t *ppos)
{
	unsigned long n;
	if (long err = sg_proc_number(buf, count, &n))
		return err;
	allow_dio = n != 0;
	return count;
}

ssize_t sg_def_reserved_write(struct file *filp, const char *buf, size_t count, loff_t *ppos)
{
	unsigned long n;
	if (long err = sg_proc_number(buf, count, &n))
		return err;
	// The limit itself, 1048576, is accepted.
	if (n > SG_MAX_RESERVED)
		return -ERANGE;
	sg_reserve_size = (int)n;
	return count;
}

// One entry under /proc/scsi/sg. The file operations are embedded in the entry, and the entry's
// address is registered as the proc data, which is how the shared sg_proc_open finds the right
// show function.
struct sg_proc_file {
	const char *name;
	int (*show)(struct seq_file *, void *);
	ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
	struct file_operations fops;
};

int sg_proc_open(struct inode *inode, struct file *file);

#define SG_PROC(NAME, SHOW, WRITE)                                                                         \
	{                                                                                                  \
		NAME, SHOW, WRITE,                                                                         \
		{                                                                                          \
			.llseek = seq_lseek, .read = seq_read, .write = WRITE, .open = sg_proc_open,       \
			.release = single_release                                                          \
		}                                                                                          \
	}

struct sg_proc_file sg_proc_files[] = {
	SG_PROC("allow_dio", sg_allow_dio_show, sg_allow_dio_write),
	SG_PROC("debug", sg_debug_show, nullptr),
	SG_PROC("def_reserved_size", sg_def_reserved_show, sg_def_reserved_write),
	SG_PROC("device_hdr", sg_device_hdr_show, nullptr),
	SG_PROC("devices", sg_devices_show, nullptr),
	SG_PROC("device_strs", sg_device_strs_show, nullptr),
	SG_PROC("version", sg_version_show, nullptr),
};

int sg_proc_open(struct inode *inode, struct file *file)
{
	auto *f = static_cast<struct sg_proc_file *>(PDE(inode)->data);
	return single_open(file, f->show, nullptr);
}

struct proc_dir_entry *sg_proc_dir;

// Settles the sizes, then registers the device numbers, the class and the interface, and undoes
// them in reverse order on failure. The proc entries come last and are optional: failing to create
// them does not stop the driver.
int __init init_sg(void)
{
	if (scatter_elem_sz < (int)PAGE_SIZE)
		scatter_elem_sz = PAGE_SIZE;
	scatter_elem_sz_used = scatter_elem_sz;
	if (def_reserved_size >= 0)
		sg_reserve_size = def_reserved_size;
	else
		def_reserved_size = sg_reserve_size;
	int err = register_chrdev_region(MKDEV(SCSI_GENERIC_MAJOR, 0), SG_MAX_DEVS, "sg");
	if (err)
		return err;
	sg_sysfs_class = class_create(nullptr, "scsi_generic");
	if (IS_ERR(sg_sysfs_class)) {
		err = PTR_ERR(sg_sysfs_class);
		goto err_out;
	}
	// Set before the interface is registered, because that calls sg_add for units already present,
	// and sg_add creates class devices only when this flag is set.
	sg_sysfs_valid = true;
	err = scsi_register_interface(&sg_interface);
	if (err)
		goto err_out_class;
	sg_proc_dir = proc_mkdir("sg", proc_scsi);
	if (sg_proc_dir)
		for (auto &f : sg_proc_files)
			(void)proc_create_data(f.name, S_IFREG | (f.write ? 0644 : 0444), sg_proc_dir, &f.fops, &f);
	return 0;
err_out_class:
	class_destroy(sg_sysfs_class);
	sg_sysfs_valid = false;
err_out:
	unregister_chrdev_region(MKDEV(SCSI_GENERIC_MAJOR, 0), SG_MAX_DEVS);
	return err;
}

// Built into the image the driver is never unloaded; this is what an
// unload would run.
[[maybe_unused]] void exit_sg(void)
{
	if (sg_proc_dir) {
		for (auto &f : sg_proc_files)
			remove_proc_entry(f.name, sg_proc_dir);
		remove_proc_entry("sg", proc_scsi);
		sg_proc_dir = nullptr;
	}
	// Unregistering the interface runs sg_remove for the attached units, which still needs the
	// class and the index map, so both are destroyed after it.
	class_interface_unregister(&sg_interface);
	class_destroy(sg_sysfs_class);
	sg_sysfs_valid = false;
	unregister_chrdev_region(MKDEV(SCSI_GENERIC_MAJOR, 0), SG_MAX_DEVS);
	idr_destroy(&sg_index_idr);
}

} // namespace

// Mode 0644 lets an administrator change these while the driver runs, so the code that uses the
// two sizes checks them again instead of relying on init_sg.
module_param(allow_dio, int, 0644);
module_param(def_reserved_size, int, 0644);
module_param(scatter_elem_sz, int, 0644);

device_initcall(init_sg);
