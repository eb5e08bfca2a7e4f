// Machine set-up: turns the boot loader's data into the kernel's view of
// the machine, in an order that matters. The options parsed with the
// command line steer everything after them, the end of RAM must be known
// before the direct mapping, and the RAM disk must be moved before the
// boot allocator takes over the early reservations.
#include <quarn/vt.h>
#include <quarn/compiler.h>
#include <quarn/bootmem.h>
#include <quarn/dma-mapping.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/mtrr.h>
#include <asm/processor.h>

// The memory code's set-up steps; their headers declare them once they
// land (include2/asm/ioremap.h, include2/asm/pgtable.h).
EXTERN_C_BEGIN
void early_ioremap_init(void);
void *early_ioremap(unsigned long phys, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
unsigned long init_memory_mapping(unsigned long start, unsigned long end);
void paging_zones_init(void);
EXTERN_C_END

// Steps of other subsystems that the start-up sequence calls in order.
EXTERN_C_BEGIN
void check_efer(void);
void early_pci_dump_all(void);
void dmi_scan_bios_area(void);
void gart_e820_fixup(void);
void mp_reserve_new_table(void);
void vsmp_detect(void);
void io_delay_quirks(void);
int acpi_tables_early_init(void);
int mp_find_tables(int reserve);
void map_vsyscall(void);
void early_chipset_quirks(void);
int acpi_platform_init(void);
void mp_read_config(void);
void fill_possible_cpus(void);
void map_local_apic(void);
void ioapic_init_mappings(void);
EXTERN_C_END

EXTERN_C_BEGIN
extern char _text[], _etext[], _edata[], __bss_start[], __bss_stop[], _end[];

unsigned long highest_ram_pfn;
unsigned long low_ram_end_pfn;
unsigned long low_mapped_end_pfn;
unsigned long mapped_end_pfn;
unsigned long num_physpages;
EXPORT_SYMBOL(num_physpages);
void *high_memory;
EXPORT_SYMBOL(high_memory);
unsigned long initrd_area_start, initrd_area_end;
unsigned long bdinfo_start;
EXPORT_SYMBOL(bdinfo_start);

// What the loader said about the root device and the RAM-disk image, for
// root mounting.
unsigned int boot_root_dev;
unsigned int boot_ramdisk_image_start;
int boot_ramdisk_prompt;
int boot_ramdisk_load;
int boot_root_readonly = 1;

u16 saved_video_mode;
u8 screen_info[64];
EXPORT_SYMBOL(screen_info);
u8 edid_info[128];

// Low memory kept for the DMA remappers' tables and the bounce pool
// (dma32_size= bytes); dma_mapping_setup gives it back to the boot
// allocator just before they take theirs.
void *dma32_bootmem_ptr;
EXTERN_C_END

static __initdata char arch_cmdline[COMMAND_LINE_SIZE];

static struct resource code_resource = {.name = "Kernel code", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};
static struct resource data_resource = {.name = "Kernel data", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};
static struct resource bss_resource = {.name = "Kernel bss", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};
struct resource crashk_res = {.name = "Crash kernel", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};

#define STANDARD_IO(n, s, e) {.start = (s), .end = (e), .name = (n), .flags = IORESOURCE_BUSY | IORESOURCE_IO}
static struct resource standard_io_resources[] = {
	STANDARD_IO("dma1", 0x00, 0x1f),
	STANDARD_IO("pic1", 0x20, 0x21),
	STANDARD_IO("timer0", 0x40, 0x43),
	STANDARD_IO("timer1", 0x50, 0x53),
	STANDARD_IO("keyboard", 0x60, 0x60),
	STANDARD_IO("keyboard", 0x64, 0x64),
	STANDARD_IO("dma page reg", 0x80, 0x8f),
	STANDARD_IO("pic2", 0xa0, 0xa1),
	STANDARD_IO("dma2", 0xc0, 0xdf),
	STANDARD_IO("fpu", 0xf0, 0xff),
};

static bool has_setup_data(void) { return boot_params.version > 0x208; }

// Walks the loader's setup-data list, mapping each record's first bytes.
template <typename F> static void __init walk_setup_data(unsigned long map_len, F fn)
{
	u64 pa = boot_params.setup_data;
	while (pa) {
		auto *rec = (struct setup_data *)early_ioremap(pa, map_len);
		if (!rec)
			return;
		u64 next = rec->next;
		fn(rec, pa);
		early_iounmap(rec, map_len);
		pa = next;
	}
}

static void __init parse_setup_data(void)
{
	walk_setup_data(4096, [](struct setup_data *rec, u64 pa) {
		if (rec->type == SETUP_E820_EXT)
			e820_add_extended(rec, pa);
	});
}

static void __init retype_setup_data(void)
{
	bool found = false;
	walk_setup_data(sizeof(struct setup_data), [&](struct setup_data *rec, u64 pa) {
		found = true;
		e820_retype(pa, sizeof(*rec) + rec->len, E820_RAM, E820_RESERVED_KERN);
	});
	if (!found)
		return;
	(void)e820_sanitize(e820.map, E820MAX, &e820.nr_map); // a map it refuses is left as it was
	e820_firmware = e820;
	printk(KERN_INFO "extended physical RAM map:\n");
	e820_print("reserve setup_data");
}

static void __init reserve_setup_data(void)
{
	walk_setup_data(sizeof(struct setup_data), [](struct setup_data *rec, u64 pa) {
		char name[16];
		snprintf(name, sizeof(name), "setup data %x", rec->type);
		early_reserve(pa, pa + sizeof(*rec) + rec->len, name);
	});
}

static void __init copy_boot_settings(void)
{
	u16 root = boot_params.root_dev;
	boot_root_dev = ((root >> 8) & 0xff) << 20 | (root & 0xff);
	__builtin_memcpy(screen_info, &boot_params.screen_info, sizeof(screen_info));
	__builtin_memcpy(edid_info, boot_params.edid_info, sizeof(edid_info));
	saved_video_mode = boot_params.vid_mode;
	bootloader_type = boot_params.loader_type;
	u16 rd = boot_params.ramdisk_word;
	boot_ramdisk_image_start = rd & 0x7ff;
	boot_ramdisk_prompt = (rd >> 14) & 1;
	boot_ramdisk_load = (rd >> 15) & 1;
}

static void __init fill_kernel_resources(void)
{
	code_resource.start = __pa_symbol(_text);
	code_resource.end = __pa_symbol(_etext) - 1;
	data_resource.start = __pa_symbol(_etext);
	data_resource.end = __pa_symbol(_edata) - 1;
	bss_resource.start = __pa_symbol(__bss_start);
	bss_resource.end = __pa_symbol(__bss_stop) - 1;
}

static void __init find_end_of_ram(void)
{
	highest_ram_pfn = e820_ram_end_pfn();
	mp_reserve_new_table();
	mtrr_boot_init();
	if (mtrr_trim_memory(highest_ram_pfn))
		highest_ram_pfn = e820_ram_end_pfn();
	num_physpages = highest_ram_pfn;
	low_ram_end_pfn = highest_ram_pfn > LOW_RAM_LIMIT_PFN ? e820_low_ram_end_pfn() : highest_ram_pfn;
	high_memory = __va(highest_ram_pfn << 12);
}

static void __init map_all_ram(void)
{
	low_mapped_end_pfn = mapped_end_pfn = init_memory_mapping(0, low_ram_end_pfn << 12);
	if (highest_ram_pfn > low_ram_end_pfn) {
		mapped_end_pfn = init_memory_mapping(1ul << 32, highest_ram_pfn << 12);
		low_ram_end_pfn = highest_ram_pfn;
	}
}

#define INITRD_COPY_CHUNK 0x40000ul

extern "C" void __init reserve_initrd(void)
{
	u64 start = boot_params.ramdisk_image;
	u64 size = boot_params.ramdisk_size;
	u64 end = start + size;
	u64 low_end = (u64)low_mapped_end_pfn << 12;
	if (!boot_params.loader_type || !start || !size)
		return;
	initrd_area_start = 0;
	if (size >= low_end / 2) {
		early_unreserve(start, end);
		printk(KERN_ERR "initrd too large to handle, disabling initrd\n");
		return;
	}
	printk(KERN_INFO "RAMDISK: %08llx - %08llx\n", (unsigned long long)start,
	       (unsigned long long)end);
	if (end <= low_end) {
		initrd_area_start = (unsigned long)__va(start);
		initrd_area_end = initrd_area_start + size;
		return;
	}

	u64 to = e820_find_free_area(0, low_end, size, 4096);
	if (to == ~0ull)
		panic("Cannot find place for new RAMDISK of size %lld\n", (long long)size);
	early_reserve(to, to + size, "NEW RAMDISK");
	initrd_area_start = (unsigned long)__va(to);
	initrd_area_end = initrd_area_start + size;
	printk(KERN_INFO "Allocated new RAMDISK: %08llx - %08llx\n", (unsigned long long)to,
	       (unsigned long long)(to + size));

	// What lies in the direct mapping is copied through it; the rest in
	// temporary mappings of at most one chunk each.
	u64 from = start, left = size;
	char *dst = (char *)__va(to);
	if (from < low_end) {
		u64 n = low_end - from;
		__builtin_memmove(dst, __va(from), n);
		from += n;
		dst += n;
		left -= n;
	}
	while (left) {
		u64 off = from & 4095;
		u64 n = min(left, INITRD_COPY_CHUNK - off);
		char *src = (char *)early_ioremap(from - off, off + n);
		if (!src)
			panic("Cannot find place for new RAMDISK of size %lld\n", (long long)size);
		__builtin_memcpy(dst, src + off, n);
		early_iounmap(src, off + n);
		from += n;
		dst += n;
		left -= n;
	}
	printk(KERN_INFO "Move RAMDISK from %016llx - %016llx to %08llx - %08llx\n",
	       (unsigned long long)start, (unsigned long long)end - 1, (unsigned long long)to,
	       (unsigned long long)(to + size - 1));
	early_unreserve(start, end);
}

#define CRASH_KERNEL_SIZE 0x4000000ul
#define CRASH_KERNEL_ALIGN 0x1000000ul

extern "C" u64 __init find_and_reserve_crash_area(u64 size)
{
	for (u64 from = 0;;) {
		u64 at = e820_find_free_area(from, ~0ull, size, CRASH_KERNEL_ALIGN);
		if (at == ~0ull)
			return ~0ull;
		if (reserve_boot_memory(at, size, BOOTMEM_NO_OVERLAP) == 0)
			return at;
		from = at + CRASH_KERNEL_ALIGN;
	}
}

extern "C" void __init reserve_crash_kernel(void)
{
	// Page frame 0 is the lowest the boot allocator manages here.
	unsigned long total = low_ram_end_pfn << 12;
	u64 at = find_and_reserve_crash_area(CRASH_KERNEL_SIZE);
	if (at == ~0ull) {
		printk(KERN_INFO "crashkernel reservation failed. No suitable area found.\n");
		return;
	}
	printk(KERN_INFO "Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n",
	       (long)(CRASH_KERNEL_SIZE >> 20), (long)(at >> 20), (long)(total >> 20));
	crashk_res.start = at;
	crashk_res.end = at + CRASH_KERNEL_SIZE - 1;
	(void)insert_resource(&iomem_resource, &crashk_res);
}

#define DMA32_ALIGN (64ul << 20)

extern "C" void __init dma32_reserve(void)
{
	if (highest_ram_pfn <= LOW_RAM_LIMIT_PFN)
		return;
	dma32_reserve_size = ALIGN(dma32_reserve_size, DMA32_ALIGN);
	if (dma32_reserve_size)
		dma32_bootmem_ptr = bootmem_alloc_nopanic(dma32_reserve_size, DMA32_ALIGN, 512ul << 20);
	if (!dma32_bootmem_ptr)
		dma32_reserve_size = 0;
}

static void __init request_standard_resources(void)
{
	for (auto &r : standard_io_resources)
		(void)request_resource(&ioport_resource, &r);
}

extern "C" void __init machine_setup(char **cmdline_p)
{
	printk(KERN_INFO "Command line: %s\n", boot_cmdline);
	early_cpu_init();
	early_ioremap_init();
	copy_boot_settings();
	e820_setup();
	if (has_setup_data())
		parse_setup_data();
	if (has_setup_data())
		retype_setup_data();
	if (!boot_params.root_flags)
		boot_root_readonly = 0;
	fill_kernel_resources();

	// Options parsed here steer everything below.
	strlcpy(boot_command_line, boot_cmdline, COMMAND_LINE_SIZE);
	strlcpy(arch_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = arch_cmdline;
	parse_early_options();

	check_efer();
	if (has_setup_data())
		reserve_setup_data();
	early_pci_dump_all();
	finish_e820_parsing();
	dmi_scan_bios_area();
	(void)insert_resource(&iomem_resource, &code_resource);
	(void)insert_resource(&iomem_resource, &data_resource);
	(void)insert_resource(&iomem_resource, &bss_resource);
	gart_e820_fixup();

	find_end_of_ram();
	map_all_ram();
	reserve_initrd();
	bdinfo_start = (unsigned long)__va(boot_params.bdinfo);
	vsmp_detect();
	io_delay_quirks();
	acpi_tables_early_init();

	// The boot allocator takes the early reservations over.
	bootmem_init_contig(0, highest_ram_pfn);
	bool mp_found = mp_find_tables(1);
	reserve_crash_kernel();
	dma32_reserve();
	paging_zones_init();
	map_vsyscall();
	early_chipset_quirks();
	acpi_platform_init();
	if (mp_found)
		mp_read_config();
	fill_possible_cpus();
	map_local_apic();
	ioapic_init_mappings();

	e820_publish_resources();
	request_standard_resources();
	e820_choose_pci_gap();
	// The text console; it hands over to the dummy one when it finds no screen.
	vt_default_consw = &vga_con;
}

// start_kernel calls the routine by its older name.
extern "C" void setup_arch(char **cmdline_p) __attribute__((alias("machine_setup")));
