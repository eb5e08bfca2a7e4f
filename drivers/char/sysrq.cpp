// The magic system-request keys: one letter or digit runs an emergency
// action from the console keyboard, a serial break or
// /proc/sysrq-trigger. Actions run in the caller's context, often an
// interrupt, so the ones that sleep are queued as work.
#include <quarn/sysrq.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/hrtimer.h>
#include <quarn/kexec.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/oom.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include <quarn/super.h>
#include <quarn/sysctl.h>
#include <quarn/user_ptr.h>
#include <quarn/workqueue.h>
#include <quarn/writeback.h>
#include <quarn/vt.h>
#include <quarn/export.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/traps.h>

// Maps a key to an action through a 36-slot table and runs it under the table's spinlock with
// interrupts off. Keyboard and serial callers enter through handle_sysrq(), which applies the
// enable setting, while a write to the trigger file skips it. Other code can fill and empty slots
// at run time under the same lock. The value here is 0 for off, 1 for everything, or a mask
// compared with an action's enable_mask.
int sysrq_enabled = 1;

namespace {

// Set at boot, and it overrides sysrq_enabled even when that is 0.
bool sysrq_always_enabled;

int __init sysrq_always_enabled_setup(char *str)
{
	sysrq_always_enabled = true;
	printk(KERN_INFO "debug: sysrq always enabled.\n");
	return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

DEFINE_SPINLOCK(sysrq_key_table_lock);

// Raises the level to 7 so its own message can be seen, then sets the one asked for: key '4'
// leaves 4. It lasts because the dispatcher restores the old level before calling the handler, not
// after.
void sysrq_handle_loglevel(int key, struct tty_struct *tty)
{
	const int level = key - '0';
	console_loglevel = 7;
	printk("Loglevel set to %d\n", level);
	console_loglevel = level;
}
struct sysrq_key_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel0-8", "Changing Loglevel",
					 SYSRQ_ENABLE_LOG};

void sysrq_handle_reboot(int key, struct tty_struct *tty)
{
	// The dispatcher's guard has turned interrupts off, so they are turned on again before the
	// restart.
	local_irq_enable();
	emergency_restart();
}
struct sysrq_key_op sysrq_reboot_op = {sysrq_handle_reboot, "reBoot", "Resetting", SYSRQ_ENABLE_BOOT};

void sysrq_handle_crash(int key, struct tty_struct *tty) { crash_kexec(get_irq_regs()); }
struct sysrq_key_op sysrq_crash_op = {sysrq_handle_crash, "Crashdump", "Trigger a crashdump", SYSRQ_ENABLE_DUMP};

// Every process with an address space but the first one.
void send_sig_all(int sig)
{
	// The guard leaves the interrupt state alone; the dispatcher has already disabled interrupts
	// on this path.
	read_lock_guard<irq_mode::unchanged> g(tasklist_lock);
	struct task_struct *p;
	for_each_process(p)
	{
		if (p->mm && p->pid != 1)
			force_sig(sig, p);
	}
}

void sysrq_handle_term(int key, struct tty_struct *tty)
{
	send_sig_all(SIGTERM);
	// Stays at 8 after the key is handled, so messages that follow the signals reach the console.
	console_loglevel = 8;
}
struct sysrq_key_op sysrq_term_op = {sysrq_handle_term, "tErm", "Terminate All Tasks", SYSRQ_ENABLE_SIGNAL};

// Runs from the work queue because a GFP_KERNEL request may sleep, which the handler cannot do
// under the dispatcher's spinlock.
void moom_callback(struct work_struct *ignored)
{
	oom_kill_zonelist(&NODE_DATA(0)->zonelist, GFP_KERNEL, 0);
}
DECLARE_WORK(moom_work, moom_callback);
void sysrq_handle_moom(int key, struct tty_struct *tty) { schedule_work(&moom_work); }
// With a mask of 0 no bit of sysrq_enabled can allow this action: a checked key needs the value 1
// or the boot option.
struct sysrq_key_op sysrq_moom_op = {sysrq_handle_moom, "Full", "Manual OOM execution", 0};

void sysrq_handle_kill(int key, struct tty_struct *tty)
{
	send_sig_all(SIGKILL);
	console_loglevel = 8;
}
struct sysrq_key_op sysrq_kill_op = {sysrq_handle_kill, "kIll", "Kill All Tasks", SYSRQ_ENABLE_SIGNAL};

// The foreground virtual console's SAK and keyboard mode.
void sysrq_handle_sak(int key, struct tty_struct *tty)
{
	// The console is chosen when the key is pressed, so a switch before the work runs does not
	// change the target.
	schedule_work(&vc_cons[fg_console].sak_job);
}
struct sysrq_key_op sysrq_sak_op = {sysrq_handle_sak, "saK", "SAK", SYSRQ_ENABLE_KEYBOARD};
void sysrq_handle_unraw(int key, struct tty_struct *tty)
{
	kbd_table[fg_console].key_mode = default_utf8 ? VC_UNICODE : VC_XLATE;
}
struct sysrq_key_op sysrq_unraw_op = {sysrq_handle_unraw, "unRaw", "Keyboard mode set to system default",
				      SYSRQ_ENABLE_KEYBOARD};

// Runs on the other CPUs through smp_call_function(); idle ones print nothing, which keeps the
// output to CPUs doing work.
void show_this_cpu(void *unused)
{
	if (idle_cpu(smp_processor_id()))
		return;
	printk(KERN_INFO "CPU%d:\n", smp_processor_id());
	dump_stack();
}
void sysrq_showregs_othercpus(struct work_struct *dummy) { (void)smp_call_function(show_this_cpu, nullptr, 1); }
DECLARE_WORK(sysrq_showallcpus, sysrq_showregs_othercpus);
// This CPU prints at once from the interrupted registers, if there are any. The others are asked
// from a work item, because waiting for them with interrupts off could deadlock.
void sysrq_handle_showallcpus(int key, struct tty_struct *tty)
{
	if (struct entry_regs *regs = get_irq_regs()) {
		printk(KERN_INFO "CPU%d:\n", smp_processor_id());
		show_regs(regs);
	}
	schedule_work(&sysrq_showallcpus);
}
struct sysrq_key_op sysrq_showallcpus_op = {sysrq_handle_showallcpus, "aLlcpus",
					    "Show backtrace of all active CPUs", SYSRQ_ENABLE_DUMP};

void sysrq_handle_showmem(int key, struct tty_struct *tty) { show_mem(); }
struct sysrq_key_op sysrq_showmem_op = {sysrq_handle_showmem, "showMem", "Show Memory", SYSRQ_ENABLE_DUMP};

void sysrq_handle_unrt(int key, struct tty_struct *tty) { normalize_rt_tasks(); }
struct sysrq_key_op sysrq_unrt_op = {sysrq_handle_unrt, "Nice", "Nice All RT Tasks", SYSRQ_ENABLE_RTNICE};

void sysrq_handle_showregs(int key, struct tty_struct *tty)
{
	// Outside an interrupt there are no saved registers and nothing is printed.
	if (struct entry_regs *regs = get_irq_regs())
		show_regs(regs);
}
struct sysrq_key_op sysrq_showregs_op = {sysrq_handle_showregs, "showPc", "Show Regs", SYSRQ_ENABLE_DUMP};

void sysrq_handle_show_timers(int key, struct tty_struct *tty) { sysrq_timer_list_show(); }
struct sysrq_key_op sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(Q)", "Show Pending Timers",
					    0};

void sysrq_handle_sync(int key, struct tty_struct *tty) { sync_emergency(); }
struct sysrq_key_op sysrq_sync_op = {sysrq_handle_sync, "Sync", "Emergency Sync", SYSRQ_ENABLE_SYNC};

void sysrq_handle_show_state(int key, struct tty_struct *tty) { show_state_filter(0); }
struct sysrq_key_op sysrq_showstate_op = {sysrq_handle_show_state, "showTasks", "Show State", SYSRQ_ENABLE_DUMP};

void sysrq_handle_mountro(int key, struct tty_struct *tty) { remount_emergency(); }
struct sysrq_key_op sysrq_mountro_op = {sysrq_handle_mountro, "Unmount", "Emergency Remount R/O",
					SYSRQ_ENABLE_REMOUNT};

void sysrq_handle_showstate_blocked(int key, struct tty_struct *tty) { show_state_filter(TASK_UNINTERRUPTIBLE); }
struct sysrq_key_op sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "shoW-blocked-tasks",
						  "Show Blocked State", SYSRQ_ENABLE_DUMP};

// Ten digits and 26 letters; the table below and the key-to-index conversion must agree with it.
constexpr int sysrq_keys = 36;

// '0'..'9' then 'a'..'z'.
struct sysrq_key_op *sysrq_key_table[sysrq_keys] = {
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op,
	nullptr,		     // a
	&sysrq_reboot_op,	     // b
	&sysrq_crash_op,	     // c
	nullptr,		     // d
	&sysrq_term_op,		     // e
	&sysrq_moom_op,		     // f
	nullptr,		     // g
	nullptr,		     // h: help
	&sysrq_kill_op,		     // i
	nullptr,		     // j
	&sysrq_sak_op,		     // k
	&sysrq_showallcpus_op,	     // l
	&sysrq_showmem_op,	     // m
	&sysrq_unrt_op,		     // n
	nullptr,		     // o: power off, registered by its owner
	&sysrq_showregs_op,	     // p
	&sysrq_show_timers_op,	     // q
	&sysrq_unraw_op,	     // r
	&sysrq_sync_op,		     // s
	&sysrq_showstate_op,	     // t
	&sysrq_mountro_op,	     // u
	nullptr,		     // v
	&sysrq_showstate_blocked_op, // w
	nullptr,		     // x
	nullptr,		     // y
	nullptr,		     // z
};

// Digits give 0 to 9 and lowercase letters 10 to 35: 'b' is 98 + 10 - 97 = 11. Uppercase letters
// and other characters give -1.
int sysrq_key_table_key2index(int key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key + 10 - 'a';
	return -1;
}

// Returns null both for a key outside the table and for an empty slot, and the dispatcher answers
// either with the help line. The caller holds sysrq_key_table_lock.
struct sysrq_key_op *sysrq_lookup(int key)
{
	const int i = sysrq_key_table_key2index(key);
	return i < 0 ? nullptr : sysrq_key_table[i];
}

} // namespace

extern "C" void sysrq_dispatch_key(int key, struct tty_struct *tty, int check)
{
	// Held across the handler as well, so an action cannot be unregistered while it runs. A
	// handler must therefore neither sleep nor register or unregister keys, which would take this
	// lock again.
	irqsave_guard g(sysrq_key_table_lock);
	const int orig_log_level = console_loglevel;
	// Raised so that the header and the action's name show on a quiet console.
	console_loglevel = 7;
	printk(KERN_INFO "SysRq : ");
	struct sysrq_key_op *op = sysrq_lookup(key);
	if (op) {
		if (!check || sysrq_always_enabled || sysrq_enabled == 1 || (sysrq_enabled & op->enable_mask)) {
			printk("%s\n", op->action_msg);
			// Restored before the handler runs, so a handler that changes the level has the last
			// word.
			console_loglevel = orig_log_level;
			op->handler(key, tty);
		} else {
			printk("This sysrq operation is disabled.\n");
			console_loglevel = orig_log_level;
		}
		return;
	}
	printk("HELP : ");
	for (int i = 0; i < sysrq_keys; i++) {
		if (!sysrq_key_table[i])
			continue;
		// An action shared by several keys is listed at its first one.
		int first = 0;
		// Ends at i at the latest. For slot 3 it stops at 0, so the loglevel entry is printed for
		// slot 0 alone.
		while (sysrq_key_table[first] != sysrq_key_table[i])
			first++;
		if (first == i)
			printk("%s ", sysrq_key_table[i]->help_msg);
	}
	printk("\n");
	console_loglevel = orig_log_level;
}

extern "C" void handle_sysrq(int key, struct tty_struct *tty)
{
	// When everything is off the key is ignored completely, without even the help line.
	if (sysrq_enabled || sysrq_always_enabled)
		sysrq_dispatch_key(key, tty, 1);
}
EXPORT_SYMBOL(handle_sysrq);

namespace {

// Changes a slot only if it still holds what the caller expects, and returns -1 otherwise or for
// an unknown key. Registering expects null, so 'b' is refused while the reboot action is there;
// removing expects the caller's own action, so nobody removes another's.
int sysrq_swap_key(int key, struct sysrq_key_op *expected, struct sysrq_key_op *op)
{
	const int i = sysrq_key_table_key2index(key);
	if (i < 0)
		return -1;
	irqsave_guard g(sysrq_key_table_lock);
	if (sysrq_key_table[i] != expected)
		return -1;
	sysrq_key_table[i] = op;
	return 0;
}

} // namespace

// The table keeps the pointer itself, so op must stay valid until it is unregistered. Once that
// succeeds, no dispatch is still inside its handler.
extern "C" int register_sysrq_key(int key, struct sysrq_key_op *op) { return sysrq_swap_key(key, nullptr, op); }
EXPORT_SYMBOL(register_sysrq_key);

extern "C" int unregister_sysrq_key(int key, struct sysrq_key_op *op) { return sysrq_swap_key(key, op, nullptr); }
EXPORT_SYMBOL(unregister_sysrq_key);

extern "C" ssize_t sysrq_trigger_write(struct file *file, const char *buf, size_t count, long long *ppos)
{
	if (!count)
		return 0;
	// Only the first byte selects an action; the full count is returned so the writer does not
	// send the rest again as further keys.
	char c;
	if (int err = copy_from(&c, user_in<char>(buf)); err)
		return err;
	// The zero skips the enable test, so this works even with sysrq_enabled at 0. Handlers get a
	// null tty here and must not rely on one.
	sysrq_dispatch_key(c, nullptr, 0);
	return (ssize_t)count;
}

namespace {

// The entry points straight at sysrq_enabled, so a new value applies from the next key. The empty
// element ends the list.
struct ctl_table sysrq_table[] = {
	{.procname = "sysrq", .data = &sysrq_enabled, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{},
};
struct ctl_table sysrq_root_table[] = {
	{.procname = "kernel", .mode = 0555, .child = sysrq_table},
	{},
};

int __init sysrq_sysctl_init(void)
{
	// A failure costs only the setting's file; the keys keep working with the current value.
	if (!register_sysctl_table(sysrq_root_table))
		printk(KERN_WARNING "sysrq: kernel.sysrq not registered\n");
	return 0;
}
device_initcall(sysrq_sysctl_init);

} // namespace
