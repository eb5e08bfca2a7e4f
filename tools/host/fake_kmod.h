#pragma once
// A module loader that loads nothing and records the names it was asked
// for, in order. Include from exactly one file of a test program: it
// defines request_module.
#include <quarn/errno.h>
#include <quarn/kernel.h>

#include <cstdarg>
#include <string>
#include <vector>

inline std::vector<std::string> module_requests;

extern "C" int request_module(const char *fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	module_requests.push_back(buf);
	return -ENOSYS;
}
