/* Linked at 32 MiB, above the kernel image and its uninitialised data. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(pvh_entry)

PHDRS {
	text PT_LOAD FLAGS(7);
	note PT_NOTE;
}

SECTIONS
{
	. = 0x2000000;
	.text : { *(.text) } :text
	.rodata : { *(.rodata) } :text
	.note.pvh : { *(.note.pvh) } :text :note
	.bss : { *(.bss) } :text
	/DISCARD/ : { *(.note.GNU-stack) *(.comment) }
}
