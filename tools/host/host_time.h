#pragma once
// Host tests share the C library's time records, laid out as the kernel's.
#include <sys/time.h>
#include <time.h>
