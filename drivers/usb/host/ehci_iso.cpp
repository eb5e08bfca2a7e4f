// EHCI isochronous streams: iTDs for high-speed endpoints, siTDs for
// full-speed ones behind a transaction translator. A stream remembers
// where its next packet goes, so URBs follow each other without gaps.
#include "ehci.h"
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Serves both as the lead a new stream gets before its first packet and as the part of the
// schedule that a single URB may not fill.
constexpr unsigned int SCHEDULE_SLOP = 80; // microframes: 10 frames
// OUT start-split masks by transaction count.
constexpr u8 smask_out[] = {0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f};
constexpr u32 ISO_ERRS = EHCI_ISOC_BUF_ERR | EHCI_ISOC_BABBLE | EHCI_ISOC_XACTERR;
constexpr u32 SITD_ERRS = SITD_STS_ERR | SITD_STS_DBE | SITD_STS_BABBLE | SITD_STS_XACT | SITD_STS_MMF;

// Hardware words for one packet, prepared before its slot is known so that linking under the lock
// has little left to do. For an iTD bufp is a page address; for a siTD it is the full buffer
// address.
struct ehci_iso_packet {
	u64 bufp;
	u32 transaction;
	u8 cross; // the packet ends in the next page
	u32 buf1; // siTD
};

// Hangs on urb->hc_private from iso_urb_transaction until the URB is linked or fails. It owns the
// descriptors on td_list; packet has one entry for each packet of the URB.
struct ehci_iso_sched {
	struct list_head td_list;
	unsigned int span; // microframes
	struct ehci_iso_packet packet[];
};

unsigned int hs_usecs_iso(unsigned int bytes) { return (unsigned int)NS_TO_US(usb_calc_bus_time(USB_SPEED_HIGH, 0, 1, bytes)); }

void iso_stream_init(struct ehci_hcd *ehci, struct ehci_iso_stream *stream, struct urb *urb)
{
	struct usb_device *dev = urb->device;
	unsigned int epnum = usb_pipeendpoint(urb->pipe);
	bool is_input = usb_pipein(urb->pipe);
	unsigned int interval = urb->interval;
	u16 wmax = urb->endpoint->desc.wMaxPacketSize;
	unsigned int maxp = wmax & 0x7ff;
	if (dev->speed == USB_SPEED_HIGH) {
		// Bits 11 and 12 count the extra transactions per microframe: a wMaxPacketSize of 0x1400
		// gives 1024 bytes times 3, so 3072 bytes are charged to the microframe.
		unsigned int multi = 1 + ((wmax >> 11) & 3);
		stream->highspeed = 1;
		stream->buf0 = epnum << 8 | dev->devnum;
		stream->buf1 = (is_input ? 1u << 11 : 0) | maxp;
		stream->buf2 = multi;
		maxp *= multi;
		stream->usecs = (u8)hs_usecs_iso(maxp);
		stream->bandwidth = stream->usecs * 8 / (interval ? interval : 1);
	} else {
		u32 addr = (u32)dev->translator_port << 24;
		// Behind the root hub's own TT the hub address is left at 0.
		if (dev->translator && dev->translator->hub &&
		    !(ehci->is_tdi_rh_tt && dev->translator->hub == ehci_to_hcd(ehci)->self.root_hub))
			addr |= (u32)dev->translator->hub->devnum << 16;
		addr |= epnum << 8 | dev->devnum;
		stream->usecs = (u8)hs_usecs_iso(maxp);
		unsigned int think = dev->translator ? dev->translator->think_time : 0;
		stream->tt_usecs = (u16)NS_TO_US(think + usb_calc_bus_time(dev->speed, is_input, 1, maxp));
		// A split transaction carries up to 188 bytes of full-speed data, so 1023 bytes need 6.
		// The cap at 6 also keeps the index within smask_out.
		unsigned int hs_transfers = max(1u, (maxp + 187) / 188);
		if (hs_transfers > 6)
			hs_transfers = 6;
		if (is_input) {
			addr |= SITD_DIR_IN;
			// For IN the data comes with the complete splits, so they are charged the full time
			// and the start split just 1 microsecond.
			stream->c_usecs = stream->usecs;
			stream->usecs = 1;
			// Start splits are in the low byte, complete splits in the high byte. Up to 188 bytes
			// give 0x1c01: a start in microframe 0 and completes in 2, 3 and 4.
			stream->raw_mask = (u16)(1 | ((1u << (hs_transfers + 2)) - 1) << 10);
		} else
			stream->raw_mask = smask_out[hs_transfers - 1];
		stream->bandwidth = (stream->usecs + stream->c_usecs) / ((interval ? interval : 1) * 8);
		stream->address = addr;
	}
	stream->udev = dev;
	stream->bEndpointAddress = (is_input ? USB_DIR_IN : 0) | epnum;
	stream->interval = (u16)interval;
	stream->maxp = (u16)maxp;
}

struct ehci_iso_stream *iso_stream_get(struct ehci_iso_stream *stream)
{
	// The endpoint, each URB and each linked or parked descriptor hold one reference. The count is
	// a plain increment, so it has to be changed under ehci->lock.
	stream->refcount++;
	return stream;
}

// Drops a reference; at the endpoint's alone the stream and its spare
// descriptors are freed.
void iso_stream_put(struct ehci_hcd *ehci, struct ehci_iso_stream *stream)
{
	if (--stream->refcount != 1)
		return;
	while (!list_empty(&stream->free_list)) {
		struct list_head *entry = stream->free_list.next;
		list_del(entry);
		if (stream->highspeed) {
			auto *itd = list_entry(entry, struct ehci_itd, itd_list);
			dma_pool_free(ehci->itd_pool, itd, itd->itd_dma);
		} else {
			auto *sitd = list_entry(entry, struct ehci_sitd, sitd_list);
			dma_pool_free(ehci->sitd_pool, sitd, sitd->sitd_dma);
		}
	}
	stream->bEndpointAddress &= 0x0f;
	// ep is null if itd_complete has already detached the stream; the endpoint may then have a
	// newer stream, which must be left alone.
	if (stream->ep)
		stream->ep->hcpriv = nullptr;
	kfree(stream);
}

// The endpoint's stream, made on first use, with a reference for the URB.
struct ehci_iso_stream *iso_stream_find(struct ehci_hcd *ehci, struct urb *urb)
{
	irqsave_guard guard(ehci->lock);
	struct usb_ep_record *ep = urb->endpoint;
	auto *stream = static_cast<struct ehci_iso_stream *>(ep->hcpriv);
	if (!stream) {
		// GFP_ATOMIC because the lock is held and the allocation must not sleep.
		stream = static_cast<struct ehci_iso_stream *>(kzalloc(sizeof(*stream), GFP_ATOMIC));
		if (!stream)
			return nullptr;
		INIT_LIST_HEAD(&stream->td_list);
		INIT_LIST_HEAD(&stream->free_list);
		stream->next_uframe = -1;
		// This first reference belongs to the endpoint; the one for the URB is added on return. If
		// the first submission fails, dropping the URB's reference brings the count back to 1 and
		// frees the new stream.
		stream->refcount = 1;
		stream->ep = ep;
		iso_stream_init(ehci, stream, urb);
		ep->hcpriv = stream;
	}
	return iso_stream_get(stream);
}

// Per-packet transaction words and pages of a high-speed URB.
void itd_sched_init(struct ehci_iso_sched *sched, struct ehci_iso_stream *stream, struct urb *urb)
{
	sched->span = urb->packet_count * stream->interval;
	for (int i = 0; i < urb->packet_count; i++) {
		struct ehci_iso_packet *uframe = &sched->packet[i];
		unsigned int length = urb->iso_packets[i].length;
		u64 buf = urb->buffer_bus_address + urb->iso_packets[i].offset;
		u32 trans = EHCI_ITD_ACTIVE | (buf & 0x0fff) | length << 16;
		// Only the last packet asks for an interrupt, so a URB normally completes with one, or
		// with none if its flags say so.
		if (i + 1 == urb->packet_count && !(urb->flags & no_completion_interrupt))
			trans |= 1u << 15;
		uframe->transaction = trans;
		uframe->bufp = buf & ~(u64)0x0fff;
		// A packet that ends exactly on a page boundary counts as crossing too: 0x400 bytes at
		// 0x10c00 end at 0x11000. itd_patch then moves on to the next page, where the following
		// packet begins.
		if (uframe->bufp != ((buf + length) & ~(u64)0x0fff))
			uframe->cross = 1;
	}
}

// Per-packet words of a full-speed URB; an OUT packet of more than one
// 188-byte transaction starts with the "begin" position.
void sitd_sched_init(struct ehci_iso_sched *sched, struct ehci_iso_stream *stream, struct urb *urb)
{
	// A full-speed interval counts frames, and the schedule is reckoned in microframes, hence the
	// factor 8.
	sched->span = urb->packet_count * stream->interval * 8;
	for (int i = 0; i < urb->packet_count; i++) {
		struct ehci_iso_packet *packet = &sched->packet[i];
		unsigned int length = urb->iso_packets[i].length & 0x3ff;
		u64 buf = urb->buffer_bus_address + urb->iso_packets[i].offset;
		u32 trans = SITD_STS_ACTIVE | length << 16;
		if (i + 1 == urb->packet_count && !(urb->flags & no_completion_interrupt))
			trans |= SITD_IOC;
		packet->transaction = trans;
		packet->bufp = buf;
		// The page address leaves the low 12 bits free; for OUT they take the transaction count
		// and position. 400 bytes need (400 + 187) / 188 = 3 transactions, marked with
		// SITD_TP_BEGIN.
		packet->buf1 = (u32)((buf + length) & ~(u64)0x0fff);
		if (((buf + length) & ~(u64)0x0fff) != (buf & ~(u64)0x0fff))
			packet->cross = 1;
		if (stream->bEndpointAddress & USB_DIR_IN)
			continue;
		unsigned int count = (length + 187) / 188;
		if (count > 1)
			count |= SITD_TP_BEGIN;
		packet->buf1 |= count;
	}
}

// Returns the descriptors of a schedule that will not be used to the
// stream's spares, and frees the schedule.
void iso_sched_free(struct ehci_iso_stream *stream, struct ehci_iso_sched *sched)
{
	// Changes free_list, so the caller must hold ehci->lock.
	list_splice(&sched->td_list, &stream->free_list);
	kfree(sched);
}

// The schedule record of urb with its descriptors, from the stream's
// spares or the pool; -ENOMEM.
int iso_urb_transaction(struct ehci_hcd *ehci, struct ehci_iso_stream *stream, struct urb *urb, gfp_t mem_flags)
{
	auto *sched = static_cast<struct ehci_iso_sched *>(
		kzalloc(sizeof(struct ehci_iso_sched) + urb->packet_count * sizeof(struct ehci_iso_packet), mem_flags));
	if (!sched)
		return -ENOMEM;
	INIT_LIST_HEAD(&sched->td_list);
	unsigned int count;
	if (stream->highspeed) {
		itd_sched_init(sched, stream, urb);
		// One iTD serves one frame, and the URB may start in mid-frame, so one more is reserved.
		// Eight packets at interval 1 reserve 2: a start in microframe 3 puts 5 packets in the
		// first frame and 3 in the next. From interval 8 on, each packet has a frame to itself.
		count = urb->interval < 8 ? 1 + (sched->span + 7) / 8 : urb->packet_count;
	} else {
		sitd_sched_init(sched, stream, urb);
		count = urb->packet_count;
	}
	struct dma_pool *pool = stream->highspeed ? ehci->itd_pool : ehci->sitd_pool;
	size_t size = stream->highspeed ? sizeof(struct ehci_itd) : sizeof(struct ehci_sitd);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	for (unsigned int i = 0; i < count; i++) {
		void *td;
		dma_addr_t dma;
		if (!list_empty(&stream->free_list)) {
			struct list_head *entry = stream->free_list.prev;
			list_del(entry);
			if (stream->highspeed) {
				td = list_entry(entry, struct ehci_itd, itd_list);
				dma = static_cast<struct ehci_itd *>(td)->itd_dma;
			} else {
				td = list_entry(entry, struct ehci_sitd, sitd_list);
				dma = static_cast<struct ehci_sitd *>(td)->sitd_dma;
			}
		} else {
			// mem_flags may allow the pool to sleep, so the lock is dropped around the allocation.
			// The spare list can change meanwhile, which is why each pass tests it anew.
			spin_unlock_irqrestore(&ehci->lock, flags);
			td = dma_pool_alloc(pool, mem_flags, &dma);
			spin_lock_irqsave(&ehci->lock, flags);
			if (!td) {
				// The descriptors gathered so far become spares of the stream. They are freed with
				// it if the caller's iso_stream_put leaves only the endpoint's reference.
				iso_sched_free(stream, sched);
				spin_unlock_irqrestore(&ehci->lock, flags);
				return -ENOMEM;
			}
		}
		// Clearing the descriptor also wipes its own bus address, so that was saved in dma and is
		// put back below.
		memset(td, 0, size);
		if (stream->highspeed) {
			static_cast<struct ehci_itd *>(td)->itd_dma = dma;
			list_add(&static_cast<struct ehci_itd *>(td)->itd_list, &sched->td_list);
		} else {
			static_cast<struct ehci_sitd *>(td)->sitd_dma = dma;
			list_add(&static_cast<struct ehci_sitd *>(td)->sitd_list, &sched->td_list);
		}
	}
	spin_unlock_irqrestore(&ehci->lock, flags);
	urb->hc_private = sched;
	urb->iso_errors = 0;
	return 0;
}

bool itd_slot_ok(struct ehci_hcd *ehci, unsigned int mod, unsigned int uframe, unsigned int usecs,
		 unsigned int period)
{
	// Reduced to the first slot of the period, so that the loop visits every repetition in the
	// schedule. Periodic traffic may use 100 of a microframe's 125 microseconds: a stream needing
	// 30 fits where 70 are taken, but not 71.
	uframe %= period;
	do {
		if (periodic_usecs(ehci, uframe >> 3, uframe & 7) > 100 - usecs)
			return false;
		uframe += period;
	} while (uframe < mod);
	return true;
}

bool sitd_slot_ok(struct ehci_hcd *ehci, unsigned int mod, struct ehci_iso_stream *stream, unsigned int uframe,
		  unsigned int period_uframes)
{
	// With raw_mask 0x1c01, a start in microframe 3 gives 0xe008, which fits; in microframe 4 it
	// gives 0x1c010, and the last complete split falls outside the frame.
	u32 mask = (u32)stream->raw_mask << (uframe & 7);
	if (mask & ~0xffffu) // a complete split would spill into the next frame
		return false;
	unsigned int start_uf = uframe & 7;
	// The period is a multiple of 8 microframes, so uframe & 7 is the same on every pass, and the
	// one mask stored in splits at the end is right for all frames.
	uframe %= period_uframes;
	do {
		unsigned int frame = uframe >> 3, uf = uframe & 7;
		if (!tt_available(ehci, period_uframes >> 3, stream->udev, frame, uf, stream->tt_usecs))
			return false;
		for (u32 tmp = stream->raw_mask & 0xff; tmp; tmp >>= 1, uf++)
			if (periodic_usecs(ehci, frame, uf) > 100u - stream->usecs)
				return false;
		if (stream->c_usecs)
			for (uf = uframe & 7; uf < 8; uf++)
				if ((mask & (1u << (8 + uf))) && periodic_usecs(ehci, frame, uf) > 100u - stream->c_usecs)
					return false;
		uframe += period_uframes;
	} while (uframe < mod);
	stream->splits = mask;
	(void)start_uf;
	return true;
}

// Picks where urb starts: after what the stream has queued, or at least
// 10 frames from now for a new stream; -EFBIG, -ENOSPC.
int iso_stream_schedule(struct ehci_hcd *ehci, struct urb *urb, struct ehci_iso_stream *stream)
{
	unsigned int mod = ehci->periodic_size << 3;
	auto *sched = static_cast<struct ehci_iso_sched *>(urb->hc_private);
	int status = -ENOSPC;
	// The first limit concerns this URB alone, the second adds what the stream still has queued:
	// together they may not go once round the schedule and meet themselves.
	if (sched->span > mod - SCHEDULE_SLOP || stream->depth + sched->span > mod) {
		status = -EFBIG;
		goto fail;
	}
	{
		unsigned int now = ehci_readl(ehci, EHCI_FRINDEX) % mod;
		unsigned int max = now + mod;
		if (!list_empty(&stream->td_list)) {
			unsigned int start = stream->next_uframe;
			// Positions wrap at mod; one lying before now is taken to be on the next round, so
			// start can be compared with max.
			if (start < now)
				start += mod;
			// Fell behind: move on by whole intervals, losing packets.
			unsigned int step = stream->highspeed ? stream->interval : stream->interval * 8u;
			// A start just short of max is really a little in the past. With mod 8192, now 1000,
			// next_uframe 990 and step 8, start is 9182 and max 9192; the sum adds 16 - 8192 and
			// gives 1006, still on the stream's 8-microframe grid.
			if (start >= max - 2 * SCHEDULE_SLOP)
				start += step * ((max - start + step - 1) / step) - mod;
			if (start + sched->span >= max) {
				status = -EFBIG;
				goto fail;
			}
			stream->next_uframe = start % mod;
			goto ready;
		}
		// Counted from the start of the present frame: with now at 100, this is 96 + 80 = 176, the
		// first microframe of frame 22.
		unsigned int start = ((now & ~7u) + SCHEDULE_SLOP) % mod;
		unsigned int period = stream->highspeed ? urb->interval : urb->interval << 3;
		// Trying one period is enough, since later starts repeat the same slots. A full-speed
		// stream may start only in microframes 0 to 5 of a frame.
		for (unsigned int uf = start; uf < start + period; uf++) {
			bool ok;
			if (stream->highspeed)
				ok = itd_slot_ok(ehci, mod, uf, stream->usecs, period);
			else
				ok = (uf % 8) < 6 && sitd_slot_ok(ehci, mod, stream, uf, period);
			if (ok) {
				stream->next_uframe = uf % mod;
				goto ready;
			}
		}
	}
fail:
	// The schedule is released here and hc_private cleared, so the caller only has to unlink the
	// URB.
	iso_sched_free(stream, sched);
	urb->hc_private = nullptr;
	return status;
ready:
	// Given in microframes for high speed and in frames for full speed.
	urb->first_frame = stream->highspeed ? stream->next_uframe : stream->next_uframe >> 3;
	return 0;
}

void itd_init(struct ehci_iso_stream *stream, struct ehci_itd *itd)
{
	itd->hw_next = EHCI_LIST_END;
	itd->hw_bufp[0] = stream->buf0;
	itd->hw_bufp[1] = stream->buf1;
	itd->hw_bufp[2] = stream->buf2;
	// Marks the microframe as unused; itd_complete skips such entries.
	for (unsigned int &i : itd->index)
		i = ~0u;
}

void itd_patch(struct ehci_itd *itd, struct ehci_iso_sched *sched, unsigned int index, unsigned int uframe)
{
	struct ehci_iso_packet *uf = &sched->packet[index];
	unsigned int pg = itd->pg;
	itd->index[uframe] = index;
	itd->hw_transaction[uframe] = uf->transaction | pg << 12;
	// The address is ORed in because the low bits of the first three page words already hold the
	// endpoint fields from itd_init. Packets on one page OR in the same address again, which
	// relies on the packets of an iTD following one another in the buffer.
	itd->hw_bufp[pg] |= (u32)uf->bufp;
	itd->hw_bufp_hi[pg] |= (u32)(uf->bufp >> 32);
	if (uf->cross && pg < 6) {
		u64 bufp = uf->bufp + 4096;
		itd->pg = ++pg;
		itd->hw_bufp[pg] |= (u32)bufp;
		itd->hw_bufp_hi[pg] |= (u32)(bufp >> 32);
	}
}

// Puts a descriptor at the head of frame's chain.
template <typename TD> void td_link(struct ehci_hcd *ehci, unsigned int frame, TD *td, dma_addr_t dma, u32 type,
				     union ehci_shadow *next)
{
	*next = ehci->pshadow[frame];
	td->hw_next = ehci->periodic[frame];
	td->frame = frame;
	// The descriptor's contents and next pointer must reach memory before the frame list points to
	// it, as the controller may be reading the list at this moment.
	ehci_wmb();
	ehci->pshadow[frame].ptr = td;
	ehci->periodic[frame] = (u32)dma | type;
}

void stream_start(struct ehci_hcd *ehci, struct ehci_iso_stream *stream)
{
	// An empty td_list means the stream is starting, and its bandwidth is claimed once, not per
	// URB. This must run before the link functions move descriptors onto the list.
	if (list_empty(&stream->td_list)) {
		ehci_to_hcd(ehci)->self.periodic_bandwidth += stream->bandwidth;
		stream->start = (u32)jiffies;
	}
	ehci_to_hcd(ehci)->self.bandwidth_isoc_reqs++;
}

int itd_link_urb(struct ehci_hcd *ehci, struct urb *urb, unsigned int mod, struct ehci_iso_stream *stream)
{
	auto *sched = static_cast<struct ehci_iso_sched *>(urb->hc_private);
	unsigned int next_uframe = stream->next_uframe % mod;
	stream_start(ehci, stream);
	struct ehci_itd *itd = nullptr;
	for (int packet = 0; packet < urb->packet_count;) {
		if (!itd) {
			itd = list_entry(sched->td_list.next, struct ehci_itd, itd_list);
			list_move_tail(&itd->itd_list, &stream->td_list);
			// Each linked descriptor holds its own reference, which itd_complete or
			// free_cached_itd_list drops.
			itd->stream = iso_stream_get(stream);
			itd->urb = urb;
			itd_init(stream, itd);
		}
		unsigned int uframe = next_uframe & 7, frame = next_uframe >> 3;
		itd_patch(itd, sched, packet, uframe);
		next_uframe = (next_uframe + stream->interval) % mod;
		stream->depth += stream->interval;
		packet++;
		// The iTD is linked only when its frame is complete, either because the next packet falls
		// in another frame or because there is none. It is filled before the controller can see
		// it.
		if ((next_uframe >> 3) != frame || packet == urb->packet_count) {
			td_link(ehci, frame % ehci->periodic_size, itd, itd->itd_dma, Q_TYPE_ITD, &itd->itd_next);
			itd = nullptr;
		}
	}
	stream->next_uframe = next_uframe;
	// Also returns the extra iTD to the spares when the URB did not need it.
	iso_sched_free(stream, sched);
	urb->hc_private = nullptr;
	timer_action(ehci, TIMER_IO_WATCHDOG);
	return enable_periodic(ehci);
}

int sitd_link_urb(struct ehci_hcd *ehci, struct urb *urb, unsigned int mod, struct ehci_iso_stream *stream)
{
	auto *sched = static_cast<struct ehci_iso_sched *>(urb->hc_private);
	unsigned int next_uframe = stream->next_uframe;
	stream_start(ehci, stream);
	for (int packet = 0; packet < urb->packet_count; packet++) {
		auto *sitd = list_entry(sched->td_list.next, struct ehci_sitd, sitd_list);
		list_move_tail(&sitd->sitd_list, &stream->td_list);
		sitd->stream = iso_stream_get(stream);
		sitd->urb = urb;
		struct ehci_iso_packet *uf = &sched->packet[packet];
		sitd->hw_next = EHCI_LIST_END;
		sitd->hw_fullspeed_ep = stream->address;
		sitd->hw_uframe = stream->splits;
		sitd->hw_results = uf->transaction;
		sitd->hw_backpointer = EHCI_LIST_END;
		sitd->hw_buf[0] = (u32)uf->bufp;
		sitd->hw_buf_hi[0] = (u32)(uf->bufp >> 32);
		sitd->hw_buf[1] = uf->buf1;
		// The second page word has its own upper half. It takes the carry if the packet runs over
		// a 4 GB boundary, and equals the first when no page is crossed.
		sitd->hw_buf_hi[1] = (u32)((uf->bufp + (uf->cross ? 4096 : 0)) >> 32);
		sitd->index = packet;
		td_link(ehci, (next_uframe >> 3) % ehci->periodic_size, sitd, sitd->sitd_dma, Q_TYPE_SITD,
			&sitd->sitd_next);
		// Not reduced inside the loop: the frame number is taken modulo the list size when
		// linking, and the stored position is reduced once at the end.
		next_uframe += stream->interval << 3;
		stream->depth += stream->interval << 3;
	}
	stream->next_uframe = next_uframe % mod;
	iso_sched_free(stream, sched);
	urb->hc_private = nullptr;
	timer_action(ehci, TIMER_IO_WATCHDOG);
	return enable_periodic(ehci);
}

int iso_status(u32 t, bool dbe, bool babble, struct urb *urb)
{
	// A buffer error is tested first and wins over babble. For IN the controller could not store
	// the data in time (-ENOSR), for OUT it could not fetch it (-ECOMM). The remaining errors
	// become -EPROTO.
	if (dbe)
		return usb_pipein(urb->pipe) ? -ENOSR : -ECOMM;
	if (babble)
		return -EOVERFLOW;
	(void)t;
	return -EPROTO;
}

// The URB's last packet is done: back to its driver, and the stream's
// bandwidth released with its last descriptor.
void iso_urb_done(struct ehci_hcd *ehci, struct urb *urb, struct ehci_iso_stream *stream)
{
	ehci_urb_done(ehci, urb, 0);
	(void)disable_periodic(ehci);
	ehci_to_hcd(ehci)->self.bandwidth_isoc_reqs--;
	if (stream->td_list.next == stream->td_list.prev) // this descriptor is the last
		ehci_to_hcd(ehci)->self.periodic_bandwidth -= stream->bandwidth;
	// Drops the URB's reference. The stream outlives this call, as the descriptor being completed
	// still holds one of its own.
	iso_stream_put(ehci, stream);
}

} // namespace

unsigned int itd_complete(struct ehci_hcd *ehci, struct ehci_itd *itd)
{
	struct urb *urb = itd->urb;
	struct ehci_iso_stream *stream = itd->stream;
	int urb_index = -1;
	for (unsigned int uframe = 0; uframe < 8; uframe++) {
		// An iTD may serve only part of a frame. After the loop urb_index is that of the last
		// packet found, which shows whether the URB ends here.
		if (itd->index[uframe] == ~0u)
			continue;
		urb_index = itd->index[uframe];
		struct usb_iso_packet *desc = &urb->iso_packets[urb_index];
		u32 t = itd->hw_transaction[uframe];
		itd->hw_transaction[uframe] = 0;
		stream->depth -= stream->interval;
		if (t & ISO_ERRS) {
			urb->iso_errors++;
			desc->status = iso_status(t, t & EHCI_ISOC_BUF_ERR, t & EHCI_ISOC_BABBLE, urb);
			// After babble the length field is not relied on, and actual_length is left as it was.
			if (!(t & EHCI_ISOC_BABBLE))
				desc->actual_length = (t >> 16) & 0xfff;
		} else if (!(t & EHCI_ITD_ACTIVE)) {
			desc->status = 0;
			desc->actual_length = (t >> 16) & 0xfff;
		} else
			desc->status = -EXDEV; // scanned too late
	}
	bool given_back = false;
	if (urb_index + 1 == urb->packet_count) {
		iso_urb_done(ehci, urb, stream);
		given_back = true;
	}
	itd->urb = nullptr;
	// The iTD can be reused at once if its frame is not the one in clock_frame, or if its last
	// microframe was in use. Putting it on free_list before dropping the reference lets
	// iso_stream_put free it along with the stream.
	if (ehci->clock_frame != itd->frame || itd->index[7] != ~0u) {
		itd->stream = nullptr;
		list_move(&itd->itd_list, &stream->free_list);
		iso_stream_put(ehci, stream);
	} else {
		// The controller may still hold it: parked until the frame changes.
		list_move(&itd->itd_list, &ehci->cached_itd_list);
		// Only the first reference and that of the parked iTD are left. The stream is detached
		// from the endpoint, so the next URB makes a new one, and free_cached_itd_list frees this
		// one later.
		if (stream->refcount == 2 && stream->ep) {
			stream->ep->hcpriv = nullptr;
			stream->ep = nullptr;
		}
	}
	return given_back;
}

unsigned int sitd_complete(struct ehci_hcd *ehci, struct ehci_sitd *sitd)
{
	struct urb *urb = sitd->urb;
	struct ehci_iso_stream *stream = sitd->stream;
	unsigned int urb_index = sitd->index;
	struct usb_iso_packet *desc = &urb->iso_packets[urb_index];
	u32 t = sitd->hw_results;
	if (t & SITD_ERRS) {
		urb->iso_errors++;
		desc->status = iso_status(t, t & SITD_STS_DBE, t & SITD_STS_BABBLE, urb);
		if (!(t & SITD_STS_BABBLE))
			desc->actual_length = desc->length - ((t >> 16) & 0x3ff);
	} else {
		desc->status = 0;
		// Unlike the iTD's field, the siTD's counts the bytes still to go: a length of 192 with 64
		// left gives 128 transferred.
		desc->actual_length = desc->length - ((t >> 16) & 0x3ff);
	}
	stream->depth -= stream->interval << 3;
	bool given_back = false;
	if ((int)urb_index + 1 == urb->packet_count) {
		iso_urb_done(ehci, urb, stream);
		given_back = true;
	}
	sitd->urb = nullptr;
	sitd->stream = nullptr;
	// Moved to the spares before the reference is dropped, because iso_stream_put may free the
	// stream, and then frees what is on that list.
	list_move(&sitd->sitd_list, &stream->free_list);
	iso_stream_put(ehci, stream);
	return given_back;
}

void free_cached_itd_list(struct ehci_hcd *ehci)
{
	// The stream pointer is read before it is cleared, and the list head is read anew each time,
	// since the put may free both the stream and this iTD.
	while (!list_empty(&ehci->cached_itd_list)) {
		auto *itd = list_entry(ehci->cached_itd_list.next, struct ehci_itd, itd_list);
		struct ehci_iso_stream *stream = itd->stream;
		itd->stream = nullptr;
		list_move(&itd->itd_list, &stream->free_list);
		iso_stream_put(ehci, stream);
	}
}

int ehci_iso_submit(struct ehci_hcd *ehci, struct urb *urb, gfp_t mem_flags)
{
	struct ehci_iso_stream *stream = iso_stream_find(ehci, urb);
	if (!stream)
		return -ENOMEM;
	int status;
	// The interval is fixed when the stream is made; a URB with another one is refused while the
	// stream exists.
	if (urb->interval != stream->interval)
		status = -EINVAL;
	else
		status = iso_urb_transaction(ehci, stream, urb, mem_flags);
	irqsave_guard guard(ehci->lock);
	if (status == 0) {
		struct usb_hcd *hcd = ehci_to_hcd(ehci);
		// Tested under the lock, after the allocations that may have slept, since the hardware may
		// have become inaccessible in the meantime.
		if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags))
			status = -ESHUTDOWN;
		else
			status = usb_hcd_link_urb_to_ep(hcd, urb);
		if (status == 0) {
			status = iso_stream_schedule(ehci, urb, stream);
			if (status == 0) {
				unsigned int mod = ehci->periodic_size << 3;
				// Returns without iso_stream_put: the reference from iso_stream_find now belongs
				// to the queued URB, and iso_urb_done drops it.
				return stream->highspeed ? itd_link_urb(ehci, urb, mod, stream)
							 : sitd_link_urb(ehci, urb, mod, stream);
			}
			usb_hcd_unlink_urb_from_ep(hcd, urb);
		} else if (urb->hc_private) {
			// The URB was never linked to its endpoint, so only the prepared schedule has to be
			// undone. When scheduling itself fails, iso_stream_schedule has already freed it.
			iso_sched_free(stream, static_cast<struct ehci_iso_sched *>(urb->hc_private));
			urb->hc_private = nullptr;
		}
	}
	// Each failure after the lookup ends here and gives the URB's reference back; for a stream
	// made by this very call, that frees it.
	iso_stream_put(ehci, stream);
	return status;
}

bool ehci_iso_stream_idle(struct ehci_hcd *, struct usb_ep_record *ep)
{
	// A stream lives only while URBs or parked descriptors hold it.
	return ep->hcpriv == nullptr;
}
