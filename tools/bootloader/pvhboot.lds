/* Linked at 1 MiB, below the kernel's place at 2 MiB; the carried image
 * comes last, since the copy to 2 MiB may overlap it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(pvh_entry)

PHDRS {
	text PT_LOAD FLAGS(7);
	note PT_NOTE;
}

SECTIONS
{
	. = 0x100000;
	.text : { *(.text) } :text
	.rodata : { *(.rodata) } :text
	.note.pvh : { *(.note.pvh) } :text :note
	.bss : { *(.bss) } :text
	.kernel_image : { *(.kernel_image) } :text
	/DISCARD/ : { *(.note.GNU-stack) *(.comment) }
}
