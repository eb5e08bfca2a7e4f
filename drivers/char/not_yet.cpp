// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/irq.h>

// The entropy pool's interrupt timing: no pool yet, so nothing to feed.
extern "C" void random_add_irq_timing(unsigned int irq) {}
// The entropy pool's per-interrupt state: none needed without the pool.
extern "C" int random_irq_state_alloc(unsigned int irq) { return 0; }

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

#include <quarn/tty.h>
// Terminals: none exist yet, so there is nothing to hang up.
extern "C" void tty_vhangup(struct tty_struct *tty) {}
