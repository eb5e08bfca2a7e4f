/* The 64-bit vDSO: one page, linked at 0 and mapped anywhere; no
 * relocations. The three slots sit at 0x4c0, 0x4c8 and 0x4d0. */
SECTIONS
{
	. = SIZEOF_HEADERS;
	.hash : { *(.hash) } :text
	.gnu.hash : { *(.gnu.hash) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }
	. = 0x4c0;
	.vdso_vars : { *(.vdso_vars) } :text
	.text : { *(.text .text.*) } :text
	.rodata : { *(.rodata .rodata.*) } :text
	.dynamic : { *(.dynamic) } :text :dynamic
	/DISCARD/ : { *(.eh_frame .eh_frame_hdr .note.* .comment .data .bss) }
}

PHDRS
{
	text PT_LOAD FLAGS(5) FILEHDR PHDRS;
	dynamic PT_DYNAMIC FLAGS(4);
}

VERSION
{
	QUARN_2.6 {
	global:
		clock_gettime;
		__vdso_clock_gettime;
		gettimeofday;
		__vdso_gettimeofday;
		getcpu;
		__vdso_getcpu;
	local: *;
	};
}
