/* The image runs at 0xffffffff80200000, loaded at physical 0x200000. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(image_entry)

START_MAP = 0xffffffff80000000;
jiffies = jiffies_64;

PHDRS {
	text PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = 0xffffffff80200000;
	_text = .;
	.text : AT(ADDR(.text) - START_MAP) {
		KEEP(*(.text.head))
		. = ALIGN(4096);
		_stext = .;
		*(.text .text.*)
		. = ALIGN(16);
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		/* What the probe trap path runs: never itself probed. */
		__kprobes_text_start = .;
		*(.kprobes.text)
		__kprobes_text_end = .;
		_etext = .;
	} :text

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - START_MAP) {
		__start_rodata = .;
		*(.rodata .rodata.*)
	}
	/* Exported symbols and their checksums, entry i of each pair together. */
	. = ALIGN(8);
	__ksymtab : AT(ADDR(__ksymtab) - START_MAP) {
		__start___ksymtab = .;
		KEEP(*(__ksymtab))
		__stop___ksymtab = .;
	}
	__ksymtab_gpl : AT(ADDR(__ksymtab_gpl) - START_MAP) {
		__start___ksymtab_gpl = .;
		KEEP(*(__ksymtab_gpl))
		__stop___ksymtab_gpl = .;
	}
	__kcrctab : AT(ADDR(__kcrctab) - START_MAP) {
		__start___kcrctab = .;
		KEEP(*(__kcrctab))
		__stop___kcrctab = .;
	}
	__kcrctab_gpl : AT(ADDR(__kcrctab_gpl) - START_MAP) {
		__start___kcrctab_gpl = .;
		KEEP(*(__kcrctab_gpl))
		__stop___kcrctab_gpl = .;
	}
	__ksymtab_strings : AT(ADDR(__ksymtab_strings) - START_MAP) {
		KEEP(*(__ksymtab_strings))
	}
	/* The kernel symbol table, generated between links (tools/image). */
	. = ALIGN(8);
	__kallsyms : AT(ADDR(__kallsyms) - START_MAP) {
		KEEP(*(__kallsyms))
	}
	. = ALIGN(8);
	__bug_table : AT(ADDR(__bug_table) - START_MAP) {
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
	}
	. = ALIGN(8);
	__ex_table : AT(ADDR(__ex_table) - START_MAP) {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	}
	. = ALIGN(8);
	__param : AT(ADDR(__param) - START_MAP) {
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
	}
	/* The processor vendors, collected at link time. */
	. = ALIGN(8);
	x86_cpu_dev : AT(ADDR(x86_cpu_dev) - START_MAP) {
		__start_x86_cpu_dev = .;
		KEEP(*(x86_cpu_dev))
		__stop_x86_cpu_dev = .;
	}
	. = ALIGN(8);
	ktest_suites : AT(ADDR(ktest_suites) - START_MAP) {
		__start_ktest_suites = .;
		KEEP(*(ktest_suites))
		__stop_ktest_suites = .;
	}
	/* Nothing runs constructors: a global that needs one fails the link. */
	.init_array : AT(ADDR(.init_array) - START_MAP) {
		KEEP(*(.init_array .init_array.* .ctors .ctors.*))
	}
	__end_rodata = .;

	/* The per-CPU template, which every processor runs on a copy of;
	 * ahead of .data so that the .data.* pattern does not take it. */
	. = ALIGN(4096);
	.data.percpu : AT(ADDR(.data.percpu) - START_MAP) {
		__per_cpu_start = .;
		*(.data.percpu)
		__per_cpu_end = .;
	}

	. = ALIGN(8192);
	.data : AT(ADDR(.data) - START_MAP) {
		_sdata = .;
		*(.data.init_task)
		*(.data.page_aligned)
		*(.data .data.*)
		_edata = .;
	}

	/* The vsyscall page, mapped for user mode at 0xffffffffff600000 as
	 * well; each part at its fixed offset (a part that outgrows its room
	 * fails the link). */
	. = ALIGN(4096);
	.vsyscall : AT(ADDR(.vsyscall) - START_MAP) {
		__vsyscall_0 = .;
		KEEP(*(.vsyscall_0))
		. = 0x100;
		KEEP(*(.vsyscall_vread))
		. = 0x180;
		KEEP(*(.vsyscall_gtod_data))
		. = 0x400;
		KEEP(*(.vsyscall_1))
		. = 0x800;
		KEEP(*(.vsyscall_2))
		. = 0x860;
		KEEP(*(.vsyscall_vgetcpu_mode))
		. = 0x880;
		KEEP(*(.vsyscall_jiffies))
		. = 0x1000;
	}

	/* Addresses of the LOCK prefixes, kept for later processor changes. */
	. = ALIGN(4096);
	.smp_locks : AT(ADDR(.smp_locks) - START_MAP) {
		__smp_locks = .;
		KEEP(*(.smp_locks))
		__smp_locks_end = .;
	}
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - START_MAP) {
		_sinittext = .;
		*(.init.text)
		_einittext = .;
	}
	.init.data : AT(ADDR(.init.data) - START_MAP) {
		*(.init.data) *(.init.rodata)
		. = ALIGN(8);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__early_initcall_end = .;
		KEEP(*(.initcall1.init))
		KEEP(*(.initcall2.init))
		KEEP(*(.initcall3.init))
		KEEP(*(.initcall4.init))
		KEEP(*(.initcall5.init))
		KEEP(*(.initcallrootfs.init))
		KEEP(*(.initcall6.init))
		KEEP(*(.initcall7.init))
		KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
	}
	/* Patch sites and their replacements, applied once at boot. */
	. = ALIGN(8);
	.altinstructions : AT(ADDR(.altinstructions) - START_MAP) {
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
	}
	.altinstr_replacement : AT(ADDR(.altinstr_replacement) - START_MAP) {
		KEEP(*(.altinstr_replacement))
	}
	. = ALIGN(4096);
	__init_end = .;

	/* The uninitialised data starts with the zero page. */
	.bss (NOLOAD) : AT(ADDR(.bss) - START_MAP) {
		__bss_start = .;
		*(.bss.zero_page)
		*(.bss.page_aligned)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		__bss_stop = .;
	}
	_end = .;

	/DISCARD/ : {
		*(.note.GNU-stack) *(.comment) *(.eh_frame) *(.note.gnu.property)
	}
}
ASSERT(empty_zero_page == __bss_start, "the zero page must open the uninitialised data")
ASSERT(SIZEOF(.init_array) == 0, "a global needs a run-time constructor: make it constinit or constexpr")
ASSERT(_end - _text <= 0x1ffff000, "the image must fit its 512 MiB mapping")
