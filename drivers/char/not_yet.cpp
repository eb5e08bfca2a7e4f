// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/errno.h>
#include <quarn/miscdevice.h>
#include <quarn/sysrq.h>

// The misc device registry: nothing can open a device yet; a dynamic
// minor is still handed out (downwards from 63) so callers can tell
// their devices apart.
extern "C" int misc_register(struct miscdevice *misc)
{
	static int next_minor = 63;
	if (misc->minor == MISC_DYNAMIC_MINOR) {
		if (next_minor < 0)
			return -EBUSY;
		misc->minor = next_minor--;
	}
	return 0;
}
// The misc device registry: nothing was registered, nothing to undo.
extern "C" int misc_deregister(struct miscdevice *misc) { return 0; }
// The sysrq key table: no keyboard reaches it yet, so the action is accepted and never run.
extern "C" int register_sysrq_key(int key, struct sysrq_key_op *op) { return 0; }
// The sysrq key table: nothing to remove yet.
extern "C" int unregister_sysrq_key(int key, struct sysrq_key_op *op) { return 0; }

#include <quarn/sysrq.h>
// Stands in for the sysrq key table: no actions yet; the key is ignored.
extern "C" void handle_sysrq(int key, struct tty_struct *tty) {}
