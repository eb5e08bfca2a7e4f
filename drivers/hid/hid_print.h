#pragma once
// The folder's debug messages: printed only while hid_debug is non-zero,
// each led by the source name.
#include <quarn/hid.h>
#include <quarn/printk.h>

static constexpr const char hid_source[] = "hid-core";

#define dbg_hid(fmt, ...)                                                      \
	do {                                                                   \
		if (hid_debug)                                                 \
			printk(KERN_DEBUG fmt, hid_source, ##__VA_ARGS__);     \
	} while (0)
