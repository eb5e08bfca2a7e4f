// The frame-buffer client notifier. No frame-buffer driver is built, so
// nothing in the kernel raises events here; clients may still hang on it.
#include <quarn/export.h>
#include <quarn/fb.h>

static BLOCKING_NOTIFIER_HEAD(fb_notifier_list);

extern "C" int fb_register_client(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&fb_notifier_list, nb);
}
EXPORT_SYMBOL(fb_register_client);

extern "C" int fb_unregister_client(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&fb_notifier_list, nb);
}
EXPORT_SYMBOL(fb_unregister_client);

extern "C" int fb_notifier_call_chain(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&fb_notifier_list, val, v);
}
EXPORT_SYMBOL(fb_notifier_call_chain);
