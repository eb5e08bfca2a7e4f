// The console drivers' registry and binding, blanking, resizing, the
// console work, the kernel-message console "tty" and the consoles' start-up.
#include <quarn/console.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/timer.h>
#include <quarn/tty.h>
#include <quarn/vt.h>
#include "vt_internal.h"

// Keeps a table of console drivers and a map from console number to driver, and moves consoles
// between drivers under the console semaphore. A driver is registered, bound to consoles, and has
// to be unbound before it can be unregistered; unbinding hands its consoles to the start-up
// driver. Switch requests, scrolling, pokes and timer expiry are left as pending values that one
// work item, vt_console_worker, acts on. Kernel messages skip that work and draw straight onto a
// text console under a lock of their own. vt_con_init picks the default driver, fills the map and
// brings up console 0 in a static buffer.
#define MAX_NR_CON_DRIVER 16
// Marks entries added by register_con_driver. The start-up driver's entry lacks it, which is how
// startup_driver finds the fallback and why that entry can be neither unbound nor unregistered.
#define CON_DRIVER_FLAG_MODULE 1
// Set once startup() has run for the driver. unbind_con_driver clears it when the driver's last
// console goes, so the next bind runs startup() again.
#define CON_DRIVER_FLAG_INIT 2
// Set only when all the sysfs files exist, so unregister_con_driver knows whether there are any to
// remove.
#define CON_DRIVER_FLAG_ATTR 4

struct vt_con_driver {
	// Null marks a free slot, so find_entry(nullptr) doubles as the search for one.
	const struct consw *driver_ops;
	const char *description;
	struct device *class_device;
	int entry_index;
	// Zero-based and inclusive, like range_last. Binding and unbinding clamp the caller's range to
	// these two.
	int range_first;
	int range_last;
	int driver_flags;
};

static struct vt_con_driver vt_registered_drivers[MAX_NR_CON_DRIVER];
// A null element stands for the default driver, as vt_driver_for resolves it.
static const struct consw *vt_driver_map[MAX_NR_CONSOLES];
const struct consw *vt_default_consw;
EXPORT_SYMBOL(vt_default_consw);
static struct dev_class *vt_console_class;

// In jiffies, ten minutes at first. With zero, neither start-up, a poke nor an unblank arms the
// timer, so idle blanking stays off.
int vt_blank_interval = 10 * 60 * HZ;
// Jiffies from blanking to the second, VESA stage. That stage follows only if this and
// vt_vesa_blank_mode are both nonzero.
int vt_vesa_off_interval;
int vt_vesa_blank_mode;
// 0: no blanking is awaited; 1: normal blanking is awaited; 2: the screen is blank and the VESA
// stage is awaited. A lit text screen is blanked by do_blank_screen(0) only in state 1.
static int vt_blank_state;
static int vt_blank_timer_expired;
int vt_ignore_poke;
// The blanked console's number plus one, so that a blanked console 0 differs from 0, which means
// not blanked.
int console_blanked;
EXPORT_SYMBOL(console_blanked);
int (*console_blank_hook)(int);
EXPORT_SYMBOL(console_blank_hook);
static struct wheel_timer vt_blank_timer;
// Number plus one of the console that gets kernel messages; 0 follows the foreground console.
int vt_kmsg_redirect;
int vt_poke_pending;
// Lines still to scroll, negative for back. Requests add up until the worker runs: 12 back and
// then 5 forward leave -7, applied in one call.
int vt_scroll_delta;
static DEFINE_SPINLOCK(vt_printing_lock);

static void vt_console_worker(struct work_struct *work);
static DECLARE_WORK(vt_console_work, vt_console_worker);

extern "C" const struct consw *vt_driver_for(int n)
{
	const struct consw *d = (n >= 0 && n < MAX_NR_CONSOLES) ? vt_driver_map[n] : nullptr;
	return d ? d : vt_default_consw;
}

extern "C" void vt_get_owner(const struct consw *csw)
{
	if (csw && csw->owner)
		(void)try_module_get(csw->owner);
}

extern "C" void vt_put_owner(const struct consw *csw)
{
	if (csw && csw->owner)
		module_put(csw->owner);
}

extern "C" void vt_schedule_console_work(void) { schedule_work(&vt_console_work); }

// The registry.

static struct vt_con_driver *find_entry(const struct consw *csw)
{
	for (auto &e : vt_registered_drivers)
		if (e.driver_ops == csw)
			return &e;
	return nullptr;
}

extern "C" bool con_is_bound(const struct consw *csw)
{
	// Looks at explicit map elements only, so a driver that serves consoles merely as the default
	// for null elements does not count as bound.
	for (auto *d : vt_driver_map)
		if (d == csw)
			return true;
	return false;
}
EXPORT_SYMBOL(con_is_bound);

extern "C" bool vt_con_is_graphics(int first, int last)
{
	for (int i = first; i <= last; i++)
		if (vt_console_allocated((unsigned)i) && vc_cons[i].console_record->mode == 1)
			return true;
	return false;
}

static ssize_t show_bind(struct device *dev, struct device_attribute *, char *buf);
static ssize_t store_bind(struct device *dev, struct device_attribute *, const char *buf, size_t count);
static ssize_t show_name(struct device *dev, struct device_attribute *, char *buf);
static struct device_attribute vt_driver_attrs[] = {
	__ATTR(bind, 0644, show_bind, store_bind),
	__ATTR(name, 0444, show_name, nullptr),
};

static void driver_attrs_add(struct vt_con_driver *e)
{
	for (unsigned i = 0; i < ARRAY_SIZE(vt_driver_attrs); i++) {
		if (device_create_file(e->class_device, &vt_driver_attrs[i])) {
			// Undoes the files made before the failing one: a failure at index 1 removes index 0.
			// The device itself stays, without attributes.
			while (i--)
				device_remove_file(e->class_device, &vt_driver_attrs[i]);
			e->driver_flags &= ~CON_DRIVER_FLAG_ATTR;
			return;
		}
	}
	e->driver_flags |= CON_DRIVER_FLAG_ATTR;
}

static void driver_device_create(struct vt_con_driver *e)
{
	// A driver may register before the class exists. Its device is then made later by
	// vt_console_class_init, which looks for entries without one.
	if (!vt_console_class)
		return;
	struct device *d = device_create(vt_console_class, nullptr, MKDEV(0, e->entry_index), e, "vtcon%i",
					 e->entry_index);
	if (IS_ERR(d)) {
		printk(KERN_WARNING "Unable to create device for %s; errno = %ld\n", e->description, PTR_ERR(d));
		e->class_device = nullptr;
		return;
	}
	e->class_device = d;
	driver_attrs_add(e);
}

// Adds a driver without giving it any console. A startup() that returns null is reported as
// success but leaves no entry, so take_over_console then gets -ENODEV from the bind. A driver
// already in the table, or a full table, gives -EINVAL.
extern "C" int register_con_driver(const struct consw *csw, int first, int last)
{
	if (csw->owner && !try_module_get(csw->owner))
		return -ENODEV;
	acquire_console_sem();
	int ret = -EINVAL;
	struct vt_con_driver *e = nullptr;
	const char *desc;
	if (find_entry(csw))
		goto out;
	desc = csw->startup();
	ret = 0;
	if (!desc)
		goto out;
	ret = -EINVAL;
	e = find_entry(nullptr);
	if (!e)
		goto out;
	e->driver_ops = csw;
	e->description = desc;
	e->driver_flags = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
	e->entry_index = (int)(e - vt_registered_drivers);
	e->range_first = first;
	e->range_last = last;
	ret = 0;
out:
	release_console_sem();
	// e is set only if a slot was filled, so a driver whose startup() declined gets no device.
	if (!ret && e)
		driver_device_create(e);
	// This reference covered only the registration. Lasting ones are taken when the driver becomes
	// the default or is put in the map by rebind_console.
	vt_put_owner(csw);
	return ret;
}
EXPORT_SYMBOL(register_con_driver);

extern "C" int unregister_con_driver(const struct consw *csw)
{
	acquire_console_sem();
	struct vt_con_driver *e = find_entry(csw);
	// A bound driver must stay, since the map and its consoles still point to its operations. The
	// start-up driver is refused as well.
	if (con_is_bound(csw) || !e || !(e->driver_flags & CON_DRIVER_FLAG_MODULE)) {
		release_console_sem();
		return -ENODEV;
	}
	// Copied out first, because clearing the entry frees the slot for another registration as soon
	// as the semaphore is released.
	struct device *d = e->class_device;
	int flags = e->driver_flags;
	*e = {};
	release_console_sem();
	if (d) {
		if (flags & CON_DRIVER_FLAG_ATTR)
			for (auto &a : vt_driver_attrs)
				device_remove_file(d, &a);
		device_unregister(d);
	}
	return 0;
}
EXPORT_SYMBOL(unregister_con_driver);

extern "C" int give_up_console(const struct consw *csw) { return unregister_con_driver(csw); }
EXPORT_SYMBOL(give_up_console);

// Points console i at csw and, if the console exists and has a driver, reinitialises it. *last
// becomes the latest console converted and *visible the one on display, which the caller redraws
// once at the end.
static void rebind_console(int i, const struct consw *csw, struct vc_data **last, struct vc_data **visible)
{
	const struct consw *old_map = vt_driver_map[i];
	vt_driver_map[i] = csw;
	// The new reference comes before the old one is dropped, so rebinding a console to its current
	// driver cannot bring the module count to zero in between.
	vt_get_owner(csw);
	vt_put_owner(old_map);
	if (!vt_console_allocated((unsigned)i))
		return;
	struct vc_data *vc = vc_cons[i].console_record;
	if (!vc->driver)
		return;
	*last = vc;
	if (vt_is_visible(vc)) {
		*visible = vc;
		// Contents on display must be saved through the old driver, before deinit, as the console
		// is afterwards rebuilt from screen_buffer.
		vt_save_screen(vc);
	}
	// Kept because vt_visual_init may change the colour capability, and vt_reset_cell_attrs needs
	// the former value to treat the saved cells.
	u8 old_cc = (u8)vc->colour_capable;
	if (vc->driver->deinit)
		vc->driver->deinit(vc);
	vc->origin = (unsigned long)vc->screen_buffer;
	vt_visual_init(vc, i, 0);
	vt_set_origin(vc);
	vt_update_attr(vc);
	vt_reset_cell_attrs(vc, old_cc);
}

static void bind_message(const struct vt_con_driver *e, int first, int last, int deflt,
			 const struct vc_data *vc)
{
	printk("Console: switching ");
	if (!deflt)
		printk("consoles %d-%d ", first + 1, last + 1);
	if (vc)
		printk("to %s %s %dx%d\n", vc->colour_capable ? "colour" : "mono", e->description, vc->cols,
		       vc->rows);
	else
		printk("to %s\n", e->description);
}

extern "C" int vt_bind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
	if (csw->owner && !try_module_get(csw->owner))
		return -ENODEV;
	acquire_console_sem();
	struct vt_con_driver *e = find_entry(csw);
	if (!e) {
		release_console_sem();
		vt_put_owner(csw);
		return -ENODEV;
	}
	// The driver was fully unbound since its last startup(), so it has to be started again before
	// it gets a console.
	if (!(e->driver_flags & CON_DRIVER_FLAG_INIT)) {
		csw->startup();
		e->driver_flags |= CON_DRIVER_FLAG_INIT;
	}
	if (deflt) {
		vt_put_owner(vt_default_consw);
		vt_default_consw = csw;
		vt_get_owner(csw);
	}
	// The range is clamped to the driver's own. If the two do not overlap, first ends up above
	// last and the loop binds nothing.
	first = first > e->range_first ? first : e->range_first;
	last = last < e->range_last ? last : e->range_last;
	struct vc_data *lastvc = nullptr, *visible = nullptr;
	for (int i = first; i <= last; i++)
		rebind_console(i, csw, &lastvc, &visible);
	bind_message(e, first, last, deflt, lastvc);
	if (visible)
		redraw_screen(visible, 0);
	release_console_sem();
	vt_put_owner(csw);
	return 0;
}

extern "C" int take_over_console(const struct consw *csw, int first, int last, int deflt)
{
	int err = register_con_driver(csw, first, last);
	return err ? err : vt_bind_con_driver(csw, first, last, deflt);
}
EXPORT_SYMBOL(take_over_console);

static struct vt_con_driver *startup_driver(void)
{
	for (auto &e : vt_registered_drivers)
		if (e.driver_ops && !(e.driver_flags & CON_DRIVER_FLAG_MODULE))
			return &e;
	return nullptr;
}

extern "C" int unbind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
	if (csw->owner && !try_module_get(csw->owner))
		return -ENODEV;
	acquire_console_sem();
	struct vt_con_driver *e = find_entry(csw);
	// The consoles need somewhere to go, so without a start-up driver nothing is unbound.
	struct vt_con_driver *fb = startup_driver();
	if (!e || !(e->driver_flags & CON_DRIVER_FLAG_MODULE) || !fb || !con_is_bound(csw)) {
		release_console_sem();
		vt_put_owner(csw);
		return -ENODEV;
	}
	first = first > e->range_first ? first : e->range_first;
	last = last < e->range_last ? last : e->range_last;
	for (int i = first; i <= last; i++)
		if (vt_driver_map[i] == csw) {
			// Drops the reference rebind_console took for this console. The null left here keeps
			// the later rebind from dropping it a second time.
			vt_put_owner(csw);
			vt_driver_map[i] = nullptr;
		}
	if (!con_is_bound(fb->driver_ops)) {
		// The fallback holds no console, so it is started afresh. The default is put back
		// afterwards, so this startup() cannot change which driver is the default.
		const struct consw *keep = vt_default_consw;
		fb->driver_ops->startup();
		vt_default_consw = keep;
		fb->driver_flags |= CON_DRIVER_FLAG_INIT;
	}
	if (!con_is_bound(csw))
		e->driver_flags &= ~CON_DRIVER_FLAG_INIT;
	// Read under the semaphore, which must be released before the call below because
	// vt_bind_con_driver acquires it itself.
	const struct consw *fallback = fb->driver_ops;
	release_console_sem();
	(void)vt_bind_con_driver(fallback, first, last, deflt);
	vt_put_owner(csw);
	return 0;
}
EXPORT_SYMBOL(unbind_con_driver);

// One maximal run of consoles in the entry's range mapped to `from`
// (none meaning the default); false when there is none.
static bool find_run(const struct vt_con_driver *e, const struct consw *from, int *first, int *last)
{
	for (int i = e->range_first; i <= e->range_last; i++) {
		if (vt_driver_for(i) != from)
			continue;
		int j = i;
		// Extends the run as far as the same driver goes. With `from` on consoles 2, 3 and 5, the
		// first call gives 2 to 3; once those are rebound, the next gives 5 to 5.
		while (j + 1 <= e->range_last && vt_driver_for(j + 1) == from)
			j++;
		*first = i;
		*last = j;
		return true;
	}
	return false;
}

static void bind_store(struct vt_con_driver *e, bool bind)
{
	// Nothing is moved while a console in the range is in graphics mode, or for the start-up
	// driver itself.
	if (!(e->driver_flags & CON_DRIVER_FLAG_MODULE) || vt_con_is_graphics(e->range_first, e->range_last))
		return;
	struct vt_con_driver *fb = startup_driver();
	if (bind && !fb)
		return;
	int first, last;
	// Each round moves one run, taken from the start-up driver when binding and from e when
	// unbinding. Moved consoles no longer match, so the loop ends when no run is left or a call
	// fails.
	for (;;) {
		acquire_console_sem();
		bool found = find_run(e, bind ? fb->driver_ops : e->driver_ops, &first, &last);
		release_console_sem();
		if (!found)
			return;
		// Only a run over all the consoles changes the default driver too.
		int deflt = first == 0 && last == MAX_NR_CONSOLES - 1;
		int err = bind ? vt_bind_con_driver(e->driver_ops, first, last, deflt)
			       : unbind_con_driver(e->driver_ops, first, last, deflt);
		if (err)
			return;
	}
}

static ssize_t store_bind(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct vt_con_driver *e = (struct vt_con_driver *)dev_get_drvdata(dev);
	bind_store(e, simple_strtoul(buf, nullptr, 0) != 0);
	return (ssize_t)count;
}

static ssize_t show_bind(struct device *dev, struct device_attribute *, char *buf)
{
	struct vt_con_driver *e = (struct vt_con_driver *)dev_get_drvdata(dev);
	return snprintf(buf, 4096, "%i\n", con_is_bound(e->driver_ops) ? 1 : 0);
}

static ssize_t show_name(struct device *dev, struct device_attribute *, char *buf)
{
	struct vt_con_driver *e = (struct vt_con_driver *)dev_get_drvdata(dev);
	return snprintf(buf, 4096, "%s %s\n", (e->driver_flags & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)",
			e->description);
}

static int __init vt_console_class_init(void)
{
	struct dev_class *c = class_create(nullptr, "vtconsole");
	if (IS_ERR(c)) {
		printk(KERN_WARNING "Unable to create vt console class; errno = %ld\n", PTR_ERR(c));
		// Success even so: the consoles work without their sysfs devices.
		return 0;
	}
	vt_console_class = c;
	// Catches up on drivers registered before the class existed.
	for (auto &e : vt_registered_drivers)
		if (e.driver_ops && !e.class_device)
			driver_device_create(&e);
	return 0;
}
postcore_initcall(vt_console_class_init);

// Blanking.

static void arm_blank_timer(unsigned long interval)
{
	mod_timer(&vt_blank_timer, jiffies + interval);
}

static void vt_blank_timer_fn(unsigned long)
{
	// The blanking is done by the work queue, so until that is running the timer just tries again
	// one interval later.
	if (!keventd_up()) {
		arm_blank_timer((unsigned long)vt_blank_interval);
		return;
	}
	vt_blank_timer_expired = 1;
	vt_schedule_console_work();
}

static void blank_already_blanked(struct vc_data *vc)
{
	// The second stage: the screen is already blank and the VESA delay has passed, so the driver
	// is now asked for the configured mode.
	if (vt_blank_state == 2) {
		vt_blank_state = 0;
		if (vc->driver->blank)
			vc->driver->blank(vc, vt_vesa_blank_mode + 1, 0);
	}
}

// Called with 1 when the foreground console enters graphics mode, which hands over the screen at
// once, and with 0 for ordinary blanking. On a screen already blanked it can only advance to the
// VESA stage.
extern "C" void do_blank_screen(int entering_gfx)
{
	struct vc_data *vc = vc_cons[fg_console].console_record;
	if (!vc)
		return;
	if (console_blanked) {
		blank_already_blanked(vc);
		return;
	}
	if (entering_gfx) {
		vt_hide_cursor(vc);
		vt_save_screen(vc);
		if (vc->driver->blank)
			vc->driver->blank(vc, -1, 1);
		console_blanked = fg_console + 1;
		vt_blank_state = 0;
		vt_set_origin(vc);
		return;
	}
	if (vt_blank_state != 1)
		return;
	vt_blank_state = 0;
	// A graphics console is only marked as blanked; the driver is not called.
	if (vc->mode != 0) {
		console_blanked = fg_console + 1;
		return;
	}
	vt_hide_cursor(vc);
	del_timer(&vt_blank_timer);
	vt_blank_timer_expired = 0;
	vt_save_screen(vc);
	// With an off interval set, the first stage asks for plain blanking, 1, and the VESA mode
	// waits for the second stage. Otherwise the configured mode plus one is used at once, so mode
	// 2 is passed as 3.
	int r = vc->driver->blank ? vc->driver->blank(vc, vt_vesa_off_interval ? 1 : vt_vesa_blank_mode + 1, 0) : 0;
	console_blanked = fg_console + 1;
	if (r)
		vt_set_origin(vc);
	// A nonzero result from the hook ends the sequence here, so the VESA stage is not scheduled.
	if (console_blank_hook && console_blank_hook(1))
		return;
	if (vt_vesa_off_interval && vt_vesa_blank_mode) {
		vt_blank_state = 2;
		arm_blank_timer((unsigned long)vt_vesa_off_interval);
	}
}
EXPORT_SYMBOL(do_blank_screen);

extern "C" void do_unblank_screen(int leaving_gfx)
{
	// Cleared before the early returns, so pokes count again even if the screen was not blanked.
	vt_ignore_poke = 0;
	if (!console_blanked)
		return;
	struct vc_data *vc = vc_cons[fg_console].console_record;
	if (!vc) {
		printk("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
		return;
	}
	if (vc->mode != 0)
		return;
	if (vt_blank_interval) {
		arm_blank_timer((unsigned long)vt_blank_interval);
		vt_blank_state = 1;
	}
	console_blanked = 0;
	// The redraw also puts the origin back in video memory, where it was
	// before entering graphics.
	if (vc->driver->blank && vc->driver->blank(vc, 0, leaving_gfx))
		redraw_screen(vc, 0);
	if (console_blank_hook)
		console_blank_hook(0);
	vt_set_palette(vc);
	vt_set_cursor(vc);
}
EXPORT_SYMBOL(do_unblank_screen);

extern "C" void unblank_screen(void) { do_unblank_screen(0); }
EXPORT_SYMBOL(unblank_screen);

extern "C" void vt_poke_blanked_console(void)
{
	// Activity cancels the pending timeout first, and it is armed again below only for a lit
	// console that may be blanked.
	del_timer(&vt_blank_timer);
	vt_blank_timer_expired = 0;
	struct vc_data *vc = vc_cons[fg_console].console_record;
	if (vt_ignore_poke || !vc || vc->mode == 1)
		return;
	if (console_blanked)
		unblank_screen();
	else if (vt_blank_interval) {
		arm_blank_timer((unsigned long)vt_blank_interval);
		vt_blank_state = 1;
	}
}

// Resizing.

// The first old row kept when the screen shrinks to new_rows.
static unsigned first_kept_row(const struct vc_data *vc, unsigned new_rows)
{
	// Growing, or a cursor that fits in the new height, keeps the top of the screen. Going from 50
	// rows to 25 with the cursor on row 20 gives 0.
	if (vc->rows <= new_rows || vc->y < new_rows)
		return 0;
	// The cursor is near the bottom, so the last new_rows rows are kept: 50 to 25 with the cursor
	// on row 40 gives 25.
	if (vc->rows - vc->y < new_rows)
		return vc->rows - new_rows;
	// Otherwise the cursor ends up in the middle: 50 to 25 on row 25 gives 25 - 12 = 13, which
	// puts it on row 12.
	return vc->y - new_rows / 2;
}

// Copies the kept rows into the new buffer and fills added columns and rows with the erase cell.
// It reads the old geometry from vc, so it has to run before cols and rows are changed.
static void resize_copy(struct vc_data *vc, u16 *nb, unsigned cols, unsigned rows, unsigned first)
{
	const u16 *old = (const u16 *)vc->origin;
	unsigned r = 0;
	for (unsigned o = first; o < vc->rows && r < rows; o++, r++) {
		u16 *d = nb + r * cols;
		unsigned n = vc->cols < cols ? vc->cols : cols;
		memcpy(d, old + o * vc->cols, n * 2);
		for (unsigned c = n; c < cols; c++)
			d[c] = vc->erase_cell;
	}
	for (; r < rows; r++)
		for (unsigned c = 0; c < cols; c++)
			nb[r * cols + c] = vc->erase_cell;
}

static void resize_tell_tty(struct tty_struct *tty, struct vc_data *vc)
{
	struct winsize ws = {(u16)vc->rows, (u16)vc->cols, 0, (u16)vc->scan_lines};
	mutex_lock(&tty->termios_mutex);
	if (memcmp(&ws, &tty->window_size, sizeof(ws))) {
		struct pid *pgrp;
		{
			// The group can be replaced at any time, so it is read and referenced under the lock
			// and signalled after the lock is released.
			irqsave_guard g(tty->ctrl_lock);
			pgrp = get_pid(tty->pgrp);
		}
		if (pgrp)
			(void)kill_pgrp(pgrp, SIGWINCH, 1);
		put_pid(pgrp);
		tty->window_size = ws;
	}
	mutex_unlock(&tty->termios_mutex);
}

extern "C" int vt_do_resize(struct tty_struct *tty, struct tty_struct *real_tty, struct vc_data *vc,
			    unsigned cols, unsigned rows)
{
	if (!vc)
		return -ENXIO;
	// A one-shot mark from the resize ioctls. It is cleared before any check, so a refused request
	// does not leave it set for the next one.
	unsigned user = vc->user_resize;
	vc->user_resize = 0;
	if (cols > VT_MAX_SIZE || rows > VT_MAX_SIZE)
		return -EINVAL;
	// Zero keeps the current size in that direction.
	unsigned new_cols = cols ? cols : vc->cols;
	unsigned new_rows = rows ? rows : vc->rows;
	if (new_cols == vc->cols && new_rows == vc->rows)
		return 0;
	// Screens up to the limit run to 2 GiB, and any user of a console may
	// ask for one: one that cannot be had fails this request alone, with
	// no failure report for each try.
	u16 *nb = (u16 *)kmalloc((size_t)new_cols * 2 * new_rows, GFP_KERNEL | GFP_QUIET);
	if (!nb)
		return -ENOMEM;
	// The driver may refuse, so it is asked while the old buffer and geometry are untouched; only
	// the new buffer has to be freed then. A graphics console skips the question.
	if (vc->mode != 1 && vc->driver->resize) {
		int err = vc->driver->resize(vc, new_cols, new_rows, user);
		if (err) {
			kfree(nb);
			return err;
		}
	}
	// The selection and the pointer are offsets into the old buffer: undo
	// their inversion there, or a later clear would write past the new one.
	if (vc == vt_selection_console)
		vt_clear_selection();
	unsigned first = first_kept_row(vc, new_rows);
	unsigned old_x = vc->x, old_y = vc->y - first;
	vt_update_attr(vc);
	resize_copy(vc, nb, new_cols, new_rows, first);
	// Console 0 starts in a static buffer, which must not be given to kfree.
	if (vc->heap_buffer)
		kfree(vc->screen_buffer);
	vc->screen_buffer = nb;
	vc->heap_buffer = 1;
	vc->cols = new_cols;
	vc->rows = new_rows;
	vc->row_bytes = new_cols * 2;
	vc->screen_buffer_size = new_cols * 2 * new_rows;
	vt_set_origin(vc);
	vc->top = 0;
	vc->bottom = vc->rows;
	vt_gotoxy(vc, (int)old_x, (int)old_y);
	vt_save_cursor(vc);
	if (tty)
		resize_tell_tty(tty, vc);
	if (real_tty && real_tty != tty)
		resize_tell_tty(real_tty, vc);
	if (vt_is_visible(vc))
		redraw_screen(vc, 0);
	return 0;
}

extern "C" int vc_resize(struct vc_data *vc, unsigned cols, unsigned rows)
{
	return vt_do_resize(vc->tty, vc->tty, vc, cols, rows);
}
EXPORT_SYMBOL(vc_resize);

// Scrollback and the console work.

extern "C" void vt_scrollback(struct vc_data *vc, int lines)
{
	vt_scroll_delta -= lines ? lines : (int)vc->rows / 2;
	vt_schedule_console_work();
}

extern "C" void vt_scrollfront(struct vc_data *vc, int lines)
{
	vt_scroll_delta += lines ? lines : (int)vc->rows / 2;
	vt_schedule_console_work();
}

static void vt_console_worker(struct work_struct *)
{
	acquire_console_sem();
	// The request is taken and reset before acting on it, so one request starts at most one
	// switch.
	if (vt_want_console >= 0) {
		int want = vt_want_console;
		vt_want_console = -1;
		if (want != fg_console && vt_console_allocated((unsigned)want))
			vt_console_work_switch(want);
	}
	if (vt_poke_pending) {
		vt_poke_pending = 0;
		vt_poke_blanked_console();
	}
	struct vc_data *fg = vc_cons[fg_console].console_record;
	if (vt_scroll_delta) {
		vt_clear_selection();
		if (fg && fg->mode == 0 && fg->driver->scrolldelta)
			fg->driver->scrolldelta(fg, vt_scroll_delta);
		vt_scroll_delta = 0;
	}
	if (vt_blank_timer_expired) {
		do_blank_screen(0);
		vt_blank_timer_expired = 0;
	}
	// Read again, since the switch above may have changed the foreground console.
	fg = vc_cons[fg_console].console_record;
	if (fg)
		vt_notify_update(fg);
	release_console_sem();
}

// Kernel messages.

static void kmsg_flush(struct vc_data *vc, const u16 *start, int n, int x)
{
	if (n && vt_is_visible(vc) && vc->driver->putcs)
		vc->driver->putcs(vc, start, n, (int)vc->y, x);
}

static void kmsg_char(struct vc_data *vc, unsigned char c, const u16 **run, int *n, int *run_x)
{
	// The pending run is drawn before the cursor moves, because kmsg_flush draws on the current
	// row, vc->y. A newline also returns to column 0.
	if (c == '\n' || c == '\r' || c == '\b') {
		kmsg_flush(vc, *run, *n, *run_x);
		*n = 0;
		if (c == '\b')
			vt_bs(vc);
		else {
			if (c == '\n')
				vt_lf(vc);
			vt_cr(vc);
		}
		return;
	}
	// The previous character filled the last column. The wrap is delayed until another character
	// comes, so a line of exactly the screen's width does not cause an empty one.
	if (vc->wrap_pending) {
		kmsg_flush(vc, *run, *n, *run_x);
		*n = 0;
		vt_cr(vc);
		vt_lf(vc);
	}
	u16 *p = (u16 *)vc->pos;
	*p = (u16)((vc->attr << 8) | c);
	vt_notify_write(vc, c);
	// Cells are stored one by one but drawn as a run, whose first cell and column are remembered
	// here.
	if (!*n) {
		*run = p;
		*run_x = (int)vc->x;
	}
	(*n)++;
	if (vc->x == vc->cols - 1)
		vc->wrap_pending = 1;
	else {
		vc->x++;
		vc->pos += 2;
	}
}

static void vt_kmsg_write(struct console *co, const char *b, unsigned count)
{
	// Messages are dropped until start-up sets vt_printable. The lock is only tried, so a message
	// raised while another is being printed is dropped instead of deadlocking.
	if (!vt_printable || !spin_trylock(&vt_printing_lock))
		return;
	int target = fg_console;
	// A redirect to a console that is not allocated is ignored and the foreground one is used.
	if (vt_kmsg_redirect && vt_console_allocated((unsigned)(vt_kmsg_redirect - 1)))
		target = vt_kmsg_redirect - 1;
	struct vc_data *vc = vc_cons[target].console_record;
	if (!vt_console_allocated((unsigned)fg_console) || !vc || vc->mode != 0) {
		spin_unlock(&vt_printing_lock);
		return;
	}
	if (target == fg_console)
		vt_hide_cursor(vc);
	const u16 *run = nullptr;
	int n = 0, run_x = 0;
	for (unsigned i = 0; i < count; i++)
		kmsg_char(vc, (unsigned char)b[i], &run, &n, &run_x);
	kmsg_flush(vc, run, n, run_x);
	vt_set_cursor(vc);
	vt_notify_update(vc);
	spin_unlock(&vt_printing_lock);
}

static struct tty_driver *vt_kmsg_device(struct console *c, int *index)
{
	*index = c->index ? c->index - 1 : fg_console;
	return vt_tty_driver;
}

static struct console vt_console = {
	.name = "tty",
	.write = vt_kmsg_write,
	.device = vt_kmsg_device,
	.unblank = unblank_screen,
	.flags = CONSOLE_REPLAY,
	.index = -1,
};

// Start-up.

static struct vc_data vt_console0;
// 4000 cells, 8000 bytes, so that console 0 needs no allocation during start-up.
static u16 vt_console0_buffer[80 * 50];

static void __init create_console0(void)
{
	struct vc_data *vc = &vt_console0;
	vc_cons[0].console_record = vc;
	INIT_WORK(&vc_cons[0].sak_job, vt_sak_work);
	vt_visual_init(vc, 0, 1);
	if (vc->screen_buffer_size > sizeof(vt_console0_buffer)) {
		// Boot geometry beyond the static buffer: keep the driver's width.
		vc->rows = (u32)(sizeof(vt_console0_buffer) / vc->row_bytes);
		// With 132 columns a row takes 264 bytes, so 8000 / 264 gives 30 rows and a size of 7920
		// bytes.
		vc->screen_buffer_size = vc->rows * vc->row_bytes;
	}
	vc->screen_buffer = vt_console0_buffer;
	vc->heap_buffer = 0;
	vt_init_console(vc, vc->rows, vc->cols, !vc->driver->save_screen);
}

extern "C" int __init vt_con_init(void)
{
	acquire_console_sem();
	if (!vt_default_consw)
		vt_default_consw = &dummy_con;
	const char *desc = vt_default_consw->startup();
	// Without a working driver there are no consoles: vt_printable stays 0 and the message console
	// is not registered.
	if (!desc) {
		fg_console = 0;
		release_console_sem();
		return 0;
	}
	struct vt_con_driver *e = find_entry(nullptr);
	e->driver_ops = vt_default_consw;
	e->description = desc;
	// Without the module flag, this entry is the permanent fallback for unbind_con_driver.
	e->driver_flags = CON_DRIVER_FLAG_INIT;
	e->entry_index = (int)(e - vt_registered_drivers);
	e->range_first = 0;
	e->range_last = MAX_NR_CONSOLES - 1;
	for (auto &m : vt_driver_map)
		m = vt_default_consw;
	vt_get_owner(vt_default_consw);
	init_timer(&vt_blank_timer);
	vt_blank_timer.function = vt_blank_timer_fn;
	if (vt_blank_interval) {
		vt_blank_state = 1;
		arm_blank_timer((unsigned long)vt_blank_interval);
	}
	create_console0();
	struct vc_data *vc = &vt_console0;
	fg_console = 0;
	vt_display_fg = vc;
	vt_set_origin(vc);
	vt_save_screen(vc);
	vt_gotoxy(vc, (int)vc->x, (int)vc->y);
	vt_erase_display(vc, 0);
	vt_update_region(vc, vc->origin, (int)(vc->screen_buffer_size / 2));
	vt_set_cursor(vc);
	printk("Console: %s %s %dx%d", vc->colour_capable ? "colour" : "mono", desc, vc->cols, vc->rows);
	// Set between the two halves of the banner, so it is the newline that first finds the console
	// ready to print.
	vt_printable = 1;
	printk("\n");
	release_console_sem();
	register_console(&vt_console);
	return 0;
}
console_initcall(vt_con_init);
