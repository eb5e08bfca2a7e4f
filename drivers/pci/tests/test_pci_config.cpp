// The bus core's configuration access over a fake bus: alignment, the
// values a failing bus leaves, the capability walks and VPD transactions.
#include <quarn/pci.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>

// One thread: a blocked user access would never be woken here.
extern "C" {
// Runs the configuration-space code against a byte array in place of hardware. The core calls
// fake_read and fake_write through the bus's operations, and both work on the global fn, which
// tests fill by hand and inspect afterwards. SetUp resets that state and builds a bus with one
// function, so each test lays out its own capabilities. The locking and waiting calls do nothing,
// and an attempt to sleep is recorded as a test failure.
void schedule(void) { ADD_FAILURE() << "slept"; }
void prepare_to_wait(struct wait_queue_head *, struct wait_queue_entry *, int) {}
void finish_wait(struct wait_queue_head *, struct wait_queue_entry *) {}
void __wake_up(struct wait_queue_head *, unsigned int, int, void *) {}
void __mutex_init(struct mutex *, const char *, void *) {}
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}
}

namespace {

// One function's 4 KiB configuration space; a VPD capability at 0x60
// completes each request at once.
struct fake_fn {
	u8 cfg[4096];
	int fail = 0; // status the bus returns, its value left as is
	// Zero switches the VPD model off, so requests are stored but never complete.
	int vpd_cap = 0;
	u32 vpd_mem[8];
	// Counts reads and writes that reach the bus, failed reads included, so a test can show that
	// an access was refused earlier.
	int calls = 0;
} fn;

int fake_read(struct pci_bus *, unsigned int, int where, int size, u32 *val)
{
	fn.calls++;
	if (fn.fail)
		return fn.fail;
	// Starts at zero so that a byte or word read comes back with its upper bits clear.
	u32 v = 0;
	memcpy(&v, fn.cfg + where, (size_t)size);
	*val = v;
	return 0;
}

int fake_write(struct pci_bus *, unsigned int, int where, int size, u32 val)
{
	fn.calls++;
	memcpy(fn.cfg + where, &val, (size_t)size);
	if (fn.vpd_cap && where == fn.vpd_cap + PCI_VPD_ADDR) {
		u16 addr = (u16)val;
		// The address without its flag bit picks a dword, and the eight dwords repeat: address 8
		// gives index 2, and address 32 gives index 0 again.
		unsigned idx = (addr & 0x7fff) / 4 % 8;
		// The flag tells the direction, and its flip signals completion. A write request arrives
		// with it set and finishes with it clear; a read request arrives with it clear and
		// finishes with it set once the data is in place.
		if (addr & PCI_VPD_ADDR_F) {
			memcpy(&fn.vpd_mem[idx], fn.cfg + fn.vpd_cap + PCI_VPD_DATA, 4);
			addr &= 0x7fff;
		} else {
			memcpy(fn.cfg + fn.vpd_cap + PCI_VPD_DATA, &fn.vpd_mem[idx], 4);
			addr |= PCI_VPD_ADDR_F;
		}
		memcpy(fn.cfg + fn.vpd_cap + PCI_VPD_ADDR, &addr, 2);
	}
	return 0;
}

struct pci_ops fake_ops = {fake_read, fake_write};

class PciConfig : public ::testing::Test {
protected:
	struct pci_bus bus {};
	struct pci_dev dev {};
	void SetUp() override
	{
		fn = fake_fn();
		memset(fn.cfg, 0, sizeof(fn.cfg));
		bus.ops = &fake_ops;
		dev.bus = &bus;
		dev.dev_fn = PCI_DEVFN(3, 0);
		// Keeps the extended space out of reach until a test raises the size to 4096.
		dev.config_size = 256;
	}
	void cap(u8 at, u8 id, u8 next)
	{
		fn.cfg[at] = id;
		fn.cfg[at + 1] = next;
	}
	// A capability walk needs both the status bit and the first pointer; cap alone only writes an
	// entry.
	void cap_list(u8 first)
	{
		fn.cfg[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
		fn.cfg[PCI_CAPABILITY_LIST] = first;
	}
};

TEST_F(PciConfig, MisalignedAccessIsRefusedUntouched)
{
	struct row {
		int size, where;
	} rows[] = {{4, 0x3e}, {4, 0x02}, {2, 0x03}};
	for (const auto &r : rows) {
		u32 v32 = 0x1234;
		u16 v16 = 0x1234;
		int kernel = r.size == 4 ? pci_read_config_dword(&dev, r.where, &v32)
					 : pci_read_config_word(&dev, r.where, &v16);
		int user = r.size == 4 ? pci_user_cfg_read32(&dev, r.where, &v32)
				       : pci_user_cfg_read16(&dev, r.where, &v16);
		EXPECT_EQ(kernel, PCIBIOS_BAD_REGISTER_NUMBER) << r.where;
		EXPECT_EQ(user, PCIBIOS_BAD_REGISTER_NUMBER) << r.where;
		EXPECT_EQ(v32, 0x1234u);
		EXPECT_EQ(v16, 0x1234u);
		int w = r.size == 4 ? pci_user_cfg_write32(&dev, r.where, 0) : pci_write_config_word(&dev, r.where, 0);
		EXPECT_EQ(w, PCIBIOS_BAD_REGISTER_NUMBER);
	}
	// The bus was not touched once, so the refusals came from the alignment check.
	EXPECT_EQ(fn.calls, 0);
}

TEST_F(PciConfig, FailedReadLeavesZeroForKernelAndOnesForUser)
{
	fn.fail = PCIBIOS_DEVICE_NOT_FOUND;
	// 0x55 is neither of the expected results, so a value left unwritten would show.
	u32 k = 0x55, u = 0x55;
	u8 ub = 0x55;
	EXPECT_EQ(pci_read_config_dword(&dev, 0, &k), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(pci_user_cfg_read32(&dev, 0, &u), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(pci_user_cfg_read8(&dev, 1, &ub), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(k, 0u);
	EXPECT_EQ(u, 0xffffffffu);
	EXPECT_EQ(ub, 0xff);
}

TEST_F(PciConfig, BlockDoesNotNestAndUnblockOfUnblockedWarns)
{
	pci_block_user_cfg_access(&dev);
	EXPECT_EQ(dev.user_cfg_blocked, 1u);
	pci_unblock_user_cfg_access(&dev);
	EXPECT_EQ(dev.user_cfg_blocked, 0u);
	host_log.clear();
	pci_unblock_user_cfg_access(&dev);
	EXPECT_NE(host_log, "");
	// The second block must be fatal. The statement runs in a child process, so this test's own
	// device stays unblocked.
	EXPECT_DEATH(
		{
			pci_block_user_cfg_access(&dev);
			pci_block_user_cfg_access(&dev);
		},
		"");
}

TEST_F(PciConfig, CapabilityWalks)
{
	// No list bit: nothing, whatever 0x34 holds.
	fn.cfg[PCI_CAPABILITY_LIST] = 0x40;
	cap(0x40, PCI_CAP_ID_PM, 0);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_PM), 0);
	// A chain with low pointer bits set; the next match after a hit.
	cap_list(0x41);
	// The pointers 0x41 and 0x53 must be followed as 0x40 and 0x50, with the two low bits dropped.
	cap(0x40, PCI_CAP_ID_MSI, 0x53);
	cap(0x50, PCI_CAP_ID_PM, 0x60);
	cap(0x60, PCI_CAP_ID_MSI, 0x00);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_MSI), 0x40);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_PM), 0x50);
	EXPECT_EQ(pci_find_next_capability(&dev, 0x40, PCI_CAP_ID_MSI), 0x60);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_EXP), 0);
	EXPECT_EQ(pci_bus_find_capability(&bus, dev.dev_fn, PCI_CAP_ID_PM), 0x50);
	// A loop ends after the step budget; an id of 0xff ends at once.
	cap(0x60, PCI_CAP_ID_MSI, 0x40);
	fn.calls = 0;
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_EXP), 0);
	// The chain now runs 0x40, 0x50, 0x60 and back to 0x40. The bound allows one access up front
	// and two for each step of the budget.
	EXPECT_LE(fn.calls, 1 + 2 * PCI_FIND_CAP_TTL);
	// The 0xff entry still points to 0x60, where an MSI capability waits, so a result of 0 shows
	// that the walk stopped at the bad id.
	cap(0x50, 0xff, 0x60);
	EXPECT_EQ(pci_find_next_capability(&dev, 0x40, PCI_CAP_ID_MSI), 0);
	// A CardBus bridge keeps its list pointer at 0x14.
	dev.header_type = PCI_HEADER_TYPE_CARDBUS;
	// The ordinary pointer would lead to the MSI entry at 0x40 first, so getting 0x60 proves that
	// the CardBus pointer was used.
	fn.cfg[PCI_CB_CAPABILITY_LIST] = 0x60;
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_MSI), 0x60);
	dev.header_type = 3;
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_MSI), 0);
}

// Read request size in bits 12-14 of Express device control (128 << v);
// PCI-X's byte count in command bits 2-3, capped by status bits 21-22 and
// not raised behind a bus that forbids it.
TEST_F(PciConfig, TransferSizesAreEncodedAndBounded)
{
	EXPECT_EQ(pcie_get_readrq(&dev), -EINVAL);
	EXPECT_EQ(pcix_get_mmrbc(&dev), -EINVAL);
	cap_list(0x40);
	cap(0x40, PCI_CAP_ID_EXP, 0x50);
	cap(0x50, PCI_CAP_ID_PCIX, 0);
	fn.cfg[0x48] = 0x0f; // device control's low bits stay
	EXPECT_EQ(pcie_set_readrq(&dev, 4096), 0);
	// 4096 is 128 << 5, so 5 goes into bits 12-14, which are bits 4-6 of the upper byte.
	EXPECT_EQ(fn.cfg[0x49], 5 << 4);
	EXPECT_EQ(fn.cfg[0x48], 0x0f);
	EXPECT_EQ(pcie_get_readrq(&dev), 4096);
	EXPECT_EQ(pcie_set_readrq(&dev, 100), -EINVAL);
	EXPECT_EQ(pcie_set_readrq(&dev, 8192), -EINVAL);
	// 384 lies within the range but is not a power of two, so it has no encoding.
	EXPECT_EQ(pcie_set_readrq(&dev, 384), -EINVAL);
	EXPECT_EQ(pcie_get_readrq(&dev), 4096);

	// Status begins at 0x54, so its bits 21-22 are bits 5-6 of this byte. The value 1 there means
	// 512 << 1, or 1024.
	fn.cfg[0x56] = 1 << 5; // status bits 21-22: at most 1024
	EXPECT_EQ(pcix_get_max_mmrbc(&dev), 1024);
	EXPECT_EQ(pcix_get_mmrbc(&dev), 512);
	EXPECT_EQ(pcix_set_mmrbc(&dev, 2048), -E2BIG);
	EXPECT_EQ(pcix_set_mmrbc(&dev, 256), -EINVAL);
	EXPECT_EQ(pcix_set_mmrbc(&dev, 1024), 0);
	// 1024 is encoded as 1 in bits 2-3 of the command word at 0x52.
	EXPECT_EQ(fn.cfg[0x52], 1 << 2);
	EXPECT_EQ(pcix_get_mmrbc(&dev), 1024);
	EXPECT_EQ(pcix_set_mmrbc(&dev, 512), 0) << "lowering is always allowed";
	bus.bus_restrictions = PCI_BUS_FLAGS_NO_MMRBC;
	// The size was lowered to 512 just before, so this request is a raise, which the bus flag
	// forbids.
	EXPECT_EQ(pcix_set_mmrbc(&dev, 1024), -EIO);
	EXPECT_EQ(pcix_get_mmrbc(&dev), 512);
	fn.fail = PCIBIOS_DEVICE_NOT_FOUND;
	EXPECT_EQ(pcix_get_max_mmrbc(&dev), -EINVAL);
	EXPECT_EQ(pcie_get_readrq(&dev), -EINVAL) << "no capability is found on a failing bus";
}

TEST_F(PciConfig, ExtendedCapabilities)
{
	auto ext = [](int at, u16 id, int next) {
		// The id takes the low 16 bits, the version the next four and the next offset the top
		// twelve: id 1 with next 0x140 gives 0x14010001.
		u32 h = id | 1u << 16 | (u32)next << 20;
		memcpy(fn.cfg + at, &h, 4);
	};
	ext(0x100, 0x0001, 0x140);
	ext(0x140, 0x000b, 0);
	EXPECT_EQ(pci_find_ext_capability(&dev, 0x0001), 0) << "a 256-byte space is not searched";
	dev.config_size = 4096;
	EXPECT_EQ(pci_find_ext_capability(&dev, 0x0001), 0x100);
	EXPECT_EQ(pci_find_ext_capability(&dev, 0x000b), 0x140);
	EXPECT_EQ(pci_find_ext_capability(&dev, 0x0002), 0);
	// Id 2 is nowhere in the loop, so the search has to give up by itself to return at all.
	ext(0x140, 0x000b, 0x100); // a loop
	EXPECT_EQ(pci_find_ext_capability(&dev, 0x0002), 0);
	memset(fn.cfg + 0x100, 0, 4);
	// Asks for id 0 on purpose: a plain comparison of ids would match the empty header.
	EXPECT_EQ(pci_find_ext_capability(&dev, 0x0000), 0) << "an all-zero header means none";
}

TEST_F(PciConfig, HyperTransportTypesCompareUnderTheirMasks)
{
	cap_list(0x40);
	cap(0x40, PCI_CAP_ID_HT, 0x50);
	// The low five bits are set to show that only the top three count for this type. Under the
	// 5-bit mask the byte would give 0x18 and miss the slave type.
	fn.cfg[0x43] = 0x1f; // slave/primary: 3-bit type 0
	cap(0x50, PCI_CAP_ID_HT, 0x60);
	fn.cfg[0x53] = 0xa8; // 5-bit type 0xa8 (MSI mapping)
	cap(0x60, PCI_CAP_ID_HT, 0);
	// The top three bits of 0x3f give 0x20, the host type, whatever the lower bits hold.
	fn.cfg[0x63] = 0x3f; // host/secondary
	EXPECT_EQ(pci_find_ht_capability(&dev, HT_CAPTYPE_SLAVE), 0x40);
	EXPECT_EQ(pci_find_ht_capability(&dev, 0xa8), 0x50);
	EXPECT_EQ(pci_find_ht_capability(&dev, HT_CAPTYPE_HOST), 0x60);
	EXPECT_EQ(pci_find_next_ht_capability(&dev, 0x40, HT_CAPTYPE_SLAVE), 0);
	EXPECT_EQ(pci_find_ht_capability(&dev, 0xb0), 0);
}

TEST_F(PciConfig, VitalProductDataMovesOneDwordPerCall)
{
	EXPECT_EQ(pci_vpd_pci22_init(&dev), -ENODEV);
	EXPECT_EQ(dev.vpd, nullptr);
	cap_list(0x60);
	cap(0x60, PCI_CAP_ID_VPD, 0);
	fn.vpd_cap = 0x60;
	ASSERT_EQ(pci_vpd_pci22_init(&dev), 0);
	const pci_vpd_ops *ops = dev.vpd->ops;
	fn.vpd_mem[1] = 0x44332211;
	char buf[8] = {};
	// Position 6 lies in the dword at 4, whose bytes are 11 22 33 44. Only the two from offset 2
	// up to the dword's end are returned, although eight were asked for.
	EXPECT_EQ(ops->read(&dev, 6, 8, buf), 2);
	EXPECT_EQ(buf[0], 0x33);
	EXPECT_EQ(buf[1], 0x44);
	EXPECT_EQ(ops->read(&dev, 0, 0, buf), 0);
	struct row {
		int pos, size;
	} bad_reads[] = {{-1, 4}, {32769, 0}, {32760, 9}};
	for (const auto &r : bad_reads)
		EXPECT_EQ(ops->read(&dev, r.pos, r.size, buf), -EINVAL) << r.pos;
	const char data[4] = {'a', 'b', 'c', 'd'};
	EXPECT_EQ(ops->write(&dev, 8, 4, data), 4);
	EXPECT_EQ(fn.vpd_mem[2], 0x64636261u);
	// In turn: a size that is not a multiple of four, an unaligned position, a negative position
	// and a start at the very end of the space.
	struct row bad_writes[] = {{8, 3}, {6, 4}, {-4, 4}, {32768, 4}};
	for (const auto &r : bad_writes)
		EXPECT_EQ(ops->write(&dev, r.pos, r.size, data), -EINVAL) << r.pos << " " << r.size;
	// A device that never completes times the transaction out.
	fn.vpd_cap = 0;
	EXPECT_EQ(ops->read(&dev, 0, 4, buf), -ETIMEDOUT);
	ops->release(&dev);
	EXPECT_EQ(dev.vpd, nullptr);
}

} // namespace
