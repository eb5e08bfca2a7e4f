// The console ioctls: keyboard modes and maps, LEDs, sound, fonts, colour
// and translation tables, text and graphics mode, and switching with its
// release and acquire handshake.
#include <quarn/capability.h>
#include <quarn/console.h>
#include <quarn/errno.h>
#include <quarn/hardirq.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/pid.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <quarn/uaccess.h>
#include <quarn/vt.h>
#include <quarn/vt_ioctl.h>
#include <quarn/wait.h>
#include "keyboard_internal.h"
#include "vt_internal.h"

// Serves the console ioctls. vt_file_ioctl works out the caller's permission once, then offers the
// command to one group of handlers after another until one gives an answer other than
// -ENOIOCTLCMD. Switching is a handshake: vt_set_console records the wanted console, the console
// work starts the change, and a foreground console under process control is sent a signal and
// answers through vt_reldisp before vt_complete_change_console runs. Screen state is mostly
// changed under the console semaphore, and the ioctls run under the big kernel lock. The 32-bit
// forms convert their structures and then use the same font and map code.
extern "C" long sys_ioperm(unsigned long from, unsigned long num, int turn_on);

u8 vt_switch_locked;
static DECLARE_WAIT_QUEUE_HEAD(vt_switch_waitq);

static int put_int(unsigned long arg, int v) { return copy_to_user((void *)arg, &v, sizeof(v)) ? -EFAULT : 0; }
static int put_byte(unsigned long arg, u8 v) { return copy_to_user((void *)arg, &v, 1) ? -EFAULT : 0; }

static struct vc_data *fg_vc(void) { return vc_cons[fg_console].console_record; }

// Switching.

extern "C" void vt_reset_mode(struct vc_data *vc)
{
	vc->mode = 0;
	kbd_table[vc->num].key_mode = default_utf8 ? VC_UNICODE : VC_XLATE;
	vc->switch_mode = {};
	put_pid(vc->controller_pid);
	vc->controller_pid = nullptr;
	vc->pending_switch = -1;
	// The palette is reset only outside interrupt context.
	if (!in_interrupt())
		vt_reset_palette(vc);
}

extern "C" int vt_set_console(int n)
{
	if (n < 0 || !vt_console_allocated((unsigned)n) || vt_switch_locked)
		return -EINVAL;
	struct vc_data *fg = fg_vc();
	// A graphics console that switches automatically has no process to hand over the display, so a
	// switch away from it is refused.
	if (fg && fg->switch_mode.mode == 0 && fg->mode == 1)
		return -EINVAL;
	// Only records the request; the switch happens later in the worker, so 0 does not mean the
	// console has changed. A later request overwrites one not yet served.
	vt_want_console = n;
	vt_schedule_console_work();
	return 0;
}

// Unblanks or blanks only when the console now shown differs in mode from the one shown before.
// Between two text consoles, or two graphics ones, there is nothing to do.
static void mode_transition(struct vc_data *new_vc, u8 old_mode)
{
	if (old_mode == new_vc->mode)
		return;
	if (new_vc->mode == 0)
		do_unblank_screen(1);
	else
		do_blank_screen(1);
}

extern "C" void vt_complete_change_console(struct vc_data *vc)
{
	vt_last_console = fg_console;
	// The old console and its mode have to be read before redraw_screen switches to the new one.
	struct vc_data *old = fg_vc();
	u8 old_mode = old ? old->mode : 0;
	redraw_screen(vc, 1);
	mode_transition(vc, old_mode);
	if (vc->switch_mode.mode == 1) {
		// A nonzero result means the controlling process could not be signalled, so the console
		// goes back to automatic switching.
		if (kill_pid(vc->controller_pid, vc->switch_mode.acquire_signal, 1)) {
			vt_reset_mode(vc);
			mode_transition(vc, old_mode);
		}
	}
	// Wakes vt_wait_active, whose callers then test the foreground console again.
	wake_up_interruptible(&vt_switch_waitq);
}

extern "C" void vt_change_console(struct vc_data *new_vc)
{
	if (!new_vc || new_vc->num == fg_console || vt_switch_locked)
		return;
	struct vc_data *cur = fg_vc();
	if (cur && cur->switch_mode.mode == 1) {
		// Set before the signal is sent, so the process finds the request pending when it answers
		// with VT_RELDISP.
		cur->pending_switch = new_vc->num;
		// If the signal was delivered the change stops here, and vt_reldisp finishes or cancels
		// it. Otherwise the process is gone and the switch goes on without it.
		if (!kill_pid(cur->controller_pid, cur->switch_mode.release_signal, 1))
			return;
		vt_reset_mode(cur);
	}
	if (cur && cur->mode == 1)
		return;
	vt_complete_change_console(new_vc);
}

extern "C" void vt_console_work_switch(int want)
{
	struct vc_data *fg = fg_vc();
	if (fg)
		vt_hide_cursor(fg);
	vt_change_console(vc_cons[want].console_record);
}

extern "C" int vt_wait_active(int n)
{
	for (;;) {
		// Through the semaphore: a switch in progress completes first.
		acquire_console_sem();
		bool done = fg_console == n;
		release_console_sem();
		if (done)
			return 0;
		// Tested after the console check, so a switch that has completed counts as success even
		// with a signal pending.
		if (signal_pending(current))
			return -ERESTARTNOHAND;
		DEFINE_WAIT(wait);
		// Queued before the console is tested again, so a switch that completes between the test
		// and schedule() still wakes this task.
		prepare_to_wait(&vt_switch_waitq, &wait, TASK_INTERRUPTIBLE);
		if (fg_console != n && !signal_pending(current))
			schedule();
		finish_wait(&vt_switch_waitq, &wait);
	}
}

extern "C" void vt_sak_work(struct work_struct *work)
{
	struct vc *slot = container_of(work, struct vc, sak_job);
	acquire_console_sem();
	struct vc_data *vc = slot->console_record;
	if (vc) {
		struct tty_struct *tty = vc->tty;
		// The semaphore is released around do_SAK. The console may be freed meanwhile, so the slot
		// is compared again before vc is touched.
		release_console_sem();
		if (tty)
			do_SAK(tty);
		acquire_console_sem();
		if (slot->console_record == vc)
			vt_reset_mode(vc);
	}
	release_console_sem();
}

static int vt_reldisp(struct vc_data *vc, unsigned long arg)
{
	// Only meaningful under process control, where the process answers a signal.
	if (vc->switch_mode.mode != 1)
		return -EINVAL;
	acquire_console_sem();
	int ret = 0;
	if (vc->pending_switch >= 0) {
		int target = vc->pending_switch;
		vc->pending_switch = -1;
		// Zero refuses the pending switch and leaves this console in front; any other value lets
		// it go on. The target is allocated first, since it may have been freed while the answer
		// was awaited.
		if (arg) {
			ret = vt_allocate((unsigned)target);
			if (!ret)
				vt_complete_change_console(vc_cons[target].console_record);
		}
	} else if (arg != VT_ACKACQ)
		ret = -EINVAL;
	release_console_sem();
	return ret;
}

static int vt_setmode(struct vc_data *vc, unsigned long arg)
{
	struct vt_switch_mode m;
	if (copy_from_user(&m, (void *)arg, sizeof(m)))
		return -EFAULT;
	if (m.mode != 0 && m.mode != 1)
		return -EINVAL;
	acquire_console_sem();
	vc->switch_mode = m;
	vc->switch_mode.spare_signal = 0;
	// The caller becomes the controlling process. The old reference is dropped and one is held on
	// the new pid, and a switch pending under the old settings is forgotten.
	put_pid(vc->controller_pid);
	vc->controller_pid = get_pid(task_pid(current));
	vc->pending_switch = -1;
	release_console_sem();
	return 0;
}

// The console must be allocated, as its record is used unchecked. Open, foreground and
// selection-holding consoles are busy.
static bool console_busy(int i)
{
	struct vc_data *vc = vc_cons[i].console_record;
	return (vc->tty && vc->tty->count) || i == fg_console || vc == vt_selection_console;
}

static int vt_disallocate(unsigned long arg)
{
	if (arg > MAX_NR_CONSOLES)
		return -ENXIO;
	acquire_console_sem();
	int ret = 0;
	// Zero frees every idle console but the first and skips busy ones silently. Another number
	// names one console, counted from 1, and reports -EBUSY if it is in use.
	if (!arg) {
		for (int i = 1; i < MAX_NR_CONSOLES; i++)
			if (vt_console_allocated((unsigned)i) && !console_busy(i))
				vt_deallocate((unsigned)i);
	} else {
		int i = (int)arg - 1;
		if (vt_console_allocated((unsigned)i)) {
			if (console_busy(i))
				ret = -EBUSY;
			else if (i)
				vt_deallocate((unsigned)i);
		}
	}
	release_console_sem();
	return ret;
}

static int vt_getstate(unsigned long arg)
{
	struct vt_stat st;
	if (copy_from_user(&st, (void *)arg, sizeof(st)))
		return -EFAULT;
	st.v_active = (u16)(fg_console + 1);
	u16 mask = 1;
	for (int i = 0; i < 15; i++) {
		struct vc_data *vc = vc_cons[i].console_record;
		if (vc && vc->tty && vc->tty->count)
			mask = (u16)(mask | (1 << i));
	}
	st.v_state = mask;
	return copy_to_user((void *)arg, &st, sizeof(st)) ? -EFAULT : 0;
}

static int vt_openqry(unsigned long arg)
{
	int i;
	for (i = 0; i < MAX_NR_CONSOLES; i++) {
		struct vc_data *vc = vc_cons[i].console_record;
		if (!vc || !vc->tty || !vc->tty->count)
			break;
	}
	// Numbers are one-based for the caller: if consoles 0 and 1 are open, the answer is 3. With
	// all of them open it is -1, and the call still succeeds.
	return put_int(arg, i < MAX_NR_CONSOLES ? i + 1 : -1);
}

static int vt_resize_all(unsigned long arg)
{
	struct vt_sizes sz;
	if (copy_from_user(&sz, (void *)arg, sizeof(sz)))
		return -EFAULT;
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		acquire_console_sem();
		struct vc_data *vc = vc_cons[i].console_record;
		if (vc) {
			// Tells the driver's resize that a user asked; vt_do_resize reads it once and clears
			// it. Results are ignored, so one console that fails does not stop the others.
			vc->user_resize = 1;
			(void)vc_resize(vc, sz.v_cols, sz.v_rows);
		}
		release_console_sem();
	}
	return 0;
}

static int vt_resizex(struct vc_data *vc, unsigned long arg)
{
	struct vt_consize cs;
	if (copy_from_user(&cs, (void *)arg, sizeof(cs)))
		return -EFAULT;
	// Without a given scan line count, the one of the calling console is used for all of them.
	unsigned lines = cs.v_vlin ? cs.v_vlin : vc->scan_lines;
	unsigned rows = cs.v_rows, cols = cs.v_cols;
	// A field of 0 is one not given, never a divisor.
	if (cs.v_clin) {
		// 400 scan lines with 16-line characters give 25 rows. If the caller also gave rows, they
		// have to agree: 30 would be refused.
		unsigned r = lines / cs.v_clin;
		if (rows && rows != r)
			return -EINVAL;
		rows = r;
	}
	if (cs.v_vcol && cs.v_ccol) {
		unsigned c = cs.v_vcol / cs.v_ccol;
		if (cols && cols != c)
			return -EINVAL;
		cols = c;
	}
	if (cs.v_clin > 32)
		return -EINVAL;
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		acquire_console_sem();
		struct vc_data *v = vc_cons[i].console_record;
		if (v) {
			if (cs.v_vlin)
				v->scan_lines = cs.v_vlin;
			// Set before the resize, so that the resize already sees the new height.
			if (cs.v_clin)
				v->font.height = cs.v_clin;
			v->user_resize = 1;
			(void)vc_resize(v, cols, rows);
		}
		release_console_sem();
	}
	return 0;
}

// Permission: the caller's own terminal, or terminal configuration.
static bool vt_perm(struct tty_struct *tty)
{
	return current->signal->tty == tty || capable(CAP_SYS_TTY_CONFIG);
}

static int vt_activate(unsigned long arg)
{
	if (arg == 0 || arg > MAX_NR_CONSOLES)
		return -ENXIO;
	// The console may not exist yet. It is created here because vt_set_console refuses one that is
	// not allocated, and the semaphore is released before the request is made.
	acquire_console_sem();
	int ret = vt_allocate((unsigned)(arg - 1));
	release_console_sem();
	if (ret)
		return ret;
	(void)vt_set_console((int)arg - 1);
	return 0;
}

static int vt_switch_ioctl(struct tty_struct *tty, struct vc_data *vc, unsigned cmd, unsigned long arg, bool perm)
{
	switch (cmd) {
	case VT_OPENQRY: return vt_openqry(arg);
	case VT_GETMODE: {
		acquire_console_sem();
		struct vt_switch_mode m = vc->switch_mode;
		release_console_sem();
		return copy_to_user((void *)arg, &m, sizeof(m)) ? -EFAULT : 0;
	}
	case VT_SETMODE: return perm ? vt_setmode(vc, arg) : -EPERM;
	case VT_GETSTATE: return vt_getstate(arg);
	case VT_RELDISP: return perm ? vt_reldisp(vc, arg) : -EPERM;
	case VT_ACTIVATE: return perm ? vt_activate(arg) : -EPERM;
	case VT_WAITACTIVE:
		if (!perm)
			return -EPERM;
		if (arg == 0 || arg > MAX_NR_CONSOLES)
			return -ENXIO;
		return vt_wait_active((int)arg - 1);
	case VT_DISALLOCATE: return vt_disallocate(arg);
	case VT_RESIZE: return perm ? vt_resize_all(arg) : -EPERM;
	case VT_RESIZEX: return perm ? vt_resizex(vc, arg) : -EPERM;
	case VT_LOCKSWITCH:
	case VT_UNLOCKSWITCH:
		// Stricter than the other commands: owning the terminal is not enough to lock switching.
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		vt_switch_locked = cmd == VT_LOCKSWITCH;
		return 0;
	case VT_GETHIFONTMASK: {
		u16 m = vc->high_glyph_bit;
		return copy_to_user((void *)arg, &m, sizeof(m)) ? -EFAULT : 0;
	}
	}
	return -ENOIOCTLCMD;
}

// Key maps and function strings.

static int kdgkbent(struct vc_data *vc, unsigned long arg)
{
	struct kbentry e;
	if (copy_from_user(&e, (void *)arg, sizeof(e)))
		return -EFAULT;
	u16 *map = vt_key_maps[e.kb_table];
	u16 v;
	if (map) {
		// Maps store each value with its top four bits inverted, so a stored 0xf041 is reported as
		// 0x0041. kdskbent applies the same XOR on the way in.
		v = map[e.kb_index] ^ 0xf000;
		// Outside Unicode mode, values of types beyond the ordinary ones are shown as a hole.
		if (kbd_table[vc->num].key_mode != VC_UNICODE && KTYP(v) >= KT_BRL + 1)
			v = K_HOLE ^ 0xf000;
	} else
		v = e.kb_index ? (K_HOLE ^ 0xf000) : (K_NOSUCHMAP ^ 0xf000);
	e.kb_value = v;
	return copy_to_user((void *)arg, &e, sizeof(e)) ? -EFAULT : 0;
}

// The largest value allowed for each key type below 15, indexed by type in kdskbent.
static const u8 max_vals[15] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10};

static int free_keymap(unsigned table)
{
	u16 *map = vt_key_maps[table];
	// Table 0 is never removed, and a missing table is not an error.
	if (!table || !map)
		return 0;
	vt_key_maps[table] = nullptr;
	// Only maps made by kdskbent carry this tag in entry 0. Others are just unhooked, being
	// neither allocated nor counted there.
	if (map[0] == (0x027e ^ 0xf000)) {
		kfree(map);
		vt_keymap_count--;
	}
	return 0;
}

static int kdskbent(struct vc_data *vc, unsigned long arg)
{
	struct kbentry e;
	if (copy_from_user(&e, (void *)arg, sizeof(e)))
		return -EFAULT;
	u16 v = e.kb_value;
	// Index 0 with this value is the request to drop the whole table.
	if (!e.kb_index && v == (K_NOSUCHMAP ^ 0xf000))
		return free_keymap(e.kb_table);
	unsigned t = KTYP(v);
	if (t < 15) {
		if (KVAL(v) > max_vals[t])
			return -EINVAL;
	} else if (kbd_table[vc->num].key_mode != VC_UNICODE)
		return -EINVAL;
	// Entry 0 holds the allocation tag, so it is never written for the caller; the request
	// succeeds without effect.
	if (!e.kb_index)
		return 0;
	u16 *map = vt_key_maps[e.kb_table];
	if (!map) {
		// Past NR_KEYMAPS allocated maps, a new one needs CAP_SYS_RESOURCE.
		if (vt_keymap_count >= NR_KEYMAPS && !capable(CAP_SYS_RESOURCE))
			return -EPERM;
		map = (u16 *)kmalloc(NR_KEYS * sizeof(u16), GFP_KERNEL);
		if (!map)
			return -ENOMEM;
		map[0] = 0x027e ^ 0xf000;
		// The other keys start as holes, so a new map defines only what is set in it.
		for (int i = 1; i < NR_KEYS; i++)
			map[i] = K_HOLE;
		vt_key_maps[e.kb_table] = map;
		vt_keymap_count++;
	}
	u16 nv = v ^ 0xf000, ov = map[e.kb_index];
	if (ov == nv)
		return 0;
	// Needed both to assign this key value and to replace it.
	if ((ov == 0xf20f || nv == 0xf20f) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	map[e.kb_index] = nv;
	// A shift key changed in the base table can leave the tracked modifiers wrong, so they are
	// worked out again. The type is compared with 0xf0 added because ov and nv are in stored form.
	if (!e.kb_table && (KTYP(ov) == 0xf0 + KT_SHIFT || KTYP(nv) == 0xf0 + KT_SHIFT))
		vt_compute_shiftstate();
	return 0;
}

static int kdgkbsent(unsigned long arg)
{
	struct kbsentry *kb = (struct kbsentry *)kmalloc(sizeof(*kb), GFP_KERNEL);
	if (!kb)
		return -ENOMEM;
	int ret = 0;
	if (copy_from_user(kb, (void *)arg, sizeof(*kb))) {
		kfree(kb);
		return -EFAULT;
	}
	kb->kb_string[sizeof(kb->kb_string) - 1] = 0;
	const char *s = vt_func_table[kb->kb_func];
	unsigned len = s ? (unsigned)strlen(s) : 0;
	// At most 511 characters and the terminator are returned. For a string of 600 the caller gets
	// the first 511 and -EOVERFLOW.
	unsigned n = len > 511 ? 511 : len;
	char out[512];
	if (n)
		memcpy(out, s, n);
	out[n] = 0;
	if (copy_to_user(((struct kbsentry *)arg)->kb_string, out, n + 1))
		ret = -EFAULT;
	else if (len > 511)
		ret = -EOVERFLOW;
	kfree(kb);
	return ret;
}

// The next function after f that has a string, 256 for none.
static unsigned next_with_string(unsigned f)
{
	unsigned j = f + 1;
	while (j < 256 && !vt_func_table[j])
		j++;
	return j;
}

// Moves the function strings into a larger buffer, opening or closing a gap of delta bytes at q.
// On failure nothing has changed.
static int grow_func_buf(char *q, int delta)
{
	unsigned used = vt_func_buf_size - vt_func_buf_free;
	unsigned sz = 256;
	// Sizes are powers of two from 256: 200 bytes in use and a delta of 100 give 512, with 212
	// left free.
	while (sz < used + (unsigned)delta)
		sz <<= 1;
	char *nb = (char *)kmalloc(sz, GFP_KERNEL);
	if (!nb)
		return -ENOMEM;
	unsigned head = (unsigned)(q - vt_func_buf_ptr);
	memcpy(nb, vt_func_buf_ptr, head);
	memcpy(nb + head + delta, q, used - head);
	for (auto &p : vt_func_table) {
		if (!p)
			continue;
		long off = p - vt_func_buf_ptr;
		// Strings from q on move by delta as well; those before q keep their offset.
		p = nb + off + (p >= q ? delta : 0);
	}
	if (!vt_func_buf_is_builtin(vt_func_buf_ptr))
		kfree(vt_func_buf_ptr);
	vt_func_buf_ptr = nb;
	vt_func_buf_free = sz - (used + (unsigned)delta);
	vt_func_buf_size = sz;
	return 0;
}

// Strings lie packed in the buffer in function order, so a change in length shifts all those of
// later functions. q is where the next string starts, or the end of the used part if there is
// none.
static int set_func_string(unsigned f, const char *s)
{
	char *old = vt_func_table[f];
	unsigned j = next_with_string(f);
	char *q = j < 256 ? vt_func_table[j] : vt_func_buf_ptr + (vt_func_buf_size - vt_func_buf_free);
	// Minus one counts the terminator a new string needs. Setting "ls" where there was none gives
	// delta 3; replacing "abc" by "abcde" gives 2.
	int old_len = old ? (int)strlen(old) : -1;
	int delta = (int)strlen(s) - old_len;
	char *start = old ? old : q;
	if (delta <= (int)vt_func_buf_free) {
		char *end = vt_func_buf_ptr + (vt_func_buf_size - vt_func_buf_free);
		if (j < 256) {
			// The ranges may overlap, hence memmove. It has to come before strcpy, which would
			// otherwise run into the next string.
			memmove(q + delta, q, (size_t)(end - q));
			for (unsigned k = j; k < 256; k++)
				if (vt_func_table[k])
					vt_func_table[k] += delta;
		}
		// A shorter string has a negative delta; the unsigned subtraction then adds the bytes back
		// to the free space.
		vt_func_buf_free -= (unsigned)delta;
	} else {
		// Kept as an offset because grow_func_buf replaces the buffer and may free the old one.
		long start_off = start - vt_func_buf_ptr;
		int err = grow_func_buf(q, delta);
		if (err)
			return err;
		start = vt_func_buf_ptr + start_off;
	}
	vt_func_table[f] = start;
	strcpy(start, s);
	return 0;
}

static int kdskbsent(unsigned long arg)
{
	struct kbsentry *kb = (struct kbsentry *)kmalloc(sizeof(*kb), GFP_KERNEL);
	if (!kb)
		return -ENOMEM;
	if (copy_from_user(kb, (void *)arg, sizeof(*kb))) {
		kfree(kb);
		return -EFAULT;
	}
	kb->kb_string[sizeof(kb->kb_string) - 1] = 0;
	int ret = set_func_string(kb->kb_func, (const char *)kb->kb_string);
	kfree(kb);
	return ret;
}

static int kdgkbdiacr(unsigned long arg)
{
	// Zeroed because the whole structure is copied out, including the entries past the count.
	struct kbdiacrs *d = (struct kbdiacrs *)kzalloc(sizeof(*d), GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	d->kb_cnt = vt_accent_table_size;
	for (unsigned i = 0; i < vt_accent_table_size; i++) {
		d->kbdiacr[i].diacr = (u8)con_uni_to_8bit(vt_accent_table[i].dead);
		d->kbdiacr[i].base = (u8)con_uni_to_8bit(vt_accent_table[i].base);
		d->kbdiacr[i].result = (u8)con_uni_to_8bit(vt_accent_table[i].result);
	}
	int ret = copy_to_user((void *)arg, d, sizeof(*d)) ? -EFAULT : 0;
	kfree(d);
	return ret;
}

static int kdskbdiacr(unsigned long arg)
{
	unsigned ct;
	if (copy_from_user(&ct, (void *)arg, sizeof(ct)))
		return -EFAULT;
	// The count is checked before it is stored or used to index the accent table.
	if (ct >= MAX_DIACR)
		return -EINVAL;
	vt_accent_table_size = ct;
	const struct kbdiacr *src = ((const struct kbdiacrs *)arg)->kbdiacr;
	for (unsigned i = 0; i < ct; i++) {
		struct kbdiacr e;
		if (copy_from_user(&e, src + i, sizeof(e)))
			return -EFAULT;
		vt_accent_table[i] = {con_8bit_to_uni(e.diacr), con_8bit_to_uni(e.base), con_8bit_to_uni(e.result)};
	}
	return 0;
}

static int kdgkbdiacruc(unsigned long arg)
{
	unsigned ct = vt_accent_table_size;
	// The entries follow the four-byte count directly and are copied as stored, in Unicode, with
	// no conversion to 8 bits.
	if (copy_to_user((void *)arg, &ct, sizeof(ct)) ||
	    copy_to_user((u8 *)arg + 4, vt_accent_table, ct * sizeof(struct vt_accent)))
		return -EFAULT;
	return 0;
}

static int kdskbdiacruc(unsigned long arg)
{
	unsigned ct;
	if (copy_from_user(&ct, (void *)arg, sizeof(ct)))
		return -EFAULT;
	if (ct >= MAX_DIACR)
		return -EINVAL;
	vt_accent_table_size = ct;
	if (copy_from_user(vt_accent_table, (u8 *)arg + 4, ct * sizeof(struct vt_accent)))
		return -EFAULT;
	return 0;
}

static int kd_keycode(unsigned cmd, unsigned long arg, bool perm)
{
	struct kbkeycode k;
	if (copy_from_user(&k, (void *)arg, sizeof(k)))
		return -EFAULT;
	if (cmd == KDSETKEYCODE) {
		if (!perm || !capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		return vt_kbd_setkeycode(k.scancode, k.keycode);
	}
	int kc = vt_kbd_getkeycode(k.scancode);
	if (kc < 0)
		return kc;
	k.keycode = (unsigned)kc;
	return copy_to_user((void *)arg, &k, sizeof(k)) ? -EFAULT : 0;
}

static int kd_map_ioctl(struct vc_data *vc, unsigned cmd, unsigned long arg, bool perm)
{
	// Changing maps and function strings needs the capability even on the caller's own terminal;
	// reading them needs neither.
	bool cfg = perm && capable(CAP_SYS_TTY_CONFIG);
	switch (cmd) {
	case KDGKBENT: return kdgkbent(vc, arg);
	case KDSKBENT: return cfg ? kdskbent(vc, arg) : -EPERM;
	case KDGKBSENT: return kdgkbsent(arg);
	case KDSKBSENT: return cfg ? kdskbsent(arg) : -EPERM;
	case KDGKBDIACR: return kdgkbdiacr(arg);
	case KDSKBDIACR: return perm ? kdskbdiacr(arg) : -EPERM;
	case KDGKBDIACRUC: return kdgkbdiacruc(arg);
	case KDSKBDIACRUC: return perm ? kdskbdiacruc(arg) : -EPERM;
	case KDGETKEYCODE:
	case KDSETKEYCODE: return kd_keycode(cmd, arg, perm);
	}
	return -ENOIOCTLCMD;
}

// Fonts.

static int guess_height(const struct console_font_op *op)
{
	u8 row[32];
	for (int h = 32; h >= 1; h--) {
		for (unsigned g = 0; g < op->charcount; g++) {
			if (copy_from_user(row, (const u8 *)op->data + g * 32, sizeof(row)))
				return -EFAULT;
			if (row[h - 1])
				return h;
		}
	}
	return -EINVAL;
}

static int font_set(struct vc_data *vc, struct console_font_op *op)
{
	if (!op->data || op->charcount > 512)
		return -EINVAL;
	if (!op->height) {
		// Only the old interface may leave the height out.
		if (!(op->flags & KD_FONT_FLAG_OLD))
			return -EINVAL;
		int h = guess_height(op);
		if (h < 0)
			return h;
		op->height = (unsigned)h;
	}
	if (op->width == 0 || op->width > 32 || op->height > 32)
		return -EINVAL;
	// Every glyph takes 32 rows whatever its height: 256 glyphs 8 wide need 8192 bytes, and 512
	// glyphs 32 wide need exactly the limit of 65536.
	unsigned size = (op->width + 7) / 8 * 32 * op->charcount;
	if (size > 65536)
		return -ENOSPC;
	u8 *buf = (u8 *)kmalloc(size ? size : 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, op->data, size)) {
		kfree(buf);
		return -EFAULT;
	}
	struct vt_font_desc f = {op->width, op->height, op->charcount, buf};
	acquire_console_sem();
	int ret = vc->driver->font_set ? vc->driver->font_set(vc, &f, op->flags) : -ENOSYS;
	release_console_sem();
	kfree(buf);
	return ret;
}

static int font_get_check(const struct console_font_op *op, const struct vt_font_desc *f)
{
	// The caller's charcount is the room it has. Without a data pointer only the dimensions are
	// wanted, so the count does not matter.
	if (op->data && f->char_count > op->charcount)
		return -ENOSPC;
	if (!(op->flags & KD_FONT_FLAG_OLD)) {
		if (f->width > op->width || f->height > op->height)
			return -ENOSPC;
		return 0;
	}
	// The old interface has no way to report a width, so fonts other than 8 wide cannot be
	// returned through it.
	if (f->width != 8)
		return -EIO;
	// A height of 0 from the caller means no limit of its own.
	if ((op->height && f->height > op->height) || f->height > 32)
		return -ENOSPC;
	return 0;
}

static int font_get(struct vc_data *vc, struct console_font_op *op)
{
	u8 *buf = nullptr;
	if (op->data) {
		// Large enough for the biggest font font_set accepts, and zeroed before the driver fills
		// it.
		buf = (u8 *)kzalloc(65536, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}
	struct vt_font_desc f = {0, 0, 0, buf};
	acquire_console_sem();
	int ret = vc->driver->font_get ? vc->driver->font_get(vc, &f) : -ENOSYS;
	release_console_sem();
	// The font is compared with the caller's limits only after the driver has filled in its real
	// dimensions, and before anything is copied out.
	if (!ret)
		ret = font_get_check(op, &f);
	if (!ret) {
		op->height = f.height;
		op->width = f.width;
		op->charcount = f.char_count;
		if (op->data && copy_to_user(op->data, buf, (f.width + 7) / 8 * 32 * f.char_count))
			ret = -EFAULT;
	}
	kfree(buf);
	return ret;
}

static int font_default(struct vc_data *vc, struct console_font_op *op)
{
	char name[32];
	char *s = nullptr;
	if (op->data) {
		// One byte less than the array, leaving room for the terminator. A null data pointer
		// passes no name to the driver.
		if (copy_from_user(name, op->data, sizeof(name) - 1))
			return -EFAULT;
		name[sizeof(name) - 1] = 0;
		s = name;
	}
	if (!vc->driver->font_default)
		return -ENOSYS;
	struct vt_font_desc f = {op->width, op->height, 0, nullptr};
	acquire_console_sem();
	int ret = vc->driver->font_default(vc, &f, s);
	release_console_sem();
	if (!ret) {
		op->width = f.width;
		op->height = f.height;
	}
	return ret;
}

static int font_copy(struct vc_data *vc, struct console_font_op *op)
{
	// For a copy, the height field carries the zero-based number of the console to copy from.
	int con = (int)op->height;
	if (!vc->driver->font_copy)
		return -ENOSYS;
	if (con < 0 || !vt_console_allocated((unsigned)con))
		return -ENOTTY;
	if (con == vc->num)
		return 0;
	acquire_console_sem();
	int ret = vc->driver->font_copy(vc, con);
	release_console_sem();
	return ret;
}

extern "C" int con_font_operation(struct vc_data *vc, void *opp)
{
	struct console_font_op *op = (struct console_font_op *)opp;
	// Fonts can be neither read nor changed while the console is in graphics mode.
	if (vc->mode != 0)
		return -EINVAL;
	switch (op->op) {
	case KD_FONT_OP_SET: return font_set(vc, op);
	case KD_FONT_OP_GET: return font_get(vc, op);
	case KD_FONT_OP_SET_DEFAULT: return font_default(vc, op);
	case KD_FONT_OP_COPY: return font_copy(vc, op);
	}
	return -ENOSYS;
}

static int kdfontop(struct vc_data *vc, unsigned long arg, bool perm)
{
	struct console_font_op op;
	if (copy_from_user(&op, (void *)arg, sizeof(op)))
		return -EFAULT;
	// Reading the font is open to any caller; all other operations need permission.
	if (!perm && op.op != KD_FONT_OP_GET)
		return -EPERM;
	int ret = con_font_operation(vc, &op);
	if (ret)
		return ret;
	return copy_to_user((void *)arg, &op, sizeof(op)) ? -EFAULT : 0;
}

// The oldest font calls: arg points straight at 256 glyphs, 8 wide. They act on the foreground
// console, not on the one the ioctl came in on.
static int old_font(unsigned cmd, unsigned long arg)
{
	struct console_font_op op = {};
	op.width = 8;
	op.data = (u8 *)arg;
	op.charcount = 256;
	if (cmd == GIO_FONT) {
		op.op = KD_FONT_OP_GET;
		op.flags = KD_FONT_FLAG_OLD;
		op.height = 32;
	} else {
		op.op = KD_FONT_OP_SET;
		// The height stays 0 here, so font_set works it out from the glyphs.
		op.flags = KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC;
	}
	return con_font_operation(fg_vc(), &op);
}

static int fontx(unsigned cmd, unsigned long arg)
{
	struct consolefontdesc d;
	if (copy_from_user(&d, (void *)arg, sizeof(d)))
		return -EFAULT;
	struct console_font_op op = {};
	op.flags = KD_FONT_FLAG_OLD;
	op.width = 8;
	// When reading, these are the caller's limits; the real height and count replace them in the
	// answer.
	op.height = d.charheight;
	op.charcount = d.charcount;
	op.data = d.chardata;
	if (cmd == PIO_FONTX) {
		op.op = KD_FONT_OP_SET;
		return con_font_operation(fg_vc(), &op);
	}
	op.op = KD_FONT_OP_GET;
	int ret = con_font_operation(fg_vc(), &op);
	if (ret)
		return ret;
	d.charheight = (u16)op.height;
	d.charcount = (u16)op.charcount;
	return copy_to_user((void *)arg, &d, sizeof(d)) ? -EFAULT : 0;
}

static int unimap_ioctl(struct vc_data *vc, unsigned cmd, unsigned long arg)
{
	struct unimapdesc d;
	if (copy_from_user(&d, (void *)arg, sizeof(d)))
		return -EFAULT;
	// Checks the whole array at four bytes an entry; a null pointer passes on to the map
	// functions.
	if (d.entries && !access_ok(d.entries, (unsigned long)d.entry_ct * 4))
		return -EFAULT;
	acquire_console_sem();
	int ret = cmd == PIO_UNIMAP ? con_write_unimap(vc, d.entry_ct, d.entries)
				    : con_read_unimap(vc, d.entry_ct, &((struct unimapdesc *)arg)->entry_ct, d.entries);
	release_console_sem();
	return ret;
}

static int kd_font_ioctl(struct vc_data *vc, unsigned cmd, unsigned long arg, bool perm)
{
	switch (cmd) {
	case GIO_FONT: return old_font(cmd, arg);
	case PIO_FONT: return perm ? old_font(cmd, arg) : -EPERM;
	case GIO_FONTX: return fontx(cmd, arg);
	case PIO_FONTX: return perm ? fontx(cmd, arg) : -EPERM;
	case PIO_FONTRESET: return perm ? -ENOSYS : -EPERM;
	case KDFONTOP: return kdfontop(vc, arg, perm);
	case GIO_SCRNMAP: return con_get_user_table_8bit((u8 *)arg);
	case PIO_SCRNMAP: return perm ? con_set_user_table_8bit((const u8 *)arg) : -EPERM;
	case GIO_UNISCRNMAP: return con_get_user_table_unicode((u16 *)arg);
	case PIO_UNISCRNMAP: return perm ? con_set_user_table_unicode((const u16 *)arg) : -EPERM;
	case GIO_UNIMAP:
		// Without permission, the map can be read only through the foreground console.
		if (!perm && vc->num != fg_console)
			return -EPERM;
		return unimap_ioctl(vc, cmd, arg);
	case PIO_UNIMAP: return perm ? unimap_ioctl(vc, cmd, arg) : -EPERM;
	case PIO_UNIMAPCLR: {
		if (!perm)
			return -EPERM;
		u8 hints[6];
		if (copy_from_user(hints, (void *)arg, sizeof(hints)))
			return -EFAULT;
		acquire_console_sem();
		(void)con_unimap_clear(vc, hints);
		release_console_sem();
		return 0;
	}
	case GIO_CMAP: return vt_get_colour_map((u8 *)arg);
	case PIO_CMAP: return perm ? vt_set_colour_map((const u8 *)arg) : -EPERM;
	}
	return -ENOIOCTLCMD;
}

// Keyboard mode, LEDs, sound and the display mode.

static int kdsetmode(struct vc_data *vc, unsigned long arg)
{
	if (arg > 3)
		return -EINVAL;
	// Every accepted value but KD_GRAPHICS means text.
	u8 mode = arg == KD_GRAPHICS ? 1 : 0;
	if (vc->mode == mode)
		return 0;
	vc->mode = mode;
	// A background console only has its mode recorded; the screen follows when it is switched to,
	// in vt_complete_change_console.
	if (vc->num != fg_console)
		return 0;
	acquire_console_sem();
	if (mode == 0)
		do_unblank_screen(1);
	else
		do_blank_screen(1);
	release_console_sem();
	return 0;
}

static int kdskbmode(struct tty_struct *tty, struct vc_data *vc, unsigned long arg)
{
	// From the caller's mode numbers to the internal ones; user_modes in kd_kbd_ioctl goes the
	// other way.
	static const u8 modes[4] = {VC_RAW, VC_XLATE, VC_MEDIUMRAW, VC_UNICODE};
	if (arg > 3)
		return -EINVAL;
	kbd_table[vc->num].key_mode = modes[arg] & 3;
	// Only the translating modes use the modifier state, which may have gone stale while raw codes
	// were passed through.
	if (arg == K_XLATE || arg == K_UNICODE)
		vt_compute_shiftstate();
	tty_ldisc_flush(tty);
	return 0;
}

static int kd_kbd_ioctl(struct tty_struct *tty, struct vc_data *vc, unsigned cmd, unsigned long arg, bool perm)
{
	struct vt_kbd_state *k = &kbd_table[vc->num];
	static const int user_modes[4] = {K_XLATE, K_MEDIUMRAW, K_RAW, K_UNICODE};
	switch (cmd) {
	case KIOCSOUND:
		if (!perm)
			return -EPERM;
		// The argument is a divisor, so 1193 gives 1000. Zero avoids the division and passes 0,
		// and the duration of 0 differs from the timed KDMKTONE.
		kd_mksound(arg ? (unsigned)(1193182 / arg) : 0, 0);
		return 0;
	case KDMKTONE: {
		if (!perm)
			return -EPERM;
		// The high half of the argument is the duration in milliseconds and the low half the
		// divisor. If either is zero, the pitch passed is 0.
		unsigned ticks = (unsigned)msecs_to_jiffies((unsigned)((arg >> 16) & 0xffff));
		unsigned count = (unsigned)(arg & 0xffff);
		kd_mksound(count && ticks ? 1193182 / count : 0, ticks);
		return 0;
	}
	case KDGETLED: return put_byte(arg, (u8)vt_kbd_get_leds());
	case KDSETLED:
		if (!perm)
			return -EPERM;
		vt_kbd_set_leds(k, (unsigned)arg);
		return 0;
	case KDGKBTYPE: return put_byte(arg, KB_101);
	case KDSETMODE: return perm ? kdsetmode(vc, arg) : -EPERM;
	case KDGETMODE: return put_int(arg, vc->mode);
	case KDMAPDISP:
	case KDUNMAPDISP: return -EINVAL;
	case KDGKBMODE: return put_int(arg, user_modes[k->key_mode]);
	case KDSKBMODE: return perm ? kdskbmode(tty, vc, arg) : -EPERM;
	case KDGKBMETA: return put_int(arg, (k->key_flags & (1 << VC_META)) ? K_ESCPREFIX : K_METABIT);
	case KDSKBMETA:
		if (arg == K_METABIT)
			k->key_flags &= (u8)~(1 << VC_META);
		else if (arg == K_ESCPREFIX)
			k->key_flags |= (u8)(1 << VC_META);
		else
			return -EINVAL;
		return 0;
	// Current bits in the low half and defaults in the high half, the layout KDSKBLED takes: 0x21
	// is current 1 and default 2.
	case KDGKBLED: return put_byte(arg, (u8)(k->led_bits | (k->default_led_bits << 4)));
	case KDSKBLED:
		if (!perm)
			return -EPERM;
		// Three bits are allowed in each half, so bits 3 and 7 and all above are refused.
		if (arg & ~0x77ul)
			return -EINVAL;
		k->led_bits = arg & 7;
		k->default_led_bits = (arg >> 4) & 7;
		vt_kbd_schedule_leds();
		return 0;
	}
	return -ENOIOCTLCMD;
}

static int kd_io_ioctl(unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	case KDADDIO:
	case KDDELIO:
		if (arg < GPFIRST || arg > GPLAST)
			return -EINVAL;
		// Any failure of the port call is reported as -ENXIO, whatever its own error was.
		return sys_ioperm(arg, 1, cmd == KDADDIO) ? -ENXIO : 0;
	case KDENABIO:
	case KDDISABIO: return sys_ioperm(GPFIRST, GPNUM, cmd == KDENABIO) ? -ENXIO : 0;
	}
	return -ENOIOCTLCMD;
}

static int kd_misc_ioctl(unsigned cmd, unsigned long arg, bool perm)
{
	switch (cmd) {
	case KDSIGACCEPT:
		if (!perm || !capable(CAP_KILL))
			return -EPERM;
		if (arg < 1 || arg > 64 || arg == 9)
			return -EINVAL;
		vt_kbd_spawn_register(task_pid(current), (int)arg);
		return 0;
	case KDKBDREP: {
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		struct vt_kbd_repeat r;
		if (copy_from_user(&r, (void *)arg, sizeof(r)))
			return -EFAULT;
		(void)vt_kbd_set_rate(&r);
		// Copied back after the call, so the caller sees the structure as vt_kbd_set_rate left it.
		return copy_to_user((void *)arg, &r, sizeof(r)) ? -EFAULT : 0;
	}
	}
	return -ENOIOCTLCMD;
}

extern "C" int vt_file_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct vc_data *vc = (struct vc_data *)tty->driver_data;
	if (!vc || !vt_console_allocated(vc->num))
		return -ENOIOCTLCMD;
	lock_kernel();
	bool perm = vt_perm(tty);
	int ret = kd_kbd_ioctl(tty, vc, cmd, arg, perm);
	// Any other result, errors included, ends the search, so a group must return -ENOIOCTLCMD only
	// for commands it does not know.
	if (ret == -ENOIOCTLCMD)
		ret = kd_map_ioctl(vc, cmd, arg, perm);
	if (ret == -ENOIOCTLCMD)
		ret = kd_font_ioctl(vc, cmd, arg, perm);
	if (ret == -ENOIOCTLCMD)
		ret = vt_switch_ioctl(tty, vc, cmd, arg, perm);
	if (ret == -ENOIOCTLCMD)
		ret = kd_io_ioctl(cmd, arg);
	if (ret == -ENOIOCTLCMD)
		ret = kd_misc_ioctl(cmd, arg, perm);
	unlock_kernel();
	return ret;
}

// The console-control ioctl.

static int console_control_sub(struct tty_struct *tty, unsigned long arg, u8 sub)
{
	switch (sub) {
	case TIOCL_SETSEL: {
		acquire_console_sem();
		int r = vt_set_selection((const u8 *)arg + 1, tty);
		release_console_sem();
		return r;
	}
	case TIOCL_PASTESEL: return vt_paste_selection(tty);
	case TIOCL_UNBLANKSCREEN:
		acquire_console_sem();
		unblank_screen();
		release_console_sem();
		return 0;
	case TIOCL_SELLOADLUT: return vt_sel_load_word_table((const u8 *)arg + 4);
	case TIOCL_GETSHIFTSTATE: return put_byte(arg, (u8)vt_kbd_shift_state());
	case TIOCL_GETMOUSEREPORTING: return put_byte(arg, (u8)vt_mouse_reporting());
	case TIOCL_SETVESABLANK: {
		u8 m;
		if (copy_from_user(&m, (const u8 *)arg + 1, 1))
			return -EFAULT;
		// Modes of 4 and above count as 0.
		vt_vesa_blank_mode = m < 4 ? m : 0;
		return 0;
	}
	case TIOCL_SETKMSGREDIRECT: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		u8 v;
		if (copy_from_user(&v, (const u8 *)arg + 1, 1))
			return -EFAULT;
		// Stored without checking that the console exists; vt_kmsg_write tests that for each
		// message.
		vt_kmsg_redirect = v;
		return 0;
	}
	// Given as the return value and zero-based, unlike the numbers of VT_GETSTATE.
	case TIOCL_GETFGCONSOLE: return fg_console;
	case TIOCL_SCROLLCONSOLE: {
		int lines;
		if (copy_from_user(&lines, (const u8 *)arg + 4, sizeof(lines)))
			return -EFAULT;
		struct vc_data *fg = fg_vc();
		// Positive counts scroll forward, negative ones back, and 0 half a screen forward.
		if (fg)
			vt_scrollfront(fg, lines);
		return 0;
	}
	case TIOCL_BLANKSCREEN:
		acquire_console_sem();
		// Makes pokes leave the screen blank until do_unblank_screen clears this.
		vt_ignore_poke = 1;
		do_blank_screen(0);
		release_console_sem();
		return 0;
	case TIOCL_BLANKEDSCREEN: return console_blanked;
	case TIOCL_GETKMSGREDIRECT: return put_byte(arg, (u8)vt_kmsg_redirect);
	}
	return -EINVAL;
}

extern "C" int vt_tioc_console_control(struct tty_struct *tty, unsigned long arg)
{
	if (tty->driver->type != DRIVER_TYPE_CONSOLE)
		return -EINVAL;
	// Another process's terminal takes CAP_SYS_ADMIN here, not the terminal capability vt_perm
	// accepts.
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	u8 sub;
	if (copy_from_user(&sub, (void *)arg, 1))
		return -EFAULT;
	lock_kernel();
	int ret = console_control_sub(tty, arg, sub);
	unlock_kernel();
	return ret;
}

// The 32-bit forms.

struct compat_fontdesc {
	u16 charcount;
	u16 charheight;
	u32 chardata;
};
struct compat_unimapdesc {
	u16 entry_ct;
	// Two bytes of padding precede this field, which the size check below relies on to match the
	// caller's layout.
	u32 entries;
};
struct compat_font_op {
	u32 op, flags, width, height, charcount;
	u32 data;
};
static_assert(sizeof(struct compat_fontdesc) == 8);
static_assert(sizeof(struct compat_unimapdesc) == 8);
static_assert(sizeof(struct compat_font_op) == 24);

// The file's console and whether the caller may change it.
static int ioctl32_console_check(struct file *file, struct vc_data **vcp, bool *perm)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	// The operations are compared first, since private_data is a tty only for files of the tty
	// layer.
	if (file->f_op != &tty_fops || !tty || tty->driver != vt_tty_driver)
		return -EINVAL;
	struct vc_data *vc = (struct vc_data *)tty->driver_data;
	if (!vc || !vt_console_allocated(vc->num))
		return -ENOIOCTLCMD;
	*vcp = vc;
	*perm = vt_perm(tty);
	return 0;
}

static int compat_fontx(unsigned cmd, unsigned long arg, bool perm)
{
	struct compat_fontdesc d;
	if (copy_from_user(&d, (void *)arg, sizeof(d)))
		return -EFAULT;
	struct console_font_op op = {};
	op.flags = KD_FONT_FLAG_OLD;
	op.width = 8;
	op.height = d.charheight;
	op.charcount = d.charcount;
	op.data = (u8 *)(unsigned long)d.chardata;
	if (cmd == PIO_FONTX) {
		if (!perm)
			return -EPERM;
		op.op = KD_FONT_OP_SET;
		return con_font_operation(fg_vc(), &op);
	}
	// Without a buffer this returns 0 at once and reports no dimensions.
	if (!op.data)
		return 0;
	op.op = KD_FONT_OP_GET;
	int ret = con_font_operation(fg_vc(), &op);
	if (ret)
		return ret;
	d.charheight = (u16)op.height;
	d.charcount = (u16)op.charcount;
	return copy_to_user((void *)arg, &d, sizeof(d)) ? -EFAULT : 0;
}

static int compat_unimap(struct vc_data *vc, unsigned cmd, unsigned long arg, bool perm)
{
	struct compat_unimapdesc d;
	if (copy_from_user(&d, (void *)arg, sizeof(d)))
		return -EFAULT;
	// Writing needs permission; reading needs it only if the console is not in the foreground.
	if (cmd == PIO_UNIMAP ? !perm : (!perm && vc->num != fg_console))
		return -EPERM;
	void *entries = (void *)(unsigned long)d.entries;
	acquire_console_sem();
	// The count is the structure's first field, so arg itself is the address to store it at.
	int ret = cmd == PIO_UNIMAP ? con_write_unimap(vc, d.entry_ct, entries)
				    : con_read_unimap(vc, d.entry_ct, (u16 *)arg, entries);
	release_console_sem();
	return ret;
}

static int compat_fontop(struct vc_data *vc, unsigned long arg, bool perm)
{
	struct compat_font_op n;
	if (copy_from_user(&n, (void *)arg, sizeof(n)))
		return -EFAULT;
	if (!perm && n.op != KD_FONT_OP_GET)
		return -EPERM;
	// The old-interface flag is always added, so a 32-bit caller may leave the height at 0 when
	// setting and gets only fonts 8 wide when reading.
	struct console_font_op op = {n.op, n.flags | KD_FONT_FLAG_OLD, n.width, n.height, n.charcount,
				     (u8 *)(unsigned long)n.data};
	int ret = con_font_operation(vc, &op);
	if (ret)
		return ret;
	// Fields are copied one by one because the two layouts differ. n.data keeps the caller's own
	// pointer.
	n.op = op.op;
	n.flags = op.flags;
	n.width = op.width;
	n.height = op.height;
	n.charcount = op.charcount;
	return copy_to_user((void *)arg, &n, sizeof(n)) ? -EFAULT : 0;
}

extern "C" int vt_compat_console_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
	struct vc_data *vc;
	bool perm;
	int ret = ioctl32_console_check(file, &vc, &perm);
	if (ret)
		return ret;
	lock_kernel();
	switch (cmd) {
	case GIO_FONTX:
	case PIO_FONTX: ret = compat_fontx(cmd, arg, perm); break;
	case GIO_UNIMAP:
	case PIO_UNIMAP: ret = compat_unimap(vc, cmd, arg, perm); break;
	case KDFONTOP: ret = compat_fontop(vc, arg, perm); break;
	// Only commands whose structures hold pointers are converted here; the rest are reported as
	// unknown.
	default: ret = -ENOIOCTLCMD; break;
	}
	unlock_kernel();
	return ret;
}
