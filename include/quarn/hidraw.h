#pragma once
// The hidraw device files: one node per HID device, on which a program
// reads each raw report, writes output reports and reads the report
// descriptor. The records below are the ioctls' user-visible layout.
#include <quarn/types.h>

#ifdef __cplusplus
#define HIDRAW_ABI_ASSERT(cond) static_assert(cond)
#else
#define HIDRAW_ABI_ASSERT(cond) _Static_assert(cond, #cond)
#endif

#define HIDRAW_MAX_DEVICES 64
#define HIDRAW_BUFFER_SIZE 64
#define HIDRAW_MAX_DESCRIPTOR 4096

struct hidraw_descriptor_record {
	u32 size;
	u8 value[HIDRAW_MAX_DESCRIPTOR];
};
HIDRAW_ABI_ASSERT(sizeof(struct hidraw_descriptor_record) == 4100);

struct hidraw_info_record {
	u32 bustype;
	s16 vendor;
	s16 product;
};
HIDRAW_ABI_ASSERT(sizeof(struct hidraw_info_record) == 8);

#define HIDRAW_GET_DESC_SIZE 0x80044801u
#define HIDRAW_GET_DESC 0x90044802u
#define HIDRAW_GET_INFO 0x80084803u
