// Switching functions on and off for their drivers: decoding, bus
// mastering, INTx, claimed regions and power states.
#include <quarn/pci.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/ioport.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/bug.h>

// Changes a function's power state, decoding, bus mastering, INTx and region claims, largely by
// reading a configuration register and writing it back. Enabling is counted: the first user brings
// the function to D0 and has the platform code enable it, and the last disable clears bus
// mastering and undoes that. Power changes run through pci_set_power_state, which combines the PM
// register with hooks a platform may register. For a managed device, INTx changes, claimed regions
// and disabling are also noted in its pcim_devres record.
#define PCI_PM_CTRL 4
#define PCI_PM_CTRL_STATE_MASK 0x0003
#define PCI_PM_CTRL_NO_SOFT_RESET 0x0008
#define PCI_PM_CTRL_PME_ENABLE 0x0100
#define PCI_PM_CTRL_PME_STATUS 0x8000

// Milliseconds slept after a change into or out of D3hot.
constinit unsigned int pci_d3_settle_ms = 10;

// The number of BARs depends on the header: six for a normal function, two for a bridge, one for
// other types.
static void pci_restore_bars(struct pci_dev *dev)
{
	int n = dev->header_type == PCI_HEADER_TYPE_NORMAL ? 6 : dev->header_type == PCI_HEADER_TYPE_BRIDGE ? 2 : 1;
	for (int i = 0; i < n; i++)
		pci_update_resource(dev, &dev->resource[i], i);
}

// Performs the change through the PM register alone. It may sleep, so callers must not be in
// atomic context.
static int pci_raw_set_power_state(struct pci_dev *dev, int state)
{
	// This -EIO also reaches devices without power management, which is why the enabling code
	// tolerates it.
	if (!dev->pm_cap_pos)
		return -EIO;
	if (state < PCI_D0 || state > PCI_D3hot)
		return -EINVAL;
	if (dev->power_state == state)
		return 0;
	// A sleeping device may go deeper or back to D0, but not to a lighter sleep: D2 to D1 gives
	// -EINVAL. A recorded state above PCI_D3cold skips this test.
	if (state != PCI_D0 && dev->power_state <= PCI_D3cold && dev->power_state > state) {
		dev_printk(KERN_ERR, &dev->dev, "invalid power transition (from state %d to %d)\n", dev->power_state,
			   state);
		return -EINVAL;
	}
	if ((state == PCI_D1 && !dev->has_d1) || (state == PCI_D2 && !dev->has_d2))
		return -EIO;
	u16 pmcsr = 0;
	bool need_restore = false;
	(void)pci_read_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, &pmcsr);
	switch (dev->power_state) {
	case PCI_D0:
	case PCI_D1:
	case PCI_D2:
		// Only the two state bits change: 0x0100 becomes 0x0103 on the way from D0 to D3hot, so
		// PME# stays enabled.
		pmcsr = (u16)((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
		break;
	case PCI_D3hot:
	case PCI_D3cold:
	case PCI_UNKNOWN:
		// Leaving D3hot without "no soft reset" loses the BARs.
		if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
			need_restore = true;
		pmcsr = 0;
		break;
	default:
		pmcsr = 0;
		break;
	}
	(void)pci_write_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, pmcsr);
	// The device needs time to settle before it is accessed again. Both ends of the change matter,
	// so power_state must still hold the old state here; it is updated afterwards.
	if (state == PCI_D3hot || dev->power_state == PCI_D3hot)
		msleep(pci_d3_settle_ms);
	else if (state == PCI_D2 || dev->power_state == PCI_D2)
		udelay(200);
	dev->power_state = state;
	// Comes after the wait, when the device can accept configuration writes again.
	if (need_restore)
		pci_restore_bars(dev);
	return 0;
}

// Null until a platform registers. The pointer is stored, not the contents, so the structure must
// stay valid.
static const struct pci_platform_pm_ops *platform_pm;

extern "C" int pci_register_platform_power(const struct pci_platform_pm_ops *ops)
{
	// All five hooks are required up front, because the callers test only platform_pm before using
	// one.
	if (!ops || !ops->can_manage || !ops->set_power || !ops->pick_state || !ops->wake_capable || !ops->set_wake)
		return -EINVAL;
	platform_pm = ops;
	return 0;
}

static bool platform_manageable(struct pci_dev *dev) { return platform_pm && platform_pm->can_manage(dev); }

// A restriction on the bridge directly above counts as well as the device's own.
static bool d1d2_forbidden(struct pci_dev *dev)
{
	return dev->forbid_d1d2 || (dev->bus && dev->bus->self && dev->bus->self->forbid_d1d2);
}

// The firmware may have moved it: the PM register holds the truth.
static void update_current_state(struct pci_dev *dev)
{
	// If there is no PM capability or the read fails, the recorded state stays as it was.
	u16 pmcsr;
	if (dev->pm_cap_pos && !pci_read_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, &pmcsr))
		dev->power_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
}

// Waking goes to the platform first and then to the register; sleeping goes the other way round,
// since the register may be out of reach once the platform has cut power.
extern "C" int pci_set_power_state(struct pci_dev *dev, int state)
{
	// Out-of-range requests are clamped, so PCI_D3cold is handled as D3hot. A forbidden D1 or D2
	// returns 0 with the device left as it is, so success does not prove that the state changed.
	if (state > PCI_D3hot)
		state = PCI_D3hot;
	else if (state < PCI_D0)
		state = PCI_D0;
	else if ((state == PCI_D1 || state == PCI_D2) && d1d2_forbidden(dev))
		return 0;
	if (state == PCI_D3hot && (dev->quirk_flags & PCI_DEV_FLAGS_NO_D3))
		return 0;
	// The platform may already have brought the device to D0. Refreshing the recorded state lets
	// the register step see that and return early.
	if (state == PCI_D0 && platform_manageable(dev) && !platform_pm->set_power(dev, PCI_D0))
		update_current_state(dev);
	int error = pci_raw_set_power_state(dev, state);
	// Success by the platform replaces an earlier error, such as the -EIO of a device without a PM
	// capability.
	if (state > PCI_D0 && platform_manageable(dev) && !platform_pm->set_power(dev, state)) {
		update_current_state(dev);
		error = 0;
	}
	return error;
}
EXPORT_SYMBOL(pci_set_power_state);

extern "C" void pci_pme_active(struct pci_dev *dev, bool enable)
{
	if (!dev->pm_cap_pos)
		return;
	u16 pmcsr = 0;
	(void)pci_read_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, &pmcsr);
	// The status bit is cleared by writing 1, so a stale event is dropped whether PME# is being
	// enabled or disabled. Disabling turns 0x0103 into 0x8003.
	pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
	if (!enable)
		pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
	(void)pci_write_config_word(dev, dev->pm_cap_pos + PCI_PM_CTRL, pmcsr);
	dev_printk(KERN_INFO, &dev->dev, "PME# %s\n", enable ? "enabled" : "disabled");
}
EXPORT_SYMBOL(pci_pme_active);

// A system transition's state for a driver's suspend: the platform's
// choice when it has one, else D3hot for every sleeping event.
extern "C" int pci_choose_state(struct pci_dev *dev, pm_message_t state)
{
	if (!pci_find_capability(dev, PCI_CAP_ID_PM))
		return PCI_D0;
	// When the platform gives an answer, the event in state is not looked at.
	if (platform_pm) {
		int s = platform_pm->pick_state(dev);
		if (s != PCI_POWER_ERROR)
			return s;
	}
	switch (state.event) {
	case PM_EVENT_ON:
		return PCI_D0;
	case PM_EVENT_FREEZE:
	case PM_EVENT_SUSPEND:
	case PM_EVENT_HIBERNATE:
	case PM_EVENT_PRETHAW:
		return PCI_D3hot;
	default:
		dev_printk(KERN_INFO, &dev->dev, "unrecognized suspend event %d\n", state.event);
		BUG();
	}
	return PCI_D0;
}
EXPORT_SYMBOL(pci_choose_state);

extern "C" bool pci_pme_capable(struct pci_dev *dev, int state)
{
	if (!dev->pm_cap_pos || state < PCI_D0 || state > PCI_D3cold)
		return false;
	// Bit n of pme_states stands for state n: 0x09 means PME# works from D0 and D3hot.
	return dev->pme_states & (1u << state);
}
EXPORT_SYMBOL(pci_pme_capable);

static bool platform_can_wake(struct pci_dev *dev) { return platform_pm && platform_pm->wake_capable(dev); }

// PME# and the platform's wake-up for a sleep in state; only a device the
// administrator lets wake the system is armed.
extern "C" int pci_enable_wake(struct pci_dev *dev, int state, int enable)
{
	// Disabling is refused too for a device that cannot or may not wake the system, so callers
	// that merely clean up ignore this result.
	if (!device_can_wakeup(&dev->dev) || !device_may_wakeup(&dev->dev))
		return -EINVAL;
	if (!enable) {
		if (platform_can_wake(dev))
			(void)platform_pm->set_wake(dev, false);
		pci_pme_active(dev, false);
		return 0;
	}
	bool pme_on = false;
	if (pci_pme_capable(dev, state)) {
		pci_pme_active(dev, true);
		pme_on = true;
	}
	int error = 0;
	if (platform_can_wake(dev))
		error = platform_pm->set_wake(dev, true);
	// Once PME# is armed, a failure of the platform hook is not reported.
	return pme_on ? 0 : error;
}
EXPORT_SYMBOL(pci_enable_wake);

// The state to sleep in: the deepest from which the device can still wake
// the system when it may, else D3hot.
extern "C" int pci_target_state(struct pci_dev *dev)
{
	if (platform_manageable(dev)) {
		int s = platform_pm->pick_state(dev);
		if (s == PCI_POWER_ERROR || s == PCI_UNKNOWN)
			return PCI_D3hot;
		// A forbidden D1 or D2 is replaced here, because pci_set_power_state would accept it and
		// leave the device awake.
		if ((s == PCI_D1 || s == PCI_D2) && d1d2_forbidden(dev))
			return PCI_D3hot;
		return s;
	}
	if (!dev->pm_cap_pos)
		return PCI_D0;
	if (!device_may_wakeup(&dev->dev))
		return PCI_D3hot;
	// Searches from the deepest state upwards: with pme_states 0x05, D3hot fails and D2 is
	// returned. With no match the result is D3hot, without wake-up by PME#.
	for (int s = PCI_D3hot; s >= PCI_D0; s--)
		if (pci_pme_capable(dev, s))
			return s;
	return PCI_D3hot;
}
EXPORT_SYMBOL(pci_target_state);

// Wake-up is armed before the power change, while the device still answers, and disarmed again if
// the change fails. The result of arming is ignored, so a device that may not wake the system
// still goes to sleep.
extern "C" int pci_prepare_to_sleep(struct pci_dev *dev)
{
	int target = pci_target_state(dev);
	if (target == PCI_POWER_ERROR)
		return -EIO;
	(void)pci_enable_wake(dev, target, true);
	int error = pci_set_power_state(dev, target);
	if (error)
		(void)pci_enable_wake(dev, target, false);
	return error;
}
EXPORT_SYMBOL(pci_prepare_to_sleep);

// Disarms wake-up first, then returns the device to D0. A device not allowed to wake the system
// makes the first step fail, which does not hold up the second.
extern "C" int pci_back_from_sleep(struct pci_dev *dev)
{
	(void)pci_enable_wake(dev, PCI_D0, false);
	return pci_set_power_state(dev, PCI_D0);
}
EXPORT_SYMBOL(pci_back_from_sleep);

// The platform has no fundamental-reset hook for Express functions.
extern "C" int pci_set_pcie_reset_state(struct pci_dev *dev, int state) { return -EINVAL; }
EXPORT_SYMBOL(pci_set_pcie_reset_state);

// Builds a mask with bit i set for resource i of a wanted type: memory in 0 and I/O in 2 give 0x1
// for IORESOURCE_MEM and 0x5 for both types.
extern "C" int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
	int bars = 0;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	return bars;
}
EXPORT_SYMBOL(pci_select_bars);

static int pci_enable_by_flags(struct pci_dev *dev, unsigned long flags)
{
	// Later users only raise the count; the setup belongs to the first. A failure below takes the
	// count back, so the next attempt does the work again.
	if (atomic_inc_return(&dev->enable_count) > 1)
		return 0;
	int bars = 0;
	for (int i = 0; i <= PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	// -EIO is let through, as a device without power management can still be enabled.
	int err = pci_set_power_state(dev, PCI_D0);
	if (err < 0 && err != -EIO)
		goto fail;
	err = pcibios_enable_device(dev, bars);
	if (err < 0)
		goto fail;
	pci_fixup_device(pci_fixup_enable, dev);
	return 0;
fail:
	atomic_dec(&dev->enable_count);
	return err;
}

extern "C" int pci_enable_device(struct pci_dev *dev)
{
	return pci_enable_by_flags(dev, IORESOURCE_IO | IORESOURCE_MEM);
}
EXPORT_SYMBOL(pci_enable_device);

extern "C" int pci_enable_device_io(struct pci_dev *dev) { return pci_enable_by_flags(dev, IORESOURCE_IO); }
EXPORT_SYMBOL(pci_enable_device_io);

extern "C" int pci_enable_device_mem(struct pci_dev *dev) { return pci_enable_by_flags(dev, IORESOURCE_MEM); }
EXPORT_SYMBOL(pci_enable_device_mem);

// Repeats the setup of a device that is already enabled, without changing the count. For one that
// is not enabled it does nothing and returns 0.
extern "C" int pci_reenable_device(struct pci_dev *dev)
{
	if (atomic_read(&dev->enable_count) <= 0)
		return 0;
	int err = pci_set_power_state(dev, PCI_D0);
	if (err < 0 && err != -EIO)
		return err;
	// Names every resource, not just those chosen when the device was first enabled.
	err = pcibios_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
	if (err < 0)
		return err;
	pci_fixup_device(pci_fixup_enable, dev);
	return 0;
}
EXPORT_SYMBOL(pci_reenable_device);

extern "C" void pci_disable_device(struct pci_dev *dev)
{
	// Done even when other users remain: the managed record must no longer show the device as
	// enabled.
	if (struct pcim_devres *dr = pci_find_managed_record(dev))
		dr->enabled = 0;
	if (!atomic_dec_and_test(&dev->enable_count))
		return;
	u16 cmd = 0;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	// Stops the device from starting transfers before the platform takes away its resources.
	if (cmd & PCI_COMMAND_MASTER)
		(void)pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
	dev->bus_master_on = 0;
	pcibios_disable_device(dev);
}
EXPORT_SYMBOL(pci_disable_device);

extern "C" void pci_set_master(struct pci_dev *dev)
{
	u16 cmd = 0;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_MASTER))
		(void)pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MASTER);
	dev->bus_master_on = 1;
	pcibios_set_master(dev);
}
EXPORT_SYMBOL(pci_set_master);

extern "C" void pci_intx(struct pci_dev *dev, int enable)
{
	u16 cmd = 0;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	u16 nw = enable ? (u16)(cmd & ~PCI_COMMAND_INTX_DISABLE) : (u16)(cmd | PCI_COMMAND_INTX_DISABLE);
	// Leaving here when nothing changes also keeps such a call from being recorded as the first
	// change below.
	if (nw == cmd)
		return;
	(void)pci_write_config_word(dev, PCI_COMMAND, nw);
	// The first change of a managed device is the one undone at unbind.
	struct pcim_devres *dr = pci_find_managed_record(dev);
	if (dr && !dr->intx_saved) {
		dr->intx_saved = 1;
		// The bit has just flipped, so the earlier setting was the opposite of enable.
		dr->intx_restore_value = !enable;
	}
}
EXPORT_SYMBOL(pci_intx);

// Claims one BAR under name. An unused BAR, or one that is neither I/O nor memory, returns 0 with
// nothing claimed.
extern "C" int pci_request_region(struct pci_dev *dev, int bar, const char *name)
{
	struct resource *r = &dev->resource[bar];
	// Both ends zero mean unused; without that case the formula would give length 1. Ends are
	// inclusive: 0xe000 to 0xe0ff is 0x100 bytes.
	u64 len = (r->start == 0 && r->end == 0) ? 0 : r->end - r->start + 1;
	if (!len)
		return 0;
	struct resource *got = (r->flags & IORESOURCE_IO) ? request_region(r->start, len, name)
			       : (r->flags & IORESOURCE_MEM) ? request_mem_region(r->start, len, name)
							       : nullptr;
	if (!got && (r->flags & (IORESOURCE_IO | IORESOURCE_MEM))) {
		dev_printk(KERN_WARNING, &dev->dev, "BAR %d: can't reserve %s region [%#llx-%#llx]\n", bar,
			   (r->flags & IORESOURCE_IO) ? "I/O" : "mem", (unsigned long long)r->start,
			   (unsigned long long)r->end);
		return -EBUSY;
	}
	struct pcim_devres *dr = got ? pci_find_managed_record(dev) : nullptr;
	// Recorded only after a real claim, so the managed record lists what actually has to be given
	// back.
	if (dr)
		dr->claimed_bars |= 1u << bar;
	return 0;
}
EXPORT_SYMBOL(pci_request_region);

// Recomputes the length and type used for claiming, so the resource must not have changed in
// between. It does not check that the caller holds the region.
extern "C" void pci_release_region(struct pci_dev *dev, int bar)
{
	struct resource *r = &dev->resource[bar];
	u64 len = (r->start == 0 && r->end == 0) ? 0 : r->end - r->start + 1;
	if (!len)
		return;
	if (r->flags & IORESOURCE_IO)
		release_region(r->start, len);
	else if (r->flags & IORESOURCE_MEM)
		release_mem_region(r->start, len);
	if (struct pcim_devres *dr = pci_find_managed_record(dev))
		dr->claimed_bars &= ~(1u << bar);
}
EXPORT_SYMBOL(pci_release_region);

// Claims all selected BARs or none of them.
extern "C" int pci_request_selected_regions(struct pci_dev *dev, int bars, const char *name)
{
	for (int i = 0; i < 6; i++) {
		if (!(bars & (1 << i)))
			continue;
		if (pci_request_region(dev, i, name)) {
			// Undoes only the selected BARs below the failed one: with bars 0x5 and BAR 2 busy,
			// BAR 0 is released and BAR 1 is not touched.
			while (--i >= 0)
				if (bars & (1 << i))
					pci_release_region(dev, i);
			return -EBUSY;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pci_request_selected_regions);

extern "C" void pci_release_selected_regions(struct pci_dev *dev, int bars)
{
	for (int i = 0; i < 6; i++)
		if (bars & (1 << i))
			pci_release_region(dev, i);
}
EXPORT_SYMBOL(pci_release_selected_regions);

extern "C" int pci_request_regions(struct pci_dev *dev, const char *name)
{
	// The mask is 0x3f, the six standard BARs; the ROM and bridge windows are left out.
	return pci_request_selected_regions(dev, (1 << 6) - 1, name);
}
EXPORT_SYMBOL(pci_request_regions);

extern "C" void pci_release_regions(struct pci_dev *dev) { pci_release_selected_regions(dev, (1 << 6) - 1); }
EXPORT_SYMBOL(pci_release_regions);

// Works from the top down, because nothing behind a bridge is reachable until the bridge itself is
// on. If one cannot be enabled, its subtree is skipped.
extern "C" void pci_enable_bridges(struct pci_bus *bus)
{
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		if (!dev->subordinate)
			continue;
		if (pci_enable_device(dev) < 0)
			continue;
		pci_set_master(dev);
		pci_enable_bridges(dev->subordinate);
	}
}
EXPORT_SYMBOL(pci_enable_bridges);

// Memory-write-invalidate needs the cache-line size the platform chose, in
// 32-bit words; the x86 start-up sets it.
constinit u8 pci_cacheline_dwords = 0x20;

static int pci_set_cacheline_size(struct pci_dev *dev)
{
	if (!pci_cacheline_dwords)
		return -EINVAL;
	u8 cls = 0;
	(void)pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cls);
	// A larger multiple will do: with 0x20 wanted, 0x40 is kept, while 0x10 and 0x30 are
	// rewritten.
	if (cls >= pci_cacheline_dwords && cls % pci_cacheline_dwords == 0)
		return 0;
	(void)pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cacheline_dwords);
	(void)pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cls);
	// Read back because a device may not hold the value written; a mismatch means this size is not
	// supported.
	if (cls == pci_cacheline_dwords)
		return 0;
	// Words to bytes: 0x20 is reported as 128.
	dev_printk(KERN_DEBUG, &dev->dev, "cache line size of %d is not supported\n", pci_cacheline_dwords << 2);
	return -EINVAL;
}

// The cache-line size must be accepted first, since the device relies on it for these writes. On
// failure the command register is not touched.
extern "C" int pci_set_mwi(struct pci_dev *dev)
{
	if (int rc = pci_set_cacheline_size(dev); rc)
		return rc;
	u16 cmd = 0;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_INVALIDATE)) {
		dev_printk(KERN_DEBUG, &dev->dev, "enabling Mem-Wr-Inval\n");
		(void)pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd | PCI_COMMAND_INVALIDATE));
	}
	return 0;
}
EXPORT_SYMBOL(pci_set_mwi);

extern "C" int pci_try_set_mwi(struct pci_dev *dev) { return pci_set_mwi(dev); }
EXPORT_SYMBOL(pci_try_set_mwi);

// Clears the command bit only; the cache-line size stays as set.
extern "C" void pci_clear_mwi(struct pci_dev *dev)
{
	u16 cmd = 0;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_INVALIDATE)
		(void)pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_INVALIDATE));
}
EXPORT_SYMBOL(pci_clear_mwi);
