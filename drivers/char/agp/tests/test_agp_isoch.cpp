// The AGP 3.5 division over fake cards behind a fake bridge: bandwidth,
// transactions and request-queue slots, the fall-back when the cards ask
// for more than the bridge has, and the cards it refuses.
#include <quarn/agp_backend.h>
#include <quarn/errno.h>
#include <quarn/pci.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr int CAP = 0x58; // every fake's AGP capability

// Config space is kept as raw bytes, so one fake answers byte, word and dword reads alike; get()
// and set() go through memcpy, which has no alignment demands.
struct fake {
	struct pci_dev dev{};
	u8 cfg[256] = {};
	u32 get(int at) const
	{
		u32 v;
		memcpy(&v, cfg + at, 4);
		return v;
	}
	void set(int at, u32 v) { memcpy(cfg + at, &v, 4); }
};
// Holds pointers to the fakes local to a test, so each row assigns it again before calling
// agp_3_5_enable(). Its order is the order in which pci_get_device() walks.
std::vector<fake *> fakes; // the bridge first

// The bus plays no part in the lookup, so fakes listed together need distinct devfns; of two equal
// ones the first would answer.
fake *by_devfn(unsigned devfn)
{
	for (fake *f : fakes)
		if (f->dev.dev_fn == devfn)
			return f;
	return nullptr;
}
} // namespace

extern "C" {
const char *dev_driver_string(struct device *) { return "agpgart-test"; }
const char *dev_name(struct device *) { return "0000:00:00.0"; }
// Memory comes back zeroed, and a size of 0 becomes 1 because calloc may return null for an empty
// request, which a caller could take for failure.
void *__kmalloc(size_t size, gfp_t) { return calloc(1, size ? size : 1); }
void kfree(const void *p) { free((void *)p); }
struct pci_dev *pci_get_device(unsigned int, unsigned int, struct pci_dev *from)
{
	// The IDs are ignored and the list is walked: a null from yields the bridge, a known from
	// yields its successor, and the last entry yields null, which ends the caller's loop. With no
	// fakes the body never runs, so fakes[0] is not touched.
	for (size_t i = 0; i < fakes.size(); i++)
		if (!from)
			return &fakes[0]->dev;
		else if (&fakes[i]->dev == from)
			return i + 1 < fakes.size() ? &fakes[i + 1]->dev : nullptr;
	return nullptr;
}
void pci_dev_put(struct pci_dev *) {}
int pci_find_capability(struct pci_dev *, int cap) { return cap == 2 ? CAP : 0; }
// An absent function reads as 0 and still reports success, unlike real PCI, where such a read
// gives all ones.
#define FAKE_READ(name, type)                                                         \
	int name(struct pci_bus *, unsigned int devfn, int where, type *val)          \
	{                                                                             \
		fake *f = by_devfn(devfn);                                            \
		*val = 0;                                                             \
		if (f)                                                                \
			memcpy(val, f->cfg + where, sizeof(type));                    \
		return 0;                                                             \
	}
FAKE_READ(pci_bus_read_config_byte, u8)
FAKE_READ(pci_bus_read_config_word, u16)
FAKE_READ(pci_bus_read_config_dword, u32)
int pci_bus_write_config_dword(struct pci_bus *, unsigned int devfn, int where, u32 val)
{
	if (fake *f = by_devfn(devfn))
		f->set(where, val);
	return 0;
}
}

namespace {

// A function with an AGP capability of the given version: status, and the
// isochronous status (bandwidth, transactions, y).
void make(fake &f, unsigned devfn, u32 cls, int version, u32 status, u32 maxbw, u32 n, u32 y)
{
	// Starting from an empty fake wipes the commands that the previous row's run wrote, so the
	// expectations see this row's writes alone.
	f = fake();
	f.dev.dev_fn = devfn;
	f.dev.class_code = cls;
	// The capability-list bit of the PCI status register.
	f.cfg[PCI_STATUS] = 0x10;
	f.cfg[CAP + 2] = (u8)(version << 4);
	f.set(CAP + 4, status);
	// For the bridge's 20, 10 and 1 this packs to 0x140000 | 0xa00 | 0x40 = 0x140a40.
	f.set(CAP + 0x0c, maxbw << 16 | n << 8 | y << 6);
}

TEST(AgpIsoch, CardsShareTheBridgesPeriodAndQueue)
{
	fake bridge, a, b;
	struct row {
		const char *what;
		u32 a_bw, a_y, b_bw, b_y;
		int result;
		// The nicmd values are n << 8 | y << 6, as read back at CAP + 0x20, and the rq values are
		// queue slots. In the division row a and b hold 9 + 1 = 10 transactions, the bridge's
		// whole n, and 24 + 8 = 32 slots, its whole queue.
		u32 a_nicmd, a_rq, b_nicmd, b_rq, bridge_y;
		const char *says;
	} rows[] = {
		// y = 2 for all; n: b 4/3 = 1, a 8/3 = 2 plus the bridge's 7 left;
		// slots 2 and 18 of 20; the 12 asynchronous ones split 6 and 6.
		{"division", 8, 0, 4, 2, 0, 9u << 8 | 2u << 6, 24, 1u << 8 | 2u << 6, 8, 2, nullptr},
		{"bandwidth past the bridge's: the queue split evenly", 16, 0, 8, 0, 0, 0, 16, 0, 16, 0,
		 "<3>agpgart-test 0000:00:00.0: isochronous bandwidth required by AGP 3.0 devices exceeds that which is supported by the AGP 3.0 bridge!\n"},
		{"slots past the bridge's queue: the queue split evenly", 20, 3, 0, 0, 0, 0, 16, 0, 16, 0,
		 "falling back to non-isochronous xfer mode"},
	};
	for (const auto &r : rows) {
		// The top byte 0x20 gives 32 queue slots, and bit 17 is the isochronous support that the
		// other test leaves out. Against the bandwidth of 20 the rows ask for 8 + 4 = 12, 16 + 8 =
		// 24 and 20 + 0 = 20, so only the second exceeds it; the third fails on slots.
		make(bridge, PCI_DEVFN(0, 0), 0x060000, 3, 0x20000000u | 1u << 17 | 8, 20, 10, 1);
		make(a, PCI_DEVFN(1, 0), 0x030000, 3, 8, r.a_bw, 0, r.a_y);
		make(b, PCI_DEVFN(2, 0), 0x030000, 3, 8, r.b_bw, 0, r.b_y);
		fakes = {&bridge, &a, &b};
		struct agp_bridge_data br = {};
		br.dev = &bridge.dev;
		br.capndx = CAP;
		host_log.clear();
		EXPECT_EQ(agp_3_5_enable(&br), r.result) << r.what;
		EXPECT_EQ(a.get(CAP + 0x20), r.a_nicmd) << r.what;
		// The slots sit in the command register's top byte; comparing the whole dword also proves
		// that no other command bit was set.
		EXPECT_EQ(a.get(CAP + 8), r.a_rq << 24) << r.what;
		EXPECT_EQ(b.get(CAP + 0x20), r.b_nicmd) << r.what;
		EXPECT_EQ(b.get(CAP + 8), r.b_rq << 24) << r.what;
		// A bridge_y of 0 means unchecked: the fall-back rows make no claim about the bridge's own
		// y.
		if (r.bridge_y) {
			EXPECT_EQ((bridge.get(CAP + 0x20) >> 6) & 3, r.bridge_y) << r.what;
		}
		if (r.says) {
			EXPECT_NE(host_log.find(r.says), std::string::npos) << r.what << ": " << host_log;
		} else {
			EXPECT_EQ(host_log, "") << r.what;
		}
	}
}

TEST(AgpIsoch, OnlyAgp3CardsInAgp3ModeBehindAnIsochronousBridge)
{
	fake bridge, card, other;
	struct row {
		const char *what;
		// Bit 17 separates the first row's 0x20000008 from the 0x20020008 of the others, so those
		// get past the bridge check and are decided by the card.
		u32 bridge_status;
		u32 card_cls;
		int version;
		u32 card_status;
		int result;
		const char *says;
	} rows[] = {
		{"bridge without isochronous support", 0x20000008, 0x030000, 3, 8, -ENODEV, nullptr},
		{"AGP 2.0 card", 0x20020008, 0x030000, 2, 8, -ENODEV,
		 "woah!  AGP 2.0 device 0000:00:00.0 on secondary bus of AGP 3.5 bridge operating with AGP 3.0 electricals!\n"},
		{"AGP 3 card in 2.x mode", 0x20020008, 0x040000, 3, 0, -ENODEV,
		 "woah!  AGP 3.x device 0000:00:00.0 not operating in AGP 3.x mode"},
		{"no display or multimedia function: nothing to divide", 0x20020008, 0x020000, 3, 8, 0, nullptr},
	};
	for (const auto &r : rows) {
		make(bridge, PCI_DEVFN(0, 0), 0x060000, 3, r.bridge_status, 20, 10, 1);
		make(card, PCI_DEVFN(1, 0), r.card_cls, r.version, r.card_status, 4, 0, 0);
		// A network-class function with version 0 stands last on the bus, and the final row still
		// expects success with it present.
		make(other, PCI_DEVFN(2, 0), 0x020000, 0, 0, 0, 0, 0);
		fakes = {&bridge, &card, &other};
		struct agp_bridge_data br = {};
		br.dev = &bridge.dev;
		br.capndx = CAP;
		host_log.clear();
		EXPECT_EQ(agp_3_5_enable(&br), r.result) << r.what;
		// make() left this register 0, so any command written before the refusal would show here.
		EXPECT_EQ(card.get(CAP + 8), 0u) << r.what << ": nothing written";
		if (r.says) {
			EXPECT_NE(host_log.find(r.says), std::string::npos) << r.what << ": " << host_log;
		} else {
			EXPECT_EQ(host_log, "") << r.what;
		}
	}
}

} // namespace
