// EHCI transfer descriptors and the asynchronous ring: URBs become qTD
// lists queued on per-endpoint QHs; control and bulk QHs sit in a ring
// after the head QH, and leave it through the async-advance doorbell.
#include "ehci.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

void qtd_init(struct ehci_qtd *qtd, dma_addr_t dma)
{
	memset(qtd, 0, sizeof(*qtd));
	qtd->qtd_dma = dma;
	qtd->hw_token = QTD_STS_HALT;
	qtd->hw_next = EHCI_LIST_END;
	qtd->hw_alt_next = EHCI_LIST_END;
	INIT_LIST_HEAD(&qtd->qtd_list);
}

struct ehci_qtd *ehci_qtd_alloc(struct ehci_hcd *ehci, gfp_t flags)
{
	dma_addr_t dma;
	auto *qtd = static_cast<struct ehci_qtd *>(dma_pool_alloc(ehci->qtd_pool, flags, &dma));
	if (qtd)
		qtd_init(qtd, dma);
	return qtd;
}

void ehci_qtd_free(struct ehci_hcd *ehci, struct ehci_qtd *qtd) { dma_pool_free(ehci->qtd_pool, qtd, qtd->qtd_dma); }

// Fills one qTD with up to five pages of buf; returns the bytes it covers
// (a multiple of maxpacket unless it covers all of len).
size_t qtd_fill(struct ehci_qtd *qtd, dma_addr_t buf, size_t len, u32 token, unsigned int maxpacket)
{
	u64 addr = buf;
	qtd->hw_buf[0] = (u32)addr;
	qtd->hw_buf_hi[0] = (u32)(addr >> 32);
	size_t count = 0x1000 - (buf & 0x0fff); // rest of the first page
	if (len < count)
		count = len;
	else {
		buf += 0x1000;
		buf &= ~(dma_addr_t)0x0fff;
		for (int i = 1; count < len && i < 5; i++) {
			addr = buf;
			qtd->hw_buf[i] = (u32)addr;
			qtd->hw_buf_hi[i] = (u32)(addr >> 32);
			buf += 0x1000;
			count = count + 0x1000 < len ? count + 0x1000 : len;
		}
		// A qTD that stops short ends on a packet boundary.
		if (count != len)
			count -= count % maxpacket;
	}
	qtd->hw_token = (u32)count << 16 | token;
	qtd->length = count;
	return count;
}

// Points the overlay at qtd; the QH must be idle.
void qh_update(struct ehci_qh *qh, struct ehci_qtd *qtd)
{
	qh->hw_qtd_next = QTD_NEXT(qtd->qtd_dma);
	qh->hw_alt_next = EHCI_LIST_END;
	// Bulk and interrupt toggles live in the QH; a cleared device toggle
	// (after a halt was cleared) restarts at DATA0.
	if (!(qh->hw_info1 & QH_TOGGLE_CTL)) {
		unsigned int is_out = !(qtd->hw_token & (QTD_PID_IN << 8));
		unsigned int epnum = (qh->hw_info1 >> 8) & 0x0f;
		if (!usb_gettoggle(qh->dev, epnum, is_out)) {
			qh->hw_token &= ~QTD_TOGGLE;
			usb_settoggle(qh->dev, epnum, is_out, 1);
		}
	}
	ehci_wmb();
	qh->hw_token &= QTD_TOGGLE | QTD_STS_PING;
}

struct ehci_qtd *qtd_of(struct list_head *l) { return list_entry(l, struct ehci_qtd, qtd_list); }

// Refuses everything but control and bulk URBs' rings: puts qh right after
// the head, switching the asynchronous schedule on if it was off.
void qh_link_async(struct ehci_hcd *ehci, struct ehci_qh *qh)
{
	struct ehci_qh *head = ehci->async;
	timer_action_done(ehci, TIMER_ASYNC_OFF);
	if (!head->qh_next.qh) {
		u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
		if (!(cmd & CMD_ASE)) {
			(void)handshake(ehci, EHCI_USBSTS, STS_ASS, 0, 150);
			cmd |= CMD_ASE | CMD_RUN;
			ehci_writel(ehci, cmd, EHCI_USBCMD);
			ehci_to_hcd(ehci)->state = HC_STATE_RUNNING;
		}
	}
	if (qh->qh_state == QH_STATE_IDLE)
		qh_refresh(ehci, qh);
	qh->qh_next = head->qh_next;
	qh->hw_next = head->hw_next;
	ehci_wmb();
	head->qh_next.qh = qh;
	head->hw_next = QH_NEXT(qh->qh_dma);
	qh->xacterrs = QH_XACTERR_MAX;
	qh->qh_state = QH_STATE_LINKED;
}

} // namespace

struct ehci_qh *ehci_qh_alloc(struct ehci_hcd *ehci, gfp_t flags)
{
	dma_addr_t dma;
	auto *qh = static_cast<struct ehci_qh *>(dma_pool_alloc(ehci->qh_pool, flags, &dma));
	if (!qh)
		return nullptr;
	memset(qh, 0, sizeof(*qh));
	qh->refcount = 1;
	qh->ehci = ehci;
	qh->qh_dma = dma;
	INIT_LIST_HEAD(&qh->qtd_list);
	qh->dummy = ehci_qtd_alloc(ehci, flags);
	if (!qh->dummy) {
		dma_pool_free(ehci->qh_pool, qh, dma);
		return nullptr;
	}
	return qh;
}

struct ehci_qh *qh_get(struct ehci_qh *qh)
{
	qh->refcount++;
	return qh;
}

void qh_put(struct ehci_qh *qh)
{
	if (--qh->refcount)
		return;
	struct ehci_hcd *ehci = qh->ehci;
	if (!list_empty(&qh->qtd_list) || qh->qh_next.ptr)
		dev_printk(KERN_ERR, ehci_dev(ehci), "unused qh not empty!\n");
	if (qh->dummy)
		ehci_qtd_free(ehci, qh->dummy);
	dma_pool_free(ehci->qh_pool, qh, qh->qh_dma);
}

void qh_refresh(struct ehci_hcd *ehci, struct ehci_qh *qh)
{
	(void)ehci;
	struct ehci_qtd *qtd = list_empty(&qh->qtd_list) ? qh->dummy : qtd_of(qh->qtd_list.next);
	// The controller may already be at this qTD: leave its overlay alone.
	if (qh->hw_current == QTD_NEXT(qtd->qtd_dma))
		return;
	qh_update(qh, qtd);
}

void qtd_list_free(struct ehci_hcd *ehci, struct list_head *head)
{
	while (!list_empty(head)) {
		struct ehci_qtd *qtd = qtd_of(head->next);
		list_del(&qtd->qtd_list);
		ehci_qtd_free(ehci, qtd);
	}
}

void ehci_urb_done(struct ehci_hcd *ehci, struct urb *urb, int status)
{
	if (urb->hc_private) {
		auto *qh = static_cast<struct ehci_qh *>(urb->hc_private);
		if (qh->hw_info2 & QH_SMASK)
			ehci_to_hcd(ehci)->self.bandwidth_int_reqs--;
		qh_put(qh);
		urb->hc_private = nullptr;
	}
	if (urb->unlink_status == 0 && (status == -EINPROGRESS || status == -EREMOTEIO))
		status = 0;
	struct usb_hcd *hcd = ehci_to_hcd(ehci);
	usb_hcd_unlink_urb_from_ep(hcd, urb);
	spin_unlock_irqs_off(&ehci->lock);
	usb_hcd_giveback_urb(hcd, urb, status);
	spin_lock_irqs_off(&ehci->lock);
}

// Builds the qTD list of urb on head; -ENOMEM frees what was built.
int qh_urb_transaction(struct ehci_hcd *ehci, struct urb *urb, struct list_head *head, gfp_t flags)
{
	struct ehci_qtd *qtd = ehci_qtd_alloc(ehci, flags), *qtd_prev;
	if (!qtd)
		return -ENOMEM;
	list_add_tail(&qtd->qtd_list, head);
	qtd->urb = urb;

	u32 token = QTD_STS_ACTIVE | EHCI_TUNE_CERR << 10;
	size_t len = urb->buffer_length;
	bool is_input = usb_pipein(urb->pipe);
	dma_addr_t buf = urb->buffer_bus_address;

	if (usb_pipecontrol(urb->pipe)) {
		qtd_fill(qtd, urb->setup_bus_address, sizeof(struct usb_ctrlrequest), token | QTD_PID_SETUP << 8, 8);
		token ^= QTD_TOGGLE; // DATA1 after SETUP
		qtd_prev = qtd;
		if (!(qtd = ehci_qtd_alloc(ehci, flags)))
			goto cleanup;
		qtd->urb = urb;
		qtd_prev->hw_next = QTD_NEXT(qtd->qtd_dma);
		list_add_tail(&qtd->qtd_list, head);
		if (len == 0) // the status stage is IN
			token |= QTD_PID_IN << 8;
	}
	if (is_input)
		token |= QTD_PID_IN << 8;

	{
		unsigned int maxpacket = urb->endpoint->desc.wMaxPacketSize & 0x7ff;
		if (!maxpacket)
			goto cleanup;
		for (;;) {
			size_t this_len = qtd_fill(qtd, buf, len, token, maxpacket);
			len -= this_len;
			buf += this_len;
			if (is_input)
				qtd->hw_alt_next = ehci->async->hw_alt_next;
			if ((maxpacket & (this_len + (maxpacket - 1))) == 0)
				token ^= QTD_TOGGLE;
			if (len == 0)
				break;
			qtd_prev = qtd;
			if (!(qtd = ehci_qtd_alloc(ehci, flags)))
				goto cleanup;
			qtd->urb = urb;
			qtd_prev->hw_next = QTD_NEXT(qtd->qtd_dma);
			list_add_tail(&qtd->qtd_list, head);
		}
		if (!(urb->flags & reject_short) || usb_pipecontrol(urb->pipe))
			qtd->hw_alt_next = EHCI_LIST_END;

		if (urb->buffer_length != 0) {
			bool one_more = false;
			if (usb_pipecontrol(urb->pipe)) {
				one_more = true;
				token ^= QTD_PID_IN << 8; // status in the other direction
				token |= QTD_TOGGLE;
			} else if (usb_pipebulk(urb->pipe) && (urb->flags & end_with_zero_packet) &&
				   !(urb->buffer_length % maxpacket))
				one_more = true;
			if (one_more) {
				qtd_prev = qtd;
				if (!(qtd = ehci_qtd_alloc(ehci, flags)))
					goto cleanup;
				qtd->urb = urb;
				qtd_prev->hw_next = QTD_NEXT(qtd->qtd_dma);
				list_add_tail(&qtd->qtd_list, head);
				qtd_fill(qtd, 0, 0, token, 0);
			}
		}
	}
	if (!(urb->flags & no_completion_interrupt))
		qtd->hw_token |= QTD_IOC;
	return 0;

cleanup:
	qtd_list_free(ehci, head);
	return -ENOMEM;
}

namespace {

// Bandwidth figures of an interrupt QH (period in frames).
void qh_interrupt_budget(struct ehci_hcd *ehci, struct ehci_qh *qh, struct urb *urb, unsigned int maxp,
			 unsigned int mult, bool is_input)
{
	qh->usecs = (u8)min_t(long, 255, NS_TO_US(usb_calc_bus_time(USB_SPEED_HIGH, is_input, 0, mult * maxp)));
	qh->start = NO_FRAME;
	if (urb->device->speed == USB_SPEED_HIGH) {
		qh->c_usecs = 0;
		int interval = urb->interval;
		if (interval > 1 && interval < 8)
			interval = 1; // below a frame: every microframe
		qh->period = interval >> 3;
		if (qh->period > ehci->periodic_size) {
			qh->period = ehci->periodic_size;
			urb->interval = qh->period << 3;
		}
	} else {
		// Split transactions: the high-speed start and complete parts.
		unsigned int think = urb->device->translator ? urb->device->translator->think_time : 0;
		long fs_time = usb_calc_bus_time(urb->device->speed, is_input, 0, maxp);
		if (is_input) {
			qh->c_usecs = qh->usecs + 1;
			qh->usecs = 1;
		} else {
			qh->usecs += 1;
			qh->c_usecs = 1;
		}
		qh->tt_usecs = (u16)NS_TO_US(think + fs_time);
		qh->period = urb->interval;
		if (qh->period > ehci->periodic_size) {
			qh->period = ehci->periodic_size;
			urb->interval = qh->period;
		}
	}
}

} // namespace

// A new idle QH for urb's endpoint, or nullptr (no memory, or a maximum
// packet or speed the controller cannot carry).
struct ehci_qh *qh_make(struct ehci_hcd *ehci, struct urb *urb, gfp_t flags)
{
	struct usb_device *udev = urb->device;
	bool is_input = usb_pipein(urb->pipe);
	unsigned int type = usb_pipetype(urb->pipe);
	u16 wmax = urb->endpoint->desc.wMaxPacketSize;
	unsigned int maxp = wmax & 0x7ff, mult = 1 + ((wmax >> 11) & 3);
	if (maxp > 1024)
		return nullptr;

	struct ehci_qh *qh = ehci_qh_alloc(ehci, flags);
	if (!qh)
		return nullptr;
	if (type == PIPE_INTERRUPT)
		qh_interrupt_budget(ehci, qh, urb, maxp, mult, is_input);
	qh->dev = udev;

	u32 info1 = usb_pipedevice(urb->pipe) | usb_pipeendpoint(urb->pipe) << 8;
	u32 info2 = 0;
	switch (udev->speed) {
	case USB_SPEED_LOW:
		info1 |= 1 << 12;
		[[fallthrough]];
	case USB_SPEED_FULL:
		if (type == PIPE_CONTROL)
			info1 |= QH_CONTROL_EP | QH_TOGGLE_CTL;
		info1 |= maxp << 16;
		info2 |= EHCI_TUNE_MULT_TT << 30;
		if (udev->translator) {
			info2 |= (u32)udev->translator_port << 23;
			// A TDI root hub's own TT has no hub address.
			bool rh_tt = ehci->is_tdi_rh_tt && udev->translator->hub == ehci_to_hcd(ehci)->self.root_hub;
			if (!rh_tt && udev->translator->hub)
				info2 |= (u32)udev->translator->hub->devnum << 16;
		}
		break;
	case USB_SPEED_HIGH:
		info1 |= 2 << 12;
		if (type == PIPE_CONTROL) {
			info1 |= EHCI_TUNE_RL_HS << 28 | 64 << 16 | QH_TOGGLE_CTL;
			info2 |= EHCI_TUNE_MULT_HS << 30;
		} else if (type == PIPE_BULK) {
			info1 |= EHCI_TUNE_RL_HS << 28 | maxp << 16;
			info2 |= EHCI_TUNE_MULT_HS << 30;
		} else {
			info1 |= maxp << 16;
			info2 |= mult << 30;
		}
		break;
	default:
		qh_put(qh);
		return nullptr;
	}

	qh->qh_state = QH_STATE_IDLE;
	qh->hw_info1 = info1;
	qh->hw_info2 = info2;
	usb_settoggle(udev, usb_pipeendpoint(urb->pipe), !is_input, 1);
	qh_refresh(ehci, qh);
	return qh;
}

// Queues qtd_list on the endpoint's QH (made on first use) behind what it
// holds: the list's first qTD takes the place of the QH's dummy, so the
// controller never sees a half-built queue. nullptr: no QH.
struct ehci_qh *qh_append_tds(struct ehci_hcd *ehci, struct urb *urb, struct list_head *qtd_list)
{
	auto *qh = static_cast<struct ehci_qh *>(urb->endpoint->hcpriv);
	if (!qh) {
		qh = qh_make(ehci, urb, GFP_ATOMIC);
		urb->endpoint->hcpriv = qh;
		if (!qh)
			return nullptr;
	}
	// A reset device answers at address 0 for a while.
	if (usb_pipeendpoint(urb->pipe) == 0 && usb_pipedevice(urb->pipe) == 0)
		qh->hw_info1 &= ~QH_ADDR_MASK;

	if (!list_empty(qtd_list)) {
		struct ehci_qtd *qtd = qtd_of(qtd_list->next);
		u32 token = qtd->hw_token;
		qtd->hw_token = QTD_STS_HALT;
		ehci_wmb();

		struct ehci_qtd *dummy = qh->dummy;
		dma_addr_t dma = dummy->qtd_dma;
		*dummy = *qtd;
		dummy->qtd_dma = dma;
		list_del(&qtd->qtd_list);
		list_add(&dummy->qtd_list, qtd_list);
		list_splice_tail(qtd_list, &qh->qtd_list);

		qtd_init(qtd, qtd->qtd_dma);
		qh->dummy = qtd;
		struct ehci_qtd *last = qtd_of(qh->qtd_list.prev);
		last->hw_next = QTD_NEXT(qtd->qtd_dma);
		ehci_wmb();
		dummy->hw_token = token; // the controller may run it now
		urb->hc_private = qh_get(qh);
	}
	return qh;
}

namespace {

int submit_async(struct ehci_hcd *ehci, struct urb *urb, struct list_head *qtd_list)
{
	struct usb_hcd *hcd = ehci_to_hcd(ehci);
	struct ehci_qh *qh = nullptr;
	int rc;
	{
		irqsave_guard guard(ehci->lock);
		if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags))
			rc = -ESHUTDOWN;
		else if ((rc = usb_hcd_link_urb_to_ep(hcd, urb)) == 0) {
			qh = qh_append_tds(ehci, urb, qtd_list);
			if (!qh) {
				usb_hcd_unlink_urb_from_ep(hcd, urb);
				rc = -ENOMEM;
			} else if (qh->qh_state == QH_STATE_IDLE)
				qh_link_async(ehci, qh_get(qh));
		}
	}
	if (!qh)
		qtd_list_free(ehci, qtd_list);
	return rc;
}

void iaa_watchdog_start(struct ehci_hcd *ehci)
{
	if (timer_pending(&ehci->iaa_watchdog))
		dev_printk(KERN_WARNING, ehci_dev(ehci), "IAA watchdog already pending\n");
	mod_timer(&ehci->iaa_watchdog, jiffies + msecs_to_jiffies(10));
}

// Takes a linked ring QH out, now or after the unlink in progress.
void unlink_async(struct ehci_hcd *ehci, struct ehci_qh *qh)
{
	if (!HC_IS_RUNNING(ehci_to_hcd(ehci)->state) && ehci->reclaim)
		end_unlink_async(ehci);
	if (qh->qh_state == QH_STATE_COMPLETING) {
		qh->needs_unlink = 1; // qh_completions finishes it
		return;
	}
	if (qh->qh_state != QH_STATE_LINKED)
		return;
	if (ehci->reclaim) {
		struct ehci_qh *last = ehci->reclaim;
		while (last->reclaim)
			last = last->reclaim;
		qh->qh_state = QH_STATE_UNLINK_WAIT;
		last->reclaim = qh;
	} else
		start_unlink_async(ehci, qh);
}

// The status a finished or halted qTD gives its URB, its bytes counted.
int qtd_copy_status(struct urb *urb, size_t length, u32 token)
{
	if (QTD_PID(token) != QTD_PID_SETUP)
		urb->actual_bytes += length - QTD_LENGTH(token);
	if (urb->unlink_status)
		return -EINPROGRESS;
	int status = -EINPROGRESS;
	if (QTD_LENGTH(token) && QTD_PID(token) == QTD_PID_IN)
		status = -EREMOTEIO; // a short read ends the URB
	if (token & QTD_STS_HALT) {
		if (token & QTD_STS_BABBLE)
			status = -EOVERFLOW;
		else if (token & QTD_STS_MMF)
			status = -EPROTO;
		else if (token & QTD_STS_DBE)
			status = QTD_PID(token) == QTD_PID_IN ? -ENOSR : -ECOMM;
		else if (QTD_CERR(token))
			status = -EPIPE; // stall
		else
			status = -EPROTO;
	}
	return status;
}

bool is_short_read(u32 token) { return QTD_LENGTH(token) && QTD_PID(token) == QTD_PID_IN; }

// A split transaction that failed may leave the hub's TT buffer busy:
// the hub driver clears it (not for interrupt endpoints, and not for a
// TDI root hub's own TT).
void ehci_clear_tt_buffer(struct ehci_hcd *ehci, struct urb *urb, u32 token)
{
	struct usb_tt *tt = urb->device->translator;
	if (!tt || usb_pipeint(urb->pipe) || urb->device->speed == USB_SPEED_HIGH)
		return;
	if (ehci->is_tdi_rh_tt && tt->hub == ehci_to_hcd(ehci)->self.root_hub)
		return;
	if ((token & QTD_STS_MMF) || QTD_CERR(token) == 0)
		usb_hub_tt_clear_buffer(urb->device, urb->pipe);
}

// What a QH looks like after its completions: an idle QH's overlay is
// refreshed, a linked one is rescheduled or leaves the ring.
void qh_after_completions(struct ehci_hcd *ehci, struct ehci_qh *qh, u8 state)
{
	if (state == QH_STATE_IDLE)
		qh_refresh(ehci, qh);
	else if (state == QH_STATE_LINKED) {
		if (qh->hw_info2 & QH_SMASK) {
			intr_deschedule(ehci, qh);
			(void)qh_schedule(ehci, qh);
		} else
			unlink_async(ehci, qh);
	}
}

} // namespace

// Gives back the URBs whose qTDs the controller finished, and those of a
// stopped queue that were unlinked or failed; returns how many.
unsigned int qh_completions(struct ehci_hcd *ehci, struct ehci_qh *qh)
{
	if (list_empty(&qh->qtd_list))
		return 0;
	struct ehci_qtd *last = nullptr, *end = qh->dummy;
	int last_status = -EINPROGRESS;
	unsigned int count = 0;
	u8 state = qh->qh_state;
	qh->qh_state = QH_STATE_COMPLETING;
	qh->needs_unlink = 0;
	bool stopped = state == QH_STATE_IDLE;
	bool running = HC_IS_RUNNING(ehci_to_hcd(ehci)->state);

	struct list_head *entry, *tmp;
	list_for_each_safe(entry, tmp, &qh->qtd_list)
	{
		struct ehci_qtd *qtd = qtd_of(entry);
		struct urb *urb = qtd->urb;
		if (last) {
			if (last->urb != urb) {
				ehci_urb_done(ehci, last->urb, last_status);
				count++;
				last_status = -EINPROGRESS;
			}
			ehci_qtd_free(ehci, last);
			last = nullptr;
		}
		if (qtd == end) // submitted during a completion
			break;

		u32 token = qtd->hw_token;
	retry_xacterr:
		if (!(token & QTD_STS_ACTIVE)) {
			if (token & QTD_STS_HALT) {
				// Transaction errors are retried in software a while.
				if ((token & QTD_STS_XACT) && QTD_CERR(token) == 0 && qh->xacterrs > 0 &&
				    !urb->unlink_status) {
					qh->xacterrs--;
					token &= ~QTD_STS_HALT;
					token |= QTD_STS_ACTIVE | EHCI_TUNE_CERR << 10;
					qtd->hw_token = token;
					ehci_wmb();
					qh->hw_token = token;
					goto retry_xacterr;
				}
				stopped = true;
			} else if (is_short_read(token) && !(qtd->hw_alt_next & EHCI_LIST_END)) {
				// The queue stops at a short read that has somewhere to go.
				stopped = true;
				qh->hw_token |= QTD_STS_HALT;
				ehci_wmb();
			}
		} else if (!stopped && running) {
			break; // the controller is still at it
		} else {
			stopped = true;
			if (!running)
				last_status = -ESHUTDOWN;
			else if (last_status == -EINPROGRESS && !urb->unlink_status)
				continue;
			if (state == QH_STATE_IDLE && QTD_NEXT(qtd->qtd_dma) == qh->hw_current)
				token = qh->hw_token; // the overlay is newer
			if (!(qh->hw_token & QTD_STS_HALT)) {
				qh->hw_token |= QTD_STS_HALT;
				ehci_wmb();
			}
		}

		if (last_status == -EINPROGRESS) {
			last_status = qtd_copy_status(urb, qtd->length, token);
			if (last_status == -EREMOTEIO && (qtd->hw_alt_next & EHCI_LIST_END))
				last_status = -EINPROGRESS;
			if (last_status != -EINPROGRESS && last_status != -EREMOTEIO)
				ehci_clear_tt_buffer(ehci, urb, token);
		}
		if (stopped && qtd->qtd_list.prev != &qh->qtd_list)
			qtd_of(qtd->qtd_list.prev)->hw_next = qtd->hw_next;
		list_del(&qtd->qtd_list);
		last = qtd;
		qh->xacterrs = QH_XACTERR_MAX;
	}
	if (last) {
		ehci_urb_done(ehci, last->urb, last_status);
		count++;
		ehci_qtd_free(ehci, last);
	}

	qh->qh_state = state;
	if (stopped || qh->hw_qtd_next == EHCI_LIST_END || qh->needs_unlink) {
		qh->needs_unlink = 0;
		qh_after_completions(ehci, qh, state);
	}
	return count;
}

void start_unlink_async(struct ehci_hcd *ehci, struct ehci_qh *qh)
{
	u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
	if (qh == ehci->async) {
		// Turning the schedule off: the head never leaves the ring.
		if (ehci_to_hcd(ehci)->state != HC_STATE_HALT && !ehci->reclaim) {
			ehci_writel(ehci, cmd & ~CMD_ASE, EHCI_USBCMD);
			ehci_wmb();
			timer_action_done(ehci, TIMER_ASYNC_OFF);
		}
		return;
	}
	qh->qh_state = QH_STATE_UNLINK;
	ehci->reclaim = qh_get(qh);
	struct ehci_qh *prev = ehci->async;
	while (prev->qh_next.qh != qh)
		prev = prev->qh_next.qh;
	prev->hw_next = qh->hw_next;
	prev->qh_next = qh->qh_next;
	ehci_wmb();
	if (!HC_IS_RUNNING(ehci_to_hcd(ehci)->state)) {
		end_unlink_async(ehci);
		return;
	}
	// The controller may still hold the QH until it has advanced.
	ehci_writel(ehci, cmd | CMD_IAAD, EHCI_USBCMD);
	(void)ehci_readl(ehci, EHCI_USBCMD);
	iaa_watchdog_start(ehci);
}

void end_unlink_async(struct ehci_hcd *ehci)
{
	struct ehci_qh *qh = ehci->reclaim;
	del_timer(&ehci->iaa_watchdog);
	qh->qh_state = QH_STATE_IDLE;
	qh->qh_next.qh = nullptr;
	qh_put(qh); // the reclaim's reference

	struct ehci_qh *next = qh->reclaim;
	ehci->reclaim = next;
	qh->reclaim = nullptr;

	qh_completions(ehci, qh);
	if (!list_empty(&qh->qtd_list) && HC_IS_RUNNING(ehci_to_hcd(ehci)->state))
		qh_link_async(ehci, qh);
	else {
		qh_put(qh); // the ring's reference
		if (HC_IS_RUNNING(ehci_to_hcd(ehci)->state) && !ehci->async->qh_next.qh)
			timer_action(ehci, TIMER_ASYNC_OFF);
	}
	if (next) {
		ehci->reclaim = nullptr;
		start_unlink_async(ehci, next);
	}
}

namespace {

void scan_async(struct ehci_hcd *ehci)
{
	bool shrink = false;
	ehci->stamp = ehci_readl(ehci, EHCI_FRINDEX);
	timer_action_done(ehci, TIMER_ASYNC_SHRINK);
rescan:
	for (struct ehci_qh *qh = ehci->async->qh_next.qh; qh; qh = qh->qh_next.qh) {
		if (!list_empty(&qh->qtd_list) && qh->stamp != ehci->stamp) {
			// Completions drop the lock: walk the ring again after any.
			qh_get(qh);
			qh->stamp = ehci->stamp;
			unsigned int given = qh_completions(ehci, qh);
			qh_put(qh);
			if (given)
				goto rescan;
		}
		// Idle QHs leave the ring after some 5 frames.
		if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED) {
			if (!ehci->reclaim && ((ehci->stamp - qh->stamp) & 0x1fff) >= 40)
				start_unlink_async(ehci, qh);
			else
				shrink = true;
		}
	}
	if (shrink)
		timer_action(ehci, TIMER_ASYNC_SHRINK);
}

void ehci_watchdog(unsigned long param)
{
	auto *ehci = reinterpret_cast<struct ehci_hcd *>(param);
	irqsave_guard guard(ehci->lock);
	if (test_bit(TIMER_ASYNC_OFF, &ehci->actions))
		start_unlink_async(ehci, ehci->async);
	ehci_work(ehci);
}

// Makes up for a lost async-advance interrupt.
void ehci_iaa_watchdog(unsigned long param)
{
	auto *ehci = reinterpret_cast<struct ehci_hcd *>(param);
	irqsave_guard guard(ehci->lock);
	if (!ehci->reclaim || timer_pending(&ehci->iaa_watchdog) || !HC_IS_RUNNING(ehci_to_hcd(ehci)->state))
		return;
	u32 cmd = ehci_readl(ehci, EHCI_USBCMD);
	if (cmd & CMD_IAAD)
		ehci_writel(ehci, cmd & ~CMD_IAAD, EHCI_USBCMD);
	u32 status = ehci_readl(ehci, EHCI_USBSTS);
	if ((status & STS_IAA) || !(cmd & CMD_IAAD)) {
		ehci_writel(ehci, STS_IAA, EHCI_USBSTS);
	}
	end_unlink_async(ehci);
}

} // namespace

void timer_action_done(struct ehci_hcd *ehci, enum ehci_timer_action action) { clear_bit(action, &ehci->actions); }

void timer_action(struct ehci_hcd *ehci, enum ehci_timer_action action)
{
	// A pending shrink or off is not put off by anything else.
	if (timer_pending(&ehci->watchdog) &&
	    (ehci->actions & (1ul << TIMER_ASYNC_SHRINK | 1ul << TIMER_ASYNC_OFF)))
		return;
	if (test_and_set_bit(action, &ehci->actions))
		return;
	unsigned long t;
	switch (action) {
	case TIMER_IO_WATCHDOG:
		t = 100;
		break;
	case TIMER_ASYNC_OFF:
		t = 50;
		break;
	default:
		t = 6;
		break;
	}
	mod_timer(&ehci->watchdog, jiffies + msecs_to_jiffies(t));
}

void ehci_timers_init(struct ehci_hcd *ehci)
{
	init_timer(&ehci->watchdog);
	ehci->watchdog.function = ehci_watchdog;
	ehci->watchdog.data = reinterpret_cast<unsigned long>(ehci);
	init_timer(&ehci->iaa_watchdog);
	ehci->iaa_watchdog.function = ehci_iaa_watchdog;
	ehci->iaa_watchdog.data = reinterpret_cast<unsigned long>(ehci);
}

void ehci_work(struct ehci_hcd *ehci)
{
	timer_action_done(ehci, TIMER_IO_WATCHDOG);
	if (ehci->scanning)
		return;
	ehci->scanning = 1;
	scan_async(ehci);
	if (ehci->next_uframe != -1)
		scan_periodic(ehci);
	ehci->scanning = 0;
	// Lost interrupts are made up for by the watchdog.
	if (HC_IS_RUNNING(ehci_to_hcd(ehci)->state) && (ehci->async->qh_next.ptr || ehci->periodic_sched))
		timer_action(ehci, TIMER_IO_WATCHDOG);
}

int ehci_urb_enqueue(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	struct list_head qtd_list;
	INIT_LIST_HEAD(&qtd_list);
	switch (usb_pipetype(urb->pipe)) {
	case PIPE_CONTROL:
		if (urb->buffer_length > EHCI_MAX_CONTROL)
			return -EMSGSIZE;
		[[fallthrough]];
	case PIPE_BULK:
		if (int err = qh_urb_transaction(ehci, urb, &qtd_list, mem_flags); err)
			return err;
		return submit_async(ehci, urb, &qtd_list);
	case PIPE_INTERRUPT:
		if (int err = qh_urb_transaction(ehci, urb, &qtd_list, mem_flags); err)
			return err;
		return intr_submit(ehci, urb, &qtd_list, mem_flags);
	default:
		return ehci_iso_submit(ehci, urb, mem_flags);
	}
}

int ehci_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	irqsave_guard guard(ehci->lock);
	int rc = usb_hcd_check_unlink_urb(hcd, urb, status);
	if (rc)
		return rc;
	auto *qh = static_cast<struct ehci_qh *>(urb->hc_private);
	switch (usb_pipetype(urb->pipe)) {
	case PIPE_CONTROL:
	case PIPE_BULK:
		if (!qh)
			break;
		if (qh->qh_state == QH_STATE_LINKED || qh->qh_state == QH_STATE_COMPLETING)
			unlink_async(ehci, qh);
		else if (qh->qh_state == QH_STATE_IDLE)
			dev_printk(KERN_WARNING, ehci_dev(ehci), "unlink of idle qh %p\n", qh);
		break;
	case PIPE_INTERRUPT:
		if (!qh)
			break;
		if (qh->qh_state == QH_STATE_LINKED)
			intr_deschedule(ehci, qh);
		if (qh->qh_state != QH_STATE_IDLE)
			break;
		qh_completions(ehci, qh);
		if (!list_empty(&qh->qtd_list) && HC_IS_RUNNING(hcd->state)) {
			rc = qh_schedule(ehci, qh);
			if (rc)
				dev_printk(KERN_ERR, ehci_dev(ehci), "can't reschedule qh %p, err %d", qh, rc);
		}
		break;
	default: // isochronous: given back by the next scan
		break;
	}
	return rc;
}

void ehci_endpoint_disable(struct usb_hcd *hcd, struct usb_ep_record *ep)
{
	struct ehci_hcd *ehci = hcd_to_ehci(hcd);
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		if (!ep->hcpriv)
			return spin_unlock_irqrestore(&ehci->lock, flags);
		bool wait = false;
		if ((ep->desc.bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_ISOC)
			wait = !ehci_iso_stream_idle(ehci, ep);
		else {
			auto *qh = static_cast<struct ehci_qh *>(ep->hcpriv);
			if (!HC_IS_RUNNING(hcd->state))
				qh->qh_state = QH_STATE_IDLE;
			struct ehci_qh *tmp = ehci->async->qh_next.qh;
			switch (qh->qh_state) {
			case QH_STATE_LINKED:
				while (tmp && tmp != qh)
					tmp = tmp->qh_next.qh;
				if (tmp) {
					unlink_async(ehci, qh);
					wait = true;
				}
				break;
			case QH_STATE_UNLINK:
			case QH_STATE_UNLINK_WAIT:
				wait = true;
				break;
			default:
				break;
			}
			if (!wait) {
				if (qh->qh_state == QH_STATE_IDLE && list_empty(&qh->qtd_list))
					qh_put(qh);
				else // its URBs were to be unlinked first: leak it
					dev_printk(KERN_ERR, ehci_dev(ehci), "qh %p (#%02x) state %d%s\n", qh,
						   ep->desc.bEndpointAddress, qh->qh_state,
						   list_empty(&qh->qtd_list) ? "" : " (has tds)");
				ep->hcpriv = nullptr;
			}
		}
		spin_unlock_irqrestore(&ehci->lock, flags);
		if (!wait)
			return;
		schedule_timeout_uninterruptible(1);
	}
}
