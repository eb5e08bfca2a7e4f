// The namespace the kernel loaded from the firmware: its objects, the
// routing table's shape, the region conflict check against the firmware's
// own regions; and the samplers of the evaluation benchmarks.
#include <quarn/acpi.h>
#include <quarn/acpi_ns.h>
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/processor.h>

namespace {

void namespace_has_the_root_bridge_and_links(struct ktest *t)
{
	acpi_handle h;
	KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB_.PCI0", &h), (acpi_status)AE_OK);
	KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB_.LNKA", &h), (acpi_status)AE_OK);
	KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_S5_", &h), (acpi_status)AE_OK);
	KEXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB_.NONE", &h), (acpi_status)AE_NOT_FOUND);
}

void routing_table_is_a_package_of_four_element_entries(struct ktest *t)
{
	struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status s = acpi_evaluate_object(nullptr, "\\_SB_.PCI0._PRT", nullptr, &b);
	KEXPECT_EQ(t, s, (acpi_status)AE_OK);
	if (s != AE_OK)
		return;
	auto *o = (union acpi_object *)b.pointer;
	KEXPECT_EQ(t, o->type, (u32)ACPI_TYPE_PACKAGE);
	KEXPECT(t, o->package.count >= 32);
	for (u32 i = 0; i < o->package.count; i++) {
		union acpi_object *e = &o->package.elements[i];
		KEXPECT(t, e->type == ACPI_TYPE_PACKAGE && e->package.count == 4);
		if (e->type != ACPI_TYPE_PACKAGE || e->package.count != 4)
			break;
		KEXPECT_EQ(t, e->package.elements[0].integer.value & 0xffff, 0xffffull);
		KEXPECT_EQ(t, e->package.elements[2].type, (u32)ACPI_TYPE_LOCAL_REFERENCE);
	}
	kfree(b.pointer);
}

} // namespace

// LNKA's _STA: a method reading the router's register through a PCI
// configuration field (the bench suite, kernel/tests/ktest_bench.cpp).
EXTERN_C int acpi_eval_sta_samples(struct ktest *t, u64 *samples, int runs)
{
	acpi_handle h;
	if (acpi_get_handle(nullptr, "\\_SB_.LNKA", &h) != AE_OK) {
		ktest_fail(t, __FILE__, __LINE__, "no \\_SB_.LNKA");
		return 0;
	}
	int n = 0;
	for (; n < runs; n++) {
		u64 v;
		u64 t0 = rdtsc();
		acpi_status s = acpi_evaluate_integer(h, "_STA", nullptr, &v);
		samples[n] = rdtsc() - t0;
		if (s != AE_OK) {
			ktest_fail(t, __FILE__, __LINE__, "_STA: %s", acpi_format_exception(s));
			break;
		}
	}
	return n;
}

// The root bridge's _PRT, its result freed outside the measured span.
EXTERN_C int acpi_eval_prt_samples(struct ktest *t, u64 *samples, int runs)
{
	int n = 0;
	for (; n < runs; n++) {
		struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
		u64 t0 = rdtsc();
		acpi_status s = acpi_evaluate_object(nullptr, "\\_SB_.PCI0._PRT", nullptr, &b);
		samples[n] = rdtsc() - t0;
		if (s != AE_OK) {
			ktest_fail(t, __FILE__, __LINE__, "_PRT: %s", acpi_format_exception(s));
			break;
		}
		kfree(b.pointer);
	}
	return n;
}

KTEST_SUITE(acpi, "acpi", KTEST_LATE,
	    {"namespace_has_the_root_bridge_and_links", namespace_has_the_root_bridge_and_links},
	    {"routing_table_is_a_package_of_four_element_entries", routing_table_is_a_package_of_four_element_entries});
