// The AHCI driver against a register file in memory: the port-map fixes
// at probe, SCR access, the interrupt's hand-off, soft-reset failure and
// the refusals where the controller lacks a capability.
#include <gtest/gtest.h>
#include <quarn/acpi_ns.h>
#include <quarn/ahci.h>
#include <quarn/errno.h>
#include <quarn/libata.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "host_shims.h"


namespace {

struct fake_hba {
	alignas(4096) u8 regs[0x1100];
	void *iomap[6];
	struct ahci_host_priv hpriv;
	struct ahci_port_priv pp[2];
	alignas(64) u8 rx_fis[2][256];
	struct ata_host *host;
	struct ata_port ports[2];
	u8 host_mem[sizeof(struct ata_host) + 3 * sizeof(void *)];

	u32 &reg(unsigned off) { return *reinterpret_cast<u32 *>(regs + off); }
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
			ap->link.active_tag = ATA_TAG_POISON;
			for (int d = 0; d < 2; d++) {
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
		{"marvell 6121", 0x00000003, 0xf, AHCI_HFLAG_MV_PATA, 0x11ab, 0x6121, 0x3, 0xf, 0x3,
		 "MV_AHCI HACK: port_map f -> 3"},
		{"no ncq quirk", 0x40000000, 0x1, AHCI_HFLAG_NO_NCQ, 0x1106, 0x3349, 0x1, 0x1, 0,
		 "controller can't do NCQ, turning off CAP_NCQ"},
		{"32-bit only", 0x80000000, 0x1, AHCI_HFLAG_32BIT_ONLY, 0x1002, 0x4380, 0x1, 0x1, 0,
		 "controller can't do 64bit DMA, forcing 32bit"},
	};
	for (const row &r : rows) {
		fake_hba f;
		f.reg(HOST_CAP) = r.cap;
		f.reg(HOST_PORTS_IMPL) = r.pi;
		f.reg(HOST_CTL) = HOST_AHCI_EN;
		f.hpriv.flags = r.hflags;
		host_log.clear();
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
	f.preg(1, PORT_SCR_STAT) = 0x113;
	f.preg(1, PORT_SCR_NTF) = 0x5;
	u32 v = 0;
	EXPECT_EQ(ahci_scr_read(&f.ports[1], SCR_STATUS, &v), 0);
	EXPECT_EQ(v, 0x113u);
	EXPECT_EQ(ahci_scr_read(&f.ports[1], SCR_NOTIFICATION, &v), -EINVAL) << "no SSNTF";
	EXPECT_EQ(ahci_scr_read(&f.ports[1], 5, &v), -EINVAL);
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
	f.host->ports[1] = nullptr;
	f.reg(HOST_IRQ_STAT) = 0x2;
	host_log.clear();
	EXPECT_EQ(ahci_interrupt(11, f.host), IRQ_HANDLED);
	EXPECT_NE(host_log.find("interrupt on disabled port 1"), std::string::npos) << host_log;
	EXPECT_EQ(f.reg(HOST_IRQ_STAT), 0x2u) << "the value read is written back";
}

TEST(ahci_irq, interface_error_ignored_on_quirky_hosts)
{
	for (u32 hflags : {0u, (u32)AHCI_HFLAG_IGN_IRQ_IF_ERR}) {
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
	f.hpriv.flags = AHCI_HFLAG_NO_HOTPLUG;
	f.reg(HOST_IRQ_STAT) = 0x1;
	f.preg(0, PORT_IRQ_STAT) = PORT_IRQ_PHYRDY;
	f.ports[0].pflags = ATA_PFLAG_INITIALIZING;
	ahci_interrupt(11, f.host);
	EXPECT_EQ(f.preg(0, PORT_SCR_ERR), 0x50000u);
	EXPECT_EQ(f.ports[0].link.eh_info.err_mask, 0u);
	EXPECT_FALSE(f.ports[0].pflags & ATA_PFLAG_FROZEN);
}

TEST(ahci_leds, busy_transmitter_and_bad_slots)
{
	fake_hba f;
	f.hpriv.em_loc = 0x400;
	f.reg(HOST_EM_CTL) = EM_CTL_TM;
	EXPECT_EQ(ahci_led_store(&f.ports[1], "0x10000", 7), -EINVAL) << "message still in flight";
	f.reg(HOST_EM_CTL) = 0;
	EXPECT_EQ(ahci_led_store(&f.ports[1], "0x800", 5), -EINVAL) << "slot 8";
	EXPECT_EQ(ahci_led_store(&f.ports[1], "0x10000", 7), 7);
	EXPECT_EQ(f.reg(0x400), 0x400u);
	EXPECT_EQ(f.reg(0x404), 0x10001u) << "the port number replaces bits 0-3";
	EXPECT_TRUE(f.reg(HOST_EM_CTL) & EM_CTL_TM);
}

namespace {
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
	EXPECT_EQ(ata_qc_new_init(dev), qcs[3]);

	// Tags 1 and 2 in flight; the hardware reports 2 still busy.
	for (int t : {1, 2}) {
		qcs[t]->flags = ATA_QCFLAG_ACTIVE;
		qcs[t]->complete_fn = count_completion;
		qcs[t]->tf.protocol = ATA_PROT_NCQ;
		ap->qc_active |= 1u << t;
		ap->link.sactive |= 1u << t;
	}
	ap->nr_active_links = 1;
	host_log.clear();
	EXPECT_EQ(ata_qc_complete_multiple(ap, 0x7), -EINVAL);
	EXPECT_NE(host_log.find("ata1: illegal qc_active transition (00000006->00000007)"), std::string::npos)
		<< host_log;
	EXPECT_EQ(completed_tags, 0);
	f.ports[0].ops = &ahci_ops;
	EXPECT_EQ(ata_qc_complete_multiple(ap, 0x4), 1);
	EXPECT_EQ(completed_tags, 1 << 1);
	EXPECT_EQ(ap->qc_active, 0x4u);
	EXPECT_EQ(ap->link.sactive, 0x4u);
}

TEST(libata_modes, lowering_steps_and_their_ends)
{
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
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ata_eh_speed_down(dev, 1 /* an I/O command */, AC_ERR_DEV), 0u) << i;
	EXPECT_TRUE(ata_ncq_enabled(dev));
	EXPECT_EQ(ata_eh_speed_down(dev, 1, AC_ERR_DEV), 0u);
	EXPECT_FALSE(ata_ncq_enabled(dev));
	EXPECT_NE(host_log.find("ata1.00: NCQ disabled due to excessive errors"), std::string::npos) << host_log;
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
	EXPECT_EQ(ata_eh_speed_down(dev, 1 | 2, AC_ERR_TIMEOUT), 0u);
	EXPECT_EQ(ata_eh_speed_down(dev, 1 | 2, AC_ERR_TIMEOUT), (unsigned)ATA_EH_RESET);
	EXPECT_EQ(dev->udma_mask, 0x1ful) << "no SCRs: the mode goes down instead of the link";
	EXPECT_EQ(dev->slowdown_count, 1);
	EXPECT_NE(dev->ering.ring[dev->ering.cursor].err_mask, 0u) << "the history is kept";
}

TEST(libata_acpi, task_file_filter)
{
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
	out.buffer.length = 21;
	EXPECT_EQ(ata_acpi_gtf_count(dev, &out), 3);
	out.buffer.length = 20;
	host_log.clear();
	EXPECT_EQ(ata_acpi_gtf_count(dev, &out), -EINVAL);
	EXPECT_NE(host_log.find("ata1.00: unexpected _GTF length (20)"), std::string::npos) << host_log;
	out.type = ACPI_TYPE_INTEGER;
	EXPECT_EQ(ata_acpi_gtf_count(dev, &out), -EINVAL);
	EXPECT_EQ(ata_acpi_gtf_count(dev, nullptr), -EINVAL);
}

TEST(libata_acpi, nothing_is_bound_without_firmware_or_with_noacpi)
{
	fake_hba f;
	f.ports[0].flags |= ATA_FLAG_ACPI_SATA;
	ata_acpi_associate(f.host);
	EXPECT_EQ(f.ports[0].link.device[0].acpi_handle, nullptr);
	// Without a node the configuration hook has nothing to do.
	f.ports[0].link.device[0].flags |= ATA_DFLAG_ACPI_PENDING;
	EXPECT_EQ(ata_acpi_on_devcfg(&f.ports[0].link.device[0]), 0);
}
