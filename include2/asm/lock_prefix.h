#pragma once
// A LOCK prefix whose address the lock-prefix table records, so that a
// uniprocessor can drop it and a second processor bring it back.
#define LOCK_PREFIX                                                                \
	".pushsection .smp_locks,\"a\"\n"                                          \
	"\t.balign 8\n"                                                            \
	"\t.quad 671f\n"                                                           \
	".popsection\n"                                                            \
	"671:\n\tlock; "
