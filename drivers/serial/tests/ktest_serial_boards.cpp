// The 8250's PCI and PnP front ends in the machine. pci_serial (with
// "-device pci-serial" on a socket the host's pci_serial_host.py holds):
// the PCI port is the second line, and after a suspend and resume of the
// board bytes cross it both ways.
// serial_pnp (with "-serial null"): the firmware's PNP0501 entries, handed
// to the PnP driver as a protocol would, bind to the lines at their ports
// and come back after a suspend.
#include <quarn/acpi_bus.h>
#include <quarn/delay.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/pci.h>
#include <quarn/pnp.h>
#include <quarn/printk.h>
#include <quarn/serial_core.h>
#include <quarn/string.h>
#include <quarn/tty.h>

extern "C" int serial_pnp_suspend(struct pnp_dev *dev, pm_message_t state);
extern "C" int pciserial_suspend_one(struct pci_dev *dev, pm_message_t state);
extern "C" int pciserial_resume_one(struct pci_dev *dev);
extern "C" int serial_pnp_resume(struct pnp_dev *dev);

namespace {

struct line {
	struct inode inode;
	struct dentry dentry;
	struct file file;
	struct tty_struct *tty;
};

int open_line(struct line *l, int index)
{
	memset(l, 0, sizeof(*l));
	l->inode.i_mode = S_IFCHR | 0620;
	l->inode.i_rdev = MKDEV(TTY_MAJOR, 64 + index);
	mutex_init(&l->inode.i_mutex);
	l->dentry.d_inode = &l->inode;
	l->file.f_path.dentry = &l->dentry;
	l->file.f_op = &tty_fops;
	l->file.f_flags = O_RDWR | O_NOCTTY | O_NONBLOCK;
	INIT_LIST_HEAD(&l->file.f_u.fu_list);
	if (int err = tty_open(&l->inode, &l->file); err)
		return err;
	l->tty = (struct tty_struct *)l->file.private_data;
	struct termios t = {};
	if (long err = l->file.f_op->unlocked_ioctl(&l->file, TCGETS2, (unsigned long)&t); err)
		return (int)err;
	t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
	t.c_iflag = t.c_oflag = t.c_lflag = 0;
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 0;
	return (int)l->file.f_op->unlocked_ioctl(&l->file, TCSETS2, (unsigned long)&t);
}

void close_line(struct line *l) { (void)l->file.f_op->release(&l->inode, &l->file); }

ssize_t line_io(struct line *l, void *buf, size_t n, bool write)
{
	struct tty_ldisc *ld = tty_ldisc_ref_wait(l->tty);
	ssize_t ret = write ? ld->ops->write(l->tty, &l->file, (const unsigned char *)buf, n)
			    : ld->ops->read(l->tty, &l->file, (unsigned char *)buf, n);
	tty_ldisc_deref(ld);
	return ret;
}

void pci_port_carries_bytes_both_ways(struct ktest *t)
{
	struct pci_dev *dev = pci_get_device(0x1b36, 0x0002, nullptr);
	KEXPECT(t, dev && dev_get_drvdata(&dev->dev));
	if (!dev)
		return;
	// The bytes cross after a suspend and resume of the board, line open.
	static struct line l;
	KEXPECT_EQ(t, open_line(&l, 1), 0);
	KEXPECT_EQ(t, pciserial_suspend_one(dev, pm_message_t{PM_EVENT_SUSPEND}), 0);
	KEXPECT_EQ(t, pciserial_resume_one(dev), 0);
	struct serial_struct ss = {};
	KEXPECT_EQ(t, l.file.f_op->unlocked_ioctl(&l.file, TIOCGSERIAL, (unsigned long)&ss), 0);
	KEXPECT_EQ(t, (u64)ss.port, dev->resource[0].start);
	KEXPECT_EQ(t, ss.type, PORT_16550A);
	KEXPECT_EQ(t, (unsigned int)ss.irq, dev->irq);
	pci_dev_put(dev);

	static const char out[] = "guest-to-host\n";
	KEXPECT_EQ(t, line_io(&l, (void *)out, sizeof(out) - 1, true), (ssize_t)sizeof(out) - 1);
	printk(KERN_INFO "pci_serial: wrote guest-to-host\n");
	static char in[64];
	size_t got = 0;
	for (int ms = 0; ms < 60000 && got < sizeof(in) - 1 && !memchr(in, '\n', got); ms += 10) {
		ssize_t n = line_io(&l, in + got, sizeof(in) - 1 - got, false);
		if (n > 0)
			got += (size_t)n;
		else
			msleep(10);
	}
	in[got] = 0;
	printk(KERN_INFO "pci_serial: read %s", in);
	KEXPECT(t, !strcmp(in, "host-to-guest\n"));
	close_line(&l);
}

struct pnp_found {
	struct acpi_device *dev[4];
	int n;
};

int note_pnp0501(struct device *d, void *data)
{
	auto *f = static_cast<pnp_found *>(data);
	struct acpi_device *a = container_of(d, struct acpi_device, dev);
	if (!strcmp(a->hid, "PNP0501") && f->n < 4)
		f->dev[f->n++] = a;
	return 0;
}

struct crs {
	u64 io;
	int irq;
};

acpi_status note_resource(struct acpi_resource *r, void *data)
{
	auto *c = static_cast<crs *>(data);
	if (r->type == ACPI_RESOURCE_TYPE_IO && !c->io)
		c->io = r->data.io.minimum;
	if (r->type == ACPI_RESOURCE_TYPE_IRQ && c->irq < 0 && r->data.irq.interrupt_count)
		c->irq = r->data.irq.interrupts[0];
	return AE_OK;
}

struct pnp_protocol ktest_pnp = {.name = "ktest firmware serial ports"};

void firmware_pnp0501_entries_bind_and_resume(struct ktest *t)
{
	pnp_found f = {};
	(void)bus_for_each_dev(&acpi_bus_type, nullptr, &f, note_pnp0501);
	KEXPECT(t, f.n >= 2);
	KEXPECT_EQ(t, pnp_register_protocol(&ktest_pnp), 0);
	for (int i = 0; i < f.n; i++) {
		crs c = {0, -1};
		KEXPECT_EQ(t, acpi_walk_resources(f.dev[i]->handle, "_CRS", note_resource, &c), AE_OK);
		printk(KERN_INFO "serial_pnp: %s at 0x%llx irq %d\n", f.dev[i]->hid, (unsigned long long)c.io, c.irq);
		// The console's line stays as it is: re-registering it would take
		// the console away mid-line.
		if (c.io == 0x3f8)
			continue;
		struct pnp_dev *pd = pnp_alloc_dev(&ktest_pnp, i, f.dev[i]->hid);
		KEXPECT(t, pd != nullptr);
		if (!pd)
			continue;
		(void)pnp_add_io_resource(pd, c.io, c.io + 7, 0);
		(void)pnp_add_irq_resource(pd, c.irq, 0);
		pd->active = 1; // the firmware left it decoding
		KEXPECT_EQ(t, pnp_add_device(pd), 0);
		long line = (long)dev_get_drvdata(&pd->dev) - 1;
		if (c.io == 0x2f8)
			KEXPECT_EQ(t, line, 1L);
		KEXPECT(t, line >= 0);
		if (line < 0)
			continue;
		KEXPECT(t, pd->driver != nullptr);
		KEXPECT_EQ(t, serial_pnp_suspend(pd, pm_message_t{PM_EVENT_SUSPEND}), 0);
		KEXPECT_EQ(t, serial_pnp_resume(pd), 0);
		// Still a working line: it opens and reports the firmware's port.
		static struct line l;
		KEXPECT_EQ(t, open_line(&l, (int)line), 0);
		struct serial_struct ss = {};
		KEXPECT_EQ(t, l.file.f_op->unlocked_ioctl(&l.file, TIOCGSERIAL, (unsigned long)&ss), 0);
		KEXPECT_EQ(t, (u64)ss.port, c.io);
		KEXPECT_EQ(t, ss.irq, c.irq);
		KEXPECT_EQ(t, ss.type, PORT_16550A);
		close_line(&l);
	}
}

} // namespace

KTEST_SUITE_EXPLICIT(pci_serial, "pci_serial", KTEST_LATE,
		     {"pci_port_carries_bytes_both_ways", pci_port_carries_bytes_both_ways});
KTEST_SUITE_EXPLICIT(serial_pnp, "serial_pnp", KTEST_LATE,
		     {"firmware_pnp0501_entries_bind_and_resume", firmware_pnp0501_entries_bind_and_resume});
