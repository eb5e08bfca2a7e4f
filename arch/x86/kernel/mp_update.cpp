// The rewrite of the firmware's multiprocessor table, so that its
// interrupt entries show the routing the kernel found.
#include <asm/e820.h>
#include <asm/mpspec.h>
#include <asm/page.h>
#include <quarn/cmdline.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>

// "update_mptable", and "alloc_mptable[=size]" for a copy in memory of
// the kernel's own.
int mp_update_enabled, mp_alloc_new;
unsigned long mp_new_length = 4096;
u64 mp_new_phys;

extern "C" int __init update_mptable_setup(char *)
{
	mp_update_enabled = 1;
	return 0;
}
early_param("update_mptable", update_mptable_setup);

extern "C" int __init alloc_mptable_setup(char *p)
{
	mp_update_enabled = 1;
	mp_alloc_new = 1;
	if (p)
		mp_new_length = memparse(p, &p);
	return 0;
}
early_param("alloc_mptable", alloc_mptable_setup);

extern "C" void __init mp_reserve_new_table(void)
{
	if (mp_update_enabled && mp_alloc_new)
		mp_new_phys = e820_early_reserve(0x6000, mp_new_length, 4);
}

static void mp_print_intsrc(const struct mpc_config_intsrc *m)
{
	printk("Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n", m->mpc_irqtype,
	       m->mpc_irqflag & 3, (m->mpc_irqflag >> 2) & 3, m->mpc_srcbus, m->mpc_srcbusirq, m->mpc_dstapic,
	       m->mpc_dstirq);
}

// Routed PCI-style sources: vectored, level, active low.
static bool mp_routed(const struct mpc_config_intsrc *m) { return m->mpc_irqtype == mp_INT && m->mpc_irqflag == 0xf; }

static void mp_seal(void *p, unsigned long len, u8 *sum)
{
	*sum = 0;
	*sum = (u8)-mp_checksum(p, len);
}

extern "C" void mp_rewrite_table(struct intel_mp_floating *mpf, struct mp_config_table *mpc, void *area,
				 u32 area_phys)
{
	if (area && mpc->mpc_length > mp_new_length) {
		area = nullptr;
		printk(KERN_INFO "mpc_new_length is %ld, please use alloc_mptable=8k\n", (long)mp_new_length);
	}
	if (!area) {
		// Shadowed firmware memory ignores stores: a checksum byte that
		// changes nothing when rewritten says so.
		mpc->mpc_checksum = 0;
		int with_zero = mp_checksum(mpc, mpc->mpc_length);
		mpc->mpc_checksum = (char)0xff;
		int with_ff = mp_checksum(mpc, mpc->mpc_length);
		if (with_zero == with_ff) {
			printk(KERN_INFO "mpc is readonly, please try alloc_mptable instead\n");
			return;
		}
		printk(KERN_INFO "use in-positon replacing\n");
	} else {
		memcpy(area, mpc, mpc->mpc_length);
		mpc = (struct mp_config_table *)area;
		mpf->mpf_physptr = area_phys;
		mp_seal(mpf, 16, &mpf->mpf_checksum);
		printk(KERN_INFO "mpf new: %x\n", (unsigned int)__pa(mpf));
		printk(KERN_INFO "mpf_physptr new: %x\n", mpf->mpf_physptr);
	}
	printk(KERN_INFO "mpc_length %x\n", mpc->mpc_length);

	static bool claimed[MAX_IRQ_SOURCES];
	memset(claimed, 0, sizeof(claimed));
	struct mpc_config_intsrc *spare[20];
	int nr_spare = 0;
	bool wrong = false;
	u8 *p = (u8 *)mpc + sizeof(*mpc);
	for (u8 *end = (u8 *)mpc + mpc->mpc_length; p < end && !wrong;) {
		unsigned long size;
		switch (*p) {
		case MP_PROCESSOR:
			size = sizeof(struct mpc_config_processor);
			break;
		case MP_INTSRC: {
			size = sizeof(struct mpc_config_intsrc);
			if (p + size > end)
				break;
			auto *m = (struct mpc_config_intsrc *)p;
			printk(KERN_INFO "OLD ");
			mp_print_intsrc(m);
			if (!mp_routed(m))
				break;
			int i;
			for (i = 0; i < mp_irq_entries; i++) {
				const struct mpc_config_intsrc *r = &mp_irqs[i];
				if (!claimed[i] && mp_routed(r) && r->mpc_srcbus == m->mpc_srcbus &&
				    r->mpc_srcbusirq == m->mpc_srcbusirq)
					break;
			}
			if (i < mp_irq_entries) {
				claimed[i] = true;
				m->mpc_dstapic = mp_irqs[i].mpc_dstapic;
				m->mpc_dstirq = mp_irqs[i].mpc_dstirq;
				printk(KERN_INFO "NEW ");
				mp_print_intsrc(&mp_irqs[i]);
			} else if (nr_spare < 20) {
				spare[nr_spare++] = m;
			}
			break;
		}
		case MP_BUS:
		case MP_IOAPIC:
		case MP_LINTSRC:
			size = 8;
			break;
		default:
			mp_wrong_table(mpc, *p);
			wrong = true;
			size = 0;
		}
		p += size;
	}
	for (int i = 0; i < mp_irq_entries && !wrong; i++) {
		if (claimed[i] || !mp_routed(&mp_irqs[i]))
			continue;
		struct mpc_config_intsrc *m;
		if (nr_spare) {
			m = spare[--nr_spare];
			printk(KERN_INFO "*NEW* found ");
		} else if (!area) {
			// Past the firmware's table lies memory the kernel knows
			// nothing of: it is not written.
			printk(KERN_INFO "No spare slots, please try alloc_mptable instead\n");
			break;
		} else if (mpc->mpc_length + sizeof(*m) <= mp_new_length) {
			m = (struct mpc_config_intsrc *)((u8 *)mpc + mpc->mpc_length);
			mpc->mpc_length = (u16)(mpc->mpc_length + sizeof(*m));
			printk(KERN_INFO "No spare slots, try to append..., new mpc_length %x\n", mpc->mpc_length);
		} else {
			printk(KERN_ERR "mpc_new_length %lx is too small\n", mp_new_length);
			break;
		}
		*m = mp_irqs[i];
		m->mpc_type = MP_INTSRC;
		mp_print_intsrc(m);
	}
	mp_seal(mpc, mpc->mpc_length, (u8 *)&mpc->mpc_checksum);
}

static int __init mp_update_table(void)
{
	auto *mpf = (struct intel_mp_floating *)mp_floating_pointer;
	if (!mp_update_enabled || !mpf || mpf->mpf_feature1 || !mpf->mpf_physptr)
		return 0;
	auto *mpc = (struct mp_config_table *)__va(mpf->mpf_physptr);
	if (!mp_check_config_table(mpc))
		return 0;
	printk(KERN_INFO "mpf: %lx\n", __pa(mpf));
	printk(KERN_INFO "mpf_physptr: %x\n", mpf->mpf_physptr);
	// The table pointer is 32 bits wide.
	bool area = mp_new_phys && mp_new_phys + mp_new_length <= 0x100000000ull;
	mp_rewrite_table(mpf, mpc, area ? __va(mp_new_phys) : nullptr, (u32)mp_new_phys);
	return 0;
}
late_initcall(mp_update_table);
