// OHCI schedules: EDs and TDs, the control and bulk lists, the 32-slot
// interrupt tree with its bandwidth budget, unlinking at start of frame
// and the done queue.
#include "ohci.h"
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Turns URBs into TDs that the controller walks by DMA, and finished or cancelled TDs back into
// completed URBs. ohci_urb_enqueue prepares ED and TDs, then schedules an idle ED and queues the
// TDs under ohci->lock. ohci_dl_done_list hands finished TDs to ohci_takeback_td, which gives the
// URB back once td_cnt reaches length. To cancel, an ED leaves the schedule and waits on
// ed_rm_list for a frame to pass, then ohci_finish_unlinks cuts out the cancelled TDs. Giving an
// URB back drops the lock, so list positions held across it are stale.
struct td *td_alloc(struct ohci_hcd *ohci, gfp_t flags)
{
	dma_addr_t dma;
	auto *td = static_cast<struct td *>(dma_pool_alloc(ohci->td_cache, flags, &dma));
	if (td) {
		memset(td, 0, sizeof(*td));
		td->hwNextTD = (u32)dma;
		td->td_dma = dma;
		INIT_LIST_HEAD(&td->td_list);
	}
	return td;
}

// Maps a bus address from the controller back to the driver's TD through the hash that td_fill
// feeds. Flag bits are masked off first, and an address that no hashed TD has gives nullptr.
struct td *dma_to_td(struct ohci_hcd *ohci, u32 td_dma)
{
	td_dma &= TD_MASK;
	struct td *td = ohci->td_hash[TD_HASH_FUNC(td_dma)];
	while (td && (u32)td->td_dma != td_dma)
		td = td->td_hash;
	return td;
}

struct td *td_of(struct list_head *l) { return list_entry(l, struct td, td_list); }

} // namespace

// Also takes TDs that were never queued: the walk then runs to the end of the chain and only the
// pool memory is returned. Unhashing comes before the free, or dma_to_td could follow a link into
// freed memory. The chains are shared, so callers hold ohci->lock.
void ohci_td_free(struct ohci_hcd *ohci, struct td *td)
{
	struct td **prev = &ohci->td_hash[TD_HASH_FUNC(td->td_dma)];
	while (*prev && *prev != td)
		prev = &(*prev)->td_hash;
	if (*prev)
		*prev = td->td_hash;
	dma_pool_free(ohci->td_cache, td, td->td_dma);
}

// Null slots are skipped because ohci_urb_enqueue also comes here when an allocation failed
// midway. Once td_fill has run, the slots hold the TDs that carried the transfer, so the ED's
// current dummy is not freed.
void ohci_urb_free_priv(struct ohci_hcd *ohci, struct urb_priv *urb_priv)
{
	if (!list_empty(&urb_priv->pending))
		list_del(&urb_priv->pending);
	for (int i = 0; i < urb_priv->length; i++)
		if (urb_priv->td[i])
			ohci_td_free(ohci, urb_priv->td[i]);
	kfree(urb_priv);
}

// The least-loaded first slot from which every interval-th slot keeps
// load more within 900 us; -ENOSPC when there is none.
int ohci_balance(struct ohci_hcd *ohci, int interval, int load)
{
	if (interval > (int)NUM_INTS)
		interval = NUM_INTS;
	int branch = -ENOSPC;
	for (int i = 0; i < interval; i++) {
		// Only the load of the first slot ranks the candidates, and a tie keeps the earlier one.
		if (branch >= 0 && ohci->load[branch] <= ohci->load[i])
			continue;
		int j;
		// An interval of 8 starting at 3 checks slots 3, 11, 19 and 27. With a load of 100, a slot
		// already at 800 passes, while one at 801 rules out the whole candidate.
		for (j = i; j < (int)NUM_INTS; j += interval)
			if (ohci->load[j] + load > 900)
				break;
		if (j < (int)NUM_INTS)
			continue;
		branch = i;
	}
	return branch;
}

namespace {

// Branch 2 with interval 8 puts the ED in slots 2, 10, 18 and 26. prev and prev_p advance
// together, one along the driver's list and the other along the bus addresses the controller
// follows.
void periodic_link(struct ohci_hcd *ohci, struct ed *ed)
{
	for (unsigned int i = ed->branch; i < NUM_INTS; i += ed->interval) {
		struct ed **prev = &ohci->periodic[i];
		u32 *prev_p = &ohci->hcca->int_table[i];
		struct ed *here = *prev;
		// Slower EDs first: those shared by more slots sit at the front.
		while (here && ed != here) {
			if (ed->interval > here->interval)
				break;
			prev = &here->ed_next;
			prev_p = &here->hwNextED;
			here = *prev;
		}
		// Slots share the ends of their lists, so a later slot may already reach ed through an ED
		// linked earlier. Inserting it a second time would make the list loop.
		if (ed != here) {
			ed->ed_next = here;
			if (here)
				ed->hwNextED = *prev_p;
			// ed must point at its successor before anything points at ed, since the controller
			// may be walking the tree.
			ohci_wmb();
			*prev = ed;
			*prev_p = (u32)ed->dma;
			ohci_wmb();
		}
		// The slot is charged even when ed was already reachable, because the ED runs in that
		// frame too.
		ohci->load[i] += ed->load;
	}
	ohci_to_hcd(ohci)->self.periodic_bandwidth += ed->load / ed->interval;
}

// Walks the same slots as periodic_link, so branch, interval and load must not change while ed is
// linked. A slot that no longer reaches ed only loses the load. ed keeps its own hwNextED, which
// lets a controller already at ed walk on.
void periodic_unlink(struct ohci_hcd *ohci, struct ed *ed)
{
	for (unsigned int i = ed->branch; i < NUM_INTS; i += ed->interval) {
		struct ed **prev = &ohci->periodic[i];
		u32 *prev_p = &ohci->hcca->int_table[i];
		while (*prev && *prev != ed) {
			prev_p = &(*prev)->hwNextED;
			prev = &(*prev)->ed_next;
		}
		if (*prev) {
			*prev_p = ed->hwNextED;
			*prev = ed->ed_next;
		}
		ohci->load[i] -= ed->load;
	}
	ohci_to_hcd(ohci)->self.periodic_bandwidth -= ed->load / ed->interval;
}

} // namespace

// Links ed into its list or the interrupt tree; -ENOSPC.
int ed_schedule(struct ohci_hcd *ohci, struct ed *ed)
{
	ed->state = ED_OPER;
	if ((ohci->flags & OHCI_QUIRK_ZFMICRO) && ed->type == PIPE_INTERRUPT)
		ohci_zf_ed_scheduled(ohci);
	ed->ed_prev = nullptr;
	ed->ed_next = nullptr;
	ed->hwNextED = 0;
	ohci_wmb();
	switch (ed->type) {
	case PIPE_CONTROL:
		// A null tail means an empty list, so the ED goes into the head register instead of behind
		// another ED.
		if (!ohci->ed_controltail) {
			ohci_writel(ohci, (u32)ed->dma, OHCI_ED_CONTROLHEAD);
		} else {
			ohci->ed_controltail->ed_next = ed;
			ohci->ed_controltail->hwNextED = (u32)ed->dma;
		}
		ed->ed_prev = ohci->ed_controltail;
		// With unlinks pending the list is not switched on here; ohci_finish_unlinks does that
		// when ed_rm_list has emptied. The current register is zeroed first so that the controller
		// starts from the head.
		if (!ohci->ed_controltail && !ohci->ed_rm_list && !(ohci->hc_control & OHCI_CTRL_CLE)) {
			ohci_wmb();
			ohci->hc_control |= OHCI_CTRL_CLE;
			ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
			ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
		}
		ohci->ed_controltail = ed;
		break;
	case PIPE_BULK:
		if (!ohci->ed_bulktail) {
			ohci_writel(ohci, (u32)ed->dma, OHCI_ED_BULKHEAD);
		} else {
			ohci->ed_bulktail->ed_next = ed;
			ohci->ed_bulktail->hwNextED = (u32)ed->dma;
		}
		ed->ed_prev = ohci->ed_bulktail;
		if (!ohci->ed_bulktail && !ohci->ed_rm_list && !(ohci->hc_control & OHCI_CTRL_BLE)) {
			ohci_wmb();
			ohci->hc_control |= OHCI_CTRL_BLE;
			ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
			ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
		}
		ohci->ed_bulktail = ed;
		break;
	default: {
		int branch = ohci_balance(ohci, ed->interval, ed->load);
		if (branch < 0)
			return branch;
		ed->branch = (u8)branch;
		periodic_link(ohci, ed);
		break;
	}
	}
	return 0;
}

namespace {

// Takes ed out of its list or the tree; the controller may still be
// looking at it until the next frame.
void ed_deschedule(struct ohci_hcd *ohci, struct ed *ed)
{
	// The skip bit goes out before the links change, so a controller that still reaches ed through
	// an old pointer passes over its TDs and goes on to hwNextED.
	ed->hwINFO |= ED_SKIP;
	ohci_wmb();
	ed->state = ED_UNLINK;
	if (ed->type == PIPE_CONTROL || ed->type == PIPE_BULK) {
		bool control = ed->type == PIPE_CONTROL;
		struct ed **tail = control ? &ohci->ed_controltail : &ohci->ed_bulktail;
		if (!ed->ed_prev) {
			// The last ED leaves its list enabled with an empty head: a
			// controller may cancel what is in flight on the other list
			// when one is disabled.
			ohci_writel(ohci, ed->hwNextED, control ? OHCI_ED_CONTROLHEAD : OHCI_ED_BULKHEAD);
		} else {
			ed->ed_prev->ed_next = ed->ed_next;
			ed->ed_prev->hwNextED = ed->hwNextED;
		}
		// When the tail leaves, the previous ED takes its place; null then tells ed_schedule that
		// the list is empty.
		if (*tail == ed) {
			*tail = ed->ed_prev;
			if (*tail)
				(*tail)->ed_next = nullptr;
		} else if (ed->ed_next)
			ed->ed_next->ed_prev = ed->ed_prev;
		return;
	}
	periodic_unlink(ohci, ed);
}

} // namespace

// The endpoint's ED, made on its first URB; nullptr without memory.
struct ed *ed_get(struct ohci_hcd *ohci, struct usb_ep_record *ep, struct usb_device *udev, unsigned int pipe,
		  int interval)
{
	// Lookup and creation share one hold of the lock, so two first URBs cannot make two EDs. That
	// is why the allocations are GFP_ATOMIC.
	irqsave_guard guard(ohci->lock);
	auto *ed = static_cast<struct ed *>(ep->hcpriv);
	if (ed)
		return ed;
	dma_addr_t dma;
	ed = static_cast<struct ed *>(dma_pool_alloc(ohci->ed_cache, GFP_ATOMIC, &dma));
	if (!ed)
		return nullptr;
	memset(ed, 0, sizeof(*ed));
	INIT_LIST_HEAD(&ed->td_list);
	ed->dma = dma;
	struct td *td = td_alloc(ohci, GFP_ATOMIC);
	if (!td) {
		dma_pool_free(ohci->ed_cache, ed, dma);
		return nullptr;
	}
	// Head and tail both start at a dummy TD. Equal pointers mean an empty queue, so the
	// controller leaves the dummy alone until td_fill moves the tail past it.
	ed->dummy = td;
	ed->hwTailP = (u32)td->td_dma;
	ed->hwHeadP = ed->hwTailP; // toggle carry clear, not halted
	ed->state = ED_IDLE;

	bool is_out = !(ep->desc.bEndpointAddress & USB_DIR_IN);
	// Device address, endpoint number from bit 7 and packet size from bit 16: device 5, endpoint 2
	// and 64 bytes give 0x400105.
	u32 info = usb_pipedevice(pipe) | (ep->desc.bEndpointAddress & 0xf) << 7 |
		   (u32)(ep->desc.wMaxPacketSize & 0x7ff) << 16;
	if (udev->speed == USB_SPEED_LOW)
		info |= ED_LOWSPEED;
	ed->type = usb_pipetype(pipe);
	// Control EDs carry no direction, because the setup, data and status TDs each set their own.
	if (ed->type != PIPE_CONTROL) {
		info |= is_out ? ED_OUT : ED_IN;
		if (ed->type != PIPE_BULK) {
			if (ed->type == PIPE_ISOCHRONOUS)
				info |= ED_ISO;
			else if (interval > 32) // the tree has 32 slots
				interval = 32;
			ed->interval = (u16)interval;
			// Divided down to microseconds, the unit of the 900 us budget in ohci_balance.
			ed->load = (u16)(usb_calc_bus_time(udev->speed, !is_out, ed->type == PIPE_ISOCHRONOUS,
							   ep->desc.wMaxPacketSize & 0x7ff) /
					 1000);
		}
	}
	ed->hwINFO = info;
	ep->hcpriv = ed;
	return ed;
}

namespace {

// Fills the next TD of an URB: it takes the ED's dummy's place, and the
// TD allocated for it becomes the new dummy.
void td_fill(struct ohci_hcd *ohci, u32 info, dma_addr_t data, int len, struct urb *urb, int index)
{
	auto *urb_priv = static_cast<struct urb_priv *>(urb->hc_private);
	bool is_iso = info & TD_ISO;
	// Only the URB's last TD asks for a prompt done interrupt, and not even that one if the URB
	// wants none. The others let the controller delay it by up to 6 frames.
	if (index != urb_priv->length - 1 || (urb->flags & no_completion_interrupt))
		info |= TD_DI_SET(6);
	// The controller already knows the dummy's address as the end of the queue, so the request is
	// written into the dummy and the TD allocated for this index becomes the new end. The URB then
	// owns the TD that is really used.
	struct td *td_pt = urb_priv->td[index];
	struct ed *ed = urb_priv->ed;
	struct td *td = urb_priv->td[index] = ed->dummy;
	ed->dummy = td_pt;

	td->ed = ed;
	td->next_dl_td = nullptr;
	td->index = (u8)index;
	td->urb = urb;
	td->data_dma = data;
	// An empty buffer gets a null address and so a zero hwBE, by which td_done knows there are no
	// bytes to count.
	if (!len)
		data = 0;
	td->hwINFO = info;
	if (is_iso) {
		// The address is split into page and offset: 0x12345678 gives hwCBP 0x12345000 and
		// hwPSW[0] 0xe678.
		td->hwCBP = (u32)data & 0xfffff000;
		td->hwPSW[0] = (u16)(((u32)data & 0x0fff) | 0xe000);
		// Lets the next URB on a busy ED continue the frame sequence in enqueue_locked.
		ed->last_iso = info & 0xffff;
	} else
		td->hwCBP = (u32)data;
	// The end address is inclusive: 4096 bytes at 0x12345000 end at 0x12345fff.
	td->hwBE = data ? (u32)(data + len - 1) : 0;
	td->hwNextTD = (u32)td_pt->td_dma;
	list_add_tail(&td->td_list, &ed->td_list);
	unsigned int hash = TD_HASH_FUNC(td->td_dma);
	td->td_hash = ohci->td_hash[hash];
	ohci->td_hash[hash] = td;
	// The TD must be complete in memory before the tail moves, since the controller can process it
	// from then on.
	ohci_wmb();
	ed->hwTailP = td->hwNextTD; // the controller may take it now
}

void periodic_start(struct ohci_hcd *ohci)
{
	ohci_wmb();
	ohci->hc_control |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
	ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
}

// Queues the TDs of urb on its ED.
void td_submit_urb(struct ohci_hcd *ohci, struct urb *urb)
{
	auto *urb_priv = static_cast<struct urb_priv *>(urb->hc_private);
	struct usb_bus *bus = &ohci_to_hcd(ohci)->self;
	dma_addr_t data = urb->buffer_length ? urb->buffer_bus_address : 0;
	int data_len = urb->buffer_length;
	bool is_out = usb_pipeout(urb->pipe);
	int cnt = 0;

	// The controller keeps the running toggle in the ED's carry bit. A cleared device toggle asks
	// for a restart at DATA0; it is set again at once so that later URBs leave the carry alone.
	if (!usb_gettoggle(urb->device, usb_pipeendpoint(urb->pipe), is_out)) {
		usb_settoggle(urb->device, usb_pipeendpoint(urb->pipe), is_out, 1);
		urb_priv->ed->hwHeadP &= ~ED_C;
	}
	urb_priv->td_cnt = 0;
	list_add(&urb_priv->pending, &ohci->pending);

	switch (urb_priv->ed->type) {
	case PIPE_INTERRUPT: {
		// The periodic lists start with the first outstanding periodic URB of either kind;
		// finish_urb stops them when both counters are back at zero.
		bool start = bus->bandwidth_int_reqs++ == 0 && bus->bandwidth_isoc_reqs == 0;
		if (start)
			periodic_start(ohci);
	}
		[[fallthrough]];
	case PIPE_BULK: {
		u32 info = is_out ? TD_T_TOGGLE | TD_CC_NOERROR_NA | TD_DP_OUT : TD_T_TOGGLE | TD_CC_NOERROR_NA | TD_DP_IN;
		// 10000 bytes become TDs of 4096, 4096 and 1808. The number has to agree with
		// ohci_td_count, because the URB completes only when td_cnt equals length.
		while (data_len > 4096) {
			td_fill(ohci, info, data, 4096, urb, cnt++);
			data += 4096;
			data_len -= 4096;
		}
		// Only the last data TD may tolerate a short packet. A short read in an earlier one halts
		// the ED, and ed_halted then drops the rest of the URB.
		if (!(urb->flags & reject_short))
			info |= TD_R;
		td_fill(ohci, info, data, data_len, urb, cnt++);
		if ((urb->flags & end_with_zero_packet) && cnt < urb_priv->length)
			td_fill(ohci, info, 0, 0, urb, cnt++);
		if (urb_priv->ed->type == PIPE_BULK) {
			ohci_wmb();
			ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS_REG);
		}
		break;
	}
	case PIPE_CONTROL: {
		td_fill(ohci, TD_CC_NOERROR_NA | TD_DP_SETUP | TD_T_DATA0, urb->setup_bus_address, 8, urb, cnt++);
		if (data_len > 0)
			td_fill(ohci, TD_CC_NOERROR_NA | TD_R | TD_T_DATA1 | (is_out ? TD_DP_OUT : TD_DP_IN), data,
				data_len, urb, cnt++);
		// The status stage runs against the data direction, and is IN when there is no data.
		u32 info = (is_out || data_len == 0) ? TD_CC_NOERROR_NA | TD_DP_IN | TD_T_DATA1
						     : TD_CC_NOERROR_NA | TD_DP_OUT | TD_T_DATA1;
		td_fill(ohci, info, data, 0, urb, cnt++);
		ohci_wmb();
		ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS_REG);
		break;
	}
	default: { // isochronous
		for (cnt = 0; cnt < urb->packet_count; cnt++) {
			// Frame numbers wrap at 16 bits: first_frame 65530 with interval 8 puts the second
			// packet in frame 2.
			u32 frame = (urb->first_frame + cnt * urb->interval) & 0xffff;
			td_fill(ohci, TD_CC_NOERROR_NA | TD_ISO | frame, data + urb->iso_packets[cnt].offset,
				urb->iso_packets[cnt].length, urb, cnt);
		}
		if (bus->bandwidth_isoc_reqs == 0 && (ohci->flags & (OHCI_QUIRK_AMD_PLL | OHCI_QUIRK_AMD_PREFETCH)))
			ohci_amd_iso_mode(ohci, true);
		bool start = bus->bandwidth_isoc_reqs++ == 0 && bus->bandwidth_int_reqs == 0;
		if (start)
			periodic_start(ohci);
		break;
	}
	}
}

// Moves the TD's result into its URB; the TD leaves its ED's list.
void td_done(struct ohci_hcd *ohci, struct urb *urb, struct td *td)
{
	static constexpr int cc_to_error[16] = {0,	 -EILSEQ,    -EPROTO, -EILSEQ, -EPIPE, -ETIME,
						-EPROTO, -EPROTO,    -EOVERFLOW, -EREMOTEIO, -EIO, -EIO,
						-ECOMM,	 -ENOSR,     -EALREADY, -EALREADY};
	(void)ohci;
	list_del(&td->td_list);
	u32 info = td->hwINFO;
	if (info & TD_ISO) {
		u16 tdPSW = td->hwPSW[0];
		if ((info & TD_CC) == TD_CC_NOERROR_NA)
			return; // never reached by the controller
		int cc = (tdPSW >> 12) & 0xf;
		int dlen;
		if (usb_pipeout(urb->pipe))
			dlen = urb->iso_packets[td->index].length;
		else {
			// A short packet is normal on an isochronous IN endpoint; actual_length tells the
			// driver how much came.
			if (cc == TD_CC_DATAUNDERRUN)
				cc = 0;
			dlen = tdPSW & 0x3ff;
		}
		urb->actual_bytes += dlen;
		urb->iso_packets[td->index].actual_length = dlen;
		urb->iso_packets[td->index].status = cc_to_error[cc];
		if (cc)
			urb->iso_errors++;
		return;
	}
	int cc = TD_CC_GET(info);
	if (cc == TD_CC_DATAUNDERRUN && !(urb->flags & reject_short))
		cc = 0;
	// The first error sticks, as status is written only while it is still -EINPROGRESS. Codes 14
	// and 15 mark a TD the controller has not completed, which is how cancelled TDs can arrive
	// here, so they set no error.
	if (cc > 0 && cc < 14 && urb->status == -EINPROGRESS)
		urb->status = cc_to_error[cc];
	// Setup packets and TDs without a buffer add no bytes. A zero hwCBP means the whole buffer was
	// used; otherwise it is the next address, so a start of 0x1000 and hwCBP 0x1040 count 64
	// bytes.
	if ((td->index != 0 || !usb_pipecontrol(urb->pipe)) && td->hwBE != 0) {
		if (td->hwCBP == 0)
			urb->actual_bytes += td->hwBE - (u32)td->data_dma + 1;
		else
			urb->actual_bytes += td->hwCBP - (u32)td->data_dma;
	}
}

// Gives urb back (status -EINPROGRESS: done), the lock dropped around it.
void finish_urb(struct ohci_hcd *ohci, struct urb *urb, int status)
{
	struct usb_hcd *hcd = ohci_to_hcd(ohci);
	auto *urb_priv = static_cast<struct urb_priv *>(urb->hc_private);
	// This frees the URB's TDs, so callers must read what they need from a TD beforehand.
	ohci_urb_free_priv(ohci, urb_priv);
	urb->hc_private = nullptr;
	if (status == -EINPROGRESS)
		status = 0;
	if (usb_pipeisoc(urb->pipe)) {
		if (--hcd->self.bandwidth_isoc_reqs == 0 &&
		    (ohci->flags & (OHCI_QUIRK_AMD_PLL | OHCI_QUIRK_AMD_PREFETCH)))
			ohci_amd_iso_mode(ohci, false);
	} else if (usb_pipeint(urb->pipe))
		hcd->self.bandwidth_int_reqs--;
	usb_hcd_unlink_urb_from_ep(hcd, urb);
	// The completion handler may submit or cancel URBs, which takes this lock.
	spin_unlock_irqs_off(&ohci->lock);
	usb_hcd_giveback_urb(hcd, urb, status);
	spin_lock_irqs_off(&ohci->lock);
	// Tested only after the lock is back, because the completion may have queued another periodic
	// URB.
	if (hcd->self.bandwidth_isoc_reqs == 0 && hcd->self.bandwidth_int_reqs == 0) {
		ohci->hc_control &= ~(OHCI_CTRL_PLE | OHCI_CTRL_IE);
		ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
	}
}

// A halted ED: the rest of the failed URB's TDs go, the ED stays skipped
// until the URB is given back.
void ed_halted(struct ohci_hcd *ohci, struct td *td, int cc)
{
	struct urb *urb = td->urb;
	auto *urb_priv = static_cast<struct urb_priv *>(urb->hc_private);
	struct ed *ed = td->ed;
	// The toggle carry shares hwHeadP with the pointer and has to survive each move of the head.
	u32 toggle = ed->hwHeadP & ED_C;
	ed->hwINFO |= ED_SKIP;
	ohci_wmb();
	ed->hwHeadP &= ~ED_H;
	// The later TDs count as done without a result, so that td_cnt still reaches length. If TD 1
	// of TDs 0 to 3 fails, 2 and 3 go here and the head ends at the next URB's first TD or at the
	// dummy.
	for (struct list_head *tmp = td->td_list.next; tmp != &ed->td_list;) {
		struct td *next = td_of(tmp);
		tmp = next->td_list.next;
		if (next->urb != urb)
			break;
		list_del(&next->td_list);
		urb_priv->td_cnt++;
		ed->hwHeadP = next->hwNextTD | toggle;
	}
	(void)cc;
}

// The TDs the controller finished, oldest first; nullptr when none.
struct td *dl_reverse_done_list(struct ohci_hcd *ohci)
{
	// The controller puts each finished TD at the front, so its chain runs newest first; pushing
	// the TDs onto td_rev one by one turns it round.
	u32 td_dma = ohci->hcca->done_head;
	ohci->hcca->done_head = 0;
	ohci_wmb();
	struct td *td_rev = nullptr;
	while (td_dma) {
		struct td *td = dma_to_td(ohci, td_dma);
		// An unknown address ends the walk, since there is no link to follow; the TDs found so far
		// are still returned.
		if (!td) {
			dev_printk(KERN_ERR, ohci_dev(ohci), "bad entry %8x\n", td_dma);
			break;
		}
		td->hwINFO |= TD_DONE;
		int cc = TD_CC_GET(td->hwINFO);
		if (cc != 0 && (td->ed->hwHeadP & ED_H))
			ed_halted(ohci, td, cc);
		td->next_dl_td = td_rev;
		td_rev = td;
		td_dma = td->hwNextTD;
	}
	return td_rev;
}

} // namespace

void ohci_start_ed_unlink(struct ohci_hcd *ohci, struct ed *ed)
{
	// ED_DEQUEUE tells an unlink from a halt, which sets ED_SKIP alone. ohci_takeback_td restarts
	// only a halted ED.
	ed->hwINFO |= ED_DEQUEUE;
	ed_deschedule(ohci, ed);
	// ed_next now links the removal list, so the ED must have left its schedule list first.
	ed->ed_next = ohci->ed_rm_list;
	ed->ed_prev = nullptr;
	ohci->ed_rm_list = ed;
	// An old start-of-frame status is cleared before the interrupt is enabled, so that it fires
	// for a new frame.
	ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS_REG);
	ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRENABLE_REG);
	(void)ohci_readl(ohci, OHCI_CONTROL_REG);
	// The controller may use the ED until the current frame ends, so it can be touched from the
	// next one on.
	ed->tick = ohci_frame_no(ohci) + 1;
}

// Must give the number of TDs td_submit_urb fills. A control URB needs 2 without data and 3 with
// 100 bytes. A bulk URB of 8192 bytes in 512-byte packets needs 2, or 3 with end_with_zero_packet.
// An empty bulk URB still needs one.
int ohci_td_count(struct urb *urb)
{
	unsigned int maxp = usb_maxpacket(urb->device, urb->pipe, usb_pipeout(urb->pipe));
	if (!maxp)
		maxp = urb->endpoint->desc.wMaxPacketSize & 0x7ff;
	switch (usb_pipetype(urb->pipe)) {
	case PIPE_CONTROL:
		if (urb->buffer_length > 4096)
			return -EMSGSIZE;
		return 2 + (urb->buffer_length + 4095) / 4096;
	case PIPE_ISOCHRONOUS:
		return urb->packet_count;
	default: {
		int size = (urb->buffer_length + 4095) / 4096;
		if (size == 0)
			size = 1;
		if ((urb->flags & end_with_zero_packet) && urb->buffer_length && maxp &&
		    urb->buffer_length % maxp == 0)
			size++;
		return size;
	}
	}
}

namespace {

// Links urb with its TDs under the lock; the record is freed on failure.
int enqueue_locked(struct ohci_hcd *ohci, struct urb *urb, struct ed *ed, struct urb_priv *urb_priv)
{
	struct usb_hcd *hcd = ohci_to_hcd(ohci);
	if (!hardware_reachable(hcd) || !HC_IS_RUNNING(hcd->state))
		return -ENODEV;
	if (int retval = usb_hcd_link_urb_to_ep(hcd, urb); retval)
		return retval;
	if (ed->state == ED_IDLE) {
		if (int retval = ed_schedule(ohci, ed); retval < 0) {
			usb_hcd_unlink_urb_from_ep(hcd, urb);
			return retval;
		}
		if (ed->type == PIPE_ISOCHRONOUS) {
			// The start is at least 8 frames ahead and falls on the ED's branch. With frame 101,
			// interval 8 and branch 3, 109 is rounded down to 104 and becomes 107. The mask relies
			// on the interval being a power of two.
			u16 frame = ohci_frame_no(ohci);
			frame += max_t(u16, 8, ed->interval);
			frame &= ~(ed->interval - 1);
			frame |= ed->branch;
			urb->first_frame = frame;
		}
	} else if (ed->type == PIPE_ISOCHRONOUS)
		urb->first_frame = (u16)(ed->last_iso + urb->interval);
	// From here the record belongs to the URB and finish_urb frees it; after the error returns
	// above, the caller does.
	urb->hc_private = urb_priv;
	td_submit_urb(ohci, urb);
	return 0;
}

} // namespace

int ohci_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	struct ed *ed = ed_get(ohci, urb->endpoint, urb->device, urb->pipe, urb->interval);
	if (!ed)
		return -ENOMEM;
	// The ED stays with the endpoint if a later step fails, and the next URB uses it.
	int size = ohci_td_count(urb);
	if (size < 0)
		return size;
	// Zeroed memory keeps unfilled td slots null, which ohci_urb_free_priv needs if the loop below
	// stops early.
	auto *urb_priv = static_cast<struct urb_priv *>(
		kzalloc(sizeof(struct urb_priv) + size * sizeof(struct td *), mem_flags));
	if (!urb_priv)
		return -ENOMEM;
	INIT_LIST_HEAD(&urb_priv->pending);
	urb_priv->length = (u16)size;
	urb_priv->ed = ed;
	for (int i = 0; i < size; i++) {
		urb_priv->td[i] = td_alloc(ohci, mem_flags);
		if (!urb_priv->td[i]) {
			irqsave_guard guard(ohci->lock);
			ohci_urb_free_priv(ohci, urb_priv);
			return -ENOMEM;
		}
	}
	irqsave_guard guard(ohci->lock);
	int retval = enqueue_locked(ohci, urb, ed, urb_priv);
	if (retval)
		ohci_urb_free_priv(ohci, urb_priv);
	return retval;
}

int ohci_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	irqsave_guard guard(ohci->lock);
	int rc = usb_hcd_check_unlink_urb(hcd, urb, status);
	if (rc)
		return rc;
	auto *urb_priv = static_cast<struct urb_priv *>(urb->hc_private);
	// An ED already in ED_UNLINK needs no second request, since ohci_finish_unlinks looks at the
	// TDs of all URBs on it.
	if (HC_IS_RUNNING(hcd->state)) {
		// The URB is given back once the ED has left the schedule.
		if (urb_priv && urb_priv->ed->state == ED_OPER)
			ohci_start_ed_unlink(ohci, urb_priv->ed);
	} else if (urb_priv)
		finish_urb(ohci, urb, status);
	return 0;
}

void ohci_endpoint_disable(struct usb_hcd *hcd, struct usb_ep_record *ep)
{
	struct ohci_hcd *ohci = hcd_to_ohci(hcd);
	auto *ed = static_cast<struct ed *>(ep->hcpriv);
	if (!ed)
		return;
	// Each pass either finishes or sleeps one tick with the lock released. After 1000 sleeps the
	// ED is forced idle.
	for (unsigned int limit = 1000;;) {
		unsigned long flags;
		spin_lock_irqsave(&ohci->lock, flags);
		if (!HC_IS_RUNNING(hcd->state)) {
			ohci_zf_ed_idle(ohci, ed);
			ohci_finish_unlinks(ohci, 0);
		}
		if (ed->state == ED_UNLINK) {
			if (limit-- == 0) {
				dev_printk(KERN_WARNING, ohci_dev(ohci), "ED unlink timeout\n");
				if (ohci->flags & OHCI_QUIRK_ZFMICRO) {
					dev_printk(KERN_WARNING, ohci_dev(ohci), "Attempting ZF TD recovery\n");
					ohci->ed_to_check = ed;
					ohci->zf_delay = 2;
				}
				ohci_zf_ed_idle(ohci, ed);
				ohci_finish_unlinks(ohci, 0);
			} else {
				spin_unlock_irqrestore(&ohci->lock, flags);
				schedule_timeout_uninterruptible(1);
				continue;
			}
		}
		// The ED returns to the pool only when idle and without TDs. ed_to_check is cleared first,
		// or the ZF check would look at freed memory.
		if (ed->state == ED_IDLE && list_empty(&ed->td_list)) {
			if (ohci->ed_to_check == ed)
				ohci->ed_to_check = nullptr;
			ohci_td_free(ohci, ed->dummy);
			dma_pool_free(ohci->ed_cache, ed, ed->dma);
		} else {
			dev_printk(KERN_ERR, ohci_dev(ohci), "leak ed %p (#%02x) state %d%s\n", ed,
				   ep->desc.bEndpointAddress, ed->state, list_empty(&ed->td_list) ? "" : " (has tds)");
			ohci_td_free(ohci, ed->dummy);
		}
		ep->hcpriv = nullptr;
		spin_unlock_irqrestore(&ohci->lock, flags);
		return;
	}
}

namespace {

// Cuts the unlinked URBs' TDs out of ed, giving each URB back once all its
// TDs are gone; returns whether any was given back.
bool ed_drop_unlinked(struct ohci_hcd *ohci, struct ed *ed)
{
	bool completed = false;
rescan_this:
	// prev is the pointer through which the controller reaches the current TD: the ED's head at
	// first, then hwNextTD of the last TD that stays.
	u32 *prev = &ed->hwHeadP;
	for (struct list_head *entry = ed->td_list.next; entry != &ed->td_list;) {
		struct td *td = td_of(entry);
		entry = entry->next;
		struct urb *urb = td->urb;
		auto *urb_priv = static_cast<struct urb_priv *>(td->urb->hc_private);
		if (!urb->unlink_status) {
			prev = &td->hwNextTD;
			continue;
		}
		// In hwHeadP the low bits are the halt and toggle flags, which the new pointer must not
		// wipe out.
		u32 savebits = *prev & ~TD_MASK;
		*prev = td->hwNextTD | savebits;
		// The toggle of the next packet stays in the ED.
		u32 tdINFO = td->hwINFO;
		if ((tdINFO & TD_T_DATA1) == TD_T_DATA0)
			ed->hwHeadP &= ~ED_C;
		else if ((tdINFO & TD_T_DATA1) == TD_T_DATA1)
			ed->hwHeadP |= ED_C;
		// The controller may have moved part of the data before the unlink, so the result is still
		// collected.
		td_done(ohci, urb, td);
		urb_priv->td_cnt++;
		if (urb_priv->td_cnt == urb_priv->length) {
			completed = true;
			finish_urb(ohci, urb, 0);
			// finish_urb dropped the lock and entry may be stale, so the walk starts again from
			// the head.
			if (!list_empty(&ed->td_list))
				goto rescan_this;
			break;
		}
	}
	return completed;
}

} // namespace

void ohci_finish_unlinks(struct ohci_hcd *ohci, u16 tick)
{
	struct usb_hcd *hcd = ohci_to_hcd(ohci);
rescan_all:
	for (struct ed **last = &ohci->ed_rm_list, *ed; (ed = *last) != nullptr;) {
		if (HC_IS_RUNNING(hcd->state)) {
			// The signed 16-bit difference survives the wrap of the frame counter: tick 2 against
			// ed->tick 65535 gives 3, so the ED is due, while 65534 gives -1 and it waits.
			if ((s16)(tick - ed->tick) < 0) {
				last = &ed->ed_next;
				continue;
			}
			// The controller still holds a TD: the done list comes first.
			if (!list_empty(&ed->td_list)) {
				// A head that has moved past the driver's first TD means finished TDs are not
				// taken back yet. The ED waits for them, except ed_to_check, whose TD may never
				// reach the done list.
				struct td *td = td_of(ed->td_list.next);
				if ((u32)td->td_dma != (ed->hwHeadP & TD_MASK)) {
					if (ed != ohci->ed_to_check) {
						last = &ed->ed_next;
						continue;
					}
					ohci->ed_to_check = nullptr;
				}
			}
		}
		*last = ed->ed_next;
		ed->ed_next = nullptr;
		bool completed = ed_drop_unlinked(ohci, ed);
		ohci_zf_ed_idle(ohci, ed);
		ed->hwHeadP &= ~ED_H;
		ed->hwNextED = 0;
		ohci_wmb();
		ed->hwINFO &= ~(ED_SKIP | ED_DEQUEUE);
		// TDs of URBs that were not cancelled, or that were queued during the unlink, put the ED
		// back into the schedule.
		if (!list_empty(&ed->td_list) && HC_IS_RUNNING(hcd->state))
			(void)ed_schedule(ohci, ed);
		// A giveback released the lock, so ed_rm_list may have changed and last may be stale.
		if (completed)
			goto rescan_all;
	}
	if (!HC_IS_RUNNING(hcd->state) || hcd->state == HC_STATE_QUIESCING || ohci->ed_rm_list)
		return;
	// Lists the unlinks stopped come back.
	u32 command = 0, control = 0;
	// The filled bit is set even for a list that is already on, because the controller stops
	// scanning a list in which it found no work.
	if (ohci->ed_controltail) {
		command |= OHCI_CLF;
		if (!(ohci->hc_control & OHCI_CTRL_CLE)) {
			control |= OHCI_CTRL_CLE;
			ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
		}
	}
	if (ohci->ed_bulktail) {
		command |= OHCI_BLF;
		if (!(ohci->hc_control & OHCI_CTRL_BLE)) {
			control |= OHCI_CTRL_BLE;
			ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
		}
	}
	bool zf = ohci->flags & OHCI_QUIRK_ZFMICRO; // it needs time between the steps
	if (control) {
		ohci->hc_control |= control;
		if (zf)
			mdelay(1);
		ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL_REG);
	}
	if (command) {
		if (zf)
			mdelay(1);
		ohci_writel(ohci, command, OHCI_CMDSTATUS_REG);
	}
}

void ohci_takeback_td(struct ohci_hcd *ohci, struct td *td)
{
	struct urb *urb = td->urb;
	auto *urb_priv = static_cast<struct urb_priv *>(urb->hc_private);
	// Read before finish_urb, which can free td.
	struct ed *ed = td->ed;
	td_done(ohci, urb, td);
	urb_priv->td_cnt++;
	if (urb_priv->td_cnt == urb_priv->length)
		finish_urb(ohci, urb, urb->status);
	// An ED without TDs leaves the schedule, which also returns its periodic bandwidth.
	if (list_empty(&ed->td_list)) {
		if (ed->state == ED_OPER)
			ohci_start_ed_unlink(ohci, ed);
	} else if ((ed->hwINFO & (ED_SKIP | ED_DEQUEUE)) == ED_SKIP) {
		// Restart a queue the halt stopped, once the failed URB is gone.
		struct td *first = td_of(ed->td_list.next);
		// A first TD that is already done will come through here itself, and the restart is
		// decided then.
		if (!(first->hwINFO & TD_DONE)) {
			ed->hwINFO &= ~ED_SKIP;
			if (ed->type == PIPE_CONTROL)
				ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS_REG);
			else if (ed->type == PIPE_BULK)
				ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS_REG);
		}
	}
}

void ohci_dl_done_list(struct ohci_hcd *ohci)
{
	struct td *td = dl_reverse_done_list(ohci);
	while (td) {
		// The takeback can free td together with its URB, so the link is read first.
		struct td *td_next = td->next_dl_td;
		ohci_takeback_td(ohci, td);
		td = td_next;
	}
}
