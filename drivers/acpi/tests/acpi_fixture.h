// Firmware tables built in host memory, their "physical" addresses being
// host addresses. The default set has the shape of QEMU's pc machine: one
// processor, one IO-APIC at 0xfec00000, IRQ 0 on pin 2, the level-triggered
// PCI lines 5, 9, 10 and 11, an HPET and a PM timer at 0x608.
#pragma once
#include <quarn/acpi.h>
#include <quarn/string.h>
#include <deque>
#include <string>
#include <vector>

extern "C" void *acpi_os_map_memory(unsigned long phys, unsigned long size) { return (void *)phys; }
extern "C" void acpi_os_unmap_memory(void *virt, unsigned long size) {}

namespace fw {

struct table {
	std::vector<u8> bytes;
	table(const char *sig, unsigned long header_size, u8 revision = 1, const char *oem = "BOCHS ",
	      const char *oem_table = "BXPC    ", u32 oem_rev = 1)
		: bytes(header_size, 0)
	{
		auto *h = hdr();
		memcpy(h->signature, sig, 4);
		h->revision = revision;
		memcpy(h->oem_id, oem, 6);
		memcpy(h->oem_table_id, oem_table, 8);
		h->oem_revision = oem_rev;
	}
	acpi_table_header *hdr() { return (acpi_table_header *)bytes.data(); }
	template <class T> T *at(unsigned long off) { return (T *)(bytes.data() + off); }
	void add(const std::vector<u8> &e) { bytes.insert(bytes.end(), e.begin(), e.end()); }
	// Length and checksum, once the bytes are final.
	void seal(bool good = true)
	{
		hdr()->length = (u32)bytes.size();
		hdr()->checksum = 0;
		u8 sum = 0;
		for (u8 b : bytes)
			sum = (u8)(sum + b);
		hdr()->checksum = (u8)(-sum + (good ? 0 : 1));
	}
};

inline std::vector<u8> lapic(u8 cpu, u8 id, u8 flags = 1) { return {0, 8, cpu, id, flags, 0, 0, 0}; }
inline std::vector<u8> ioapic(u8 id, u32 addr, u32 gsi)
{
	std::vector<u8> e = {1, 12, id, 0};
	for (int i = 0; i < 4; i++)
		e.push_back((u8)(addr >> (8 * i)));
	for (int i = 0; i < 4; i++)
		e.push_back((u8)(gsi >> (8 * i)));
	return e;
}
inline std::vector<u8> irq_override(u8 src, u32 gsi, u16 flags)
{
	return {2, 10, 0, src, (u8)gsi, (u8)(gsi >> 8), (u8)(gsi >> 16), (u8)(gsi >> 24), (u8)flags, (u8)(flags >> 8)};
}
inline std::vector<u8> lapic_nmi(u8 lint) { return {4, 6, 0xff, 0, 0, lint}; }

table madt_qemu(int cpus = 1)
{
	table t("APIC", ACPI_MADT_HEADER_SIZE);
	t.at<acpi_table_madt>(0)->address = 0xfee00000;
	t.at<acpi_table_madt>(0)->flags = 1;
	for (int i = 0; i < cpus; i++)
		t.add(lapic((u8)i, (u8)i));
	t.add(ioapic(0, 0xfec00000, 0));
	t.add(irq_override(0, 2, 0));
	for (u8 irq : {5, 9, 10, 11})
		t.add(irq_override(irq, irq, 0xd));
	t.add(lapic_nmi(1));
	return t;
}

table fadt_qemu(u8 revision = 1)
{
	table t("FACP", revision >= 3 ? sizeof(acpi_table_fadt) : 116, revision);
	auto *f = t.at<acpi_table_fadt>(0);
	f->sci_interrupt = 9;
	f->pm_timer_block = 0x608;
	f->pm_timer_length = 4;
	return t;
}

table hpet_qemu(u64 base = 0xfed00000, u8 space = 0)
{
	table t("HPET", sizeof(acpi_table_hpet));
	auto *h = t.at<acpi_table_hpet>(0);
	h->id = 0x8086a201;
	h->address.space_id = space;
	h->address.address = base;
	return t;
}

// A root pointer, a root table listing the given tables (sealed here unless
// already sealed by the caller) and the FADT's DSDT.
struct firmware {
	std::deque<table> tables;
	table root{"RSDT", sizeof(acpi_table_header)};
	acpi_table_rsdp rsdp{};
	table &add(table t, bool sealed = false)
	{
		if (!sealed)
			t.seal();
		tables.push_back(std::move(t));
		return tables.back();
	}
	unsigned long install()
	{
		for (auto &t : tables) {
			u64 a = (u64)t.bytes.data();
			std::vector<u8> e(8);
			memcpy(e.data(), &a, 8);
			root.add(e);
		}
		memcpy(root.hdr()->signature, "XSDT", 4);
		root.seal();
		memcpy(rsdp.signature, "RSD PTR ", 8);
		rsdp.revision = 2;
		rsdp.length = sizeof(rsdp);
		rsdp.xsdt_address = (u64)root.bytes.data();
		rsdp.checksum = 0;
		rsdp.extended_checksum = 0;
		u8 s = 0;
		for (int i = 0; i < 20; i++)
			s = (u8)(s + ((u8 *)&rsdp)[i]);
		rsdp.checksum = (u8)-s;
		s = 0;
		for (unsigned i = 0; i < sizeof(rsdp); i++)
			s = (u8)(s + ((u8 *)&rsdp)[i]);
		rsdp.extended_checksum = (u8)-s;
		acpi_table_reset();
		return (unsigned long)&rsdp;
	}
};

} // namespace fw
