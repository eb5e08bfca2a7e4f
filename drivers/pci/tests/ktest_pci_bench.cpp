// PCI costs, run only when named ("ktest=pci_bench"), under "-icount
// shift=0" for repeatable figures: a configuration dword read of the host
// bridge (type 1 on pc, MMCONFIG on q35) and of an extended register where a
// function has one, and an edu interrupt from the write that raises it to
// its MSI handler.
#include <quarn/pci.h>
#include <quarn/msi.h>
#include <quarn/delay.h>
#include <quarn/irq.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/sort.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/processor.h>

namespace {

// Times configuration reads and edu interrupts in timestamp-counter cycles and prints the median
// of each series. The measuring code fills the shared samples array and passes the number of valid
// entries to report, which sorts the array in place, so each series must be reported before the
// next one is taken. For the interrupt, the handler records its own arrival time and the test
// subtracts the time of the raise. The count is odd, so samples[500] is the exact middle of a full
// run.
constexpr int runs = 1001;
u64 samples[runs];

int cmp_u64(const void *a, const void *b)
{
	u64 x = *(const u64 *)a, y = *(const u64 *)b;
	// Compares instead of subtracting, since a 64-bit difference need not fit the int result.
	return x < y ? -1 : x > y;
}

void report(struct ktest *t, const char *what, int n)
{
	KEXPECT(t, n > 0);
	if (n <= 0)
		return;
	sort(samples, n, sizeof(samples[0]), cmp_u64, nullptr);
	printk(KERN_INFO "bench: %s: median %llu cycles (%d runs)\n", what, (unsigned long long)samples[n / 2], n);
}

int time_config_reads(struct pci_dev *dev, int where, u32 *last)
{
	for (int i = 0; i < runs; i++) {
		u64 t0 = rdtsc();
		int err = pci_read_config_dword(dev, where, last);
		samples[i] = rdtsc() - t0;
		// A failed read makes the whole series worthless; the 0 returned here makes report fail
		// the test.
		if (err)
			return 0;
	}
	return runs;
}

void config_dword_read(struct ktest *t)
{
	struct pci_dev *host = pci_get_bus_and_slot(0, PCI_DEVFN(0, 0));
	KEXPECT(t, host != nullptr);
	if (!host)
		return;
	u32 id = 0;
	report(t, "config dword read at 0x0", time_config_reads(host, PCI_VENDOR_ID, &id));
	// The vendor fills the low half of the dword and the device the high half: vendor 0x8086 with
	// device 0x29c0 reads 0x29c08086.
	KEXPECT_EQ(t, id, (u32)host->device << 16 | host->vendor);
	pci_dev_put(host);
	// Only a function with 4 KiB of configuration space has one.
	struct pci_dev *dev = nullptr;
	// Each call drops the reference on the function passed in and takes one on the next. Leaving
	// by break therefore keeps one reference to put, and running off the end leaves null.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		if (dev->config_size > 256)
			break;
	if (dev) {
		report(t, "config dword read at 0x100", time_config_reads(dev, 0x100, &id));
		pci_dev_put(dev);
	}
}

#define EDU_IRQ_STATUS 0x24
#define EDU_IRQ_RAISE 0x60
#define EDU_IRQ_ACK 0x64

struct edu_bench {
	volatile u8 *regs;
	volatile u64 arrived;
	volatile unsigned int count;
};

irqreturn_t edu_bench_interrupt(int, void *data)
{
	// The time is taken before the register accesses, so their cost stays out of the sample.
	u64 now = rdtsc();
	auto *s = (struct edu_bench *)data;
	u32 status = readl(s->regs + EDU_IRQ_STATUS);
	if (!status)
		return 0;
	writel(status, s->regs + EDU_IRQ_ACK);
	// The arrival time is stored before the count, because the test reads it as soon as the count
	// changes.
	s->arrived = now;
	s->count = s->count + 1;
	return IRQ_HANDLED;
}

void edu_msi_raise_to_handler(struct ktest *t)
{
	struct pci_dev *edu = pci_get_device(0x1234, 0x11e8, nullptr);
	if (!edu) {
		printk(KERN_INFO "bench: no edu function (-device edu): its MSI not measured\n");
		return;
	}
	static struct edu_bench s;
	KEXPECT_EQ(t, pci_enable_device(edu), 0);
	s.regs = (volatile u8 *)ioremap_nocache((unsigned long)edu->resource[0].start, 0x1000);
	KEXPECT(t, s.regs != nullptr);
	pci_set_master(edu);
	if (s.regs && pci_enable_msi(edu) == 0) {
		s.count = 0;
		if (request_irq(edu->irq, edu_bench_interrupt, 0, "edu-bench", &s) == 0) {
			int n = 0;
			for (int i = 0; i < runs; i++) {
				unsigned int before = s.count;
				u64 t0 = rdtsc();
				writel(1, s.regs + EDU_IRQ_RAISE);
				// The wait is bounded at 10000 steps of a microsecond, about 10 ms. Its delays do
				// not distort the sample, which ends at the handler's own timestamp.
				for (int spin = 0; spin < 10000 && s.count == before; spin++)
					udelay(1);
				if (s.count == before)
					break;
				samples[n++] = s.arrived - t0;
			}
			// A lost interrupt leaves n short and fails here; the samples gathered until then are
			// still reported.
			KEXPECT_EQ(t, n, runs);
			report(t, "edu MSI from raise to handler", n);
			free_irq(edu->irq, &s);
		} else {
			KEXPECT(t, false);
		}
		pci_disable_msi(edu);
	} else {
		KEXPECT(t, false);
	}
	if (s.regs)
		iounmap(s.regs);
	pci_disable_device(edu);
	pci_dev_put(edu);
}

} // namespace

KTEST_SUITE_EXPLICIT(pci_bench, "pci_bench", KTEST_LATE, {"config_dword_read", config_dword_read},
		     {"edu_msi_raise_to_handler", edu_msi_raise_to_handler});
