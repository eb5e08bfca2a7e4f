// MSI on a fake function, error reports, and how recovery answers
// combine. MSI: the mask bits an 8-vector capability gets, the
// message layout in its registers, the INTx number given back, and the
// refusals that leave the function untouched.
#include <quarn/pci.h>
#include <quarn/msi.h>
#include <quarn/pcieport_if.h>
#include <quarn/aer.h>
#include <quarn/htirq.h>
#include <quarn/errno.h>
#include <quarn/irq.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

// The interrupt layer: one descriptor table, and numbers handed out from 40.
struct irq_desc irq_desc[NR_IRQS];
// SetUp does not reset this: numbers run on through the program, so the test that expects 40 has
// to be the first to enable MSI.
static unsigned int next_irq = 40;
static int teardowns;
extern "C" {
const char *dev_driver_string(struct device *) { return "pci"; }
const char *dev_name(struct device *) { return "0000:00:08.0"; }
int pcibios_enable_device(struct pci_dev *, int) { return 0; }
struct pcim_devres *pci_find_managed_record(struct pci_dev *) { return nullptr; } // no managed enables here
void pcibios_disable_device(struct pci_dev *) {}
void pcibios_set_master(struct pci_dev *) {}
void pci_fixup_device(enum pci_fixup_pass, struct pci_dev *) {}
void msleep(unsigned int) {}
char *pci_arch_option(char *str) { return str; }
void __mutex_init(struct mutex *, const char *, void *) {}
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}
void schedule(void) {}
void prepare_to_wait(struct wait_queue_head *, struct wait_queue_entry *, int) {}
void finish_wait(struct wait_queue_head *, struct wait_queue_entry *) {}
void __wake_up(struct wait_queue_head *, unsigned int, int, void *) {}
// The table entry is set first because write_msi_msg gets just the number and finds the descriptor
// through irq_desc. Address and data are fixed so that a test can look for them in the
// capability's registers.
int arch_setup_msi_irq(struct pci_dev *, struct msi_desc *desc)
{
	unsigned int irq = next_irq++;
	irq_desc[irq].msi_desc = desc;
	desc->irq = irq;
	struct msi_msg msg = {0xfee01000u, 0, 0x4000u | 0x41};
	write_msi_msg(irq, &msg);
	return 0;
}
void arch_teardown_msi_irq(unsigned int irq)
{
	irq_desc[irq].msi_desc = nullptr;
	teardowns++;
}
void *ioremap_nocache(unsigned long, unsigned long) { return nullptr; }
int create_irq(void) { return 60; }
void destroy_irq(unsigned int) {}
int set_irq_data(unsigned int irq, void *data)
{
	irq_desc[irq].handler_data = data;
	return 0;
}
int set_irq_chip(unsigned int, struct irq_chip *) { return 0; }
// Bit 0 of the low half is the mask: unmask_ht_irq later turns 0xf8410001 into 0xf8410000.
int arch_setup_ht_irq(unsigned int irq, struct pci_dev *)
{
	struct ht_irq_msg msg = {0xf8410001u, 0};
	write_ht_irq_msg(irq, &msg);
	return 0;
}
void iounmap(volatile void *) {}
}

namespace {

u8 cfg[256];
int writes;
int rd(struct pci_bus *, unsigned int, int where, int size, u32 *val)
{
	// While index 1 is selected, the answer is a last index of 2, whatever was stored at 0x64.
	// Otherwise the bytes of cfg are returned.
	if (where == 0x64 && cfg[0x62] == 1) {
		*val = 2u << 16;
		return 0;
	}
	u32 v = 0;
	memcpy(&v, cfg + where, (size_t)size);
	*val = v;
	return 0;
}
// A HyperTransport interrupt capability at 0x60: index at +2, data at +4;
// index 1 reads the last interrupt index (2) in bits 16..23.
std::vector<std::pair<u8, u32>> ht_writes;
// Pairs a data write with the index chosen earlier at 0x62, so the index has to be written first.
// Every write is counted, which lets a test show that a refusal wrote nothing.
int wr(struct pci_bus *, unsigned int, int where, int size, u32 val)
{
	writes++;
	if (where == 0x64 && size == 4)
		ht_writes.push_back({cfg[0x62], val});
	memcpy(cfg + where, &val, (size_t)size);
	return 0;
}
struct pci_ops ops = {rd, wr};

class PciMsi : public ::testing::Test {
public:
	struct pci_bus parent {}, bus {};
	struct pci_dev dev {};
	// Puts the capability straight into cfg, past wr, so writes is not changed. Tests with rows
	// call this again for each row. It turns the MSI switches back on after pci_no_msi, but leaves
	// msi_forbidden, msix_on and the parent's restrictions alone.
	void SetUp() override
	{
		memset(cfg, 0, sizeof(cfg));
		cfg[PCI_STATUS] = PCI_STATUS_CAP_LIST;
		cfg[PCI_CAPABILITY_LIST] = 0x40;
		cfg[0x40] = PCI_CAP_ID_MSI;
		u16 control = 0x0080 | 0x0100 | (3 << 1); // 64-bit, per-vector masks, 8 vectors
		memcpy(cfg + 0x42, &control, 2);
		bus.ops = &ops;
		bus.parent = &parent;
		dev.bus = &bus;
		dev.irq = 11;
		INIT_LIST_HEAD(&dev.msi_descs);
		pci_msi_enable = 1;
		pci_msi_allowed = 1;
		teardowns = 0;
		host_log.clear();
	}
	u32 dword(int at)
	{
		u32 v;
		memcpy(&v, cfg + at, 4);
		return v;
	}
};

// Eight vectors give (1 << 8) - 1 = 0xff mask bits, and unmasking vector 0 leaves 0xfe. The INTx
// number 11 has to be kept somewhere while dev.irq is 40, or disabling could not restore it.
TEST_F(PciMsi, EnableMasksEveryVectorWritesTheMessageAndDisableGivesIntxBack)
{
	ASSERT_EQ(pci_enable_msi(&dev), 0);
	EXPECT_TRUE(dev.msi_on);
	EXPECT_EQ(dev.irq, 40u);
	// Valid until pci_disable_msi, which empties the list.
	struct msi_desc *e = list_first_entry(&dev.msi_descs, struct msi_desc, list);
	EXPECT_EQ(e->msi_attrib.mask_bits_used, 0xffu);
	EXPECT_EQ(dword(0x50), 0xffu) << "mask bits of a 64-bit capability at +16";
	EXPECT_EQ(dword(0x44), 0xfee01000u) << "address low";
	EXPECT_EQ(dword(0x48), 0u) << "address high";
	EXPECT_EQ(dword(0x4c) & 0xffff, 0x4041u) << "data at +12";
	EXPECT_EQ(cfg[0x42] & 1, 1) << "enabled";
	// Bit 10 of the command register, tested as bit 2 of its high byte.
	EXPECT_TRUE(cfg[PCI_COMMAND + 1] & (PCI_COMMAND_INTX_DISABLE >> 8)) << "INTx off";
	msi_vector_unmask(40);
	EXPECT_EQ(dword(0x50), 0xfeu);
	EXPECT_FALSE(e->msi_attrib.masked);
	pci_disable_msi(&dev);
	EXPECT_FALSE(dev.msi_on);
	EXPECT_EQ(dev.irq, 11u);
	EXPECT_EQ(cfg[0x42] & 1, 0);
	EXPECT_EQ(dword(0x50), 0u) << "a reset finds the vectors unmasked";
	EXPECT_EQ(teardowns, 1);
	EXPECT_TRUE(list_empty(&dev.msi_descs));
}

// Without per-vector masks msi_mask_update returns 0 and leaves both the register and the masked
// flag alone, so the flag is compared with its value before the call. The first row offers one
// vector, not eight, and masking it leaves 0x1.
TEST_F(PciMsi, MaskingSaysWhetherTheEntryCanBeMasked)
{
	struct row {
		u16 control;
		int result;
		u32 mask_bits; // the register after masking vector 0
	} rows[] = {
		{0x0080 | 0x0100, 1, 0x1u}, // per-vector masks: at +16
		{0x0080, 0, 0x0u},          // none: nothing written, nothing marked
	};
	for (const row &r : rows) {
		SetUp();
		memcpy(cfg + 0x42, &r.control, 2);
		ASSERT_EQ(pci_enable_msi(&dev), 0);
		struct msi_desc *e = list_first_entry(&dev.msi_descs, struct msi_desc, list);
		bool before = e->msi_attrib.masked;
		// After the number come the bits to change and then their new value: 0 unmasks, 1 masks.
		EXPECT_EQ(msi_mask_update(dev.irq, 1, 0), r.result) << r.control;
		EXPECT_EQ(e->msi_attrib.masked, r.result ? false : before) << r.control;
		EXPECT_EQ(msi_mask_update(dev.irq, 1, 1), r.result) << r.control;
		EXPECT_EQ(e->msi_attrib.masked, r.result ? true : before) << r.control;
		EXPECT_EQ(dword(0x50), r.mask_bits) << r.control;
		pci_disable_msi(&dev);
	}
}

TEST_F(PciMsi, RefusalsTouchNothing)
{
	struct row {
		const char *what;
		void (*arrange)(PciMsi *t);
		int err;
	} rows[] = {
		{"MSI off below a bridge", [](PciMsi *t) { t->parent.bus_restrictions = PCI_BUS_FLAGS_NO_MSI; }, -EINVAL},
		{"pci=nomsi", [](PciMsi *) { pci_no_msi(); }, -EINVAL},
		{"forbidden function", [](PciMsi *t) { t->dev.msi_forbidden = 1; }, -EINVAL},
		{"no capability", [](PciMsi *) { cfg[0x40] = PCI_CAP_ID_PM; }, -EINVAL},
		{"MSI-X already on", [](PciMsi *t) { t->dev.msix_on = 1; }, -EINVAL},
	};
	for (const auto &r : rows) {
		SetUp();
		r.arrange(this);
		writes = 0;
		EXPECT_EQ(pci_enable_msi(&dev), r.err) << r.what;
		EXPECT_EQ(writes, 0) << r.what;
		EXPECT_FALSE(dev.msi_on) << r.what;
		EXPECT_EQ(dev.irq, 11u) << r.what;
		// SetUp does not reset these; left set, they would refuse the next row for the wrong
		// reason.
		parent.bus_restrictions = 0;
		dev.msi_forbidden = dev.msix_on = 0;
	}
	// SetUp clears the log before each row, so this message comes from the last one, and the MSI-X
	// row has to stay last.
	EXPECT_NE(host_log.find("can't enable MSI (MSI-X already enabled)"), std::string::npos);
	struct msix_entry e[1] = {{0, 0}};
	EXPECT_EQ(pci_enable_msix(&dev, e, 0), -ERANGE);
	EXPECT_EQ(pci_enable_msix(&dev, nullptr, 1), -EINVAL);
}

// Answers are folded in from the left. A reset request replaces CAN_RECOVER and DISCONNECT and is
// not undone by a later RECOVERED. DISCONNECT replaces RECOVERED, but not the other way round, and
// a start of NONE stays NONE.
TEST(PcieRecovery, AnswersMergeAsThePortsVote)
{
	struct row {
		int start;
		std::vector<int> answers;
		int result;
	} rows[] = {
		{PCI_ERS_RESULT_CAN_RECOVER, {PCI_ERS_RESULT_NEED_RESET, PCI_ERS_RESULT_RECOVERED}, PCI_ERS_RESULT_NEED_RESET},
		{PCI_ERS_RESULT_DISCONNECT, {PCI_ERS_RESULT_NEED_RESET}, PCI_ERS_RESULT_NEED_RESET},
		{PCI_ERS_RESULT_DISCONNECT, {PCI_ERS_RESULT_RECOVERED}, PCI_ERS_RESULT_DISCONNECT},
		{PCI_ERS_RESULT_RECOVERED, {PCI_ERS_RESULT_DISCONNECT}, PCI_ERS_RESULT_DISCONNECT},
		{PCI_ERS_RESULT_NONE, {PCI_ERS_RESULT_RECOVERED}, PCI_ERS_RESULT_NONE},
	};
	for (const auto &r : rows) {
		int v = r.start;
		for (int a : r.answers)
			v = pcie_port_error_merge(v, a);
		EXPECT_EQ(v, r.result) << "from " << r.start;
	}
}

// The agent id is bus and devfn in hex: device 4, function 0 is 4 << 3 = 0x20, printed as 0020. In
// the second field of info, 2 turns "First" into "Multiple" and 1 goes with a TLP header. A status
// of 0 has layer and error reported as unaccessible.
TEST(AerReport, NamesSeverityLayerErrorAndAgent)
{
	struct pci_bus bus {};
	bus.number = 0;
	struct pci_dev port {};
	port.bus = &bus;
	port.dev_fn = PCI_DEVFN(4, 0);
	port.vendor = 0x8086;
	port.device = 0x3420;
	struct row {
		const char *what;
		struct aer_err_info info;
		std::vector<std::string> lines;
	} rows[] = {
		{"poisoned TLP",
		 {AER_NONFATAL, 0, 1u << 12, {}},
		 {"<6>+------ PCI-Express Device Error ------+\n", "<6>Error Severity\t\t: Uncorrected (Non-Fatal)\n",
		  "<6>PCIE Bus Error type\t: Transaction Layer\n", "<6>Poisoned TLP          \t: First\n",
		  "<6>Receiver ID\t\t: 0020\n",
		  "<6>VendorID=8086h, DeviceID=3420h, Bus=00h, Device=04h, Function=00h\n"}},
		{"unnamed corrected bit, more than one",
		 {AER_CORRECTABLE, 2, 1u << 2, {}},
		 {"<6>Error Severity\t\t: Corrected\n", "<6>Unknown Error Bit  2  \t: Multiple\n"}},
		{"details not read",
		 {AER_FATAL, 0, 0, {}},
		 {"<6>PCIE Bus Error type\t: (Unaccessible)\n", "<6>Unaccessible Received\t: First\n",
		  "<6>Unregistered Agent ID\t: 0020\n"}},
		{"TLP header, most significant byte first",
		 {AER_NONFATAL, 1, 1u << 18, {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10}},
		 {"<6>Malformed TLP         \t: First\n", "<6>TLP Header:\n",
		  "<6>01020304 05060708 090a0b0c 0d0e0f10\n"}},
		{"completer",
		 {AER_NONFATAL, 0, 1u << 15, {}},
		 {"<6>Completer Abort       \t: First\n", "<6>Completer ID\t\t: 0020\n"}},
	};
	for (auto &r : rows) {
		host_log.clear();
		aer_print_error(&port, &r.info);
		// Each line is looked for anywhere in the log, so neither their order nor extra lines are
		// checked.
		for (auto &l : r.lines)
			EXPECT_NE(host_log.find(l), std::string::npos) << r.what << ": " << l << " in\n" << host_log;
	}
}

// Interrupt i keeps its halves at indexes 0x10 + 2i and 0x11 + 2i, so number 2 uses 0x14 and 0x15.
// With a last index of 2, number 3 is refused. Unmasking changes the low half alone, so the high
// half is not written again.
TEST_F(PciMsi, HyperTransportIndexesUpToTheLastAndWritesOnlyChangedHalves)
{
	cfg[PCI_CAPABILITY_LIST] = 0x60; // in place of the MSI capability
	cfg[0x60] = PCI_CAP_ID_HT;
	cfg[0x63] = HT_CAPTYPE_IRQ;
	EXPECT_EQ(ht_create_irq(&dev, 3), -EINVAL) << "above the last index";
	ht_writes.clear();
	ASSERT_EQ(ht_create_irq(&dev, 2), 60);
	std::vector<std::pair<u8, u32>> first = {{0x14, 0xf8410001u}, {0x15, 0}};
	EXPECT_EQ(ht_writes, first) << "the first message goes out whole";
	ht_writes.clear();
	unmask_ht_irq(60);
	std::vector<std::pair<u8, u32>> low = {{0x14, 0xf8410000u}};
	EXPECT_EQ(ht_writes, low) << "only the half that changed";
	ht_destroy_irq(60);
	EXPECT_EQ(irq_desc[60].handler_data, nullptr);
}

} // namespace
