// The AHCI driver against a register file in memory: the port-map fixes
// at probe, SCR access, the interrupt's hand-off, soft-reset failure and
// the refusals where the controller lacks a capability.
#include <gtest/gtest.h>
#include <quarn/acpi_ns.h>
#include "../ahci.h"
#include <quarn/errno.h>
#include <quarn/libata.h>
#include <quarn/pci.h>
#include <quarn/scsi.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "host_shims.h"


namespace {

// A two-port controller built by hand, with its registers, driver data and libata records in one
// object. Its parts point at one another, so it must not be copied or moved. The registers are
// plain memory: a bit written as 1 stays 1, and nothing clears by itself unless a test's hook does
// it.
struct fake_hba {
	// 0x100 bytes of global registers and 32 port blocks of 0x80 bytes each make 0x1100.
	alignas(4096) u8 regs[0x1100];
	void *iomap[6];
	struct ahci_host_priv hpriv;
	struct ahci_port_priv pp[2];
	alignas(64) u8 rx_fis[2][256];
	struct ata_host *host;
	struct ata_port ports[2];
	// Raw bytes, because ata_host is followed by its array of port pointers. Of the three
	// pointers' room here the constructor fills two, and the memset leaves the last one null.
	u8 host_mem[sizeof(struct ata_host) + 3 * sizeof(void *)];

	u32 &reg(unsigned off) { return *reinterpret_cast<u32 *>(regs + off); }
	// Port 1's registers begin at 0x100 + 0x80 = 0x180.
	u32 &preg(int port, unsigned off) { return reg(0x100 + port * 0x80 + off); }

	fake_hba()
	{
		memset(regs, 0, sizeof(regs));
		memset(&hpriv, 0, sizeof(hpriv));
		memset(pp, 0, sizeof(pp));
		memset(rx_fis, 0, sizeof(rx_fis));
		memset(host_mem, 0, sizeof(host_mem));
		memset(ports, 0, sizeof(ports));
		iomap[AHCI_PCI_BAR] = regs;
		host = reinterpret_cast<struct ata_host *>(host_mem);

		host->iomap = iomap;
		host->private_data = &hpriv;
		host->n_ports = 2;
		// The ports share the host's lock, so this one initialisation serves both.
		irq_spin_lock_init(&host->lock);
		for (int i = 0; i < 2; i++) {
			struct ata_port *ap = &ports[i];
			ap->host = host;
			ap->lock = &host->lock;
			ap->port_no = i;
			ap->print_id = i + 1;
			ap->ops = &ahci_ops;
			ap->private_data = &pp[i];
			pp[i].rx_fis = rx_fis[i];
			ap->link.ap = ap;
			// Says that no single command is active on the link. The zero left by memset would
			// name tag 0 instead.
			ap->link.active_tag = ATA_TAG_POISON;
			for (int d = 0; d < 2; d++) {
				// The way back from a device to its port runs through these links; the tests hand
				// bare ata_device pointers to libata and rely on it.
				ap->link.device[d].link = &ap->link;
				ap->link.device[d].devno = d;
			}
			host->ports[i] = ap;
		}
	}
};

} // namespace

TEST(ahci_probe, port_map_fixes)
{
	// The low five bits of cap hold the port count less one: 0xc0141f05 ends in 5, so six ports
	// and map 0x3f. A map that is zero or has too many bits is rebuilt from that count, and the
	// saved map follows it. The JMB361 and Marvell rows only mask bits out, so saved_map keeps the
	// value read. The last two rows clear capability bits 30 and 31.
	struct row {
		const char *what;
		u32 cap, pi, hflags;
		u16 vendor, device;
		u32 map, saved_map, cap_out;
		const char *message;
	} rows[] = {
		{"q35", 0xc0141f05, 0x3f, 0, 0x8086, 0x2922, 0x3f, 0x3f, 0xc0141f05, nullptr},
		{"more bits than ports", 0x00000001, 0x0f, 0, 0x8086, 0x2922, 0x3, 0x3, 0x1,
		 "implemented port map (0xf) contains more ports than nr_ports (2), using nr_ports"},
		{"zero map", 0x00000003, 0, 0, 0x8086, 0x2922, 0xf, 0xf, 0x3, "forcing PORTS_IMPL to 0xf"},
		{"jmb361", 0x00000001, 0x3, 0, 0x197b, 0x2361, 0x1, 0x3, 0x1, "JMB361 has only one port, port_map 0x3 -> 0x1"},
		{"marvell 6121", 0x00000003, 0xf, AHCI_QUIRK_MV_PATA, 0x11ab, 0x6121, 0x3, 0xf, 0x3,
		 "MV_AHCI HACK: port_map f -> 3"},
		{"no ncq quirk", 0x40000000, 0x1, AHCI_QUIRK_NO_NCQ, 0x1106, 0x3349, 0x1, 0x1, 0,
		 "controller can't do NCQ, turning off CAP_NCQ"},
		{"32-bit only", 0x80000000, 0x1, AHCI_QUIRK_32BIT_ONLY, 0x1002, 0x4380, 0x1, 0x1, 0,
		 "controller can't do 64bit DMA, forcing 32bit"},
	};
	for (const row &r : rows) {
		fake_hba f;
		f.reg(HOST_CAP) = r.cap;
		f.reg(HOST_PORTS_IMPL) = r.pi;
		f.reg(HOST_CTL) = HOST_AHCI_EN;
		f.hpriv.flags = r.hflags;
		host_log.clear();
		// A null device will do here, as the dev_name stub answers without looking at its
		// argument.
		ahci_save_initial_config(nullptr, &f.hpriv, f.regs, r.vendor, r.device);
		EXPECT_EQ(f.hpriv.port_map, r.map) << r.what;
		EXPECT_EQ(f.hpriv.saved_port_map, r.saved_map) << r.what;
		EXPECT_EQ(f.hpriv.cap, r.cap_out) << r.what;
		if (r.message) {
			EXPECT_NE(host_log.find(r.message), std::string::npos) << r.what << ": " << host_log;
		}
	}
}

TEST(ahci_regs, scr_registers_and_missing_capabilities)
{
	fake_hba f;
	// 0x113 reads as device present with the link up (3), first speed (1) and interface active
	// (1), one hex digit each from the right.
	f.preg(1, PORT_SCR_STAT) = 0x113;
	f.preg(1, PORT_SCR_NTF) = 0x5;
	u32 v = 0;
	EXPECT_EQ(ahci_scr_read(&f.ports[1], SCR_STATUS, &v), 0);
	EXPECT_EQ(v, 0x113u);
	EXPECT_EQ(ahci_scr_read(&f.ports[1], SCR_NOTIFICATION, &v), -EINVAL) << "no SSNTF";
	// 5 lies past the registers the driver maps, and is refused instead of being turned into an
	// offset.
	EXPECT_EQ(ahci_scr_read(&f.ports[1], 5, &v), -EINVAL);
	// With the capability bit set, the read refused above succeeds. So the refusal came from the
	// missing capability and not from the register.
	f.hpriv.cap |= HOST_CAP_SNTF;
	EXPECT_EQ(ahci_scr_read(&f.ports[1], SCR_NOTIFICATION, &v), 0);
	EXPECT_EQ(v, 0x5u);
	EXPECT_EQ(ahci_scr_write(&f.ports[1], SCR_CONTROL, 0x310), 0);
	EXPECT_EQ(f.preg(1, PORT_SCR_CTL), 0x310u);
	EXPECT_EQ(ahci_enable_alpm(&f.ports[0], MIN_POWER), -EINVAL) << "no SALP";
}

TEST(ahci_irq, status_zero_and_ports_without_records)
{
	fake_hba f;
	f.hpriv.port_map = 0x3;
	EXPECT_EQ(ahci_interrupt(11, f.host), 0) << "IS 0: not ours";
	// The port map still names port 1 but it has no record. The handler has to acknowledge the
	// interrupt all the same, or the line would stay asserted on hardware.
	f.host->ports[1] = nullptr;
	f.reg(HOST_IRQ_STAT) = 0x2;
	host_log.clear();
	EXPECT_EQ(ahci_interrupt(11, f.host), IRQ_HANDLED);
	EXPECT_NE(host_log.find("interrupt on disabled port 1"), std::string::npos) << host_log;
	EXPECT_EQ(f.reg(HOST_IRQ_STAT), 0x2u) << "the value read is written back";
}

TEST(ahci_irq, interface_error_ignored_on_quirky_hosts)
{
	// The same interrupt is raised twice, first without the quirk and then with it, so the flag is
	// the one difference between the two outcomes.
	for (u32 hflags : {0u, (u32)AHCI_QUIRK_IGN_IRQ_IF_ERR}) {
		fake_hba f;
		f.hpriv.port_map = 0x1;
		f.hpriv.flags = hflags;
		f.ports[0].ops = &ahci_ops;
		f.reg(HOST_IRQ_STAT) = 0x1;
		f.preg(0, PORT_IRQ_STAT) = PORT_IRQ_IF_ERR;
		f.ports[0].pflags = ATA_PFLAG_INITIALIZING; // no SCSI host to wake
		ahci_interrupt(11, f.host);
		struct ata_link_error_info *ehi = &f.ports[0].link.eh_info;
		if (hflags) {
			EXPECT_EQ(ehi->err_mask & AC_ERR_ATA_BUS, 0u);
			EXPECT_FALSE(f.ports[0].pflags & ATA_PFLAG_FROZEN);
		} else {
			EXPECT_TRUE(ehi->err_mask & AC_ERR_ATA_BUS);
			EXPECT_TRUE(f.ports[0].pflags & ATA_PFLAG_FROZEN);
			EXPECT_STREQ(ehi->desc, "irq_stat 0x08000000, interface fatal error");
		}
	}
}

TEST(ahci_irq, phy_change_on_a_no_hotplug_host_only_clears_serror)
{
	fake_hba f;
	f.hpriv.port_map = 0x1;
	f.hpriv.flags = AHCI_QUIRK_NO_HOTPLUG;
	f.reg(HOST_IRQ_STAT) = 0x1;
	f.preg(0, PORT_IRQ_STAT) = PORT_IRQ_PHYRDY;
	f.ports[0].pflags = ATA_PFLAG_INITIALIZING;
	ahci_interrupt(11, f.host);
	// 0x50000 is bits 16 and 18 of SError, the PHY-ready change and the comm wake. In plain memory
	// the value written to clear them can be read back.
	EXPECT_EQ(f.preg(0, PORT_SCR_ERR), 0x50000u);
	EXPECT_EQ(f.ports[0].link.eh_info.err_mask, 0u);
	EXPECT_FALSE(f.ports[0].pflags & ATA_PFLAG_FROZEN);
}

TEST(ahci_leds, busy_transmitter_and_bad_slots)
{
	fake_hba f;
	f.hpriv.em_loc = 0x400;
	// The transmit bit set means the previous message has not gone out, so the store must refuse
	// before it touches the message buffer.
	f.reg(HOST_EM_CTL) = EM_CTL_TM;
	EXPECT_EQ(ahci_led_store(&f.ports[1], "0x10000", 7), -EINVAL) << "message still in flight";
	f.reg(HOST_EM_CTL) = 0;
	// The slot is taken from bit 8 upwards: 0x800 >> 8 is 8, one past the last valid slot, 7.
	EXPECT_EQ(ahci_led_store(&f.ports[1], "0x800", 5), -EINVAL) << "slot 8";
	EXPECT_EQ(ahci_led_store(&f.ports[1], "0x10000", 7), 7);
	EXPECT_EQ(f.reg(0x400), 0x400u);
	// The text gave 0x10000; port number 1 goes into the low bits and makes it 0x10001.
	EXPECT_EQ(f.reg(0x404), 0x10001u) << "the port number replaces bits 0-3";
	EXPECT_TRUE(f.reg(HOST_EM_CTL) & EM_CTL_TM);
}

namespace {
// One bit per completed tag. It starts at 0 and is only added to, so the checks below can compare
// it with an exact value.
int completed_tags;
void count_completion(struct ata_queued_cmd *qc) { completed_tags |= 1 << qc->tag; }
} // namespace

TEST(libata_tags, the_internal_tag_stays_reserved_and_completions_follow_the_mask)
{
	fake_hba f;
	struct ata_port *ap = &f.ports[0];
	struct ata_device *dev = &ap->link.device[0];
	dev->class_ = ATA_DEV_ATA;
	std::vector<struct ata_queued_cmd *> qcs;
	// Tags are handed out from 0 upwards, 0 to 30 here. The next request gets null although tag 31
	// is unused.
	for (int i = 0; i < 31; i++) {
		struct ata_queued_cmd *qc = ata_qc_new_init(dev);
		ASSERT_NE(qc, nullptr) << i;
		EXPECT_EQ(qc->tag, (unsigned)i);
		EXPECT_EQ(qc->tf.device, 0xa0);
		EXPECT_EQ(qc->result_tf.command, 0x40);
		qcs.push_back(qc);
	}
	EXPECT_EQ(ata_qc_new_init(dev), nullptr) << "tag 31 is the internal command's";
	ata_qc_free(qcs[3]);
	EXPECT_EQ(qcs[3]->tag, ATA_TAG_POISON);
	// With the rest of the ordinary tags taken, the record just freed is the single one available,
	// so the same pointer has to come back.
	EXPECT_EQ(ata_qc_new_init(dev), qcs[3]);

	// Tags 1 and 2 in flight; the hardware reports 2 still busy.
	for (int t : {1, 2}) {
		// The in-flight state is set up by hand, without issuing anything. After the loop both
		// qc_active and sactive are (1 << 1) | (1 << 2) = 0x6.
		qcs[t]->flags = ATA_QCFLAG_ACTIVE;
		qcs[t]->complete_fn = count_completion;
		qcs[t]->tf.protocol = ATA_PROT_NCQ;
		ap->qc_active |= 1u << t;
		ap->link.sactive |= 1u << t;
	}
	ap->nr_active_links = 1;
	host_log.clear();
	// The mask lists the commands still running. 0x7 claims tag 0, which was not active; a command
	// cannot become active by completing others, so the call fails and completes nothing.
	EXPECT_EQ(ata_qc_complete_multiple(ap, 0x7), -EINVAL);
	EXPECT_NE(host_log.find("ata1: illegal qc_active transition (00000006->00000007)"), std::string::npos)
		<< host_log;
	EXPECT_EQ(completed_tags, 0);
	f.ports[0].ops = &ahci_ops;
	// 0x6 ^ 0x4 = 0x2: tag 1 has left the mask and is completed, while tag 2 stays active. The
	// return value is the number completed.
	EXPECT_EQ(ata_qc_complete_multiple(ap, 0x4), 1);
	EXPECT_EQ(completed_tags, 1 << 1);
	EXPECT_EQ(ap->qc_active, 0x4u);
	EXPECT_EQ(ap->link.sactive, 0x4u);
}

TEST(libata_modes, lowering_steps_and_their_ends)
{
	// In a mask, bit n stands for mode n, and stepping down removes the highest bit: UDMA 0x3f
	// becomes 0x1f, so mode 4 (UDMA/66) is the new top. sel is 0 for PIO down, 1 for DMA down, 2
	// for the 40-wire limit, 3 for PIO alone and 4 for PIO0; bit 31 silences the message. A step
	// that cannot lower anything returns -ENOENT and leaves the masks as they were.
	struct row {
		const char *what;
		unsigned long pio, mwdma, udma;
		unsigned sel;
		int rc;
		unsigned long pio_out, mwdma_out, udma_out;
		const char *message;
	} rows[] = {
		{"dma down one", 0x1f, 0x7, 0x3f, 1, 0, 0x1f, 0x7, 0x1f, "limiting speed to UDMA/66:PIO4"},
		{"no udma: mwdma down", 0x1f, 0x7, 0, 1, 0, 0x1f, 0x3, 0, "limiting speed to MWDMA1:PIO4"},
		{"only udma0 left", 0x1f, 0, 0x1, 1, -ENOENT, 0x1f, 0, 0x1, nullptr},
		{"40-wire cap", 0x1f, 0x7, 0x3f, 2, 0, 0x1f, 0x7, 0x7, "limiting speed to UDMA/33:PIO4"},
		{"force pio", 0x1f, 0x7, 0x3f, 3, 0, 0x1f, 0, 0, "limiting speed to PIO4"},
		{"force pio on a pio device", 0x1f, 0, 0, 3, -ENOENT, 0x1f, 0, 0, nullptr},
		{"pio0", 0x1f, 0x7, 0x3f, 4, 0, 0x1, 0, 0, "limiting speed to PIO0"},
		{"pio down", 0x1f, 0, 0, 0, 0, 0xf, 0, 0, "limiting speed to PIO3"},
		{"quiet", 0x1f, 0, 0, 0 | 1u << 31, 0, 0xf, 0, 0, nullptr},
	};
	for (const row &r : rows) {
		fake_hba f;
		struct ata_device *dev = &f.ports[0].link.device[0];
		dev->pio_mask = r.pio;
		dev->mwdma_mask = r.mwdma;
		dev->udma_mask = r.udma;
		host_log.clear();
		EXPECT_EQ(ata_down_xfermask_limit(dev, r.sel), r.rc) << r.what;
		EXPECT_EQ(dev->pio_mask, r.pio_out) << r.what;
		EXPECT_EQ(dev->mwdma_mask, r.mwdma_out) << r.what;
		EXPECT_EQ(dev->udma_mask, r.udma_out) << r.what;
		if (r.message) {
			EXPECT_NE(host_log.find(std::string("ata1.00: ") + r.message), std::string::npos) << r.what << host_log;
		} else {
			// Covers both the refused steps and the quiet one: neither may write to the log.
			EXPECT_EQ(host_log, "") << r.what;
		}
	}
}

TEST(libata_speed_down, repeated_device_errors_turn_ncq_off)
{
	fake_hba f;
	struct ata_device *dev = &f.ports[0].link.device[0];
	dev->class_ = ATA_DEV_ATA;
	dev->flags = ATA_DFLAG_NCQ;
	host_log.clear();
	// Three device errors are tolerated, with NCQ still on and no action asked for. The fourth,
	// below, is the one that turns it off.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ata_eh_speed_down(dev, 1 /* an I/O command */, AC_ERR_DEV), 0u) << i;
	EXPECT_TRUE(ata_ncq_enabled(dev));
	EXPECT_EQ(ata_eh_speed_down(dev, 1, AC_ERR_DEV), 0u);
	EXPECT_FALSE(ata_ncq_enabled(dev));
	EXPECT_NE(host_log.find("ata1.00: NCQ disabled due to excessive errors"), std::string::npos) << host_log;
	// An err_mask of 0 at the cursor marks an empty entry. Had the old errors stayed, they would
	// count towards the next decision too.
	EXPECT_EQ(dev->ering.ring[dev->ering.cursor].err_mask, 0u) << "the history starts again";
	// Device errors of a command that moves no data are not counted.
	EXPECT_EQ(ata_eh_speed_down(dev, 0, AC_ERR_DEV), 0u);
	EXPECT_EQ(dev->ering.ring[dev->ering.cursor].err_mask, 0u);
}

TEST(libata_speed_down, two_dubious_timeouts_lower_the_transfer_mode)
{
	fake_hba f;
	struct ata_device *dev = &f.ports[0].link.device[0];
	dev->class_ = ATA_DEV_ATA;
	dev->pio_mask = 0x1f;
	dev->udma_mask = 0x3f;
	dev->xfer_shift = ATA_SHIFT_UDMA;
	// The first timeout is merely recorded. The second one makes the mode drop from 0x3f to 0x1f
	// and asks for a reset, which is needed for the new mode to be set.
	EXPECT_EQ(ata_eh_speed_down(dev, 1 | 2, AC_ERR_TIMEOUT), 0u);
	EXPECT_EQ(ata_eh_speed_down(dev, 1 | 2, AC_ERR_TIMEOUT), (unsigned)ATA_EH_RESET);
	EXPECT_EQ(dev->udma_mask, 0x1ful) << "no SCRs: the mode goes down instead of the link";
	EXPECT_EQ(dev->slowdown_count, 1);
	EXPECT_NE(dev->ering.ring[dev->ering.cursor].err_mask, 0u) << "the history is kept";
}

TEST(libata_acpi, task_file_filter)
{
	// The seven bytes are the registers in _GTF order: feature, sector count, LBA low, mid and
	// high, device, command. So the last byte picks the command and the first its subcommand.
	// filter is a set of bits: with 7 the device-initiated power management row is dropped, with 3
	// it passes, and with 0 even the transfer mode goes through.
	struct row {
		const char *what;
		u8 gtf[7];
		bool after_native_max;
		unsigned filter;
		bool skipped;
	} rows[] = {
		{"set transfer mode", {0x03, 0x45, 0, 0, 0, 0xa0, 0xef}, false, 7, true},
		{"set transfer mode, filter 0", {0x03, 0x45, 0, 0, 0, 0xa0, 0xef}, false, 0, false},
		{"write cache on", {0x02, 0, 0, 0, 0, 0xa0, 0xef}, false, 7, false},
		{"freeze lock", {0, 0, 0, 0, 0, 0xa0, 0xf5}, false, 7, true},
		{"configuration freeze lock", {0xc1, 0, 0, 0, 0, 0xa0, 0xb1}, false, 7, true},
		{"set max freeze lock", {0x04, 0, 0, 0, 0, 0xa0, 0xf9}, false, 7, true},
		{"set max freeze lock after native max", {0x04, 0, 0, 0, 0, 0xa0, 0xf9}, true, 7, false},
		{"enable device-initiated pm", {0x10, 0x03, 0, 0, 0, 0xa0, 0xef}, false, 7, true},
		{"enable device-initiated pm, filter 3", {0x10, 0x03, 0, 0, 0, 0xa0, 0xef}, false, 3, false},
	};
	// READ NATIVE MAX ADDRESS. When it comes right before 0xf9, the drive takes 0xf9 as SET MAX
	// ADDRESS whatever its feature byte says, so that command is no freeze lock and must not be
	// dropped.
	const u8 native_max[7] = {0, 0, 0, 0, 0, 0xa0, 0xf8};
	for (const row &r : rows)
		EXPECT_EQ(ata_acpi_filter_tf(r.gtf, r.after_native_max ? native_max : nullptr, r.filter), r.skipped)
			<< r.what;
}

TEST(libata_acpi, gtf_results_must_be_whole_task_files)
{
	fake_hba f;
	struct ata_device *dev = &f.ports[0].link.device[0];
	u8 bytes[21] = {};
	union acpi_object out;
	out.buffer.type = ACPI_TYPE_BUFFER;
	out.buffer.pointer = bytes;
	// A task file is seven bytes, so 21 bytes hold three. 20 leaves a remainder and the whole
	// result is refused, not cut down to two.
	out.buffer.length = 21;
	EXPECT_EQ(ata_acpi_gtf_count(dev, &out), 3);
	out.buffer.length = 20;
	host_log.clear();
	EXPECT_EQ(ata_acpi_gtf_count(dev, &out), -EINVAL);
	EXPECT_NE(host_log.find("ata1.00: unexpected _GTF length (20)"), std::string::npos) << host_log;
	// The length is still 20 here, but the type has to be refused first: for an integer object the
	// buffer members mean nothing.
	out.type = ACPI_TYPE_INTEGER;
	EXPECT_EQ(ata_acpi_gtf_count(dev, &out), -EINVAL);
	EXPECT_EQ(ata_acpi_gtf_count(dev, nullptr), -EINVAL);
}

TEST(libata_acpi, nothing_is_bound_without_firmware_or_with_noacpi)
{
	fake_hba f;
	f.ports[0].flags |= ATA_FLAG_ACPI_SATA;
	ata_acpi_associate(f.host);
	// The flag on the port asks for a lookup, yet with no firmware node behind the host the handle
	// has to stay null.
	EXPECT_EQ(f.ports[0].link.device[0].acpi_handle, nullptr);
	// Without a node the configuration hook has nothing to do.
	f.ports[0].link.device[0].flags |= ATA_DFLAG_ACPI_PENDING;
	EXPECT_EQ(ata_acpi_on_devcfg(&f.ports[0].link.device[0]), 0);
}

extern "C" void (*host_msleep_hook)(unsigned int ms);
extern "C" int ahci_check_ready(struct ata_link *link);
extern "C" unsigned char host_pci_config[256];

namespace {

// SStatus as a script of {from this many ms on, DET} steps, read back by
// each sleep of the code under test.
struct det_script {
	u32 *sstatus;
	unsigned long start;
	std::vector<std::pair<unsigned long, u32>> steps;
};
det_script *script;

// Later steps overwrite earlier ones, so steps must be in rising order of time. For {0, 0}, {20,
// 3}, {30, 1} at 25 ms the last step reached is 3, and SStatus reads 0x113.
void play_script(unsigned int)
{
	unsigned long now = jiffies - script->start;
	for (const auto &s : script->steps)
		if (now >= s.first)
			*script->sstatus = 0x110 | s.second;
}

// Installs a script for as long as the object lives. script points at its own member s, so it must
// not be copied, and one instance at a time can be active. Times count from the construction,
// because jiffies runs on from test to test.
struct scripted {
	det_script s;
	scripted(u32 *reg, std::vector<std::pair<unsigned long, u32>> steps)
	{
		s.sstatus = reg;
		s.start = jiffies;
		s.steps = std::move(steps);
		script = &s;
		host_msleep_hook = play_script;
		// Puts the first step into the register at once; the code under test may read it before
		// its first sleep.
		play_script(0);
	}
	// Has to run before the register memory goes away, or the next msleep would write into it.
	// Declaring the object after its fake_hba ensures that order.
	~scripted() { host_msleep_hook = nullptr; }
	unsigned long elapsed() const { return jiffies - s.start; }
};

// A port whose commands the controller takes at once: the command-issue
// bit clears by the next sleep.
void take_commands(unsigned int);
fake_hba *busy_hba;
// Without this hook the issue bit stays set for good, and a command waited for by polling runs
// into its timeout.
void take_commands(unsigned int)
{
	busy_hba->preg(0, PORT_CMD_ISSUE) = 0;
}

// Memory for the command list and one command table, with the 1024- and 128-byte alignment AHCI
// requires. attach clears it, so one static instance can serve several controllers in turn.
struct cmd_memory {
	alignas(1024) struct ahci_cmd_hdr slots[AHCI_MAX_CMDS];
	alignas(128) u8 tbl[AHCI_CMD_TBL_SZ];
	void attach(struct ahci_port_priv *pp)
	{
		memset(this, 0, sizeof(*this));
		pp->cmd_slot = slots;
		pp->cmd_tbl = tbl;
	}
};

} // namespace

TEST(libata_link, debounce_waits_for_a_steady_phy)
{
	// Poll interval, time the PHY must hold still, and overall limit, in milliseconds. The
	// deadline passed below, 500 ms, comes before the limit of 2000 and so decides.
	const unsigned long params[] = {5, 100, 2000};
	std::vector<std::pair<unsigned long, u32>> flapping;
	// The state changes every 10 ms up to 600 ms, past the 500 ms deadline, so it is at no time
	// still for the 100 ms required.
	for (unsigned long ms = 0; ms <= 600; ms += 10)
		flapping.push_back({ms, (ms / 10) % 2 ? 3u : 0u});
	// The expected times follow from the 100 ms of rest: a last change at 50 ms gives 150, and
	// max_ms leaves room for the polling step. A DET of 1 means a device without communication; it
	// is not accepted early even when steady, but at the deadline it counts as settled and returns
	// 0.
	struct row {
		const char *what;
		std::vector<std::pair<unsigned long, u32>> steps;
		int rc;
		unsigned long min_ms, max_ms;
	} rows[] = {
		{"steady from the start", {{0, 3}}, 0, 100, 110},
		{"settles after 50 ms", {{0, 0}, {20, 3}, {30, 1}, {50, 3}}, 0, 150, 160},
		{"device present without a phy holds to the deadline", {{0, 1}}, 0, 500, 510},
		{"never steady", flapping, -EPIPE, 500, 520},
	};
	for (const row &r : rows) {
		fake_hba f;
		f.ports[0].flags |= ATA_FLAG_SATA;
		scripted s(&f.preg(0, PORT_SCR_STAT), r.steps);
		EXPECT_EQ(sata_link_debounce(&f.ports[0].link, params, jiffies + 500), r.rc) << r.what;
		EXPECT_GE(s.elapsed(), r.min_ms) << r.what;
		EXPECT_LE(s.elapsed(), r.max_ms) << r.what;
	}
}

TEST(libata_link, wait_ready_by_status_and_link)
{
	// 0x80 is the busy bit alone. 0xff also has it set, but is what an empty port reads: with the
	// link down it means no device at once, while with the link up it may pass and is polled until
	// the deadline.
	struct row {
		const char *what;
		u8 status;
		u32 det;
		int rc;
	} rows[] = {
		{"ready", 0x50, 3, 0},
		{"busy until the deadline", 0x80, 3, -EBUSY},
		{"no device on a dead link", 0xff, 0, -ENODEV},
		{"0xff on a live link is waited out", 0xff, 3, -EBUSY},
	};
	for (const row &r : rows) {
		fake_hba f;
		f.ports[0].flags |= ATA_FLAG_SATA;
		f.preg(0, PORT_TFDATA) = r.status;
		scripted s(&f.preg(0, PORT_SCR_STAT), {{0, r.det}});
		EXPECT_EQ(ata_wait_ready(&f.ports[0].link, jiffies + 1000, ahci_check_ready), r.rc) << r.what;
	}
}

TEST(ahci_resets, softreset_failures_and_the_controller_quirks)
{
	static cmd_memory mem;
	{
		// The controller never takes the reset FIS.
		fake_hba f;
		mem.attach(&f.pp[0]);
		host_log.clear();
		// Set to unknown beforehand, so that the check after the failed reset shows the class was
		// left alone.
		unsigned int cls = ATA_DEV_UNKNOWN;
		EXPECT_EQ(ahci_softreset(&f.ports[0].link, &cls, jiffies + 1000), -EIO);
		EXPECT_NE(host_log.find("ata1: softreset failed (1st FIS failed)"), std::string::npos) << host_log;
		EXPECT_EQ(cls, (unsigned)ATA_DEV_UNKNOWN);
	}
	{
		// An sb600 flags a bad port multiplier: the reset is tried again.
		fake_hba f;
		busy_hba = &f;
		mem.attach(&f.pp[0]);
		f.preg(0, PORT_TFDATA) = 0x50;
		f.preg(0, PORT_IRQ_STAT) = PORT_IRQ_BAD_PMP;
		// The signature of a plain ATA disk, from which the class checked below is derived.
		f.preg(0, PORT_SIG) = 0x00000101;
		host_msleep_hook = take_commands;
		host_log.clear();
		unsigned int cls = ATA_DEV_UNKNOWN;
		EXPECT_EQ(ahci_sb600_softreset(&f.ports[0].link, &cls, jiffies + 1000), 0);
		// The hook writes through busy_hba, which points at this block's f, so it is taken out
		// before f is destroyed.
		host_msleep_hook = nullptr;
		EXPECT_NE(host_log.find("ata1: failed due to HW bug, retry pmp=0"), std::string::npos) << host_log;
		EXPECT_EQ(cls, (unsigned)ATA_DEV_ATA);
	}
	// A vt8251 cannot classify after a hardreset: a live link asks for a
	// softreset, a dead one is done.
	for (u32 det : {3u, 0u}) {
		fake_hba f;
		f.ports[0].flags |= ATA_FLAG_SATA;
		f.preg(0, PORT_SCR_CTL) = 0x300;
		scripted s(&f.preg(0, PORT_SCR_STAT), {{0, det}});
		unsigned int cls = ATA_DEV_UNKNOWN;
		// -EAGAIN is not a failure here: it asks the caller to follow up with a softreset, which
		// can classify the device.
		EXPECT_EQ(ahci_vt8251_hardreset(&f.ports[0].link, &cls, jiffies + 3000), det == 3 ? -EAGAIN : 0) << det;
		// A hardreset starts by writing 1 to the low digit of SControl. It must be back at 0, or
		// the PHY would be held in reset.
		EXPECT_EQ(f.preg(0, PORT_SCR_CTL) & 0xf, 0u) << "the link is released";
	}
}

namespace {

// A disk that answers the host-protected-area commands as a row says:
// each command's taskfile is kept, and its answer filled in.
struct hpa_answer {
	unsigned err_mask; // of READ NATIVE MAX (ADDRESS) and SET MAX ADDRESS
	u8 error;	   // the error register with it
};
// The whole disk is replaced before each row, so the list of issued commands starts empty.
struct hpa_disk {
	hpa_answer read, set;
	u64 native_addr;
	std::vector<struct ata_taskfile> issued;
	unsigned identify_err; // of the IDENTIFY after a resize
	u16 id[ATA_ID_WORDS];  // what IDENTIFY reports
} hpa;

void hpa_prep(struct ata_queued_cmd *) {}

// Gives the answer as registers. The address is spread over bytes: 1999 is 0x7cf, so lbal is 0xcf
// and lbam 0x07. Bits 24 to 27 go both into the device register and into hob_lbal, so one answer
// serves the 28-bit and the 48-bit command.
bool hpa_fill_rtf(struct ata_queued_cmd *qc)
{
	struct ata_taskfile *r = &qc->result_tf;
	const bool read = qc->tf.command == ATA_CMD_READ_NATIVE_MAX || qc->tf.command == ATA_CMD_READ_NATIVE_MAX_EXT;
	const hpa_answer &a = read ? hpa.read : hpa.set;
	r->command = a.err_mask ? ATA_DRDY | ATA_ERR : ATA_DRDY;
	r->feature = a.error;
	if (read && !a.err_mask) {
		const u64 v = hpa.native_addr;
		r->lbal = v & 0xff;
		r->lbam = (v >> 8) & 0xff;
		r->lbah = (v >> 16) & 0xff;
		r->device = 0xe0 | ((v >> 24) & 0xf);
		r->hob_lbal = (v >> 24) & 0xff;
		r->hob_lbam = (v >> 32) & 0xff;
		r->hob_lbah = (v >> 40) & 0xff;
	}
	return true;
}

// The command is recorded before it is answered, so failed ones show up in the sequence as well. A
// success completes right inside the issue call; an error is returned from it, and the core ends
// the command.
unsigned hpa_issue(struct ata_queued_cmd *qc)
{
	hpa.issued.push_back(qc->tf);
	const bool read = qc->tf.command == ATA_CMD_READ_NATIVE_MAX || qc->tf.command == ATA_CMD_READ_NATIVE_MAX_EXT;
	const hpa_answer &a = read ? hpa.read : hpa.set;
	if (a.err_mask)
		return a.err_mask;
	ata_qc_complete(qc);
	return 0;
}

// After SET MAX the disk reports the size it was set to.
unsigned hpa_read_id(struct ata_device *, struct ata_taskfile *tf, u16 *id)
{
	hpa.issued.push_back(*tf);
	if (hpa.identify_err)
		return hpa.identify_err;
	memcpy(id, hpa.id, sizeof(hpa.id));
	// The native address is that of the last sector, so the size is one more: 1999 gives 2000.
	// Words 60 and 61 hold the 28-bit size, low word first.
	const u64 n = hpa.native_addr + 1;
	id[60] = n & 0xffff;
	id[61] = (n >> 16) & 0xffff;
	// The 48-bit size is updated just for a disk that reported one, so a 28-bit disk stays one
	// after the resize.
	if (id[100] || id[101]) {
		id[100] = n & 0xffff;
		id[101] = (n >> 16) & 0xffff;
	}
	return 0;
}

struct ata_port_operations hpa_ops = {
	.qc_prep = hpa_prep, .qc_issue = hpa_issue, .qc_fill_rtf = hpa_fill_rtf, .read_id = hpa_read_id};

} // namespace

TEST(libata_hpa, the_hidden_area_is_reported_unlocked_or_left)
{
	constexpr u8 abrt = ATA_ABORTED;
	// commands is the exact sequence expected: 0x27 or 0xf8 reads the native address, 0x37 or 0xf9
	// sets it, and 0xec reads IDENTIFY again. ignore_hpa of 0 stops after the read; 1 goes on to
	// unlock. The size quirk takes one sector off, so address 1999 is reported as native 1999. In
	// the 28-bit row, 0x1000000 sets bit 24, which has to travel in the device register.
	struct row {
		const char *what;
		bool lba48, hpa_enabled;
		unsigned horkage, ignore_hpa;
		hpa_answer read, set;
		u64 native_addr;
		int rc;
		std::vector<u8> commands;
		bool broken;
		const char *message; // null: none of the area's messages
		u64 n_sectors = 1000;
		unsigned identify_err = 0;
	} rows[] = {
		{"larger, left", true, true, 0, 0, {}, {}, 1999, 0, {0x27}, false, "HPA detected: current 1000, native 2000"},
		{"28-bit", false, true, 0, 0, {}, {}, 0x1000000, 0, {0xf8}, false,
		 "HPA detected: current 1000, native 16777217"},
		{"one too large", true, true, ATA_HORKAGE_HPA_SIZE, 0, {}, {}, 1999, 0, {0x27}, false,
		 "HPA detected: current 1000, native 1999"},
		{"smaller", true, true, 0, 0, {}, {}, 499, 0, {0x27}, false, "native sectors (500) is smaller than sectors (1000)"},
		{"read aborted", true, true, 0, 0, {AC_ERR_DEV, abrt}, {}, 0, 0, {0x27}, true,
		 "HPA support seems broken, skipping HPA handling"},
		{"read timed out", true, true, 0, 0, {AC_ERR_TIMEOUT, 0}, {}, 0, -EIO, {0x27}, true,
		 "failed to read native max address (err_mask=0x4)"},
		{"read timed out, ignoring", true, true, 0, 1, {AC_ERR_TIMEOUT, 0}, {}, 0, -EIO, {0x27}, false,
		 "failed to read native max address (err_mask=0x4)"},
		{"resize refused", true, true, 0, 1, {}, {AC_ERR_DEV, ATA_IDNF}, 1999, 0, {0x27, 0x37}, true,
		 "device aborted resize (1000 -> 2000), skipping HPA handling"},
		{"resize failed", true, true, 0, 1, {}, {AC_ERR_TIMEOUT, 0}, 1999, -EIO, {0x27, 0x37}, false,
		 "failed to set max address (err_mask=0x4)"},
		{"unlocked", true, true, 0, 1, {}, {}, 1999, 0, {0x27, 0x37, 0xec}, false, "HPA unlocked: 1000 -> 2000, native 2000",
		 2000},
		{"unlocked, 28-bit", false, true, 0, 1, {}, {}, 1999, 0, {0xf8, 0xf9, 0xec}, false,
		 "HPA unlocked: 1000 -> 2000, native 2000", 2000},
		{"unlocked, then IDENTIFY failed", true, true, 0, 1, {}, {}, 1999, -EIO, {0x27, 0x37, 0xec}, false,
		 "failed to re-read IDENTIFY data after HPA resizing", 0, AC_ERR_TIMEOUT},
		{"not enabled", true, false, 0, 1, {}, {}, 1999, 0, {}, false, nullptr},
		{"known broken", true, true, ATA_HORKAGE_BROKEN_HPA, 1, {}, {}, 1999, 0, {}, true, nullptr},
	};
	const int saved_ignore = ata_ignore_hpa;
	for (const row &r : rows) {
		fake_hba f;
		struct ata_port *ap = &f.ports[0];
		ap->ops = &hpa_ops;
		struct ata_device *dev = &ap->link.device[0];
		dev->class_ = ATA_DEV_ATA;
		dev->horkage = r.horkage;
		u16 *id = dev->id;
		// The IDENTIFY bits the configuration looks at: word 49 bit 9 for LBA, bit 10 of words 82
		// and 85 for the hidden area being supported and enabled, word 83 bit 10 for 48-bit
		// addresses. 0x4000 in words 83 and 87 marks those words as valid.
		id[49] = 1 << 9;
		id[60] = 1000;
		id[82] = 1 << 10;
		id[83] = 0x4000 | (r.lba48 ? 1 << 10 : 0);
		id[85] = r.hpa_enabled ? 1 << 10 : 0;
		id[87] = 0x4000;
		id[100] = r.lba48 ? 1000 : 0;
		// Asks the configuration to print what it finds; the detection messages checked below
		// depend on it.
		ap->link.eh_context.i.flags |= ATA_EHI_PRINTINFO;
		hpa = {r.read, r.set, r.native_addr, {}, r.identify_err, {}};
		memcpy(hpa.id, id, sizeof(hpa.id));
		ata_ignore_hpa = (int)r.ignore_hpa;
		host_log.clear();
		EXPECT_EQ(ata_dev_configure(dev), r.rc) << r.what;
		std::vector<u8> commands;
		for (const auto &tf : hpa.issued) {
			commands.push_back(tf.command);
			// IDENTIFY carries no address, so the address flags are checked on the other commands
			// alone.
			if (tf.command == ATA_CMD_ID_ATA)
				continue;
			EXPECT_TRUE(tf.device & ATA_LBA) << r.what;
			EXPECT_EQ(!!(tf.flags & ATA_TFLAG_LBA48), r.lba48) << r.what;
		}
		EXPECT_EQ(commands, r.commands) << r.what;
		// The rows that get as far as a second command all have 1999 as their native address, so
		// one constant fits them.
		if (hpa.issued.size() >= 2) {
			// The new last address is the native size less one.
			const struct ata_taskfile &t = hpa.issued[1];
			EXPECT_EQ(t.lbal | t.lbam << 8 | t.lbah << 16 | (u64)t.hob_lbal << 24, 1999u) << r.what;
		}
		EXPECT_EQ(!!(dev->horkage & ATA_HORKAGE_BROKEN_HPA), r.broken) << r.what;
		if (r.rc == 0) {
			EXPECT_EQ(dev->n_sectors, r.n_sectors) << r.what;
		}
		if (r.message) {
			EXPECT_NE(host_log.find(std::string("ata1.00: ") + r.message), std::string::npos) << r.what << host_log;
		}
		const bool says_broken = host_log.find("HPA support seems broken") != std::string::npos;
		// The general message is expected when the disk is newly marked broken by the read. A
		// refused resize has a message of its own, and a disk known to be broken is passed over in
		// silence.
		EXPECT_EQ(says_broken, r.broken && !(r.horkage & ATA_HORKAGE_BROKEN_HPA) && r.set.err_mask == 0)
			<< r.what << host_log;
		if (!r.message) {
			EXPECT_EQ(host_log.find("HPA"), std::string::npos) << r.what << host_log;
		}
	}
	// The setting is global to the library, so later tests would see the last row's value.
	ata_ignore_hpa = saved_ignore;
}

TEST(libata_pci, configuration_bits_by_width)
{
	memset(host_pci_config, 0, sizeof(host_pci_config));
	// The bytes from 0x40 are 12 80 00 01. Read as a word they give 0x8012, as a double word
	// 0x01008012.
	host_pci_config[0x40] = 0x12;
	host_pci_config[0x41] = 0x80;
	host_pci_config[0x43] = 0x01;
	struct pci_dev pdev = {};
	// A row's bits are offset, width in bytes, mask and wanted value. In the third row 0x8012 &
	// 0x80ff is 0x8012, a match. With a full mask the byte at 0x43 counts too, so the fifth row
	// fails. A width of 3 is an error, kept apart from a mere mismatch.
	struct row {
		struct pci_bits bits;
		int want;
	} rows[] = {
		{{0x41, 1, 0x80, 0x80}, 1},
		{{0x41, 1, 0x80, 0x00}, 0},
		{{0x40, 2, 0x80ff, 0x8012}, 1},
		{{0x40, 4, 0xff00ffff, 0x01008012}, 1},
		{{0x40, 4, 0xffffffff, 0x8012}, 0},
		{{0x40, 3, 0xff, 0x12}, -EINVAL},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_test_config_bits(&pdev, &r.bits), r.want) << r.bits.reg << "/" << r.bits.width;
}

extern "C" unsigned int (*host_acpi_eval)(void *handle, const char *path, void *args, void *ret);

namespace {

// What the fake firmware answers to _GTM, and what _STM was handed.
struct fake_firmware {
	acpi_status status = AE_OK;
	acpi_object_type type = ACPI_TYPE_BUFFER;
	std::vector<u8> bytes;
	std::vector<unsigned> stm_lengths;
};
// The evaluator gets no context of the test's, so it finds the current answers through this
// pointer.
fake_firmware *firmware;

// For _STM it notes the length of each argument; other names get the prepared answer. On failure
// ret is left untouched.
unsigned int firmware_eval(void *, const char *path, void *args, void *ret)
{
	if (!strcmp(path, "_STM")) {
		auto *list = static_cast<struct acpi_object_list *>(args);
		for (u32 i = 0; i < list->count; i++)
			firmware->stm_lengths.push_back(list->pointer[i].buffer.length);
		return firmware->status;
	}
	if (firmware->status != AE_OK)
		return firmware->status;
	auto *out = static_cast<struct acpi_buffer *>(ret);
	// The object and its bytes share one allocation, so freeing the object frees both. The 64
	// extra bytes bound what a row may answer; the longest here is 20.
	auto *obj = static_cast<union acpi_object *>(kzalloc(sizeof(union acpi_object) + 64, GFP_KERNEL));
	obj->type = firmware->type;
	obj->buffer.length = (u32)firmware->bytes.size();
	obj->buffer.pointer = reinterpret_cast<u8 *>(obj + 1);
	memcpy(obj->buffer.pointer, firmware->bytes.data(), firmware->bytes.size());
	out->pointer = obj;
	out->length = sizeof(*obj) + firmware->bytes.size();
	return AE_OK;
}

std::vector<u8> timing_bytes(const struct ata_acpi_gtm &g)
{
	std::vector<u8> b(sizeof(g));
	memcpy(b.data(), &g, sizeof(g));
	return b;
}

} // namespace

TEST(libata_acpi, controller_timing_from_firmware)
{
	fake_hba f;
	struct ata_port *ap = &f.ports[0];
	// The handle has to be non-null for the code to evaluate anything. Its value does not matter,
	// as firmware_eval ignores it.
	ap->acpi_handle = &f;
	fake_firmware fw;
	firmware = &fw;
	host_acpi_eval = firmware_eval;
	// Per drive the PIO and then the DMA cycle in nanoseconds, all ones meaning unsupported. Flag
	// bit 0 says drive 0 uses UDMA; bit 4, set further down, says the drives have timings of their
	// own.
	const struct ata_acpi_gtm boot = {{{120, 20}, {383, 0xffffffff}}, 0x1};
	struct row {
		const char *what;
		acpi_status status;
		acpi_object_type type;
		std::vector<u8> bytes;
		int rc;
		const char *message;
	} rows[] = {
		{"a timing block", AE_OK, ACPI_TYPE_BUFFER, timing_bytes(boot), 0, nullptr},
		{"no _GTM", AE_NOT_FOUND, ACPI_TYPE_BUFFER, {}, -ENOENT, nullptr},
		{"evaluation fails", 0x1, ACPI_TYPE_BUFFER, {}, -EINVAL, "ata1: ACPI get timing mode failed (AE 0x1)"},
		{"an integer", AE_OK, ACPI_TYPE_INTEGER, {}, -EINVAL, "ata1: _GTM returned unexpected object type 0x1"},
		{"16 bytes", AE_OK, ACPI_TYPE_BUFFER, std::vector<u8>(16), -EINVAL, "ata1: _GTM returned invalid length 16"},
	};
	for (const row &r : rows) {
		fw.status = r.status;
		fw.type = r.type;
		fw.bytes = r.bytes;
		struct ata_acpi_gtm got = {};
		host_log.clear();
		EXPECT_EQ(ata_acpi_gtm(ap, &got), r.rc) << r.what;
		if (r.rc == 0) {
			EXPECT_EQ(memcmp(&got, &boot, sizeof(got)), 0) << r.what;
		}
		if (r.message) {
			EXPECT_NE(host_log.find(r.message), std::string::npos) << r.what << ": " << host_log;
		}
	}
	fw.status = AE_OK;
	EXPECT_EQ(ata_acpi_stm(ap, &boot), 0);
	EXPECT_EQ(fw.stm_lengths, (std::vector<unsigned>{20, 512, 512})) << "the timing and both IDENTIFY blocks";
	fw.status = AE_NOT_FOUND;
	EXPECT_EQ(ata_acpi_stm(ap, &boot), -ENOENT);
	// fw is local to this test, so the evaluator must not be reachable after it.
	host_acpi_eval = nullptr;

	// Modes the firmware's cycles allow, per drive when the timings are
	// separate; an all-ones cycle allows none of its class.
	struct ata_device *d0 = &ap->link.device[0], *d1 = &ap->link.device[1];
	// A 120 ns cycle is PIO4, so modes 0 to 4 give 0x1f; 20 ns is UDMA mode 5, so 0x3f.
	EXPECT_EQ(ata_acpi_gtm_xfermask(d0, &boot), ata_pack_xfermask(0x1f, 0, 0x3f)) << "PIO4, UDMA/100";
	EXPECT_EQ(ata_acpi_gtm_xfermask(d1, &boot), ata_pack_xfermask(0x1f, 0, 0x3f)) << "drive 0's timing serves both";
	struct ata_acpi_gtm split = boot;
	split.flags = 0x10 | 0x1;
	// With separate timings drive 1's own 383 ns count: PIO1 at best, mask 0x3.
	EXPECT_EQ(ata_acpi_gtm_xfermask(d1, &split), ata_pack_xfermask(0x3, 0, 0)) << "PIO1, no DMA";
	split.drive[1].dma = 120;
	EXPECT_EQ(ata_acpi_gtm_xfermask(d1, &split), ata_pack_xfermask(0x3, 0x7, 0)) << "MWDMA2 without the UDMA bit";

	d0->class_ = ATA_DEV_ATA;
	EXPECT_EQ(ata_acpi_cbl_80wire(ap, &boot), 1) << "UDMA/100 needs an 80-wire cable";
	struct ata_acpi_gtm slow = boot;
	// 60 ns is UDMA mode 2, the fastest one a 40-wire cable carries.
	slow.drive[0].dma = 60;
	EXPECT_EQ(ata_acpi_cbl_80wire(ap, &slow), 0) << "UDMA/33 does not";
}

extern "C" int host_acpi_has_ej0;
extern "C" unsigned int host_acpi_sta_status;
extern "C" unsigned long long host_acpi_sta;

TEST(libata_acpi, bay_events_become_hot_plug)
{
	// Events 0, 1 and 3 are ACPI's bus check, device check and eject request. The third row has an
	// event description but no freeze: the event is noted before _STA is evaluated, and when that
	// fails no hot-plug follows.
	struct row {
		const char *what;
		bool ej0;
		u32 event;
		unsigned sta_status;
		u64 sta;
		bool frozen, described;
		const char *message;
	} rows[] = {
		{"a bay that cannot eject is ignored", false, 1, 0, 0xf, false, false, nullptr},
		{"device check with a device: hot-plug", true, 1, 0, 0xf, true, true, nullptr},
		{"bus check, _STA fails", true, 0, 0x1, 0, false, true, "ata1: acpi: failed to determine bay status (0x1)"},
		{"eject request outside a dock only notes it", true, 3, 5, 0, false, true, nullptr},
	};
	for (const row &r : rows) {
		fake_hba f;
		struct ata_port *ap = &f.ports[0];
		ap->acpi_handle = &f;
		host_acpi_has_ej0 = r.ej0;
		host_acpi_sta_status = r.sta_status;
		host_acpi_sta = r.sta;
		host_log.clear();
		ata_acpi_handle_hotplug(ap, nullptr, r.event, 0);
		struct ata_link_error_info *ehi = &ap->link.eh_info;
		EXPECT_EQ(!!(ap->pflags & ATA_PFLAG_FROZEN), r.frozen) << r.what;
		EXPECT_EQ(!!(ehi->flags & ATA_EHI_HOTPLUGGED), r.frozen) << r.what;
		EXPECT_EQ(!strcmp(ehi->desc, "ACPI event"), r.described) << r.what << ": " << ehi->desc;
		EXPECT_FALSE(ap->link.device[0].flags & ATA_DFLAG_DETACH) << r.what;
		if (r.message) {
			EXPECT_NE(host_log.find(r.message), std::string::npos) << r.what << ": " << host_log;
		}
	}
	// Back to the stubs' defaults, which other tests expect.
	host_acpi_has_ej0 = 0;
	host_acpi_sta_status = 5;
}

namespace {
int sas_started, sas_done;
int sas_port_start(struct ata_port *) { return ++sas_started, 0; }
void sas_complete(struct scsi_command *) { sas_done++; }
} // namespace

// Follows the port through its life: allocated with no number, numbered and started by
// ata_sas_port_init, refusing a command because no device was found, then destroyed.
TEST(libata_sas, a_port_inside_another_scsi_host)
{
	fake_hba f;
	static struct ata_port_operations ops = {};
	ops.port_start = sas_port_start;
	ops.error_handler = ata_std_error_handler;
	struct ata_port_info pi = {};
	pi.flags = ATA_FLAG_SATA;
	pi.pio_mask = 0x1f;
	pi.udma_mask = 0x3f;
	pi.port_ops = &ops;
	static irq_spinlock_t sas_lock;
	struct scsi_host shost = {};
	shost.host_lock = &sas_lock;
	struct ata_port *ap = ata_sas_port_alloc(f.host, &pi, &shost);
	ASSERT_NE(ap, nullptr);
	EXPECT_EQ(ap->port_no, 0u);
	EXPECT_EQ(ap->lock, &sas_lock) << "the SCSI host's lock guards it";
	EXPECT_EQ(ap->cbl, (unsigned)ATA_CBL_SATA);
	EXPECT_EQ(ap->udma_mask, 0x3fu);
	EXPECT_TRUE(ap->flags & ATA_FLAG_SATA);
	EXPECT_EQ(ap->print_id, ~0u) << "numbered only when started";
	EXPECT_EQ(ata_sas_port_init(ap), 0);
	EXPECT_EQ(sas_started, 1);
	EXPECT_NE(ap->print_id, ~0u);
	// No device behind it yet: commands end at once with a bad target.
	struct scsi_command cmd = {};
	cmd.cmd_len = 6;
	// The call itself returns 0 although the command fails. The failure travels in the result,
	// host code in bits 16 to 23, and through the completion callback.
	EXPECT_EQ(ata_sas_queuecmd(&cmd, sas_complete, ap), 0);
	EXPECT_EQ(sas_done, 1);
	EXPECT_EQ(cmd.result, DID_BAD_TARGET << 16);
	ata_sas_port_destroy(ap);
}

namespace {
// A port without error handling whose device fails the first packet
// command with a device error and accepts the next one.
struct packet_log {
	int issued;
	u8 cdb0[2];
	u8 protocol[2];
	unsigned nbytes[2];
	u8 lbam[2];
} packets;
unsigned packet_issue(struct ata_queued_cmd *qc)
{
	// Counts past two even though two records are kept, so a surplus command is caught by the
	// count and does not write beyond the arrays.
	int i = packets.issued++;
	if (i < 2) {
		packets.cdb0[i] = qc->cdb[0];
		packets.protocol[i] = qc->tf.protocol;
		packets.nbytes[i] = qc->nbytes;
		packets.lbam[i] = qc->tf.lbam;
	}
	if (i == 0) {
		// The registers are filled in here because packet_fill_rtf leaves result_tf as it is. 0x60
		// >> 4 is 6, the sense key.
		qc->result_tf.command = ATA_DRDY | ATA_ERR;
		qc->result_tf.feature = 0x60; // sense key 6 in the error register
		return AC_ERR_DEV;
	}
	return 0;
}
bool packet_fill_rtf(struct ata_queued_cmd *) { return true; }
int packet_done;
void packet_complete(struct scsi_command *) { packet_done++; }
} // namespace

TEST(libata_atapi, a_device_error_without_error_handling_asks_for_the_sense)
{
	fake_hba f;
	// error_handler stays null in this table, which is what makes it a port without error
	// handling.
	static struct ata_port_operations ops = {};
	ops.qc_prep = ata_noop_qc_prep;
	ops.qc_issue = packet_issue;
	ops.qc_fill_rtf = packet_fill_rtf;
	struct ata_port *ap = &f.ports[0];
	ap->ops = &ops;
	struct ata_device *dev = &ap->link.device[0];
	dev->class_ = ATA_DEV_ATAPI;
	dev->cdb_len = 12;
	u8 cdb[12] = {0x00}; // TEST UNIT READY
	u8 sense[SCSI_SENSE_BUFFERSIZE];
	// A filler that is not zero, so that bytes cleared by the code can be told from bytes it did
	// not touch.
	memset(sense, 0xee, sizeof(sense));
	struct scsi_command cmd = {};
	cmd.cmnd = cdb;
	cmd.cmd_len = 6;
	cmd.sc_data_direction = DMA_NONE;
	cmd.sense_buffer = sense;
	EXPECT_EQ(ata_sas_queuecmd(&cmd, packet_complete, ap), 0);
	ASSERT_EQ(packets.issued, 2);
	EXPECT_EQ(packet_done, 0) << "the SCSI command waits for its sense";
	EXPECT_EQ(packets.cdb0[1], REQUEST_SENSE);
	// The sense request has a data phase, unlike the command it follows, and the size of the sense
	// buffer goes into the byte-count register lbam.
	EXPECT_EQ(packets.protocol[1], ATAPI_PROT_PIO);
	EXPECT_EQ(packets.nbytes[1], (unsigned)SCSI_SENSE_BUFFERSIZE);
	EXPECT_EQ(packets.lbam[1], SCSI_SENSE_BUFFERSIZE);
	// Filled in before the device answers: 0x70 is the fixed format's code for a current error,
	// and byte 2 takes the key from the error register.
	EXPECT_EQ(sense[0], 0x70);
	EXPECT_EQ(sense[2], 0x06);
	EXPECT_EQ(sense[3], 0x00) << "the rest of the buffer is cleared";
	EXPECT_EQ(cmd.result, SAM_STAT_CHECK_CONDITION);

	// The device's sense arrives; the command ends with it as it was read.
	sense[12] = 0x28;
	struct ata_queued_cmd *qc = ata_qc_from_tag(ap, 0);
	ASSERT_NE(qc, nullptr);
	// Plays the interrupt that would end REQUEST SENSE. This is where the original SCSI command is
	// completed at last, still with check condition as its result.
	ata_qc_complete(qc);
	EXPECT_EQ(packet_done, 1);
	EXPECT_EQ(cmd.result, SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(sense[12], 0x28);
	EXPECT_EQ(ap->qc_allocated, 0ul) << "the command record is free again";
}

TEST(libata_sdev, destroying_a_stale_scsi_device_leaves_the_slot_to_its_successor)
{
	fake_hba f;
	static struct ata_port_operations ops = {};
	ops.error_handler = ata_std_error_handler;
	struct ata_port *ap = &f.ports[0];
	ap->ops = &ops;
	struct ata_device *dev = &ap->link.device[0];
	dev->class_ = ATA_DEV_ATA;
	// The extra pointer's room is the host's private data, where libata looks up the port
	// belonging to a SCSI host.
	alignas(struct scsi_host) u8 shost_mem[sizeof(struct scsi_host) + sizeof(void *)] = {};
	auto *shost = reinterpret_cast<struct scsi_host *>(shost_mem);
	*reinterpret_cast<struct ata_port **>(shost->hostdata) = ap;
	struct scsi_device old_sdev = {}, new_sdev = {};
	old_sdev.host = new_sdev.host = shost;
	dev->sdev = &new_sdev;
	// The slot already points at the newer device, so tearing down the old one must neither clear
	// the pointer nor ask for a detach.
	ata_scsi_slave_destroy(&old_sdev);
	EXPECT_EQ(dev->sdev, &new_sdev);
	EXPECT_FALSE(dev->flags & ATA_DFLAG_DETACH);
	ata_scsi_slave_destroy(&new_sdev);
	EXPECT_EQ(dev->sdev, nullptr);
	EXPECT_TRUE(dev->flags & ATA_DFLAG_DETACH) << "its own SCSI device gone, the slot is detached";
}

TEST(libata_host, a_host_of_dummy_ports_starts_without_operations_of_its_own)
{
	fake_hba f;
	// The start would otherwise take over a port's operations for the host. Dummy ports do not
	// count for that, so the pointer has to be null still and the start must cope with it.
	f.host->ops = nullptr;
	for (auto &ap : f.ports)
		ap.ops = &ata_dummy_port_ops;
	EXPECT_EQ(ata_host_start(f.host), 0);
	EXPECT_TRUE(f.host->flags & ATA_HOST_STARTED);
	EXPECT_EQ(f.host->ops, nullptr) << "no port lends it a table";
	EXPECT_TRUE(f.ports[0].pflags & ATA_PFLAG_FROZEN);
}
