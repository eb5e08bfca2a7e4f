#pragma once
// Fake PCI functions: one configuration space per function, reached both
// by the early accessors and by the PCI core's calls, with hooks that let
// a test give registers behaviour. Absent functions read all ones.
// Defines the accessors: include in one file of a test only.
#include <quarn/pci.h>
#include <quarn/string.h>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace fake_pci {
inline u32 key(unsigned int bus, unsigned int slot, unsigned int func) { return bus << 16 | slot << 8 | func; }
inline std::map<u32, std::array<u8, 256>> spaces;
// Called after each dword write; may change the space.
inline std::function<void(u32 fn, int off, u32 val)> on_write;
// May replace what a dword read gives.
inline std::function<u32(u32 fn, int off, u32 val)> on_read;
inline std::vector<std::unique_ptr<struct pci_bus>> buses;
inline std::vector<std::unique_ptr<struct pci_dev>> devices;
inline int writes;
inline int puts; // references given back

inline void reset()
{
	spaces.clear();
	on_write = nullptr;
	on_read = nullptr;
	devices.clear();
	buses.clear();
	writes = 0;
	puts = 0;
}
inline std::array<u8, 256> &space(u32 fn)
{
	auto it = spaces.find(fn);
	if (it == spaces.end()) {
		it = spaces.emplace(fn, std::array<u8, 256>{}).first;
	}
	return it->second;
}
inline void set32(u32 fn, int off, u32 v) { memcpy(&space(fn)[off & 0xfc], &v, 4); }
inline u32 get32(u32 fn, int off)
{
	auto it = spaces.find(fn);
	if (it == spaces.end())
		return 0xffffffffu;
	u32 v;
	memcpy(&v, &it->second[off & 0xfc], 4);
	return on_read ? on_read(fn, off & 0xfc, v) : v;
}
inline void put32(u32 fn, int off, u32 v)
{
	writes++;
	set32(fn, off, v);
	if (on_write)
		on_write(fn, off & 0xfc, v);
}
inline struct pci_bus *bus(unsigned int nr)
{
	for (auto &b : buses)
		if (b->number == nr)
			return b.get();
	buses.push_back(std::make_unique<struct pci_bus>());
	buses.back()->number = (unsigned char)nr;
	return buses.back().get();
}
// A function present in configuration space, and as a PCI device when
// the test wants the core's view of it too.
inline struct pci_dev *add(unsigned int b, unsigned int slot, unsigned int func, u16 vendor, u16 device,
			   bool as_device = true)
{
	set32(key(b, slot, func), 0, (u32)device << 16 | vendor);
	if (!as_device)
		return nullptr;
	devices.push_back(std::make_unique<struct pci_dev>());
	struct pci_dev *d = devices.back().get();
	d->bus = bus(b);
	d->dev_fn = PCI_DEVFN(slot, func);
	d->vendor = vendor;
	d->device = device;
	return d;
}
inline u32 fn_of(struct pci_bus *b, unsigned int devfn) { return key(b->number, PCI_SLOT(devfn), PCI_FUNC(devfn)); }
} // namespace fake_pci

extern "C" {
bool early_pci_conf1_enabled(void) { return true; }
u32 early_pci_conf1_read32(u8 b, u8 s, u8 f, u8 off) { return fake_pci::get32(fake_pci::key(b, s, f), off); }
u16 early_pci_conf1_read16(u8 b, u8 s, u8 f, u8 off) { return (u16)(early_pci_conf1_read32(b, s, f, off) >> (8 * (off & 2))); }
u8 early_pci_conf1_read8(u8 b, u8 s, u8 f, u8 off) { return (u8)(early_pci_conf1_read32(b, s, f, off) >> (8 * (off & 3))); }
void early_pci_conf1_write32(u8 b, u8 s, u8 f, u8 off, u32 v) { fake_pci::put32(fake_pci::key(b, s, f), off, v); }
int pci_bus_read_config_dword(struct pci_bus *b, unsigned int devfn, int where, u32 *val)
{
	*val = fake_pci::get32(fake_pci::fn_of(b, devfn), where);
	return 0;
}
int pci_bus_read_config_word(struct pci_bus *b, unsigned int devfn, int where, u16 *val)
{
	*val = (u16)(fake_pci::get32(fake_pci::fn_of(b, devfn), where) >> (8 * (where & 2)));
	return 0;
}
int pci_bus_read_config_byte(struct pci_bus *b, unsigned int devfn, int where, u8 *val)
{
	*val = (u8)(fake_pci::get32(fake_pci::fn_of(b, devfn), where) >> (8 * (where & 3)));
	return 0;
}
int pci_bus_write_config_dword(struct pci_bus *b, unsigned int devfn, int where, u32 val)
{
	fake_pci::put32(fake_pci::fn_of(b, devfn), where, val);
	return 0;
}
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	bool past = !from;
	for (auto &d : fake_pci::devices) {
		if (past && (vendor == PCI_ANY_ID || d->vendor == vendor) && (device == PCI_ANY_ID || d->device == device))
			return d.get();
		if (d.get() == from)
			past = true;
	}
	return nullptr;
}
struct pci_dev *pci_get_slot(struct pci_bus *b, unsigned int devfn)
{
	for (auto &d : fake_pci::devices)
		if (d->bus == b && d->dev_fn == devfn)
			return d.get();
	return nullptr;
}
struct pci_dev *pci_dev_get(struct pci_dev *dev) { return dev; }
void pci_dev_put(struct pci_dev *) { fake_pci::puts++; }
}
