#include "tcp_fakes.h"
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/moduleparam.h>

volatile unsigned long jiffies = 1000;
unsigned long host_caps = ~0ul;
struct module *host_going_module;
int host_module_refs;

extern "C" {
// No copy-offload channel on the host: readers copy by the processor.
struct dma_chan *softnet_dma_take(void) { return nullptr; }
bool softnet_dma_present(void) { return false; }
struct dma_pinned_list *iovec_pin_user_pages(struct iovec *, size_t, unsigned long) { return nullptr; }
void iovec_unpin_user_pages(struct dma_pinned_list *) {}
void dma_chan_put(struct dma_chan *) {}
int capable(int cap) { return (host_caps >> cap) & 1; }
bool try_module_get(struct module *mod)
{
	if (mod && mod == host_going_module)
		return false;
	if (mod)
		host_module_refs++;
	return true;
}
void module_put(struct module *mod)
{
	if (mod)
		host_module_refs--;
}
// The formatter links symbol printing and cubic's parameter records link
// their handlers; these tests use neither.
int sprint_symbol(char *buffer, unsigned long address)
{
	buffer[0] = '\0';
	return 0;
}
int param_set_int(char *val, const struct kernel_param *kp) { return -EINVAL; }
int param_get_int(char *buffer, const struct kernel_param *kp) { return 0; }
void get_random_bytes(void *buf, int nbytes)
{
	for (int i = 0; i < nbytes; i++)
		((unsigned char *)buf)[i] = (unsigned char)(i * 37 + 11);
}
}
