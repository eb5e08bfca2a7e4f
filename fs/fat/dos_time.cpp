// DOS dates and times against seconds since 1970, with the time-zone rule
// (local time on disk unless the mount says UTC).
#include <quarn/fat_fs.h>

namespace {

// Days before each month of a common year.
constexpr int days_in_year[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0, 0};
constexpr long SECS_PER_DAY = 86400;
constexpr long DOS_EPOCH = 315532800; // 1980-01-01 00:00:00 UTC
constexpr long DAYS_1970_TO_1980 = 3652;

} // namespace

long fat_dos_time_to_unix_tz(int tz_minutes_west, int utc, u16 time, u16 date)
{
	long year = date >> 9;
	int month = ((date >> 5) - 1) & 15;
	long leap_fix = (year & 3) == 0 && month < 2 ? 1 : 0;
	long secs = (time & 31) * 2 + 60 * ((time >> 5) & 63) + 3600L * (time >> 11) +
		    SECS_PER_DAY * ((date & 31) - 1 + days_in_year[month] + year / 4 + 365 * year - leap_fix +
				    DAYS_1970_TO_1980 + 1);
	if (!utc)
		secs += (long)tz_minutes_west * 60;
	return secs;
}

void fat_unix_to_dos_tz(int tz_minutes_west, int utc, long unix_date, u16 *time, u16 *date)
{
	if (!utc)
		unix_date -= (long)tz_minutes_west * 60;
	if (unix_date < DOS_EPOCH)
		unix_date = DOS_EPOCH;
	*time = (u16)((unix_date % 60) / 2 + (((unix_date / 60) % 60) << 5) + (((unix_date / 3600) % 24) << 11));
	long day = unix_date / SECS_PER_DAY - DAYS_1970_TO_1980;
	long year = day / 365;
	if ((year + 3) / 4 + 365 * year > day)
		year--;
	day -= (year + 3) / 4 + 365 * year;
	long month;
	if (day == 59 && !(year & 3)) {
		month = 2; // February 29
		day = 28;
	} else {
		if (!(year & 3) && day > 59)
			day--;
		for (month = 1; month < 12 && days_in_year[month] <= day; month++)
			;
		day -= days_in_year[month - 1];
	}
	*date = (u16)(day + 1 + (month << 5) + (year << 9));
}
