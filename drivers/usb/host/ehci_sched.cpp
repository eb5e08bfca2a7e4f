// The EHCI periodic schedule: a frame list whose chains share interrupt
// QHs (slow ones first, so faster ones are interior nodes), the bandwidth
// checks of microframes and transaction translators, and the scan that
// collects periodic completions.
#include "ehci.h"
#include <quarn/errno.h>
#include <quarn/delay.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// The periodic status follows its enable at the next frame boundary; an
// emulated controller on a busy host can be many frames late.
constexpr int PERIODIC_STATUS_WAIT_US = 20 * 1000;

// The shadow successor of the element in *periodic, whose hardware link
// type is tag.
union ehci_shadow *periodic_next_shadow(union ehci_shadow *periodic, u32 tag)
{
	switch (tag) {
	case Q_TYPE_QH:
		return &periodic->qh->qh_next;
	case Q_TYPE_ITD:
		return &periodic->itd->itd_next;
	default:
		return &periodic->sitd->sitd_next;
	}
}

// Takes ptr out of frame's chain (hardware and shadow together).
void periodic_unlink(struct ehci_hcd *ehci, unsigned int frame, void *ptr)
{
	union ehci_shadow *prev_p = &ehci->pshadow[frame];
	u32 *hw_p = &ehci->periodic[frame];
	union ehci_shadow here = *prev_p;
	while (here.ptr && here.ptr != ptr) {
		prev_p = periodic_next_shadow(prev_p, Q_NEXT_TYPE(*hw_p));
		hw_p = here.hw_next;
		here = *prev_p;
	}
	if (!here.ptr) // a shared interior QH left by an earlier pass
		return;
	u32 type = Q_NEXT_TYPE(*hw_p);
	*prev_p = *periodic_next_shadow(&here, type);
	*hw_p = *here.hw_next;
}

bool same_tt(struct usb_device *dev1, struct usb_device *dev2)
{
	if (!dev1->translator || !dev2->translator || dev1->translator != dev2->translator)
		return false;
	if (dev1->translator->multi)
		return dev1->translator_port == dev2->translator_port;
	return true;
}

constexpr u16 max_tt_usecs[8] = {125, 125, 125, 125, 125, 125, 30, 0};

// Full-speed time beyond a microframe's share moves into the next one.
void carryover_tt_bandwidth(u16 tt_usecs[8])
{
	for (int i = 0; i < 7; i++)
		if (max_tt_usecs[i] < tt_usecs[i]) {
			tt_usecs[i + 1] += tt_usecs[i] - max_tt_usecs[i];
			tt_usecs[i] = max_tt_usecs[i];
		}
}

unsigned int tt_start_uframe(struct ehci_hcd *ehci, u32 mask)
{
	unsigned int smask = mask & QH_SMASK;
	if (!smask) {
		dev_printk(KERN_ERR, ehci_dev(ehci), "invalid empty smask!\n");
		return 7; // no room there: counts as a failure
	}
	return __builtin_ffs(smask) - 1;
}

// The full-speed time the TT of dev already carries in frame, per
// microframe of its start split.
void periodic_tt_usecs(struct ehci_hcd *ehci, struct usb_device *dev, unsigned int frame, u16 tt_usecs[8])
{
	u32 *hw_p = &ehci->periodic[frame];
	union ehci_shadow *q = &ehci->pshadow[frame];
	memset(tt_usecs, 0, 8 * sizeof(u16));
	while (q->ptr) {
		switch (Q_NEXT_TYPE(*hw_p)) {
		case Q_TYPE_QH:
			if (same_tt(dev, q->qh->dev))
				tt_usecs[tt_start_uframe(ehci, q->qh->hw_info2)] += q->qh->tt_usecs;
			hw_p = &q->qh->hw_next;
			q = &q->qh->qh_next;
			break;
		case Q_TYPE_SITD:
			if (same_tt(dev, q->sitd->urb->device))
				tt_usecs[tt_start_uframe(ehci, q->sitd->hw_uframe)] += ehci_sitd_tt_usecs(q->sitd);
			hw_p = &q->sitd->hw_next;
			q = &q->sitd->sitd_next;
			break;
		default:
			hw_p = q->hw_next;
			q = periodic_next_shadow(q, Q_NEXT_TYPE(*hw_p));
			break;
		}
	}
	carryover_tt_bandwidth(tt_usecs);
	if (max_tt_usecs[7] < tt_usecs[7])
		dev_printk(KERN_ERR, ehci_dev(ehci), "frame %d tt sched overrun: %d usecs\n", frame,
			   tt_usecs[7] - max_tt_usecs[7]);
}

} // namespace

unsigned int periodic_usecs(struct ehci_hcd *ehci, unsigned int frame, unsigned int uframe)
{
	u32 *hw_p = &ehci->periodic[frame];
	union ehci_shadow *q = &ehci->pshadow[frame];
	unsigned int usecs = 0;
	while (q->ptr) {
		switch (Q_NEXT_TYPE(*hw_p)) {
		case Q_TYPE_QH:
			if (q->qh->hw_info2 & (1u << uframe))
				usecs += q->qh->usecs;
			if (q->qh->hw_info2 & (1u << (8 + uframe)))
				usecs += q->qh->c_usecs;
			hw_p = &q->qh->hw_next;
			q = &q->qh->qh_next;
			break;
		case Q_TYPE_ITD:
			if (q->itd->hw_transaction[uframe])
				usecs += ehci_itd_usecs(q->itd);
			hw_p = &q->itd->hw_next;
			q = &q->itd->itd_next;
			break;
		case Q_TYPE_SITD:
			if (q->sitd->hw_uframe & (1u << uframe))
				usecs += q->sitd->hw_fullspeed_ep & SITD_DIR_IN ? ehci_sitd_usecs(q->sitd) : 4;
			if (q->sitd->hw_uframe & (1u << (8 + uframe)))
				usecs += ehci_sitd_c_usecs(q->sitd);
			hw_p = &q->sitd->hw_next;
			q = &q->sitd->sitd_next;
			break;
		default: // FSTN: costs nothing here
			hw_p = q->hw_next;
			q = periodic_next_shadow(q, Q_TYPE_SITD);
			break;
		}
	}
	return usecs;
}

// Whether usecs more fit microframe uframe of every period-th frame from
// frame on (every microframe 0-6 of every frame for period 0): 80% of
// each microframe may be periodic.
int check_period(struct ehci_hcd *ehci, unsigned int frame, unsigned int uframe, unsigned int period,
		 unsigned int usecs)
{
	if (uframe >= 8 || usecs > 100)
		return 0;
	unsigned int allowed = 100 - usecs;
	if (period == 0) {
		for (; frame < ehci->periodic_size; frame++)
			for (unsigned int uf = 0; uf < 7; uf++)
				if (periodic_usecs(ehci, frame, uf) > allowed)
					return 0;
	} else {
		for (; frame < ehci->periodic_size; frame += period)
			if (periodic_usecs(ehci, frame, uframe) > allowed)
				return 0;
	}
	return 1;
}

bool tt_available(struct ehci_hcd *ehci, unsigned int period, struct usb_device *dev, unsigned int frame,
		  unsigned int uframe, u16 usecs)
{
	if (period == 0 || uframe >= 7)
		return false;
	for (; frame < ehci->periodic_size; frame += period) {
		u16 tt_usecs[8];
		periodic_tt_usecs(ehci, dev, frame, tt_usecs);
		if (max_tt_usecs[uframe] <= tt_usecs[uframe])
			return false;
		// A transfer over a microframe needs the ones it covers empty.
		if (usecs > 125)
			for (unsigned int i = uframe; i < uframe + usecs / 125 && i < 8; i++)
				if (tt_usecs[i])
					return false;
		tt_usecs[uframe] += usecs;
		carryover_tt_bandwidth(tt_usecs);
		if (max_tt_usecs[7] < tt_usecs[7])
			return false;
	}
	return true;
}

namespace {

// 0 with *c_maskp set when qh fits from frame and uframe on; -ENOSPC.
int check_intr_schedule(struct ehci_hcd *ehci, unsigned int frame, unsigned int uframe, const struct ehci_qh *qh,
			u32 *c_maskp)
{
	if (qh->c_usecs && uframe >= 6) // no complete split would fit the frame
		return -ENOSPC;
	if (!check_period(ehci, frame, uframe, qh->period, qh->usecs))
		return -ENOSPC;
	if (!qh->c_usecs) {
		*c_maskp = 0;
		return 0;
	}
	if (!tt_available(ehci, qh->period, qh->dev, frame, uframe, qh->tt_usecs))
		return -ENOSPC;
	u32 mask = 0;
	for (unsigned int i = uframe + 1; i < 8 && i < uframe + 4; i++) {
		if (!check_period(ehci, frame, i, qh->period, qh->c_usecs))
			return -ENOSPC;
		mask |= 1u << i;
	}
	*c_maskp = mask << 8;
	return 0;
}

// Links qh into every period-th frame from its start, behind slower QHs.
int qh_link_periodic(struct ehci_hcd *ehci, struct ehci_qh *qh)
{
	unsigned int period = qh->period ? qh->period : 1;
	for (unsigned int i = qh->start; i < ehci->periodic_size; i += period) {
		union ehci_shadow *prev = &ehci->pshadow[i];
		u32 *hw_p = &ehci->periodic[i];
		union ehci_shadow here = *prev;
		// Isochronous descriptors come first in each chain.
		while (here.ptr) {
			u32 type = Q_NEXT_TYPE(*hw_p);
			if (type == Q_TYPE_QH)
				break;
			prev = periodic_next_shadow(prev, type);
			hw_p = here.hw_next;
			here = *prev;
		}
		while (here.ptr && qh != here.qh) {
			if (qh->period > here.qh->period)
				break;
			prev = &here.qh->qh_next;
			hw_p = &here.qh->hw_next;
			here = *prev;
		}
		if (qh != here.qh) {
			qh->qh_next = here;
			if (here.qh)
				qh->hw_next = *hw_p;
			ehci_wmb();
			prev->qh = qh;
			*hw_p = QH_NEXT(qh->qh_dma);
		}
	}
	qh->qh_state = QH_STATE_LINKED;
	qh->xacterrs = QH_XACTERR_MAX;
	qh_get(qh);
	ehci_to_hcd(ehci)->self.periodic_bandwidth +=
		qh->period ? (qh->usecs + qh->c_usecs) / qh->period : qh->usecs * 8;
	return enable_periodic(ehci);
}

void qh_unlink_periodic(struct ehci_hcd *ehci, struct ehci_qh *qh)
{
	unsigned int period = qh->period ? qh->period : 1;
	for (unsigned int i = qh->start; i < ehci->periodic_size; i += period)
		periodic_unlink(ehci, i, qh);
	ehci_to_hcd(ehci)->self.periodic_bandwidth -=
		qh->period ? (qh->usecs + qh->c_usecs) / qh->period : qh->usecs * 8;
	qh->qh_state = QH_STATE_UNLINK;
	qh->qh_next.ptr = nullptr;
	qh_put(qh);
	(void)disable_periodic(ehci);
}

} // namespace

int enable_periodic(struct ehci_hcd *ehci)
{
	if (ehci->periodic_sched++)
		return 0;
	// Clearing the enable takes effect at a frame boundary only.
	if (int status = handshake_on_error_set_halt(ehci, EHCI_USBSTS, STS_PSS, 0, PERIODIC_STATUS_WAIT_US);
	    status)
		return status;
	ehci_writel(ehci, ehci_readl(ehci, EHCI_USBCMD) | CMD_PSE, EHCI_USBCMD);
	ehci_to_hcd(ehci)->state = HC_STATE_RUNNING;
	ehci->next_uframe = ehci_readl(ehci, EHCI_FRINDEX) % (ehci->periodic_size << 3);
	return 0;
}

int disable_periodic(struct ehci_hcd *ehci)
{
	if (--ehci->periodic_sched)
		return 0;
	// A status still lagging the enable is no reason to stop the bus: the
	// schedule is wanted off either way, and the controller follows.
	if (handshake(ehci, EHCI_USBSTS, STS_PSS, STS_PSS, PERIODIC_STATUS_WAIT_US) == -ENODEV)
		return -ENODEV;
	ehci_writel(ehci, ehci_readl(ehci, EHCI_USBCMD) & ~CMD_PSE, EHCI_USBCMD);
	ehci->next_uframe = -1;
	return 0;
}

int qh_schedule(struct ehci_hcd *ehci, struct ehci_qh *qh)
{
	qh_refresh(ehci, qh);
	qh->hw_next = EHCI_LIST_END;
	unsigned int frame = qh->start, uframe = 0;
	u32 c_mask = 0;
	int status = -ENOSPC;
	// The previous slots, if they still fit.
	if (frame < qh->period && (qh->hw_info2 & QH_SMASK)) {
		uframe = __builtin_ffs(qh->hw_info2 & QH_SMASK) - 1;
		status = check_intr_schedule(ehci, frame, uframe, qh, &c_mask);
	}
	if (status) {
		if (qh->period) {
			for (frame = qh->period; status && frame-- > 0;)
				for (uframe = 0; uframe < 8; uframe++)
					if ((status = check_intr_schedule(ehci, frame, uframe, qh, &c_mask)) == 0)
						break;
		} else {
			frame = 0;
			status = check_intr_schedule(ehci, 0, 0, qh, &c_mask);
		}
		if (status)
			return status;
		qh->start = (u16)frame;
		qh->hw_info2 &= ~(QH_CMASK | QH_SMASK);
		qh->hw_info2 |= qh->period ? 1u << uframe : QH_SMASK;
		qh->hw_info2 |= c_mask;
	}
	return qh_link_periodic(ehci, qh);
}

void intr_deschedule(struct ehci_hcd *ehci, struct ehci_qh *qh)
{
	qh_unlink_periodic(ehci, qh);
	// The controller may still be reading the QH, or finishing a split.
	udelay(list_empty(&qh->qtd_list) || (qh->hw_info2 & QH_CMASK) ? 2 : 55);
	qh->qh_state = QH_STATE_IDLE;
	qh->hw_next = EHCI_LIST_END;
	ehci_wmb();
}

int intr_submit(struct ehci_hcd *ehci, struct urb *urb, struct list_head *qtd_list, gfp_t)
{
	struct usb_hcd *hcd = ehci_to_hcd(ehci);
	int status;
	{
		irqsave_guard guard(ehci->lock);
		if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags))
			status = -ESHUTDOWN;
		else if ((status = usb_hcd_link_urb_to_ep(hcd, urb)) == 0) {
			struct list_head empty;
			INIT_LIST_HEAD(&empty);
			struct ehci_qh *qh = qh_append_tds(ehci, urb, &empty); // the QH alone
			if (!qh)
				status = -ENOMEM;
			else if (qh->qh_state == QH_STATE_IDLE)
				status = qh_schedule(ehci, qh);
			if (status == 0) {
				(void)qh_append_tds(ehci, urb, qtd_list);
				hcd->self.bandwidth_int_reqs++;
			} else
				usb_hcd_unlink_urb_from_ep(hcd, urb);
		}
	}
	if (status)
		qtd_list_free(ehci, qtd_list);
	return status;
}

namespace {

// Collects what one frame's chain finished; returns whether the scan may
// move past the frame (nothing there is still live).
bool scan_frame(struct ehci_hcd *ehci, unsigned int frame, unsigned int clock_frame, bool *short_circuit)
{
	bool incomplete = false;
restart:
	union ehci_shadow *q_p = &ehci->pshadow[frame];
	u32 *hw_p = &ehci->periodic[frame];
	union ehci_shadow q = *q_p;
	u32 type = Q_NEXT_TYPE(*hw_p);
	while (q.ptr) {
		unsigned int modified = 0;
		bool live = HC_IS_RUNNING(ehci_to_hcd(ehci)->state);
		switch (type) {
		case Q_TYPE_QH: {
			struct ehci_qh *qh = qh_get(q.qh);
			type = Q_NEXT_TYPE(qh->hw_next);
			q = qh->qh_next;
			modified = qh_completions(ehci, qh);
			if (list_empty(&qh->qtd_list) && qh->qh_state == QH_STATE_LINKED)
				intr_deschedule(ehci, qh);
			qh_put(qh);
			break;
		}
		case Q_TYPE_ITD: {
			bool active = false;
			if (frame == clock_frame && live)
				for (unsigned int uf = 0; uf < 8; uf++)
					active |= q.itd->hw_transaction[uf] & EHCI_ITD_ACTIVE;
			if (active) { // left for later
				incomplete = true;
				q_p = &q.itd->itd_next;
				hw_p = &q.itd->hw_next;
				type = Q_NEXT_TYPE(q.itd->hw_next);
				q = *q_p;
				break;
			}
			*q_p = q.itd->itd_next;
			*hw_p = q.itd->hw_next;
			type = Q_NEXT_TYPE(q.itd->hw_next);
			ehci_wmb();
			modified = itd_complete(ehci, q.itd);
			q = *q_p;
			break;
		}
		case Q_TYPE_SITD:
			if ((frame == clock_frame || (frame + 1) % ehci->periodic_size == clock_frame) && live &&
			    (q.sitd->hw_results & SITD_STS_ACTIVE)) {
				incomplete = true;
				q_p = &q.sitd->sitd_next;
				hw_p = &q.sitd->hw_next;
				type = Q_NEXT_TYPE(q.sitd->hw_next);
				q = *q_p;
				break;
			}
			*q_p = q.sitd->sitd_next;
			*hw_p = q.sitd->hw_next;
			type = Q_NEXT_TYPE(q.sitd->hw_next);
			ehci_wmb();
			modified = sitd_complete(ehci, q.sitd);
			q = *q_p;
			break;
		default: // nothing else is ever linked
			q.ptr = nullptr;
			break;
		}
		// A completion may have changed the chain.
		if (modified) {
			if (ehci->periodic_sched > 0)
				goto restart;
			*short_circuit = true;
			break;
		}
	}
	return !incomplete;
}

} // namespace

void scan_periodic(struct ehci_hcd *ehci)
{
	unsigned int mod = ehci->periodic_size << 3;
	unsigned int now_uframe = ehci->next_uframe, clock, clock_frame;
	if (HC_IS_RUNNING(ehci_to_hcd(ehci)->state)) {
		clock = ehci_readl(ehci, EHCI_FRINDEX);
		clock_frame = (clock >> 3) % ehci->periodic_size;
	} else {
		clock = now_uframe + mod - 1;
		clock_frame = ~0u;
	}
	if (ehci->clock_frame != clock_frame) {
		free_cached_itd_list(ehci);
		ehci->clock_frame = clock_frame;
	}
	clock %= mod;
	clock_frame = clock >> 3;

	for (;;) {
		bool short_circuit = false;
		bool done = scan_frame(ehci, now_uframe >> 3, clock_frame, &short_circuit);
		if (short_circuit)
			now_uframe = clock;
		if (!done && HC_IS_RUNNING(ehci_to_hcd(ehci)->state)) {
			ehci->next_uframe = now_uframe;
			break;
		}
		if (now_uframe == clock) {
			if (!HC_IS_RUNNING(ehci_to_hcd(ehci)->state) || ehci->periodic_sched == 0)
				break;
			ehci->next_uframe = now_uframe;
			unsigned int now = ehci_readl(ehci, EHCI_FRINDEX) % mod;
			if (now_uframe == now)
				break;
			// Caught up: continue to where the controller is now.
			clock = now;
			clock_frame = clock >> 3;
			if (ehci->clock_frame != clock_frame) {
				free_cached_itd_list(ehci);
				ehci->clock_frame = clock_frame;
			}
		} else
			now_uframe = (now_uframe + 1) % mod;
	}
}

void ehci_mem_cleanup(struct ehci_hcd *ehci)
{
	free_cached_itd_list(ehci);
	if (ehci->async)
		qh_put(ehci->async);
	ehci->async = nullptr;
	struct dma_pool **pools[] = {&ehci->qtd_pool, &ehci->qh_pool, &ehci->itd_pool, &ehci->sitd_pool};
	for (struct dma_pool **p : pools) {
		if (*p)
			dma_pool_destroy(*p);
		*p = nullptr;
	}
	if (ehci->periodic)
		dma_free_coherent(ehci_dev(ehci), ehci->periodic_alloc * sizeof(u32), ehci->periodic,
				  ehci->periodic_dma);
	ehci->periodic = nullptr;
	kfree(ehci->pshadow);
	ehci->pshadow = nullptr;
}

// The pools, the ring's head QH, the frame list and its shadow;
// -ENOMEM with everything released.
int ehci_mem_init(struct ehci_hcd *ehci, gfp_t flags)
{
	struct device *dev = ehci_dev(ehci);
	ehci->qtd_pool = dma_pool_create("ehci_qtd", dev, 96, 32, 4096);
	ehci->qh_pool = dma_pool_create("ehci_qh", dev, 160, 32, 4096);
	ehci->itd_pool = dma_pool_create("ehci_itd", dev, 192, 32, 4096);
	ehci->sitd_pool = dma_pool_create("ehci_sitd", dev, 96, 32, 4096);
	if (!ehci->qtd_pool || !ehci->qh_pool || !ehci->itd_pool || !ehci->sitd_pool)
		goto fail;
	ehci->async = ehci_qh_alloc(ehci, flags);
	if (!ehci->async)
		goto fail;
	// The ring's head: halted, never holding work, and the place a short
	// read goes (its dummy is every IN qTD's alternate).
	ehci->async->qh_next.qh = nullptr;
	ehci->async->hw_next = QH_NEXT(ehci->async->qh_dma);
	ehci->async->hw_info1 = QH_HEAD;
	ehci->async->hw_token = QTD_STS_HALT;
	ehci->async->hw_qtd_next = EHCI_LIST_END;
	ehci->async->qh_state = QH_STATE_LINKED;
	ehci->async->hw_alt_next = QTD_NEXT(ehci->async->dummy->qtd_dma);

	ehci->periodic_alloc = ehci->periodic_size;
	ehci->periodic = static_cast<u32 *>(
		dma_alloc_coherent(dev, ehci->periodic_alloc * sizeof(u32), &ehci->periodic_dma, 0));
	if (!ehci->periodic)
		goto fail;
	for (unsigned int i = 0; i < ehci->periodic_alloc; i++)
		ehci->periodic[i] = EHCI_LIST_END;
	ehci->pshadow = static_cast<union ehci_shadow *>(
		kcalloc(ehci->periodic_alloc, sizeof(union ehci_shadow), flags));
	if (!ehci->pshadow)
		goto fail;
	return 0;
fail:
	ehci_mem_cleanup(ehci);
	return -ENOMEM;
}
