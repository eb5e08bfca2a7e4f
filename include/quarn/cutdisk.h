#pragma once
/* The test image's cutting disk: unit N passes every bio to RAM disk unit N
 * until its armed write, then completes later writes without storing them
 * (a power cut) or fails them with -EIO. For the kernel and for user
 * programs (plain C: the test programs include it). */
#define CUTDISK_MAJOR 241
#define CUTDISK_UNITS 16
#define CUTDISK_PASS 0
#define CUTDISK_DROP 1
#define CUTDISK_FAIL 2

/* Arming: the first `writes` writes still reach the RAM disk; mode
 * CUTDISK_PASS disarms. */
struct cutdisk_arm {
	unsigned int writes;
	unsigned int mode;
};
/* What the unit did since it was last armed. */
struct cutdisk_state {
	unsigned int writes_passed;
	unsigned int writes_cut;
};
#define CUTDISK_IOC_ARM 0x40084301u
#define CUTDISK_IOC_STATE 0x80084302u

#ifdef __cplusplus
extern "C" {
#endif
#ifdef __KERNEL__
/* For the in-kernel suites: arms unit (0 or -22) and reads its state. */
int cutdisk_set(int unit, const struct cutdisk_arm *arm);
int cutdisk_get(int unit, struct cutdisk_state *state);
#endif
#ifdef __cplusplus
}
#endif
