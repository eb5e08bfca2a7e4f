// Recording dates of directory records and Rock Ridge times as seconds
// since 1970.
#include "isofs.h"

// Days before each month of a common year.
static constexpr int month_days[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

extern "C" long isofs_time_to_unix(const u8 *p, int high_sierra)
{
	int year = p[0] - 70, month = p[1], day = p[2];
	if (year < 0)
		return 0;
	long days = 365l * year;
	if (year > 2)
		days += (year + 1) / 4;
	if (month >= 1 && month <= 12)
		days += month_days[month - 1];
	if ((year + 2) % 4 == 0 && month > 2)
		days++;
	days += day - 1;
	long crtime = ((days * 24 + p[3]) * 60 + p[4]) * 60 + p[5];
	if (!high_sierra) {
		int tz = (s8)p[6];
		if (-52 <= tz && tz <= 52)
			crtime -= tz * 15 * 60;
	}
	return crtime;
}
