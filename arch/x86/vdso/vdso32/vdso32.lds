/* The 32-bit vDSO: one page, linked at 0 and moved to 0xffffe000 at
 * start-up; the code starts at 0x400. */
ENTRY(__kernel_vsyscall)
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
	. = 0x400;
	.text : { *(.text .text.*) } :text
	.dynamic : { *(.dynamic) } :text :dynamic
	/DISCARD/ : { *(.eh_frame .eh_frame_hdr .note.* .comment .data .bss .rodata*) }
}

PHDRS
{
	text PT_LOAD FLAGS(5) FILEHDR PHDRS;
	dynamic PT_DYNAMIC FLAGS(4);
}

VERSION
{
	QUARN_2.5 {
	global:
		__kernel_sigreturn;
		__kernel_rt_sigreturn;
		__kernel_vsyscall;
	local: *;
	};
}
