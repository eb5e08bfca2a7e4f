// The AHCI SATA host driver: per-port command lists and tables in one
// coherent area, issue by tag, interrupt decoding into libata's error
// information, soft and hard resets, link power management and enclosure
// LED messages.
#include <quarn/libata.h>
#include "ahci.h"
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/devres.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/iomap.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/msi.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/scsi.h>
#include <quarn/sched.h>
#include <quarn/string.h>

#undef MODULE_PARAM_PREFIX
// Prefixes each parameter below, so they are set on the boot line as ahci.marvell_enable,
// ahci.ahci_em_messages and ahci.skip_host_reset.
#define MODULE_PARAM_PREFIX "ahci."

namespace {
// When 0, probing refuses vendor 0x11ab devices with -ENODEV, so another driver can take them.
int marvell_enable = 1;
// Only the value 1 turns on LED messages in ahci_init_one(). The same number is stored in each
// LED-capable port as its em_message_type.
int ahci_em_messages = 1;
// Nonzero makes ahci_reset_controller() leave out the global reset, and with it the restoring of
// the saved registers.
int ahci_skip_host_reset;
} // namespace
module_param_named(marvell_enable, marvell_enable, int, 0644);
module_param_named(ahci_em_messages, ahci_em_messages, int, 0444);
module_param_named(skip_host_reset, ahci_skip_host_reset, int, 0444);

namespace {

constexpr const char *DRV_NAME = "ahci";

// Set by ahci_port_start(), so this is valid only after that has run. Code that runs earlier, such
// as ahci_deinit_port() during probing, must keep to registers.
struct ahci_port_priv *port_priv(struct ata_port *ap) { return static_cast<struct ahci_port_priv *>(ap->private_data); }
struct ahci_host_priv *host_priv(struct ata_host *host)
{
	return static_cast<struct ahci_host_priv *>(host->private_data);
}

u8 *ahci_host_base(struct ata_host *host) { return static_cast<u8 *>(host->iomap[AHCI_PCI_BAR]); }

// Port register blocks start at 0x100 and are 0x80 bytes apart, so port 2 lies at 0x100 + 2 * 0x80
// = 0x200.
u8 *ahci_port_base(struct ata_port *ap) { return ahci_host_base(ap->host) + 0x100 + ap->port_no * 0x80; }

u32 rd(const u8 *base, unsigned off) { return ioread32((void *)(base + off)); }
void wr(u8 *base, unsigned off, u32 v) { iowrite32(v, base + off); }

// Maps a libata SCR number to an offset in the port's register block. 0 means that the register is
// not available, which both accessors below turn into -EINVAL.
int ahci_scr_offset(struct ata_port *ap, unsigned sc_reg)
{
	struct ahci_host_priv *hpriv = host_priv(ap->host);
	switch (sc_reg) {
	case SCR_STATUS:
		return PORT_SCR_STAT;
	case SCR_CONTROL:
		return PORT_SCR_CTL;
	case SCR_ERROR:
		return PORT_SCR_ERR;
	case SCR_ACTIVE:
		return PORT_SCR_ACT;
	// The notification register exists only where the controller advertises it. Without it
	// ahci_port_intr() looks into the received FIS instead.
	case SCR_NOTIFICATION:
		return (hpriv->cap & HOST_CAP_SNTF) ? (int)PORT_SCR_NTF : 0;
	}
	return 0;
}

} // namespace

extern "C" int ahci_scr_read(struct ata_port *ap, unsigned int sc_reg, u32 *val)
{
	int offset = ahci_scr_offset(ap, sc_reg);
	if (!offset)
		return -EINVAL;
	*val = rd(ahci_port_base(ap), offset);
	return 0;
}

extern "C" int ahci_scr_write(struct ata_port *ap, unsigned int sc_reg, u32 val)
{
	int offset = ahci_scr_offset(ap, sc_reg);
	if (!offset)
		return -EINVAL;
	wr(ahci_port_base(ap), offset, val);
	return 0;
}

namespace {

// Switches the controller into AHCI mode, which has to happen before its other registers can be
// relied on. The bit is written and read back up to five times, 10 ms apart, because it may not
// stick at once. If it never does, the kernel warns and carries on.
void ahci_enable_ahci(u8 *mmio)
{
	u32 tmp = rd(mmio, HOST_CTL);
	if (tmp & HOST_AHCI_EN)
		return;
	for (int i = 0; i < 5; i++) {
		tmp |= HOST_AHCI_EN;
		wr(mmio, HOST_CTL, tmp);
		tmp = rd(mmio, HOST_CTL);
		if (tmp & HOST_AHCI_EN)
			return;
		msleep(10);
	}
	WARN_ON(1);
}

} // namespace

// Reads the capabilities and the port map once and keeps two sets. The saved_ values are what
// ahci_restore_initial_config() writes back after a reset, while cap and port_map have the quirks
// applied and are what the rest of the driver consults. hpriv->flags must already hold the board's
// quirks. On return port_map is nonzero unless the controller reports no ports at all.
extern "C" void ahci_save_initial_config(struct device *dev, struct ahci_host_priv *hpriv, u8 *mmio,
					 u16 vendor, u16 device)
{
	const char *drv = dev_driver_string(dev), *name = dev_name(dev);
	ahci_enable_ahci(mmio);
	hpriv->saved_cap = rd(mmio, HOST_CAP);
	hpriv->saved_port_map = rd(mmio, HOST_PORTS_IMPL);
	u32 cap = hpriv->saved_cap;
	u32 port_map = hpriv->saved_port_map;

	// Clearing the bit here is enough to force 32-bit operation: the DMA mask setup and
	// ahci_start_fis_rx() both test the adjusted cap.
	if ((cap & HOST_CAP_64) && (hpriv->flags & AHCI_QUIRK_32BIT_ONLY)) {
		printk(KERN_INFO "%s %s: controller can't do 64bit DMA, forcing 32bit\n", drv, name);
		cap &= ~HOST_CAP_64;
	}
	if ((cap & HOST_CAP_NCQ) && (hpriv->flags & AHCI_QUIRK_NO_NCQ)) {
		printk(KERN_INFO "%s %s: controller can't do NCQ, turning off CAP_NCQ\n", drv, name);
		cap &= ~HOST_CAP_NCQ;
	}
	// Some controllers support NCQ without saying so. Setting the bit makes ahci_init_one() add
	// ATA_FLAG_NCQ as if it had been reported.
	if (!(cap & HOST_CAP_NCQ) && (hpriv->flags & AHCI_QUIRK_YES_NCQ)) {
		printk(KERN_INFO "%s %s: controller can do NCQ, turning on CAP_NCQ\n", drv, name);
		cap |= HOST_CAP_NCQ;
	}
	if ((cap & HOST_CAP_PMP) && (hpriv->flags & AHCI_QUIRK_NO_PMP)) {
		printk(KERN_INFO "%s %s: controller can't do PMP, turning off CAP_PMP\n", drv, name);
		cap &= ~HOST_CAP_PMP;
	}
	if (vendor == 0x197b && device == 0x2361 && port_map != 1) {
		printk(KERN_INFO "%s %s: JMB361 has only one port, port_map 0x%x -> 0x%x\n", drv, name, port_map, 1);
		port_map = 1;
	}
	if (hpriv->flags & AHCI_QUIRK_MV_PATA) {
		// Keeps the SATA ports only: ports 0 and 1 on device 0x6121, ports 0 to 3 on the others.
		// The port just above the mask is the one ahci_init_controller() silences separately.
		u32 mask = device == 0x6121 ? 0x3 : 0xf;
		printk(KERN_ERR "%s %s: MV_AHCI HACK: port_map %x -> %x\n", drv, name, port_map, port_map & mask);
		printk(KERN_ERR "%s %s: Disabling your PATA port. Use the boot option 'ahci.marvell_enable=0' to avoid this.\n",
		       drv, name);
		port_map &= mask;
	}
	// A map naming more ports than the capability register allows is thrown away as a whole. With
	// a port count of 4, a map of 0x3f has six bits set, becomes 0 here and is rebuilt below as (1
	// << 4) - 1 = 0xf.
	if (port_map) {
		int map_ports = hweight32(port_map);
		if (map_ports > ahci_nr_ports(cap)) {
			printk(KERN_WARNING "%s %s: implemented port map (0x%x) contains more ports than nr_ports (%u), using nr_ports\n",
			       drv, name, port_map, ahci_nr_ports(cap));
			port_map = 0;
		}
	}
	if (!port_map) {
		port_map = (1u << ahci_nr_ports(cap)) - 1;
		printk(KERN_WARNING "%s %s: forcing PORTS_IMPL to 0x%x\n", drv, name, port_map);
		// The invented map also replaces the saved one, so that the restore after a reset writes
		// the usable value and not the rejected one.
		hpriv->saved_port_map = port_map;
	}
	hpriv->cap = cap;
	hpriv->port_map = port_map;
}

namespace {

// A global reset can wipe the values that firmware put into these two registers, so they are
// written back from the copies taken at probe time. The read at the end pushes the posted writes
// out to the device.
void ahci_restore_initial_config(struct ata_host *host)
{
	struct ahci_host_priv *hpriv = host_priv(host);
	u8 *mmio = ahci_host_base(host);
	wr(mmio, HOST_CAP, hpriv->saved_cap);
	wr(mmio, HOST_PORTS_IMPL, hpriv->saved_port_map);
	(void)rd(mmio, HOST_PORTS_IMPL);
}

} // namespace

// Stops command list processing. Clearing START is only a request: the controller may still be
// using the list until LIST_ON drops, so the memory and the port setup must not be changed before
// this returns 0. An engine that is already idle returns at once.
extern "C" int ahci_stop_engine(struct ata_port *ap)
{
	u8 *port_mmio = ahci_port_base(ap);
	u32 tmp = rd(port_mmio, PORT_CMD);
	if ((tmp & (PORT_CMD_START | PORT_CMD_LIST_ON)) == 0)
		return 0;
	tmp &= ~PORT_CMD_START;
	wr(port_mmio, PORT_CMD, tmp);
	// ata_wait_register() polls while the masked bits equal the given value and returns the last
	// reading. Here that is every 1 ms for up to 500 ms, so LIST_ON still being set in the result
	// means a timeout.
	tmp = ata_wait_register(port_mmio + PORT_CMD, PORT_CMD_LIST_ON, PORT_CMD_LIST_ON, 1, 500);
	if (tmp & PORT_CMD_LIST_ON)
		return -EIO;
	return 0;
}

// Lets the controller fetch commands again. FIS reception must be running first, which is why
// ahci_start_port() calls ahci_start_fis_rx() before this. The read back flushes the posted write.
extern "C" void ahci_start_engine(struct ata_port *ap)
{
	u8 *port_mmio = ahci_port_base(ap);
	u32 tmp = rd(port_mmio, PORT_CMD);
	tmp |= PORT_CMD_START;
	wr(port_mmio, PORT_CMD, tmp);
	(void)rd(port_mmio, PORT_CMD);
}

namespace {

// Stops the controller from writing received FISes to memory, waiting up to a second for it to
// finish. The command engine must be stopped beforehand, an order that ahci_deinit_port() keeps.
int ahci_stop_fis_rx(struct ata_port *ap)
{
	u8 *port_mmio = ahci_port_base(ap);
	u32 tmp = rd(port_mmio, PORT_CMD);
	tmp &= ~PORT_CMD_FIS_RX;
	wr(port_mmio, PORT_CMD, tmp);
	tmp = ata_wait_register(port_mmio + PORT_CMD, PORT_CMD_FIS_ON, PORT_CMD_FIS_ON, 10, 1000);
	if (tmp & PORT_CMD_FIS_ON)
		return -EBUSY;
	return 0;
}

// Programs the bus addresses of the command list and of the FIS area, then enables reception. The
// addresses have to be in place first, since the controller may write to the area as soon as the
// bit is set. They are rewritten on every start, so nothing depends on the registers surviving a
// suspend.
void ahci_start_fis_rx(struct ata_port *ap)
{
	u8 *port_mmio = ahci_port_base(ap);
	struct ahci_host_priv *hpriv = host_priv(ap->host);
	struct ahci_port_priv *pp = port_priv(ap);
	// Shifting twice by 16 yields the upper half without a shift by 32, which would be undefined
	// if dma_addr_t were only 32 bits wide.
	if (hpriv->cap & HOST_CAP_64)
		wr(port_mmio, PORT_LST_ADDR_HI, (pp->cmd_slot_dma >> 16) >> 16);
	wr(port_mmio, PORT_LST_ADDR, pp->cmd_slot_dma & 0xffffffff);
	if (hpriv->cap & HOST_CAP_64)
		wr(port_mmio, PORT_FIS_ADDR_HI, (pp->rx_fis_dma >> 16) >> 16);
	wr(port_mmio, PORT_FIS_ADDR, pp->rx_fis_dma & 0xffffffff);
	u32 tmp = rd(port_mmio, PORT_CMD);
	tmp |= PORT_CMD_FIS_RX;
	wr(port_mmio, PORT_CMD, tmp);
	(void)rd(port_mmio, PORT_CMD);
}

// Spins the drive up where the controller staggers spin-up, then asks for the link to become
// active. The spin-up bit is written on its own first, and stays set in the second write.
void ahci_power_up(struct ata_port *ap)
{
	struct ahci_host_priv *hpriv = host_priv(ap->host);
	u8 *port_mmio = ahci_port_base(ap);
	u32 cmd = rd(port_mmio, PORT_CMD) & ~PORT_CMD_ICC_MASK;
	if (hpriv->cap & HOST_CAP_SSS) {
		cmd |= PORT_CMD_SPIN_UP;
		wr(port_mmio, PORT_CMD, cmd);
	}
	wr(port_mmio, PORT_CMD, cmd | PORT_CMD_ICC_ACTIVE);
}

// Undoes ahci_power_up() on controllers with staggered spin-up; the others are left alone. The low
// four bits of SControl, the field that drives link detection, are zeroed before the spin-up bit
// is dropped, which is the order AHCI asks for.
void ahci_power_down(struct ata_port *ap)
{
	struct ahci_host_priv *hpriv = host_priv(ap->host);
	u8 *port_mmio = ahci_port_base(ap);
	if (!(hpriv->cap & HOST_CAP_SSS))
		return;
	u32 scontrol = rd(port_mmio, PORT_SCR_CTL) & ~0xf;
	wr(port_mmio, PORT_SCR_CTL, scontrol);
	u32 cmd = rd(port_mmio, PORT_CMD) & ~(PORT_CMD_ICC_MASK | PORT_CMD_SPIN_UP);
	wr(port_mmio, PORT_CMD, cmd);
}

ssize_t ahci_transmit_led_message(struct ata_port *ap, u32 state, ssize_t size);

// Brings up reception and the engine, then resends the last LED state, which the enclosure may
// have lost. Needs the port's private data. Also used to bring a port back when its suspend fails
// halfway.
void ahci_start_port(struct ata_port *ap)
{
	struct ahci_port_priv *pp = port_priv(ap);
	ahci_start_fis_rx(ap);
	ahci_start_engine(ap);
	if (ap->flags & ATA_FLAG_EM) {
		struct ata_link *link = &ap->link;
		struct ahci_em_priv *emp = &pp->em_priv[link->pmp];
		ahci_transmit_led_message(ap, emp->led_state, 4);
	}
	if (ap->flags & ATA_FLAG_SW_ACTIVITY) {
		struct ata_link *link = &ap->link;
		struct ahci_em_priv *emp = &pp->em_priv[link->pmp];
		// Equal counters mean no activity to the blink timer, so it starts from the idle state.
		emp->saved_activity = emp->activity = 0;
		init_timer(&emp->timer);
		emp->timer.function = ahci_sw_activity_blink;
		emp->timer.data = (unsigned long)link;
		// The link flag is what ahci_qc_issue() tests. It is set again here if blinking had been
		// switched on through ahci_activity_store().
		if (emp->blink_state)
			link->flags |= ATA_LFLAG_SW_ACTIVITY;
	}
}

// Quiesces the port in the required order, engine first and FIS reception second. On failure emsg
// points to a constant string naming the step, and on success it is left untouched. Uses registers
// only, so it can run before ahci_port_start().
int ahci_deinit_port(struct ata_port *ap, const char **emsg)
{
	int rc = ahci_stop_engine(ap);
	if (rc) {
		*emsg = "failed to stop engine";
		return rc;
	}
	rc = ahci_stop_fis_rx(ap);
	if (rc) {
		*emsg = "failed stop FIS RX";
		return rc;
	}
	return 0;
}

} // namespace

// Resets the whole controller and puts back what the reset wipes out. Called at probe time and on
// some resumes; either way ahci_init_controller() has to follow, as it is what turns interrupts
// on. Fails with -EIO if the reset bit is still set after a second.
extern "C" int ahci_reset_controller(struct ata_host *host)
{
	struct ahci_host_priv *hpriv = host_priv(host);
	u8 *mmio = ahci_host_base(host);
	ahci_enable_ahci(mmio);
	if (!ahci_skip_host_reset) {
		u32 tmp = rd(mmio, HOST_CTL);
		// The controller clears this bit itself when the reset is complete. If it is already set,
		// a reset is under way and only the wait is needed.
		if ((tmp & HOST_RESET) == 0) {
			wr(mmio, HOST_CTL, tmp | HOST_RESET);
			(void)rd(mmio, HOST_CTL);
		}
		tmp = ata_wait_register(mmio + HOST_CTL, HOST_RESET, HOST_RESET, 10, 1000);
		if (tmp & HOST_RESET) {
			printk(KERN_ERR "%s %s: controller reset failed (0x%x)\n", dev_driver_string(host->dev),
			       dev_name(host->dev), tmp);
			return -EIO;
		}
		// The reset also leaves AHCI mode, so the mode must be entered again before the capability
		// and port map registers are written.
		ahci_enable_ahci(mmio);
		ahci_restore_initial_config(host);
	} else {
		printk(KERN_INFO "%s %s: skipping global host reset\n", dev_driver_string(host->dev), dev_name(host->dev));
	}
	struct pci_dev *pdev = to_pci_dev(host->dev);
	if (pdev->vendor == 0x8086) {
		u16 tmp16;
		pci_read_config_word(pdev, 0x92, &tmp16);
		// On this vendor's chips a configuration word holds port enable bits. Missing ones are
		// added without touching the others: with a port map of 0x3f and a word of 0x0f, 0x3f is
		// written.
		if ((tmp16 & hpriv->port_map) != hpriv->port_map) {
			tmp16 |= hpriv->port_map;
			pci_write_config_word(pdev, 0x92, tmp16);
		}
	}
	return 0;
}

namespace {

// Quiesces one port and clears whatever is pending on it. A port that will not stop is only
// logged, since the clearing is still worth doing.
void ahci_port_init(struct device *dev, struct ata_port *ap, int port_no, u8 *mmio, u8 *port_mmio)
{
	const char *emsg = nullptr;
	int rc = ahci_deinit_port(ap, &emsg);
	if (rc)
		printk(KERN_WARNING "%s %s: %s (%d)\n", dev_driver_string(dev), dev_name(dev), emsg, rc);
	// These status registers clear the bits that are written as one, so writing back the value
	// just read acknowledges exactly what was seen. Going from SError to the port status and then
	// to the host status keeps a source from setting the next level again.
	u32 tmp = rd(port_mmio, PORT_SCR_ERR);
	wr(port_mmio, PORT_SCR_ERR, tmp);
	tmp = rd(port_mmio, PORT_IRQ_STAT);
	if (tmp)
		wr(port_mmio, PORT_IRQ_STAT, tmp);
	wr(mmio, HOST_IRQ_STAT, 1u << port_no);
}

} // namespace

// Clears leftovers on every real port and only then enables interrupts for the controller as a
// whole, so that stale events do not fire at once. Ports with the dummy operations are skipped, so
// those must be assigned before this is called.
extern "C" void ahci_init_controller(struct ata_host *host)
{
	struct ahci_host_priv *hpriv = host_priv(host);
	struct pci_dev *pdev = to_pci_dev(host->dev);
	u8 *mmio = ahci_host_base(host);
	if (hpriv->flags & AHCI_QUIRK_MV_PATA) {
		// This port is masked out of port_map, so the loop below does not reach it and its
		// interrupts are silenced by hand. Its registers are at 0x100 + 2 * 0x80 = 0x200 for
		// device 0x6121 and at 0x300 for the others.
		u8 *port_mmio = mmio + 0x100 + (pdev->device == 0x6121 ? 2 : 4) * 0x80;
		wr(port_mmio, PORT_IRQ_MASK, 0);
		u32 tmp = rd(port_mmio, PORT_IRQ_STAT);
		if (tmp)
			wr(port_mmio, PORT_IRQ_STAT, tmp);
	}
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		if (ap->ops == &ata_dummy_port_ops)
			continue;
		ahci_port_init(host->dev, ap, i, mmio, ahci_port_base(ap));
	}
	u32 tmp = rd(mmio, HOST_CTL);
	wr(mmio, HOST_CTL, tmp | HOST_IRQ_EN);
	(void)rd(mmio, HOST_CTL);
}

// Unpacks the signature the device sent after its reset into a taskfile and lets libata judge it.
// The signature 0xeb140101, for instance, gives lbah 0xeb, lbam 0x14, lbal 1 and nsect 1, which is
// an ATAPI device.
extern "C" unsigned int ahci_dev_classify(struct ata_port *ap)
{
	u8 *port_mmio = ahci_port_base(ap);
	struct ata_taskfile tf;
	u32 tmp = rd(port_mmio, PORT_SIG);
	memset(&tf, 0, sizeof(tf));
	tf.lbah = tmp >> 24;
	tf.lbam = tmp >> 16;
	tf.lbal = tmp >> 8;
	tf.nsect = tmp;
	return ata_dev_classify(&tf);
}

namespace {

// Writes the command header for one tag, pointing it at that tag's own table; the tables lie one
// after another, so tag 2 uses cmd_tbl_dma + 2 * AHCI_CMD_TBL_SZ. The slot must not be in flight.
// The status word is zeroed because the controller counts transferred bytes there.
void ahci_fill_cmd_slot(struct ahci_port_priv *pp, unsigned tag, u32 opts)
{
	dma_addr_t cmd_tbl_dma = pp->cmd_tbl_dma + tag * AHCI_CMD_TBL_SZ;
	struct ahci_cmd_hdr *h = &pp->cmd_slot[tag];
	h->opts = opts;
	h->status = 0;
	h->tbl_addr = cmd_tbl_dma & 0xffffffff;
	h->tbl_addr_hi = (cmd_tbl_dma >> 16) >> 16;
}

} // namespace

// Gets the engine out of a stuck state by stopping it, overriding BSY and DRQ if the device still
// shows them, and starting it again. With an idle device nothing happens unless force_restart is
// set. The engine is started again on every path that tried to stop it, failures included.
extern "C" int ahci_kick_engine(struct ata_port *ap, int force_restart)
{
	u8 *port_mmio = ahci_port_base(ap);
	struct ahci_host_priv *hpriv = host_priv(ap->host);
	u8 status = rd(port_mmio, PORT_TFDATA) & 0xff;
	int busy = status & (ATA_BUSY | ATA_DRQ);
	int rc;
	if (!busy && !force_restart)
		return 0;
	rc = ahci_stop_engine(ap);
	if (rc)
		goto out_restart;
	// A forced restart of an idle device needs no override, so stopping and starting is all there
	// is to do.
	if (!busy) {
		rc = 0;
		goto out_restart;
	}
	// Without the command list override there is no way to clear the busy bits from this side.
	// ahci_do_softreset() accepts this error and tries its reset anyway.
	if (!(hpriv->cap & HOST_CAP_CLO)) {
		rc = -EOPNOTSUPP;
		goto out_restart;
	}
	{
		// The override may be requested only while the engine is stopped. The controller clears
		// the bit when it is done, for which up to 500 ms are allowed.
		u32 tmp = rd(port_mmio, PORT_CMD);
		tmp |= PORT_CMD_CLO;
		wr(port_mmio, PORT_CMD, tmp);
		rc = 0;
		tmp = ata_wait_register(port_mmio + PORT_CMD, PORT_CMD_CLO, PORT_CMD_CLO, 1, 500);
		if (tmp & PORT_CMD_CLO)
			rc = -EIO;
	}
out_restart:
	ahci_start_engine(ap);
	return rc;
}

// Sends one taskfile through slot 0 without interrupts. It overwrites that slot's table and
// header, so nothing else may be outstanding on the port. A timeout of 0 means that the command is
// issued and not waited for; otherwise the issue bit is polled every millisecond, and a timeout
// restarts the engine to get rid of the command and returns -EBUSY.
extern "C" int ahci_exec_polled_cmd(struct ata_port *ap, int pmp, struct ata_taskfile *tf, int is_cmd,
				    u16 flags, unsigned long timeout_msec)
{
	const u32 cmd_fis_len = 5;
	struct ahci_port_priv *pp = port_priv(ap);
	u8 *port_mmio = ahci_port_base(ap);
	u8 *fis = pp->cmd_tbl;
	ata_tf_to_fis(tf, pmp, is_cmd, fis);
	// The header word holds the FIS length in dwords in its low bits and the multiplier port from
	// bit 12 up, so port 15 with no flags gives 0xf005.
	ahci_fill_cmd_slot(pp, 0, cmd_fis_len | flags | (pmp << 12));
	wr(port_mmio, PORT_CMD_ISSUE, 1);
	if (timeout_msec) {
		u32 tmp = ata_wait_register(port_mmio + PORT_CMD_ISSUE, 0x1, 0x1, 1, timeout_msec);
		if (tmp & 0x1) {
			ahci_kick_engine(ap, 1);
			return -EBUSY;
		}
	} else {
		(void)rd(port_mmio, PORT_CMD_ISSUE);
	}
	return 0;
}

// Readiness callback for libata's wait loops: 1 is ready, 0 is keep waiting and a negative value
// gives up.
extern "C" int ahci_check_ready(struct ata_link *link)
{
	u8 *port_mmio = ahci_port_base(link->ap);
	u8 status = rd(port_mmio, PORT_TFDATA) & 0xff;
	if (!(status & ATA_BUSY))
		return 1;
	// All bits set is what a missing device reads as. The value includes BSY, so without this test
	// the caller would wait out its whole deadline.
	if (status == 0xff)
		return -ENODEV;
	return 0;
}

namespace {

// Gives up at once on the bad multiplier port status, so that ahci_sb600_softreset() can retry
// while there is still time before the deadline.
int ahci_sb600_check_ready(struct ata_link *link)
{
	u8 *port_mmio = ahci_port_base(link->ap);
	u32 irq_status = rd(port_mmio, PORT_IRQ_STAT);
	if (irq_status & PORT_IRQ_BAD_PMP)
		return -EIO;
	return ahci_check_ready(link);
}

unsigned long msecs_left(unsigned long deadline)
{
	unsigned long now = jiffies;
	// Past the deadline the unsigned subtraction would wrap round to an enormous wait, so 0 is
	// returned instead.
	if (time_after(now, deadline))
		return 0;
	return jiffies_to_msecs(deadline - now);
}

} // namespace

// Resets the device by sending two control FISes, the first with SRST set and the second with it
// cleared, then waits for readiness and reads the signature. check_ready lets a chip variant end
// the wait early. class_ is written only on success.
extern "C" int ahci_do_softreset(struct ata_link *link, unsigned int *class_, int pmp, unsigned long deadline,
				 int (*check_ready)(struct ata_link *))
{
	struct ata_port *ap = link->ap;
	const char *reason = nullptr;
	struct ata_taskfile tf;
	// The FISes can only go out when BSY and DRQ are clear and the engine runs. A failure is
	// logged but does not end the attempt.
	int rc = ahci_kick_engine(ap, 1);
	if (rc && rc != -EOPNOTSUPP)
		ata_link_printk(link, KERN_WARNING, "failed to reset engine (errno=%d)\n", rc);
	ata_tf_init(link->device, &tf);
	unsigned long msecs = msecs_left(deadline);
	tf.ctl |= ATA_SRST;
	if (ahci_exec_polled_cmd(ap, pmp, &tf, 0, AHCI_CMD_RESET | AHCI_CMD_CLR_BUSY, msecs)) {
		rc = -EIO;
		reason = "1st FIS failed";
		goto fail;
	}
	// ATA wants SRST held for at least 5 microseconds, and a millisecond covers that amply.
	msleep(1);
	tf.ctl &= ~ATA_SRST;
	// Not waited for, as the wait just below covers the time until the device is ready.
	ahci_exec_polled_cmd(ap, pmp, &tf, 0, 0, 0);
	rc = ata_wait_after_reset(link, deadline, check_ready);
	if (rc) {
		reason = "device not ready";
		goto fail;
	}
	*class_ = ahci_dev_classify(ap);
	return 0;
fail:
	ata_link_printk(link, KERN_ERR, "softreset failed (%s)\n", reason);
	return rc;
}

extern "C" int ahci_softreset(struct ata_link *link, unsigned int *class_, unsigned long deadline)
{
	return ahci_do_softreset(link, class_, link->pmp, deadline, ahci_check_ready);
}

// This chip can flag a bad multiplier port when it is reset with the link's own pmp number. -EIO
// also arises when the first FIS fails, so the interrupt status is looked at before the reset is
// repeated with pmp 0. The retry uses the plain readiness check and the same deadline.
extern "C" int ahci_sb600_softreset(struct ata_link *link, unsigned int *class_, unsigned long deadline)
{
	struct ata_port *ap = link->ap;
	u8 *port_mmio = ahci_port_base(ap);
	int rc = ahci_do_softreset(link, class_, link->pmp, deadline, ahci_sb600_check_ready);
	if (rc == -EIO) {
		u32 irq_sts = rd(port_mmio, PORT_IRQ_STAT);
		if (irq_sts & PORT_IRQ_BAD_PMP) {
			ata_link_printk(link, KERN_WARNING, "failed due to HW bug, retry pmp=0\n");
			rc = ahci_do_softreset(link, class_, 0, deadline, ahci_check_ready);
		}
	}
	return rc;
}

namespace {

// Puts a made-up FIS with status 0x80, which is BSY, into the area where the device's next
// register FIS will land. Otherwise the contents from before the reset could pass for a fresh
// answer.
void ahci_prefill_busy_d2h(struct ata_port *ap)
{
	struct ahci_port_priv *pp = port_priv(ap);
	u8 *d2h_fis = pp->rx_fis + RX_FIS_D2H_REG;
	struct ata_taskfile tf;
	ata_tf_init(ap->link.device, &tf);
	tf.command = 0x80;
	ata_tf_to_fis(&tf, 0, 0, d2h_fis);
}

} // namespace

// Resets through the link itself, with the engine stopped for the duration and started again
// whatever the outcome. The device is classified only if the link came up; otherwise class_ keeps
// the value the caller gave it.
extern "C" int ahci_hardreset(struct ata_link *link, unsigned int *class_, unsigned long deadline)
{
	const unsigned long *timing = sata_ehc_deb_timing(&link->eh_context);
	struct ata_port *ap = link->ap;
	bool online;
	ahci_stop_engine(ap);
	ahci_prefill_busy_d2h(ap);
	int rc = sata_link_hardreset(link, timing, deadline, &online, ahci_check_ready);
	ahci_start_engine(ap);
	if (online)
		*class_ = ahci_dev_classify(ap);
	return rc;
}

// Resets the link without waiting for readiness and does not report a class. If the link is up,
// -EAGAIN asks libata to follow with a soft reset, which then does the classifying.
extern "C" int ahci_vt8251_hardreset(struct ata_link *link, unsigned int *, unsigned long deadline)
{
	struct ata_port *ap = link->ap;
	bool online;
	ahci_stop_engine(ap);
	int rc = sata_link_hardreset(link, sata_ehc_deb_timing(&link->eh_context), deadline, &online, nullptr);
	ahci_start_engine(ap);
	return online ? -EAGAIN : rc;
}

// Variant for the board matched in ahci_p5wdh_workaround(). The device behind the port may stay
// busy after the reset, so readiness is awaited for just two seconds, counted from now and not
// from the deadline, and then BSY is overridden. No class is set; the link flags given by the
// workaround tell libata to assume an ATA disk and to leave out soft resets.
extern "C" int ahci_p5wdh_hardreset(struct ata_link *link, unsigned int *, unsigned long deadline)
{
	struct ata_port *ap = link->ap;
	bool online;
	ahci_stop_engine(ap);
	ahci_prefill_busy_d2h(ap);
	int rc = sata_link_hardreset(link, sata_ehc_deb_timing(&link->eh_context), deadline, &online, nullptr);
	ahci_start_engine(ap);
	if (online) {
		rc = ata_wait_ready(link, jiffies + 2 * HZ, ahci_check_ready);
		if (rc)
			ahci_kick_engine(ap, 0);
	}
	return rc;
}

// Tells the controller whether the device takes ATAPI packets, based on the class found by the
// reset. The register is written only when the bit changes.
extern "C" void ahci_postreset(struct ata_link *link, unsigned int *class_)
{
	struct ata_port *ap = link->ap;
	u8 *port_mmio = ahci_port_base(ap);
	ata_std_postreset(link, class_);
	u32 cmd = rd(port_mmio, PORT_CMD);
	u32 new_tmp = *class_ == ATA_DEV_ATAPI ? cmd | PORT_CMD_ATAPI : cmd & ~PORT_CMD_ATAPI;
	if (new_tmp != cmd) {
		wr(port_mmio, PORT_CMD, new_tmp);
		(void)rd(port_mmio, PORT_CMD);
	}
}

namespace {

// Fills the scatter list that follows the header part of the command table and returns the number
// of entries, which goes into the command header.
unsigned ahci_fill_sg(struct ata_queued_cmd *qc, u8 *cmd_tbl)
{
	auto *ahci_sg = reinterpret_cast<struct ahci_sg *>(cmd_tbl + AHCI_CMD_TBL_HDR_SZ);
	struct scatterlist *sg;
	unsigned si;
	for_each_sg(qc->sg, sg, qc->n_elem, si) {
		dma_addr_t addr = sg->dma_address;
		u32 sg_len = sg->dma_length;
		ahci_sg[si].addr = addr & 0xffffffff;
		ahci_sg[si].addr_hi = (addr >> 16) >> 16;
		ahci_sg[si].reserved = 0;
		// The length field is zero-based, so a 4096-byte segment is stored as 4095.
		ahci_sg[si].flags_size = sg_len - 1;
	}
	return si;
}

} // namespace

// Builds the command table and the header for the command's tag without telling the controller.
// Each tag has a table and a header of its own, so commands can be prepared while others run.
// ahci_qc_issue() starts the command afterwards.
extern "C" void ahci_qc_prep(struct ata_queued_cmd *qc)
{
	struct ata_port *ap = qc->ap;
	struct ahci_port_priv *pp = port_priv(ap);
	int is_atapi = ata_is_atapi(qc->tf.protocol);
	const u32 cmd_fis_len = 5;
	u8 *cmd_tbl = pp->cmd_tbl + qc->tag * AHCI_CMD_TBL_SZ;
	ata_tf_to_fis(&qc->tf, qc->dev->link->pmp, 1, cmd_tbl);
	if (is_atapi) {
		// Cleared in full first, so that a 12-byte command does not carry along bytes from an
		// earlier command with this tag.
		memset(cmd_tbl + AHCI_CMD_TBL_CDB, 0, 32);
		memcpy(cmd_tbl + AHCI_CMD_TBL_CDB, qc->cdb, qc->dev->cdb_len);
	}
	unsigned n_elem = 0;
	if (qc->flags & ATA_QCFLAG_DMAMAP)
		n_elem = ahci_fill_sg(qc, cmd_tbl);
	// The entry count goes into the upper half. A read with three segments behind pmp 0 gives 5 |
	// 3 << 16 = 0x30005.
	u32 opts = cmd_fis_len | n_elem << 16 | (qc->dev->link->pmp << 12);
	if (qc->tf.flags & ATA_TFLAG_WRITE)
		opts |= AHCI_CMD_WRITE;
	if (is_atapi)
		opts |= AHCI_CMD_ATAPI | AHCI_CMD_PREFETCH;
	ahci_fill_cmd_slot(pp, qc->tag, opts);
}

#ifdef CONFIG_KTEST
// Set by the benchmark only, in the test image: told of each command-issue
// write (0) and each interrupt's entry (1), so that the CPU's share of a
// command can be told from the device's.
extern "C" void (*ahci_bench_hook)(int event);
void (*ahci_bench_hook)(int event);
// The hook is null except while a benchmark has set it, so the usual cost is one predicted test.
static inline void ahci_bench_event(int event)
{
	if (unlikely(ahci_bench_hook))
		ahci_bench_hook(event);
}
#else
static inline void ahci_bench_event(int) {}
#endif

// Hands a prepared command to the controller. Both registers set the bits written as one and
// ignore zeros, so a plain write of 1 << tag, which is 0x8 for tag 3, leaves the other outstanding
// commands alone.
extern "C" unsigned int ahci_qc_issue(struct ata_queued_cmd *qc)
{
	struct ata_port *ap = qc->ap;
	u8 *port_mmio = ahci_port_base(ap);
	struct ahci_port_priv *pp = port_priv(ap);
	// ahci_port_intr() uses this to find out whether queued commands are in flight.
	pp->active_link = qc->dev->link;
	// For NCQ the tag must be marked active before the command is issued, or the device could
	// complete it before the controller counts it as outstanding.
	if (qc->tf.protocol == ATA_PROT_NCQ)
		wr(port_mmio, PORT_SCR_ACT, 1u << qc->tag);
	wr(port_mmio, PORT_CMD_ISSUE, 1u << qc->tag);
	ahci_bench_event(0);
	struct ata_link *link = qc->dev->link;
	if (link->flags & ATA_LFLAG_SW_ACTIVITY) {
		struct ahci_em_priv *emp = &pp->em_priv[link->pmp];
		emp->activity++;
		// A pending timer is left as it is. Pushing it back with every command would keep the LED
		// from blinking under steady load.
		if (!timer_pending(&emp->timer))
			mod_timer(&emp->timer, jiffies + msecs_to_jiffies(10));
	}
	return 0;
}

// Takes the result from the last device-to-host register FIS, which the controller has stored in
// the port's receive area.
extern "C" bool ahci_qc_fill_rtf(struct ata_queued_cmd *qc)
{
	struct ahci_port_priv *pp = port_priv(qc->ap);
	ata_tf_from_fis(pp->rx_fis + RX_FIS_D2H_REG, &qc->result_tf);
	return true;
}

// Masks the port's interrupts at the source. Events still collect in the status register until
// ahci_thaw() clears them.
extern "C" void ahci_freeze(struct ata_port *ap) { wr(ahci_port_base(ap), PORT_IRQ_MASK, 0); }

// Discards what piled up while the port was frozen, first in the port and then in the host
// register, and unmasks last, so that old events do not show up as new ones.
extern "C" void ahci_thaw(struct ata_port *ap)
{
	u8 *mmio = ahci_host_base(ap->host);
	u8 *port_mmio = ahci_port_base(ap);
	struct ahci_port_priv *pp = port_priv(ap);
	u32 tmp = rd(port_mmio, PORT_IRQ_STAT);
	wr(port_mmio, PORT_IRQ_STAT, tmp);
	wr(mmio, HOST_IRQ_STAT, 1u << ap->port_no);
	wr(port_mmio, PORT_IRQ_MASK, pp->intr_mask);
}

namespace {

// Turns the error bits into err_mask, action and a text for libata's error handler, then stops the
// port's traffic. Runs from ahci_port_intr(), which has already acknowledged the port status.
void ahci_error_intr(struct ata_port *ap, u32 irq_stat)
{
	struct ahci_host_priv *hpriv = host_priv(ap->host);
	struct ahci_port_priv *pp = port_priv(ap);
	struct ata_link *link = &ap->link;
	struct ata_link_error_info *host_ehi = &link->eh_info;
	struct ata_queued_cmd *active_qc = ata_qc_from_tag(ap, link->active_tag);
	struct ata_link_error_info *active_ehi = host_ehi;
	u32 serror;
	(void)pp;

	ata_ehi_clear_desc(host_ehi);
	ata_ehi_push_desc(host_ehi, "irq_stat 0x%08x", irq_stat);
	// SError is read and written back to clear it, and its bits are added to what the handler will
	// look at later.
	ahci_scr_read(ap, SCR_ERROR, &serror);
	ahci_scr_write(ap, SCR_ERROR, serror);
	host_ehi->serror |= serror;

	// Dropped after the description was recorded, so the message still shows the full status while
	// the decoding below ignores the bit.
	if (hpriv->flags & AHCI_QUIRK_IGN_IRQ_IF_ERR)
		irq_stat &= ~PORT_IRQ_IF_ERR;

	if (irq_stat & PORT_IRQ_TF_ERR) {
		// A taskfile error is blamed on the active command if there is one. With queued commands
		// no single tag is active, so the link takes the blame and the error handler has to find
		// the culprit.
		if (active_qc)
			active_qc->err_mask |= AC_ERR_DEV;
		else
			active_ehi->err_mask |= AC_ERR_DEV;
		if (hpriv->flags & AHCI_QUIRK_IGN_SERR_INTERNAL)
			host_ehi->serror &= ~(1u << 11);
	}
	if (irq_stat & PORT_IRQ_UNK_FIS) {
		// The four raw dwords are the only evidence left of a FIS the controller did not
		// recognise, so they go into the log.
		auto *unk = reinterpret_cast<u32 *>(pp->rx_fis + RX_FIS_UNK);
		active_ehi->err_mask |= AC_ERR_HSM;
		active_ehi->action |= ATA_EH_RESET;
		ata_ehi_push_desc(active_ehi, "unknown FIS %08x %08x %08x %08x", unk[0], unk[1], unk[2], unk[3]);
	}
	if (irq_stat & (PORT_IRQ_HBUS_ERR | PORT_IRQ_HBUS_DATA_ERR)) {
		host_ehi->err_mask |= AC_ERR_HOST_BUS;
		host_ehi->action |= ATA_EH_RESET;
		ata_ehi_push_desc(host_ehi, "host bus error");
	}
	if (irq_stat & PORT_IRQ_IF_ERR) {
		host_ehi->err_mask |= AC_ERR_ATA_BUS;
		host_ehi->action |= ATA_EH_RESET;
		ata_ehi_push_desc(host_ehi, "interface fatal error");
	}
	if (irq_stat & (PORT_IRQ_CONNECT | PORT_IRQ_PHYRDY)) {
		ata_ehi_hotplugged(host_ehi);
		ata_ehi_push_desc(host_ehi, "%s",
				  (irq_stat & PORT_IRQ_CONNECT) ? "connection status changed" : "PHY RDY changed");
	}
	// Grave errors freeze the port, which masks its interrupts until a reset. The others only
	// abort the commands in flight.
	if (irq_stat & PORT_IRQ_FREEZE)
		ata_port_freeze(ap);
	else
		ata_port_abort(ap);
}

// Handles one port's events: acknowledge, sort out errors, look for notifications, then complete
// the commands that are finished. Called with the host lock held by ahci_interrupt().
void ahci_port_intr(struct ata_port *ap)
{
	u8 *port_mmio = ahci_port_base(ap);
	struct ata_link_error_info *ehi = &ap->link.eh_info;
	struct ahci_port_priv *pp = port_priv(ap);
	struct ahci_host_priv *hpriv = host_priv(ap->host);
	int resetting = !!(ap->pflags & ATA_PFLAG_RESETTING);
	u32 status = rd(port_mmio, PORT_IRQ_STAT);
	// Acknowledged before anything is handled, so an event that arrives during the handling sets
	// the bit again and raises another interrupt.
	wr(port_mmio, PORT_IRQ_STAT, status);
	if (resetting)
		status &= ~PORT_IRQ_BAD_PMP;
	// With link power management on, the link going to sleep and waking looks like a hotplug
	// event. It is dropped here, before the error test, and SError bits 16 and 18 that go with it
	// are cleared.
	if ((hpriv->flags & AHCI_QUIRK_NO_HOTPLUG) && (status & PORT_IRQ_PHYRDY)) {
		status &= ~PORT_IRQ_PHYRDY;
		ahci_scr_write(ap, SCR_ERROR, (1u << 16) | (1u << 18));
	}
	if (unlikely(status & PORT_IRQ_ERROR)) {
		ahci_error_intr(ap, status);
		return;
	}
	if (status & PORT_IRQ_SDB_FIS) {
		if (hpriv->cap & HOST_CAP_SNTF) {
			sata_async_notification(ap);
		} else {
			// Without a notification register the FIS itself is examined, where bit 15 of the
			// first dword marks a notification.
			const u32 *f = reinterpret_cast<const u32 *>(pp->rx_fis + RX_FIS_SDB);
			if (f[0] & (1u << 15))
				sata_async_notification(ap);
		}
	}
	u32 qc_active;
	// For queued commands the issue bit clears once the command is handed over, so only SActive
	// shows which are unfinished. For the rest the issue register tells. If tags 0, 1 and 3 are
	// outstanding and the register reads 0x2, tags 0 and 3 get completed.
	if (ap->qc_active && pp->active_link && pp->active_link->sactive)
		qc_active = rd(port_mmio, PORT_SCR_ACT);
	else
		qc_active = rd(port_mmio, PORT_CMD_ISSUE);
	int rc = ata_qc_complete_multiple(ap, qc_active);
	// A negative result means that the controller reports tags which libata did not issue. That is
	// a protocol violation calling for a reset, unless a reset is already running.
	if (unlikely(rc < 0 && !resetting)) {
		ehi->err_mask |= AC_ERR_HSM;
		ehi->action |= ATA_EH_RESET;
		ata_port_freeze(ap);
	}
}

} // namespace

// Serves every port that has its bit set. Zero in the host status means the interrupt came from
// another device on the shared line.
extern "C" irqreturn_t ahci_interrupt(int, void *dev_instance)
{
	ahci_bench_event(1);
	auto *host = static_cast<struct ata_host *>(dev_instance);
	struct ahci_host_priv *hpriv = host_priv(host);
	u8 *mmio = ahci_host_base(host);
	unsigned handled = 0;
	u32 irq_stat = rd(mmio, HOST_IRQ_STAT);
	if (!irq_stat)
		return IRQ_NONE;
	// Ports outside the adjusted map are not handled, though their bits are still acknowledged at
	// the end.
	u32 irq_masked = irq_stat & hpriv->port_map;
	// Also called from process context (polling, the freeze test), so the
	// lock saves the interrupt state rather than assuming it off.
	unsigned long flags;
	spin_lock_irqsave(&host->lock, flags);
	for (unsigned i = 0; i < host->n_ports; i++) {
		if (!(irq_masked & (1u << i)))
			continue;
		struct ata_port *ap = host->ports[i];
		if (ap) {
			ahci_port_intr(ap);
		} else if (ata_ratelimit()) {
			printk(KERN_WARNING "%s %s: interrupt on disabled port %u\n", dev_driver_string(host->dev),
			       dev_name(host->dev), i);
		}
		handled = 1;
	}
	// Cleared only after the ports. The host bit follows the port's status, so clearing it earlier
	// would let it set again and cause an extra interrupt for each real one.
	wr(mmio, HOST_IRQ_STAT, irq_stat);
	spin_unlock_irqrestore(&host->lock, flags);
	return handled ? IRQ_HANDLED : IRQ_NONE;
}

// Restarts the engine so that the standard handler begins with an empty command list. A frozen
// port skips this, since it is going to be reset in any case.
extern "C" void ahci_error_handler(struct ata_port *ap)
{
	if (!(ap->pflags & ATA_PFLAG_FROZEN)) {
		ahci_stop_engine(ap);
		ahci_start_engine(ap);
	}
	ata_std_error_handler(ap);
}

// After a failed internal command the engine is restarted by force, so that the controller forgets
// the command before its slot is used again.
extern "C" void ahci_post_internal_cmd(struct ata_queued_cmd *qc)
{
	if (qc->flags & ATA_QCFLAG_FAILED)
		ahci_kick_engine(qc->ap, 1);
}

// Enables multiplier mode and, with it, the bad-port interrupt, which has a meaning only then.
// intr_mask is changed along with the register, because ahci_thaw() writes the mask back from it.
extern "C" void ahci_pmp_attach(struct ata_port *ap)
{
	u8 *port_mmio = ahci_port_base(ap);
	struct ahci_port_priv *pp = port_priv(ap);
	u32 cmd = rd(port_mmio, PORT_CMD);
	wr(port_mmio, PORT_CMD, cmd | PORT_CMD_PMP);
	pp->intr_mask |= PORT_IRQ_BAD_PMP;
	wr(port_mmio, PORT_IRQ_MASK, pp->intr_mask);
}

// Reverses ahci_pmp_attach(). Since it writes intr_mask to the register, it is also the step in
// ahci_port_resume() that unmasks the port's interrupts.
extern "C" void ahci_pmp_detach(struct ata_port *ap)
{
	u8 *port_mmio = ahci_port_base(ap);
	struct ahci_port_priv *pp = port_priv(ap);
	u32 cmd = rd(port_mmio, PORT_CMD);
	wr(port_mmio, PORT_CMD, cmd & ~PORT_CMD_PMP);
	pp->intr_mask &= ~PORT_IRQ_BAD_PMP;
	wr(port_mmio, PORT_IRQ_MASK, pp->intr_mask);
}

// Turns link power management off, wakes the link and makes PhyRdy changes count as hotplug events
// again.
extern "C" void ahci_disable_alpm(struct ata_port *ap)
{
	struct ahci_host_priv *hpriv = host_priv(ap->host);
	u8 *port_mmio = ahci_port_base(ap);
	struct ahci_port_priv *pp = port_priv(ap);
	u32 cmd = rd(port_mmio, PORT_CMD);
	cmd &= ~(PORT_CMD_ASP | PORT_CMD_ALPE);
	cmd |= PORT_CMD_ICC_ACTIVE;
	wr(port_mmio, PORT_CMD, cmd);
	(void)rd(port_mmio, PORT_CMD);
	// Gives the link time to leave its low-power state. Waking it changes PhyRdy, and the status
	// and SError bits this sets are cleared before the interrupt is unmasked, or they would be
	// taken for a hotplug.
	msleep(10);
	wr(port_mmio, PORT_IRQ_STAT, PORT_IRQ_PHYRDY);
	ahci_scr_write(ap, SCR_ERROR, (1u << 16) | (1u << 18));
	hpriv->flags &= ~AHCI_QUIRK_NO_HOTPLUG;
	pp->intr_mask |= PORT_IRQ_PHYRDY;
	wr(port_mmio, PORT_IRQ_MASK, pp->intr_mask);
}

// Sets the link power policy. Returns -EINVAL if the controller lacks the feature or the policy is
// unknown.
extern "C" int ahci_enable_alpm(struct ata_port *ap, enum link_pm policy)
{
	struct ahci_host_priv *hpriv = host_priv(ap->host);
	u8 *port_mmio = ahci_port_base(ap);
	struct ahci_port_priv *pp = port_priv(ap);
	u32 asp;
	if (!(hpriv->cap & HOST_CAP_ALPM))
		return -EINVAL;
	switch (policy) {
	case MAX_PERFORMANCE:
	case NOT_AVAILABLE:
		ahci_disable_alpm(ap);
		return 0;
	case MIN_POWER:
		// The ASP bit picks the deeper of the two sleep states; medium power sets only the enable
		// bit.
		asp = PORT_CMD_ASP;
		break;
	case MEDIUM_POWER:
		asp = 0;
		break;
	default:
		return -EINVAL;
	}
	// PhyRdy has to be masked and flagged as not meaning hotplug before the link may sleep, since
	// from then on it changes in normal operation.
	pp->intr_mask &= ~PORT_IRQ_PHYRDY;
	wr(port_mmio, PORT_IRQ_MASK, pp->intr_mask);
	hpriv->flags |= AHCI_QUIRK_NO_HOTPLUG;
	u32 cmd = rd(port_mmio, PORT_CMD);
	cmd |= asp | PORT_CMD_ALPE;
	wr(port_mmio, PORT_CMD, cmd);
	return 0;
}

extern "C" int ahci_port_resume(struct ata_port *ap)
{
	ahci_power_up(ap);
	ahci_start_port(ap);
	ahci_pmp_detach(ap);
	return 0;
}

// Powers the port down only once it is quiet. If it will not stop, it is started again, so that a
// refused suspend leaves it working, and the error is returned.
extern "C" int ahci_port_suspend(struct ata_port *ap, int)
{
	const char *emsg = nullptr;
	int rc = ahci_deinit_port(ap, &emsg);
	if (rc == 0) {
		ahci_power_down(ap);
	} else {
		ata_port_printk(ap, KERN_ERR, "%s (%d)\n", emsg, rc);
		ahci_start_port(ap);
	}
	return rc;
}

// Allocates the port's state and one DMA area, then starts the port. Both allocations are managed
// by the device, so the error returns need no cleanup and ahci_port_stop() frees nothing.
extern "C" int ahci_port_start(struct ata_port *ap)
{
	struct device *dev = ap->host->dev;
	auto *pp = (struct ahci_port_priv *)devm_kzalloc(dev, sizeof(struct ahci_port_priv), GFP_KERNEL);
	if (!pp)
		return -ENOMEM;
	dma_addr_t mem_dma;
	auto *mem = (u8 *)dmam_alloc_coherent(dev, AHCI_PORT_PRIV_DMA_SZ, &mem_dma, GFP_KERNEL);
	if (!mem)
		return -ENOMEM;
	memset(mem, 0, AHCI_PORT_PRIV_DMA_SZ);
	// The area is carved up as command list, received FISes and command tables, with the CPU
	// pointer and the bus address advanced in step. The part with the strictest alignment comes
	// first: AHCI wants 1 KB for the list, 256 bytes for the FIS area and 128 for a table.
	pp->cmd_slot = reinterpret_cast<struct ahci_cmd_hdr *>(mem);
	pp->cmd_slot_dma = mem_dma;
	mem += AHCI_CMD_SLOT_SZ;
	mem_dma += AHCI_CMD_SLOT_SZ;
	pp->rx_fis = mem;
	pp->rx_fis_dma = mem_dma;
	mem += AHCI_RX_FIS_SZ;
	mem_dma += AHCI_RX_FIS_SZ;
	pp->cmd_tbl = mem;
	pp->cmd_tbl_dma = mem_dma;
	pp->intr_mask = DEF_PORT_IRQ;
	// Must be set before the resume call, whose helpers fetch the DMA addresses and the interrupt
	// mask through it.
	ap->private_data = pp;
	return ahci_port_resume(ap);
}

extern "C" void ahci_port_stop(struct ata_port *ap)
{
	const char *emsg = nullptr;
	int rc = ahci_deinit_port(ap, &emsg);
	if (rc)
		ata_port_printk(ap, KERN_WARNING, "%s (%d)\n", emsg, rc);
}

// Enclosure LEDs

namespace {

// Sends one LED message through the controller's message buffer and returns size on success, so
// that sysfs stores can pass the result on. Bits 8 to 15 of state select the multiplier slot and
// the low four bits are replaced by the port number: 0x00010100 on port 3 is sent as 0x00010103.
ssize_t ahci_transmit_led_message(struct ata_port *ap, u32 state, ssize_t size)
{
	struct ahci_host_priv *hpriv = host_priv(ap->host);
	struct ahci_port_priv *pp = port_priv(ap);
	u8 *mmio = ahci_host_base(ap->host);
	unsigned pmp = (state & 0x0000ff00) >> 8;
	if (pmp >= AHCI_EM_SLOTS)
		return -EINVAL;
	struct ahci_em_priv *emp = &pp->em_priv[pmp];
	// The buffer is shared by all ports of the controller, so the busy test, the writes and the
	// start must not be interleaved. The guard releases the lock on each return.
	irqsave_guard g(*ap->lock);
	u32 em_ctl = rd(mmio, HOST_EM_CTL);
	// The previous message is still being sent. The caller gets -EINVAL and the remembered state
	// stays as it was.
	if (em_ctl & EM_CTL_TM)
		return -EINVAL;
	u32 message[2] = {0x00000400, (state & ~0x0000000fu) | ap->port_no};
	wr(mmio, hpriv->em_loc, message[0]);
	wr(mmio, hpriv->em_loc + 4, message[1]);
	emp->led_state = message[1];
	// Setting this bit starts the transmission, so both words must be in the buffer by now.
	wr(mmio, HOST_EM_CTL, em_ctl | EM_CTL_TM);
	return size;
}

} // namespace

extern "C" ssize_t ahci_led_show(struct ata_port *ap, char *buf)
{
	struct ahci_port_priv *pp = port_priv(ap);
	return snprintf(buf, 23, "%lx\n", (unsigned long)pp->em_priv[ap->link.pmp].led_state);
}

// Accepts decimal, octal or hexadecimal input. The slot is checked before it is used as an index
// here, ahead of the same check in ahci_transmit_led_message().
extern "C" ssize_t ahci_led_store(struct ata_port *ap, const char *buf, size_t size)
{
	struct ahci_port_priv *pp = port_priv(ap);
	u32 state = simple_strtoul(buf, nullptr, 0);
	unsigned pmp = (state & 0x0000ff00) >> 8;
	if (pmp >= AHCI_EM_SLOTS)
		return -EINVAL;
	// While software blinking is on, the timer owns the activity bits, so the user's value for
	// them is dropped.
	if (pp->em_priv[pmp].blink_state)
		state &= ~EM_MSG_LED_VALUE_ACTIVITY;
	return ahci_transmit_led_message(ap, state, size);
}

extern "C" ssize_t ahci_activity_show(struct ata_device *dev, char *buf)
{
	struct ata_link *link = dev->link;
	struct ahci_port_priv *pp = port_priv(link->ap);
	return snprintf(buf, 23, "%d\n", pp->em_priv[link->pmp].blink_state);
}

// Sets the blink mode: 0 stops blinking and turns the activity LED off, 2 blinks with the LED lit
// when idle, and other values blink with it dark when idle.
extern "C" ssize_t ahci_activity_store(struct ata_device *dev, int val)
{
	struct ata_link *link = dev->link;
	struct ata_port *ap = link->ap;
	struct ahci_port_priv *pp = port_priv(ap);
	struct ahci_em_priv *emp = &pp->em_priv[link->pmp];
	// Keeps the bits from 19 up, which drops the activity value in bits 16 to 18 as well as the
	// old address. Port 2 behind pmp 1 then contributes 0x102.
	u32 port_led_state = emp->led_state & 0xfff80000u;
	port_led_state |= (ap->port_no | (link->pmp << 8));
	if (val == 0) {
		link->flags &= ~ATA_LFLAG_SW_ACTIVITY;
		ahci_transmit_led_message(ap, port_led_state, 4);
	} else {
		link->flags |= ATA_LFLAG_SW_ACTIVITY;
		if (val == 2)
			ahci_transmit_led_message(ap, port_led_state | EM_MSG_LED_VALUE_ON, 4);
	}
	emp->blink_state = val;
	return 0;
}

// Timer callback that toggles the LED while commands keep arriving. It compares the counter raised
// by ahci_qc_issue() with the value seen last time. If it has moved, the LED is flipped and the
// timer set for another 100 ms; if not, the LED goes to its idle state and the timer stays off
// until the next command.
extern "C" void ahci_sw_activity_blink(unsigned long arg)
{
	auto *link = reinterpret_cast<struct ata_link *>(arg);
	struct ata_port *ap = link->ap;
	struct ahci_port_priv *pp = port_priv(ap);
	struct ahci_em_priv *emp = &pp->em_priv[link->pmp];
	// Unlike in ahci_activity_store(), bits 16 to 18 are kept, because the current state of the
	// LED is needed to flip it.
	u32 led_message = emp->led_state & 0xffff0000u;
	led_message |= ap->port_no | (link->pmp << 8);
	if (emp->saved_activity != emp->activity) {
		emp->saved_activity = emp->activity;
		u32 activity_led_state = led_message & EM_MSG_LED_VALUE_ON;
		led_message &= ~EM_MSG_LED_VALUE_ACTIVITY;
		if (!activity_led_state)
			led_message |= EM_MSG_LED_VALUE_ON;
		mod_timer(&emp->timer, jiffies + msecs_to_jiffies(100));
	} else {
		led_message &= ~EM_MSG_LED_VALUE_ACTIVITY;
		// Mode 2 has the LED lit when idle, so activity shows as going dark.
		if (emp->blink_state == 2)
			led_message |= EM_MSG_LED_VALUE_ON;
	}
	ahci_transmit_led_message(ap, led_message, 4);
}

extern "C" void ahci_dev_config(struct ata_device *dev)
{
	struct ahci_host_priv *hpriv = host_priv(dev->link->ap->host);
	if (hpriv->flags & AHCI_QUIRK_SECT255) {
		dev->max_sectors = 255;
		ata_dev_printk(dev, KERN_INFO, "SB600 AHCI: limiting to 255 sectors per cmd\n");
	}
}

// Operation tables, boards and the PCI driver

struct ata_port_operations ahci_ops = {
	.qc_defer = ata_std_qc_defer,
	.qc_prep = ahci_qc_prep,
	.qc_issue = ahci_qc_issue,
	.qc_fill_rtf = ahci_qc_fill_rtf,
	.dev_config = ahci_dev_config,
	.freeze = ahci_freeze,
	.thaw = ahci_thaw,
	.softreset = ahci_softreset,
	.hardreset = ahci_hardreset,
	.postreset = ahci_postreset,
	.pmp_softreset = ahci_softreset,
	.error_handler = ahci_error_handler,
	.post_internal_cmd = ahci_post_internal_cmd,
	.scr_read = ahci_scr_read,
	.scr_write = ahci_scr_write,
	.pmp_attach = ahci_pmp_attach,
	.pmp_detach = ahci_pmp_detach,
	.enable_pm = ahci_enable_alpm,
	.disable_pm = ahci_disable_alpm,
	.port_suspend = ahci_port_suspend,
	.port_resume = ahci_port_resume,
	.port_start = ahci_port_start,
	.port_stop = ahci_port_stop,
	.em_show = ahci_led_show,
	.em_store = ahci_led_store,
	.sw_activity_show = ahci_activity_show,
	.sw_activity_store = ahci_activity_store,
	.inherits = &sata_port_ops,
};

// Entries left out here are filled in by libata from the table named in .inherits.
struct ata_port_operations ahci_vt8251_ops = {
	.hardreset = ahci_vt8251_hardreset,
	.inherits = &ahci_ops,
};

struct ata_port_operations ahci_sb600_ops = {
	.softreset = ahci_sb600_softreset,
	.pmp_softreset = ahci_sb600_softreset,
	.inherits = &ahci_ops,
};

struct ata_port_operations ahci_p5wdh_ops = {
	.hardreset = ahci_p5wdh_hardreset,
	.inherits = &ahci_ops,
};

namespace {

constexpr unsigned long AHCI_FLAG_COMMON = ATA_FLAG_SATA | ATA_FLAG_NO_LEGACY | ATA_FLAG_MMIO |
					   ATA_FLAG_PIO_DMA | ATA_FLAG_ACPI_SATA | ATA_FLAG_AN | ATA_FLAG_IPM;

// Pairs the quirk flags, which are copied into hpriv->flags at probe time, with the port
// information given to libata.
struct board {
	u32 hflags;
	struct ata_port_info pi;
};

// The PCI id table's driver data indexes the boards.
enum {
	board_ahci,
	board_ahci_vt8251,
	board_ahci_ign_iferr,
	board_ahci_sb600,
	board_ahci_mv,
	board_ahci_sb700,
	board_ahci_yes_ncq,
};

// Has to stay in the order of the enum, since the id table uses the bare numbers 0 to 6. The
// capability flags for NCQ and PMP are absent because ahci_init_one() adds them from the
// controller's own report.
board ahci_boards[] = {
	[board_ahci] = {0, {AHCI_FLAG_COMMON, 0, 0x1f, 0, 0x7f, &ahci_ops, nullptr}},
	[board_ahci_vt8251] = {AHCI_QUIRK_NO_NCQ | AHCI_QUIRK_NO_PMP, {AHCI_FLAG_COMMON, 0, 0x1f, 0, 0x7f, &ahci_vt8251_ops, nullptr}},
	[board_ahci_ign_iferr] = {AHCI_QUIRK_IGN_IRQ_IF_ERR, {AHCI_FLAG_COMMON, 0, 0x1f, 0, 0x7f, &ahci_ops, nullptr}},
	[board_ahci_sb600] = {AHCI_QUIRK_IGN_SERR_INTERNAL | AHCI_QUIRK_32BIT_ONLY | AHCI_QUIRK_NO_MSI | AHCI_QUIRK_SECT255,
	 {AHCI_FLAG_COMMON, 0, 0x1f, 0, 0x7f, &ahci_sb600_ops, nullptr}},
	[board_ahci_mv] = {AHCI_QUIRK_NO_NCQ | AHCI_QUIRK_MV_PATA | AHCI_QUIRK_NO_MSI | AHCI_QUIRK_NO_PMP,
	 {ATA_FLAG_SATA | ATA_FLAG_NO_LEGACY | ATA_FLAG_MMIO | ATA_FLAG_PIO_DMA, 0, 0x1f, 0, 0x7f, &ahci_ops,
	  nullptr}},
	[board_ahci_sb700] = {AHCI_QUIRK_IGN_SERR_INTERNAL, {AHCI_FLAG_COMMON, 0, 0x1f, 0, 0x7f, &ahci_sb600_ops, nullptr}},
	[board_ahci_yes_ncq] = {AHCI_QUIRK_YES_NCQ, {AHCI_FLAG_COMMON, 0, 0x1f, 0, 0x7f, &ahci_ops, nullptr}},
};

#define DEV(v, d, b) {(v), (d), PCI_ANY_ID, PCI_ANY_ID, 0, 0, (b)}
// Matches by class code for any device id; the mask requires all 24 bits to be equal.
#define CLASS(v, b) {(v), PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x010601, 0xffffff, (b)}

// The first match wins, so the entries with specific quirks stand before the catch-all by class.
// The empty entry ends the list.
constexpr pci_id_entry ahci_pci_tbl[] = {
	DEV(0x8086, 0x2652, 0), DEV(0x8086, 0x2653, 0), DEV(0x8086, 0x27c1, 0), DEV(0x8086, 0x27c5, 0),
	DEV(0x8086, 0x27c3, 0), DEV(0x10b9, 0x5288, 2), DEV(0x8086, 0x2681, 0), DEV(0x8086, 0x2682, 0),
	DEV(0x8086, 0x2683, 0), DEV(0x8086, 0x27c6, 0), DEV(0x8086, 0x2821, 0), DEV(0x8086, 0x2822, 0),
	DEV(0x8086, 0x2824, 0), DEV(0x8086, 0x2829, 0), DEV(0x8086, 0x282a, 0), DEV(0x8086, 0x2922, 0),
	DEV(0x8086, 0x2923, 0), DEV(0x8086, 0x2924, 0), DEV(0x8086, 0x2925, 0), DEV(0x8086, 0x2927, 0),
	DEV(0x8086, 0x2929, 0), DEV(0x8086, 0x292a, 0), DEV(0x8086, 0x292b, 0), DEV(0x8086, 0x292c, 0),
	DEV(0x8086, 0x292f, 0), DEV(0x8086, 0x294d, 0), DEV(0x8086, 0x294e, 0), DEV(0x8086, 0x502a, 0),
	DEV(0x8086, 0x502b, 0), DEV(0x8086, 0x3a05, 0), DEV(0x8086, 0x3a25, 0), DEV(0x8086, 0x3b24, 0),
	DEV(0x8086, 0x3b25, 0), DEV(0x8086, 0x3b2b, 0), DEV(0x8086, 0x3b2c, 0), DEV(0x8086, 0x2323, 0),
	CLASS(0x197b, 2),
	DEV(0x1002, 0x4380, 3), DEV(0x1002, 0x4390, 5), DEV(0x1002, 0x4391, 5), DEV(0x1002, 0x4392, 5),
	DEV(0x1002, 0x4393, 5), DEV(0x1002, 0x4394, 5), DEV(0x1002, 0x4395, 5),
	DEV(0x1106, 0x3349, 1), DEV(0x1106, 0x6287, 1),
	DEV(0x10de, 0x044c, 6), DEV(0x10de, 0x044d, 6), DEV(0x10de, 0x044e, 6), DEV(0x10de, 0x044f, 6),
	DEV(0x10de, 0x045c, 6), DEV(0x10de, 0x045d, 6), DEV(0x10de, 0x045e, 6), DEV(0x10de, 0x045f, 6),
	DEV(0x10de, 0x0550, 0), DEV(0x10de, 0x0551, 0), DEV(0x10de, 0x0552, 0), DEV(0x10de, 0x0553, 0),
	DEV(0x10de, 0x0554, 0), DEV(0x10de, 0x0555, 0), DEV(0x10de, 0x0556, 0), DEV(0x10de, 0x0557, 0),
	DEV(0x10de, 0x0558, 0), DEV(0x10de, 0x0559, 0), DEV(0x10de, 0x055a, 0), DEV(0x10de, 0x055b, 0),
	DEV(0x10de, 0x07f0, 0), DEV(0x10de, 0x07f1, 0), DEV(0x10de, 0x07f2, 0), DEV(0x10de, 0x07f3, 0),
	DEV(0x10de, 0x07f4, 0), DEV(0x10de, 0x07f5, 0), DEV(0x10de, 0x07f6, 0), DEV(0x10de, 0x07f7, 0),
	DEV(0x10de, 0x07f8, 0), DEV(0x10de, 0x07f9, 0), DEV(0x10de, 0x07fa, 0), DEV(0x10de, 0x07fb, 0),
	DEV(0x10de, 0x0ad0, 0), DEV(0x10de, 0x0ad1, 0), DEV(0x10de, 0x0ad2, 0), DEV(0x10de, 0x0ad3, 0),
	DEV(0x10de, 0x0ad4, 0), DEV(0x10de, 0x0ad5, 0), DEV(0x10de, 0x0ad6, 0), DEV(0x10de, 0x0ad7, 0),
	DEV(0x10de, 0x0ad8, 0), DEV(0x10de, 0x0ad9, 0), DEV(0x10de, 0x0ada, 0), DEV(0x10de, 0x0adb, 0),
	DEV(0x10de, 0x0ab4, 0), DEV(0x10de, 0x0ab5, 0), DEV(0x10de, 0x0ab6, 0), DEV(0x10de, 0x0ab7, 0),
	DEV(0x10de, 0x0ab8, 0), DEV(0x10de, 0x0ab9, 0), DEV(0x10de, 0x0aba, 0), DEV(0x10de, 0x0abb, 0),
	DEV(0x10de, 0x0abc, 0), DEV(0x10de, 0x0abd, 0), DEV(0x10de, 0x0abe, 0), DEV(0x10de, 0x0abf, 0),
	DEV(0x10de, 0x0bc8, 0), DEV(0x10de, 0x0bc9, 0), DEV(0x10de, 0x0bca, 0), DEV(0x10de, 0x0bcb, 0),
	DEV(0x10de, 0x0bcc, 0), DEV(0x10de, 0x0bcd, 0), DEV(0x10de, 0x0bce, 0), DEV(0x10de, 0x0bcf, 0),
	DEV(0x10de, 0x0bc4, 0), DEV(0x10de, 0x0bc5, 0), DEV(0x10de, 0x0bc6, 0), DEV(0x10de, 0x0bc7, 0),
	DEV(0x1039, 0x1184, 0), DEV(0x1039, 0x1185, 0), DEV(0x1039, 0x0186, 0),
	DEV(0x11ab, 0x6145, 4), DEV(0x11ab, 0x6121, 4),
	CLASS(PCI_ANY_ID, 0),
	{},
};
#undef DEV
#undef CLASS
// The count includes the empty end marker and must be updated with the table, so an entry lost or
// doubled by mistake breaks the build.
static_assert(ARRAY_SIZE(ahci_pci_tbl) == 121);

// can_queue is one less than the number of slots, which leaves a tag for libata's internal
// commands.
struct scsi_host_template ahci_sht = {
	.name = DRV_NAME,
	.ioctl = ata_scsi_ioctl,
	.queuecommand = ata_scsi_queuecmd,
	.slave_configure = ata_scsi_slave_config,
	.slave_destroy = ata_scsi_slave_destroy,
	.change_queue_depth = ata_scsi_change_queue_depth,
	.bios_param = ata_std_bios_param,
	.proc_name = DRV_NAME,
	.can_queue = AHCI_MAX_CMDS - 1,
	.own_id = -1,
	.sg_tablesize = AHCI_MAX_SG,
	.max_sectors = ATA_MAX_SECTORS_LBA48,
	.dma_boundary = AHCI_DMA_BOUNDARY,
	.cmd_per_lun = 1,
	.clustering = 1,
	.emulated = 1,
	.host_attrs = ata_common_shost_attrs,
	.device_attrs = ata_common_sdev_attrs,
};

const dmi_system_id p5wdh_sysids[] = {
	{nullptr,
	 "P5W DH Deluxe",
	 {DMI_MATCH(DMI_SYS_VENDOR, "ASUSTEK COMPUTER INC"), DMI_MATCH(DMI_PRODUCT_NAME, "P5W DH Deluxe")},
	 nullptr},
	{},
};

// Applies only to the controller at bus 0, device 31, function 2 (31 * 8 + 2 = 0xfa) on the board
// listed above. Port 1 gets its own hard reset, and the link flags stop soft resets and make
// libata assume a disk. Runs after the loop that assigns port operations, so that the change
// lasts.
void ahci_p5wdh_workaround(struct ata_host *host)
{
	struct pci_dev *pdev = to_pci_dev(host->dev);
	if (pdev->bus->number == 0 && pdev->dev_fn == 0xfa && dmi_check_system(p5wdh_sysids)) {
		struct ata_port *ap = host->ports[1];
		printk(KERN_INFO "%s %s: enabling ASUS P5W DH Deluxe on-board SIMG4726 workaround\n",
		       dev_driver_string(host->dev), pci_name(pdev));
		ap->ops = &ahci_p5wdh_ops;
		ap->link.flags |= ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA;
	}
}

// Tries 64-bit addressing if the adjusted capabilities allow it, and falls back to 32 bits
// otherwise or if the platform refuses. Coherent memory can end up limited to 32 bits while data
// transfers use 64.
int ahci_configure_dma_masks(struct pci_dev *pdev, int using_dac)
{
	const char *drv = dev_driver_string(&pdev->dev), *name = pci_name(pdev);
	int rc;
	if (using_dac && !pci_set_dma_mask(pdev, ~0ull)) {
		rc = pci_set_consistent_dma_mask(pdev, ~0ull);
		if (rc) {
			rc = pci_set_consistent_dma_mask(pdev, 0xffffffffull);
			if (rc) {
				printk(KERN_ERR "%s %s: 64-bit DMA enable failed\n", drv, name);
				return rc;
			}
		}
	} else {
		rc = pci_set_dma_mask(pdev, 0xffffffffull);
		if (rc) {
			printk(KERN_ERR "%s %s: 32-bit DMA enable failed\n", drv, name);
			return rc;
		}
		rc = pci_set_consistent_dma_mask(pdev, 0xffffffffull);
		if (rc) {
			printk(KERN_ERR "%s %s: 32-bit consistent DMA enable failed\n", drv, name);
			return rc;
		}
	}
	return 0;
}

void ahci_print_info(struct ata_host *host)
{
	struct ahci_host_priv *hpriv = host_priv(host);
	struct pci_dev *pdev = to_pci_dev(host->dev);
	u8 *mmio = ahci_host_base(host);
	// The version is printed as two pairs of bytes, so 0x00010200 appears as 0001.0200.
	u32 vers = rd(mmio, HOST_VERSION);
	u32 cap = hpriv->cap;
	u32 impl = hpriv->port_map;
	u16 cc;
	const char *speed_s, *scc_s;
	// The speed generation sits in bits 20 to 23 of the capability register. The slot and port
	// counts printed below are stored zero-based, hence the + 1.
	u32 speed = (cap >> 20) & 0xf;
	speed_s = speed == 1 ? "1.5" : speed == 2 ? "3" : "?";
	pci_read_config_word(pdev, 0x0a, &cc);
	scc_s = cc == 0x0101 ? "IDE" : cc == 0x0106 ? "SATA" : cc == 0x0104 ? "RAID" : "unknown";
	const char *drv = dev_driver_string(&pdev->dev), *name = pci_name(pdev);
	printk(KERN_INFO "%s %s: AHCI %02x%02x.%02x%02x %u slots %u ports %s Gbps 0x%x impl %s mode\n", drv, name,
	       (vers >> 24) & 0xff, (vers >> 16) & 0xff, (vers >> 8) & 0xff, vers & 0xff, ((cap >> 8) & 0x1f) + 1,
	       (cap & 0x1f) + 1, speed_s, impl, scc_s);
	printk(KERN_INFO "%s %s: flags: %s%s%s%s%s%s%s%s%s%s%s%s%s%s%s\n", drv, name, cap & (1u << 31) ? "64bit " : "",
	       cap & (1u << 30) ? "ncq " : "", cap & (1u << 29) ? "sntf " : "", cap & (1u << 28) ? "ilck " : "",
	       cap & (1u << 27) ? "stag " : "", cap & (1u << 26) ? "pm " : "", cap & (1u << 25) ? "led " : "",
	       cap & (1u << 24) ? "clo " : "", cap & (1u << 19) ? "nz " : "", cap & (1u << 18) ? "only " : "",
	       cap & (1u << 17) ? "pmp " : "", cap & (1u << 15) ? "pio " : "", cap & (1u << 14) ? "slum " : "",
	       cap & (1u << 13) ? "part " : "", cap & (1u << 6) ? "ems " : "");
}

bool printed_version;

// Probes one controller. The order matters: quirks are set before the capabilities are read, flags
// are complete before the host is allocated, and the reset and interrupt setup come before the
// host is activated. Resources are device-managed, so the error paths simply return.
int ahci_init_one(struct pci_dev *pdev, const struct pci_id_entry *ent)
{
	unsigned board_id = ent->driver_data;
	struct ata_port_info pi = ahci_boards[board_id].pi;
	const struct ata_port_info *ppi[] = {&pi, nullptr};
	struct device *dev = &pdev->dev;
	int rc;

	if (!printed_version) {
		printed_version = true;
		printk(KERN_DEBUG "%s %s: version 3.0\n", dev_driver_string(dev), pci_name(pdev));
	}
	if (pdev->vendor == 0x11ab && !marvell_enable)
		return -ENODEV;
	rc = pcim_enable_device(pdev);
	if (rc)
		return rc;
	rc = pcim_iomap_regions_request_all(pdev, 1 << AHCI_PCI_BAR, DRV_NAME);
	// Busy regions mean that another driver is using the device. Pinning it keeps the managed
	// cleanup from disabling it under that driver.
	if (rc == -EBUSY)
		pcim_pin_device(pdev);
	if (rc)
		return rc;
	if (pdev->vendor == 0x8086 && (pdev->device == 0x2652 || pdev->device == 0x2653)) {
		u8 map;
		pci_read_config_byte(pdev, 0x90, &map);
		if (map & 0x3) {
			printk(KERN_INFO "%s %s: controller is in combined mode, can't enable AHCI mode\n",
			       dev_driver_string(dev), pci_name(pdev));
			return -ENODEV;
		}
	}
	auto *hpriv = (struct ahci_host_priv *)devm_kzalloc(dev, sizeof(struct ahci_host_priv), GFP_KERNEL);
	if (!hpriv)
		return -ENOMEM;
	hpriv->flags |= ahci_boards[board_id].hflags;
	if (board_id == board_ahci_yes_ncq && (pdev->revision == 0xa1 || pdev->revision == 0xa2))
		hpriv->flags |= AHCI_QUIRK_NO_MSI;
	// Falls back to the legacy interrupt line if MSI is ruled out by a quirk or cannot be enabled.
	if ((hpriv->flags & AHCI_QUIRK_NO_MSI) || pci_enable_msi(pdev))
		pci_intx(pdev, 1);

	void **iomap = pcim_iomap_table(pdev);
	ahci_save_initial_config(dev, hpriv, (u8 *)iomap[AHCI_PCI_BAR], pdev->vendor, pdev->device);

	if (hpriv->cap & HOST_CAP_NCQ)
		pi.flags |= ATA_FLAG_NCQ;
	if (hpriv->cap & HOST_CAP_PMP)
		pi.flags |= ATA_FLAG_PMP;
	u32 em_ctl = 0;
	if (ahci_em_messages && (hpriv->cap & HOST_CAP_EMS)) {
		u8 *mmio = (u8 *)iomap[AHCI_PCI_BAR];
		u32 em_loc = rd(mmio, HOST_EM_LOC);
		em_ctl = rd(mmio, HOST_EM_CTL);
		if ((em_ctl & EM_CTL_LED) && ahci_em_messages == 1) {
			// The upper half of the register gives the buffer's offset in dwords, so 0x0100 there
			// means byte offset 0x400.
			hpriv->em_loc = (em_loc >> 16) * 4;
			pi.flags |= ATA_FLAG_EM;
			if (!(em_ctl & EM_CTL_ALHD))
				pi.flags |= ATA_FLAG_SW_ACTIVITY;
		}
	}

	// The map may have holes, so the highest bit set counts as well as the port count: a map of
	// 0x30 with two ports needs 32 - 26 = 6 entries. The holes get the dummy operations below.
	int n_ports = max(ahci_nr_ports(hpriv->cap), 32 - __builtin_clz(hpriv->port_map));
	struct ata_host *host = ata_host_alloc_pinfo(dev, ppi, n_ports);
	if (!host)
		return -ENOMEM;
	host->iomap = iomap;
	host->private_data = hpriv;

	if (pi.flags & ATA_FLAG_EM) {
		u8 *mmio = (u8 *)iomap[AHCI_PCI_BAR];
		// The LED logic is reset only when no message is being sent and no other reset is in
		// progress.
		if (!(em_ctl & (EM_CTL_TM | EM_CTL_RST)))
			wr(mmio, HOST_EM_CTL, em_ctl | EM_CTL_RST);
	}

	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		ata_port_pbar_desc(ap, AHCI_PCI_BAR, -1, "abar");
		ata_port_pbar_desc(ap, AHCI_PCI_BAR, 0x100 + ap->port_no * 0x80, "port");
		ap->pm_policy = NOT_AVAILABLE;
		if (ap->flags & ATA_FLAG_EM)
			ap->em_message_type = ahci_em_messages;
		if (!(hpriv->port_map & (1u << i)))
			ap->ops = &ata_dummy_port_ops;
	}
	ahci_p5wdh_workaround(host);

	// Must follow ahci_save_initial_config(), which takes the 64-bit capability away from chips
	// that cannot use it.
	rc = ahci_configure_dma_masks(pdev, hpriv->cap & HOST_CAP_64);
	if (rc)
		return rc;
	rc = ahci_reset_controller(host);
	if (rc)
		return rc;
	ahci_init_controller(host);
	ahci_print_info(host);
	// The controller may access memory on its own from here on. By now the ports are quiet and
	// stale events are cleared.
	pci_set_master(pdev);
	return ata_host_activate(host, pdev->irq, ahci_interrupt, IRQA_SHARED, &ahci_sht);
}

int ahci_pci_device_suspend(struct pci_dev *pdev, pm_message_t mesg)
{
	auto *host = (struct ata_host *)dev_get_drvdata(&pdev->dev);
	u8 *mmio = ahci_host_base(host);
	// AHCI requires interrupts to be off before the device enters a sleep state, so the global
	// enable is cleared and flushed before the PCI suspend.
	if (mesg.event & 6) {
		u32 ctl = rd(mmio, HOST_CTL);
		ctl &= ~HOST_IRQ_EN;
		wr(mmio, HOST_CTL, ctl);
		(void)rd(mmio, HOST_CTL);
	}
	return ata_pci_device_suspend(pdev, mesg.event);
}

int ahci_pci_device_resume(struct pci_dev *pdev)
{
	auto *host = (struct ata_host *)dev_get_drvdata(&pdev->dev);
	int rc = ata_pci_device_do_resume(pdev);
	if (rc)
		return rc;
	// After this kind of suspend the controller's registers cannot be counted on, so it is reset
	// and set up as at probe time before the ports are resumed.
	if (pdev->dev.power.power_state.event == 2) {
		rc = ahci_reset_controller(host);
		if (rc)
			return rc;
		ahci_init_controller(host);
	}
	ata_host_resume(host);
	return 0;
}

struct pci_driver ahci_pci_driver = {
	.name = DRV_NAME,
	.id_list = ahci_pci_tbl,
	.probe = ahci_init_one,
	.remove = ata_pci_remove_one,
	.suspend = ahci_pci_device_suspend,
	.resume = ahci_pci_device_resume,
};

int __init ahci_init(void) { return pci_register_driver(&ahci_pci_driver); }
device_initcall(ahci_init);

} // namespace
