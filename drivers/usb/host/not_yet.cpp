// Stand-ins for what is not built yet: EHCI isochronous streams. Until
// they exist an isochronous URB is refused, and the periodic schedule
// never holds an iTD or siTD.
#include "ehci.h"
#include <quarn/errno.h>

int ehci_iso_submit(struct ehci_hcd *, struct urb *, gfp_t) { return -ENOSYS; }
bool ehci_iso_stream_idle(struct ehci_hcd *, struct usb_ep_record *ep)
{
	ep->hcpriv = nullptr;
	return true;
}
unsigned int itd_complete(struct ehci_hcd *, struct ehci_itd *) { return 0; }
unsigned int sitd_complete(struct ehci_hcd *, struct ehci_sitd *) { return 0; }
void free_cached_itd_list(struct ehci_hcd *) {}
