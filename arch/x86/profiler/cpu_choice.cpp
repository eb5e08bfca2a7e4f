// Which counter model, and which name for "cpu_type", a processor gets
// from its vendor, family and model.
#include "counter_model.h"
#include <quarn/errno.h>
#include <asm/processor.h>

// Maps a processor's vendor, family and model to a name and a counter model, or refuses it with
// -ENODEV. AMD families are looked up in a small table, Intel family 15 is split by its thread
// count, and Intel family 6 gets its name from the model ranges here. A null name, as for model
// 16, becomes a refusal in the caller.
static const char *intel_family6_type(int model)
{
	if (model <= 2)
		return "i386/ppro";
	if (model <= 5)
		return "i386/pii";
	if (model <= 8)
		return "i386/piii";
	switch (model) {
	case 9:
		return "i386/p6_mobile";
	case 10 ... 13:
		return "i386/p6";
	case 14:
		return "i386/core";
	case 15:
	case 23:
	case 26:
		return "i386/core_2";
	default:
		return nullptr;
	}
}

extern "C" int choose_counter_model(int vendor, int family, int model, int siblings_per_core, int force,
				    struct cpu_choice *out)
{
	*out = {};
	if (vendor == X86_VENDOR_AMD) {
		static constexpr struct {
			int family;
			const char *name;
		} amd[] = {{6, "i386/athlon"}, {15, "x86-64/hammer"}, {16, "x86-64/family10"}};
		for (const auto &a : amd)
			if (a.family == family) {
				*out = {a.name, &athlon_model, nullptr};
				return 0;
			}
		return -ENODEV;
	}
	if (vendor != X86_VENDOR_INTEL)
		return -ENODEV;
	if (family == 15) {
		// Models 5, 7 and above are refused unless force is nonzero; model 6 passes either way.
		if (!force && (model == 5 || model > 6))
			return -ENODEV;
		if (siblings_per_core <= 1)
			*out = {"i386/p4", &p4_model, nullptr};
		else if (siblings_per_core == 2)
			*out = {"i386/p4-ht", &p4_ht2_model, nullptr};
		else {
			// Only the message is filled in, so cpu_type and model stay null beside the error.
			out->message = "oprofile: P4 HyperThreading detected with > 2 threads\n";
			return -ENODEV;
		}
		return 0;
	}
	if (family != 6)
		return -ENODEV;
	const char *name = intel_family6_type(model);
	if (!name)
		return -ENODEV;
	*out = {name, &p6_model, nullptr};
	return 0;
}
