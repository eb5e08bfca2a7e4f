// PCI Express Advanced Error Reporting on root ports: the error interrupt
// queues sources in a ring, a worker finds each source function, prints the
// report, clears corrected errors and runs recovery for uncorrected ones.
#include <quarn/pcieport_if.h>
#include <quarn/aer.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/irq.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>

// Handles root port errors in two stages that share a ring in struct aer_rpc. The interrupt
// handler copies the port's status and source registers into the ring and schedules the worker,
// which may sleep. The worker takes entries out one at a time, looks the source up in the bus tree
// below the port and, for uncorrectable errors, asks the drivers there step by step how to go on.
// Probe sets up the ring before it requests the interrupt and enables reporting last; remove frees
// the interrupt first.
#define PCI_ERR_UNCOR_STATUS 0x04
#define PCI_ERR_UNCOR_SEVER 0x0c
#define PCI_ERR_COR_STATUS 0x10
#define PCI_ERR_HEADER_LOG 0x1c
#define PCI_ERR_ROOT_COMMAND 0x2c
#define PCI_ERR_ROOT_STATUS 0x30
#define PCI_ERR_ROOT_ERR_SRC 0x34
#define PCI_ERR_ROOT_COR_RCV 0x01
#define PCI_ERR_ROOT_MULTI_COR_RCV 0x02
#define PCI_ERR_ROOT_UNCOR_RCV 0x04
#define PCI_ERR_ROOT_MULTI_UNCOR_RCV 0x08
#define PCI_ERR_ROOT_FATAL_RCV 0x40
#define PCI_EXP_DEVSTA 10
#define PCI_EXP_RTCTL 0x1c
#define AER_ERROR_SOURCES_MAX 100
#define PCI_BRIDGE_CTL_BUS_RESET 0x40
#define PCI_CHANNEL_NORMAL 1
#define PCI_CHANNEL_FROZEN 2

// Copies of the root status and source registers, taken together in aer_irq. The low half of id
// names the source of corrected errors, the high half that of uncorrected ones.
struct aer_err_source {
	u32 status;
	u32 id;
};

struct aer_rpc {
	struct pcie_device *rpd;
	struct work_struct dpc_handler;
	struct aer_err_source e_sources[AER_ERROR_SOURCES_MAX];
	// Next slot to fill and next to empty, both modulo the ring size. Equal means empty, so one
	// slot stays free and the ring holds at most 99 entries.
	unsigned short prod_idx, cons_idx;
	irq_spinlock_t e_lock; // the ring; taken from the interrupt
	struct mutex rpc_mutex; // one worker at a time
	int isr;
	struct wait_queue_head wait_release;
};


static constinit struct aer_err_info aer_cur_err_info;
extern "C" struct aer_err_info *aer_get_cur_err_info(void) { return &aer_cur_err_info; }
EXPORT_SYMBOL(aer_get_cur_err_info);

// Starts at the first extended header without checking config_size. A register of all ones counts
// as no answer, and a header of 0 has next offset 0; both give a result of 0.
extern "C" int pci_find_aer_capability(struct pci_dev *dev)
{
	if (!pci_find_capability(dev, PCI_CAP_ID_EXP))
		return 0;
	int pos = PCI_CFG_SPACE_SIZE;
	for (int ttl = PCI_EXT_CAP_TTL; ttl > 0; ttl--) {
		u32 reg = 0;
		if (pci_read_config_dword(dev, pos, &reg) || reg == ~0u)
			return 0;
		if ((reg & 0xffff) == PCI_EXT_CAP_ID_ERR)
			return pos;
		pos = (int)((reg >> 20) & 0xffc);
		if (pos < PCI_CFG_SPACE_SIZE)
			return 0;
	}
	return 0;
}
EXPORT_SYMBOL(pci_find_aer_capability);

static int pcie_devctl(struct pci_dev *dev, bool on)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!pos)
		return -EIO;
	u16 reg = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_DEVCTL, &reg);
	reg = on ? (u16)(reg | 0xf) : (u16)(reg & ~0xf);
	(void)pci_write_config_word(dev, pos + PCI_EXP_DEVCTL, reg);
	return 0;
}
extern "C" int pci_enable_pcie_error_reporting(struct pci_dev *dev) { return pcie_devctl(dev, true); }
extern "C" int pci_disable_pcie_error_reporting(struct pci_dev *dev) { return pcie_devctl(dev, false); }
EXPORT_SYMBOL(pci_enable_pcie_error_reporting);
EXPORT_SYMBOL(pci_disable_pcie_error_reporting);

extern "C" int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev)
{
	int pos = pci_find_aer_capability(dev);
	if (!pos)
		return -EIO;
	u32 status = 0, mask = 0;
	(void)pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
	(void)pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_SEVER, &mask);
	// The severity register has a 1 for each error treated as fatal. With status 0x41000 and
	// severity 0x40000, a normal channel clears 0x1000 and a frozen one 0x40000. Status bits clear
	// when written as 1, so the others stay logged.
	status &= dev->channel_state == PCI_CHANNEL_NORMAL ? ~mask : mask;
	if (status)
		(void)pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
	return 0;
}
EXPORT_SYMBOL(pci_cleanup_aer_uncorrect_error_status);

static void set_reporting_below(struct pci_bus *bus, bool on)
{
	struct pci_dev *d;
	list_for_each_entry(d, &bus->devices, bus_link) {
		(void)pcie_devctl(d, on);
		if (d->subordinate)
			set_reporting_below(d->subordinate, on);
	}
}

// Stale status is cleared first, then reporting is turned on from the port downwards, and the root
// command comes last, so that no old error raises an interrupt.
static void aer_enable_rootport(struct aer_rpc *rpc)
{
	struct pci_dev *pdev = rpc->rpd->port;
	int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
	u16 reg16 = 0;
	(void)pci_read_config_word(pdev, pos + PCI_EXP_DEVSTA, &reg16);
	(void)pci_write_config_word(pdev, pos + PCI_EXP_DEVSTA, reg16);
	// Errors go to the AER interrupt, not the system error line.
	(void)pci_read_config_word(pdev, pos + PCI_EXP_RTCTL, &reg16);
	(void)pci_write_config_word(pdev, pos + PCI_EXP_RTCTL, reg16 & ~7);
	int aer = pci_find_aer_capability(pdev);
	// Errors logged before now are nobody's to report.
	static const int logged[] = {PCI_ERR_ROOT_STATUS, PCI_ERR_COR_STATUS, PCI_ERR_UNCOR_STATUS};
	for (int status : logged) {
		u32 reg32 = 0;
		(void)pci_read_config_dword(pdev, aer + status, &reg32);
		(void)pci_write_config_dword(pdev, aer + status, reg32);
	}
	(void)pcie_devctl(pdev, true);
	if (pdev->subordinate)
		set_reporting_below(pdev->subordinate, true);
	(void)pci_write_config_dword(pdev, aer + PCI_ERR_ROOT_COMMAND, 7);
}

static void aer_disable_rootport(struct aer_rpc *rpc)
{
	struct pci_dev *pdev = rpc->rpd->port;
	if (pdev->subordinate)
		set_reporting_below(pdev->subordinate, false);
	int aer = pci_find_aer_capability(pdev);
	(void)pci_write_config_dword(pdev, aer + PCI_ERR_ROOT_COMMAND, 0);
	u32 reg32 = 0;
	(void)pci_read_config_dword(pdev, aer + PCI_ERR_ROOT_STATUS, &reg32);
	(void)pci_write_config_dword(pdev, aer + PCI_ERR_ROOT_STATUS, reg32);
}

static irqreturn_t aer_irq(int irq, void *context)
{
	auto *rpc = (struct aer_rpc *)context;
	struct pci_dev *pdev = rpc->rpd->port;
	int pos = pci_find_aer_capability(pdev);
	spin_lock_guard<irq_mode::save> g(rpc->e_lock);
	u32 status = 0, id = 0;
	(void)pci_read_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS, &status);
	// The line is shared, so with none of the four received bits set the interrupt belongs to
	// another device.
	if (!(status & 0xf))
		return 0;
	(void)pci_read_config_dword(pdev, pos + PCI_ERR_ROOT_ERR_SRC, &id);
	// These ports name no source: the port itself stands for it.
	if (pdev->vendor == PCI_VENDOR_ID_INTEL &&
	    (pdev->device == 0x7270 || pdev->device == 0x65f7 || pdev->device == 0x65e6))
		id = (pdev->dev_fn << 16) | pdev->dev_fn;
	(void)pci_write_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS, status);
	// With prod_idx 99 next is 0; if cons_idx is 0 too, the ring is full. The root status was
	// written back before this test, so a dropped event does not keep the interrupt raised.
	unsigned short next = (unsigned short)((rpc->prod_idx + 1) % AER_ERROR_SOURCES_MAX);
	if (next == rpc->cons_idx)
		return IRQ_HANDLED; // full: the event is dropped
	rpc->e_sources[rpc->prod_idx] = {status, id};
	rpc->prod_idx = next;
	g.unlock();
	schedule_work(&rpc->dpc_handler);
	return IRQ_HANDLED;
}


// Follows a single path down, picking at each bus the bridge whose range covers the bus number in
// the high byte of id. For 0x0510 a bridge with secondary 3 and subordinate 6 is entered, since 5
// lies between. Returns null when no bridge fits, and takes no reference on the device it returns.
static struct pci_dev *find_source_device(struct pci_dev *parent, u16 id)
{
	if (aer_bdf(parent) == id)
		return parent;
	struct pci_bus *bus = parent->subordinate;
	while (bus) {
		struct pci_dev *d, *next = nullptr;
		list_for_each_entry(d, &bus->devices, bus_link) {
			if (aer_bdf(d) == id)
				return d;
			if (d->subordinate && (id >> 8) >= d->subordinate->secondary && (id >> 8) <= d->subordinate->subordinate) {
				next = d;
				break;
			}
		}
		bus = next ? next->subordinate : nullptr;
	}
	return nullptr;
}

// The order must match names[] in broadcast, which is indexed by these values.
enum broadcast_msg { msg_error_detected, msg_mmio_enabled, msg_slot_reset, msg_resume };

// A driver's answer is merged into *result; one without the matching handler leaves the verdict as
// it was.
static void report_one(struct pci_dev *dev, enum broadcast_msg msg, int state, int *result)
{
	const struct pci_error_handlers *eh = dev->driver ? dev->driver->error_ops : nullptr;
	switch (msg) {
	case msg_error_detected:
		dev->channel_state = (u32)state;
		if (eh && eh->error_detected)
			*result = pcie_port_error_merge(*result, eh->error_detected(dev, state));
		else if (state == PCI_CHANNEL_FROZEN && !dev->subordinate)
			dev_printk(KERN_DEBUG, &dev->dev, "device has %s\n", dev->driver ? "no AER-aware driver" : "no driver");
		break;
	case msg_mmio_enabled:
		if (eh && eh->mmio_enabled)
			*result = pcie_port_error_merge(*result, eh->mmio_enabled(dev));
		break;
	case msg_slot_reset:
		if (eh && eh->slot_reset)
			*result = pcie_port_error_merge(*result, eh->slot_reset(dev));
		break;
	case msg_resume:
		dev->channel_state = PCI_CHANNEL_NORMAL;
		if (eh && eh->slot_reset && eh->resume)
			eh->resume(dev);
		break;
	}
}

static void walk_below(struct pci_bus *bus, enum broadcast_msg msg, int state, int *result)
{
	struct pci_dev *d;
	list_for_each_entry(d, &bus->devices, bus_link) {
		report_one(d, msg, state, result);
		if (d->subordinate)
			walk_below(d->subordinate, msg, state, result);
	}
}

// start is the verdict if no driver answers. For a device with a bus below, the message goes to
// what is below it; for an endpoint it goes to its whole bus, siblings included, since they share
// the link.
static int broadcast(struct pci_dev *dev, enum broadcast_msg msg, int state, int start)
{
	static const char *const names[] = {"error_detected", "mmio_enabled", "slot_reset", "resume"};
	dev_printk(KERN_DEBUG, &dev->dev, "broadcast %s message\n", names[msg]);
	int result = start;
	if (dev->subordinate) {
		if (msg == msg_error_detected)
			dev->channel_state = (u32)state;
		walk_below(dev->subordinate, msg, state, &result);
		// Cleanup comes before the state returns to normal: it picks the bits to clear by
		// channel_state, and after a fatal error it would otherwise leave the fatal bits logged.
		if (msg == msg_resume) {
			(void)pci_cleanup_aer_uncorrect_error_status(dev);
			dev->channel_state = PCI_CHANNEL_NORMAL;
		}
	} else {
		walk_below(dev->bus, msg, state, &result);
	}
	return result;
}

// Resets the link below a root port through its secondary bus reset.
static int aer_root_reset(struct pci_dev *dev)
{
	int aer = pci_find_aer_capability(dev);
	// The reset's own link errors are not reported.
	(void)pci_write_config_dword(dev, aer + PCI_ERR_ROOT_COMMAND, 0);
	u16 ctl = 0;
	(void)pci_read_config_word(dev, 0x3e, &ctl);
	(void)pci_write_config_word(dev, 0x3e, ctl | PCI_BRIDGE_CTL_BUS_RESET);
	(void)pci_write_config_word(dev, 0x3e, ctl);
	msleep(200);
	dev_printk(KERN_DEBUG, &dev->dev, "Root Port link has been reset\n");
	// What the reset itself logged is cleared before the root command is enabled again, or it
	// would raise an interrupt at once.
	u32 status = 0;
	(void)pci_read_config_dword(dev, aer + PCI_ERR_ROOT_STATUS, &status);
	(void)pci_write_config_dword(dev, aer + PCI_ERR_ROOT_STATUS, status);
	(void)pci_write_config_dword(dev, aer + PCI_ERR_ROOT_COMMAND, 7);
	return PCI_ERS_RESULT_RECOVERED;
}

// The reset-link slot of a service driver bound below the port, if any.
static int find_reset_link(struct device *child, void *data)
{
	if (child->bus != &pcie_port_bus_type || !child->driver)
		return 0;
	struct pcie_port_service_driver *drv = to_service_driver(child->driver);
	if (!drv->reset_link)
		return 0;
	*static_cast<int (**)(struct pci_dev *)>(data) = drv->reset_link;
	return 1;
}

// The link above dev is reset by the service driver of the port it hangs
// from; a downstream switch port without one borrows this driver's own.
static int reset_link(struct pci_dev *dev)
{
	// A bridge resets the link below itself; an endpoint needs the bridge above it. On a root bus
	// there is none, and the result is a disconnect.
	struct pci_dev *udev = dev->subordinate ? dev : dev->bus->self;
	if (!udev)
		return PCI_ERS_RESULT_DISCONNECT;
	int (*reset)(struct pci_dev *) = nullptr;
	(void)device_for_each_child(&udev->dev, &reset, find_reset_link);
	if (!reset && udev->express_type == PCI_EXP_TYPE_DOWNSTREAM)
		reset = aer_root_reset;
	if (!reset) {
		dev_printk(KERN_DEBUG, &dev->dev, "no link-reset support\n");
		return PCI_ERS_RESULT_DISCONNECT;
	}
	int status = reset(udev);
	if (status != PCI_ERS_RESULT_RECOVERED) {
		dev_printk(KERN_DEBUG, &dev->dev, "link reset at upstream device %s failed\n", pci_name(udev));
		return PCI_ERS_RESULT_DISCONNECT;
	}
	return status;
}

// Later steps depend on the verdict so far. With no handlers at all, error_detected leaves
// CAN_RECOVER, mmio_enabled starts at RECOVERED and leaves it, slot_reset is skipped and resume
// follows. A fatal error also resets the link right after error_detected. On failure resume is not
// sent.
static void do_recovery(struct pci_dev *dev, int severity)
{
	int state = severity == AER_FATAL ? PCI_CHANNEL_FROZEN : PCI_CHANNEL_NORMAL;
	int status = broadcast(dev, msg_error_detected, state, PCI_ERS_RESULT_CAN_RECOVER);
	if (severity == AER_FATAL && reset_link(dev) != PCI_ERS_RESULT_RECOVERED) {
		dev_printk(KERN_DEBUG, &dev->dev, "AER driver didn't recover\n");
		return;
	}
	if (status == PCI_ERS_RESULT_CAN_RECOVER)
		status = broadcast(dev, msg_mmio_enabled, state, PCI_ERS_RESULT_RECOVERED);
	if (status == PCI_ERS_RESULT_NEED_RESET)
		status = broadcast(dev, msg_slot_reset, state, PCI_ERS_RESULT_RECOVERED);
	if (status != PCI_ERS_RESULT_RECOVERED) {
		dev_printk(KERN_DEBUG, &dev->dev, "AER driver didn't recover\n");
		return;
	}
	(void)broadcast(dev, msg_resume, state, status);
	dev_printk(KERN_DEBUG, &dev->dev, "AER driver successfully recovered\n");
}

static void aer_isr_one_error(struct pci_dev *port, struct aer_err_source *e)
{
	// One entry may hold both kinds, and corrected ones go first. For status 0x45 and id
	// 0x03000208, round 0 takes source 0x0208 as correctable and round 1 takes 0x0300 as fatal.
	for (int round = 0; round < 2; round++) {
		u32 bit = round == 0 ? PCI_ERR_ROOT_COR_RCV : PCI_ERR_ROOT_UNCOR_RCV;
		if (!(e->status & bit))
			continue;
		struct aer_err_info info = {};
		u16 id;
		if (round == 0) {
			info.severity = AER_CORRECTABLE;
			id = (u16)e->id;
			if (e->status & PCI_ERR_ROOT_MULTI_COR_RCV)
				info.flags |= 2;
		} else {
			info.severity = (e->status & PCI_ERR_ROOT_FATAL_RCV) ? AER_FATAL : AER_NONFATAL;
			id = (u16)(e->id >> 16);
			if (e->status & PCI_ERR_ROOT_MULTI_UNCOR_RCV)
				info.flags |= 2;
		}
		struct pci_dev *dev = find_source_device(port, id);
		if (!dev) {
			printk(KERN_DEBUG "%s->can't find device of ID%04x\n", "aer_isr_one_error", id);
			continue;
		}
		int pos = pci_find_aer_capability(dev);
		// A fatal error on a device with no bus below skips the reads, so its status is reported
		// as 0 and recovery still runs.
		if (pos) {
			if (info.severity == AER_CORRECTABLE) {
				(void)pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &info.status);
				if (!(info.status & 0x31c1))
					continue;
			} else if (dev->subordinate || info.severity == AER_NONFATAL) {
				(void)pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &info.status);
				if (!(info.status & 0x1ff010))
					continue;
				if (info.status & 0x1d9000) {
					info.flags |= 1;
					for (int i = 0; i < 4; i++)
						(void)pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 4 * i, &info.tlp[i]);
				}
			}
		}
		aer_print_error(dev, &info);
		// Stored before recovery, so that error handlers can read it through aer_get_cur_err_info.
		aer_cur_err_info = info;
		if (info.severity == AER_CORRECTABLE) {
			if (pos)
				(void)pci_write_config_dword(dev, pos + PCI_ERR_COR_STATUS, info.status);
		} else {
			do_recovery(dev, info.severity);
		}
	}
}

static void aer_isr(struct work_struct *work)
{
	struct aer_rpc *rpc = container_of(work, struct aer_rpc, dpc_handler);
	// The mutex keeps a second run of the work out while this one empties the ring. Entries are
	// copied out under e_lock and handled without it, because recovery may sleep, for 200 ms in
	// aer_root_reset alone.
	mutex_guard m(rpc->rpc_mutex);
	for (;;) {
		struct aer_err_source e;
		{
			spin_lock_guard<irq_mode::save> g(rpc->e_lock);
			if (rpc->cons_idx == rpc->prod_idx)
				break;
			e = rpc->e_sources[rpc->cons_idx];
			rpc->cons_idx = (unsigned short)((rpc->cons_idx + 1) % AER_ERROR_SOURCES_MAX);
		}
		aer_isr_one_error(rpc->rpd->port, &e);
	}
	wake_up_all(&rpc->wait_release);
}

static int aer_probe(struct pcie_device *dev, const struct pcie_port_service_id *)
{
	auto *rpc = (struct aer_rpc *)kzalloc(sizeof(struct aer_rpc), GFP_KERNEL);
	if (!rpc) {
		dev_printk(KERN_DEBUG, &dev->device, "alloc rpc failed\n");
		return -ENOMEM;
	}
	rpc->rpd = dev;
	INIT_WORK(&rpc->dpc_handler, aer_isr);
	irq_spin_lock_init(&rpc->e_lock);
	mutex_init(&rpc->rpc_mutex);
	init_waitqueue_head(&rpc->wait_release);
	dev_set_drvdata(&dev->device, rpc);
	// The line is shared, so the handler may run even before this returns; locks, work and wait
	// queue must be ready by now.
	if (request_irq((unsigned int)dev->irq, aer_irq, IRQA_SHARED, "aerdrv", rpc)) {
		dev_printk(KERN_DEBUG, &dev->device, "request IRQ failed\n");
		kfree(rpc);
		dev_set_drvdata(&dev->device, nullptr);
		return -ENODEV;
	}
	rpc->isr = 1;
	aer_enable_rootport(rpc);
	return 0;
}

static void aer_remove(struct pcie_device *dev)
{
	auto *rpc = (struct aer_rpc *)dev_get_drvdata(&dev->device);
	if (!rpc)
		return;
	// With the interrupt freed prod_idx can no longer move, so the wait for an empty ring can come
	// to an end.
	if (rpc->isr)
		free_irq((unsigned int)dev->irq, rpc);
	wait_event(rpc->wait_release, rpc->prod_idx == rpc->cons_idx);
	aer_disable_rootport(rpc);
	kfree(rpc);
	dev_set_drvdata(&dev->device, nullptr);
}

static int aer_error_detected(struct pci_dev *, int) { return PCI_ERS_RESULT_CAN_RECOVER; }

static void aer_error_resume(struct pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	u16 reg16 = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_DEVSTA, &reg16);
	(void)pci_write_config_word(dev, pos + PCI_EXP_DEVSTA, reg16);
	(void)pci_cleanup_aer_uncorrect_error_status(dev);
}

static const struct pci_error_handlers aer_error_handlers = {
	.error_detected = aer_error_detected,
	.resume = aer_error_resume,
};

static const struct pcie_port_service_id aer_id[] = {
	{PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, 0, PCIE_RC_PORT, PCIE_PORT_SERVICE_AER, 0},
	{},
};

// find_reset_link picks up reset_link from here when this driver is bound below the port.
static constinit struct pcie_port_service_driver aerdriver = {
	.name = "aer",
	.probe = aer_probe,
	.remove = aer_remove,
	.err_handler = &aer_error_handlers,
	.reset_link = aer_root_reset,
	.id_table = aer_id,
};

static int __init aer_service_init(void)
{
	if (pcie_aer_disabled)
		return -ENXIO;
	return pcie_port_service_register(&aerdriver);
}
late_initcall(aer_service_init);
