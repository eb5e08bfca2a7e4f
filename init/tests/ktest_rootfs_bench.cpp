// The benchmark of the boot's unpacking (kernel/tests/ktest_bench.cpp):
// the built-in archive's gzip member decoded again, its CRC and length
// checked, with the windows thrown away, so that the figure is the
// decoder's and the checksum's alone.
#include <quarn/gunzip.h>
#include <quarn/slab.h>
#include <asm/processor.h>

extern "C" const u8 __initramfs_start[], __initramfs_end[];

namespace {

bool discard(void *, const u8 *, unsigned int) { return true; }

} // namespace

// Up to runs samples of the whole member; its output size in *out_bytes.
extern "C" int rootfs_bench_inflate(u64 *samples, int runs, unsigned long *out_bytes)
{
	u8 *window = static_cast<u8 *>(kmalloc(INFLATE_WINDOW, GFP_KERNEL));
	if (!window)
		return 0;
	const u8 *in = __initramfs_start;
	unsigned long len = (unsigned long)(__initramfs_end - __initramfs_start);
	// The archive is one member after any bare archive; find its magic.
	while (len >= 2 && !(in[0] == 0x1f && in[1] == 0x8b)) {
		in++;
		len--;
	}
	int n = 0;
	for (; n < runs; n++) {
		struct gunzip_state s = {};
		s.window = window;
		s.flush = discard;
		const u64 t0 = rdtsc();
		const unsigned long used = gunzip_member(&s, in, len);
		samples[n] = rdtsc() - t0;
		if (!used || s.error)
			break;
		*out_bytes = s.out_len;
	}
	kfree(window);
	return n;
}
