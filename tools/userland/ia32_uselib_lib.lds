/* One loadable segment (and the stack note: two program headers), its
   file offset congruent with its address, so the data lands at
   0x50000074; the symbol table after the data shares its page and must
   read as zero bss. */
SECTIONS
{
	. = 0x50000000 + SIZEOF_HEADERS;
	.data : { *(.data) }
	.bss : { *(.bss) }
	/DISCARD/ : { *(.note.GNU-stack) *(.comment) }
}
