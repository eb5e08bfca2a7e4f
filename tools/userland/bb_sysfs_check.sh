# Devices in sysfs as user space sees them: the serial port's platform
# device and class device, their links and files, and binding through a
# driver's files (the test image's "qtest" driver and devices); the
# processors' files, taking one down and up; the clock source choice; the
# firmware's memory map; and mdev filling an empty /dev from sysfs. Run
# with 4 processors.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_sysfs: $1: ok"
	else
		echo "bb_sysfs: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
# The error a write gives, as the shell's message ends with it.
write_error() {
	echo "$2" 2>&1 > "$1" | sed 's/.*: //'
}

mount -t sysfs sysfs /sys
plat=/sys/devices/platform/serial8250
check modalias "platform:serial8250" "$(cat $plat/modalias)"
check driver_link /sys/bus/platform/drivers/serial8250 "$(readlink -f $plat/driver)"
check driver_has_device $plat "$(readlink -f /sys/bus/platform/drivers/serial8250/serial8250)"
check bus_link $plat "$(readlink -f /sys/bus/platform/devices/serial8250)"
check subsystem /sys/bus/platform "$(readlink -f $plat/subsystem)"
check dev_char /sys/class/tty/ttyS0 "$(readlink -f /sys/dev/char/4:64)"
check tty_dev "4:64" "$(cat /sys/class/tty/ttyS0/dev)"
check tty_device_link $plat "$(readlink -f /sys/class/tty/ttyS0/device)"
check tty_parent_link /sys/class/tty/ttyS0 "$(readlink -f $plat/tty:ttyS0)"
want="MAJOR=4
MINOR=64
DEVNAME=ttyS0
PHYSDEVPATH=/devices/platform/serial8250
PHYSDEVBUS=platform
PHYSDEVDRIVER=serial8250"
check tty_uevent "$want" "$(cat /sys/class/tty/ttyS0/uevent)"
check uevent_newlines 6 "$(wc -l < /sys/class/tty/ttyS0/uevent)"
check uevent_bogus 0 "$(printf bogus > /sys/class/tty/ttyS0/uevent; echo $?)"
check null_dev "1:3" "$(cat /sys/class/mem/null/dev)"
check wakeup_none "" "$(cat $plat/power/wakeup)"
check autoprobe 1 "$(cat /sys/bus/platform/drivers_autoprobe)"

q=/sys/bus/platform/drivers/qtest
check qtest_bound $q "$(readlink -f /sys/devices/platform/qtest.0/driver)"
check qtest1_unbound no "$([ -e /sys/devices/platform/qtest.1/driver ] && echo yes || echo no)"
printf qtest.0 > $q/unbind
check unbind_status 0 $?
check unbind_device_link no "$([ -e /sys/devices/platform/qtest.0/driver ] && echo yes || echo no)"
check unbind_driver_link no "$([ -e $q/qtest.0 ] && echo yes || echo no)"
echo qtest.0 > $q/bind
check bind_status 0 $?
check bind_device_link $q "$(readlink -f /sys/devices/platform/qtest.0/driver)"
check bind_driver_link /sys/devices/platform/qtest.0 "$(readlink -f $q/qtest.0)"
check bind_bound "No such device" "$(write_error $q/bind qtest.0)"
check bind_nosuch "No such device" "$(write_error $q/bind nosuch)"
check unbind_other "No such device" "$(write_error $q/unbind serial8250)"
check bind_refused "No such device" "$(write_error $q/bind qtest.1)"
check other_still_bound /sys/bus/platform/drivers/serial8250 "$(readlink -f $plat/driver)"

check module_link /sys/module/8250 "$(readlink -f /sys/bus/platform/drivers/serial8250/module)"
check module_drivers_link /sys/bus/platform/drivers/serial8250 \
	"$(readlink -f /sys/module/8250/drivers/platform:serial8250)"

check system_classes "clocksource cpu i8237 i8259 ioapic irqrouter lapic machinecheck oprofile qtest timekeeping" "$(echo $(ls /sys/devices/system))"
check system_devices "i8259/i82590 ioapic/ioapic0 lapic/lapic0" "$(cd /sys/devices/system; echo i8259/* ioapic/* lapic/*)"
cpu=/sys/devices/system/cpu
check power_savings "0 0" "$(echo $(cat $cpu/sched_mc_power_savings $cpu/sched_smt_power_savings))"
check cpu_online "0-3" "$(cat $cpu/online)"
check cpu_possible "0-3" "$(cat $cpu/possible)"
check cpu_present "0-3" "$(cat $cpu/present)"
check cpu0_fixed no "$([ -e $cpu/cpu0/online ] && echo yes || echo no)"
echo 0 > $cpu/cpu3/online
check cpu3_down "0-2" "$(cat $cpu/online)"
check cpu3_reads_down 0 "$(cat $cpu/cpu3/online)"
check cpu3_no_topology no "$([ -e $cpu/cpu3/topology ] && echo yes || echo no)"
check cpu_online_2 "Invalid argument" "$(write_error $cpu/cpu3/online 2)"
check cpu3_still_down "0-2" "$(cat $cpu/online)"
echo 1 > $cpu/cpu3/online
check cpu3_up "0-3" "$(cat $cpu/online)"
check cpu3_topology_back 3 "$(cat $cpu/cpu3/topology/core_id)"
check core_id 1 "$(cat $cpu/cpu1/topology/core_id)"
check core_siblings_list "0-3" "$(cat $cpu/cpu1/topology/core_siblings_list)"
check thread_siblings_list 1 "$(cat $cpu/cpu1/topology/thread_siblings_list)"

cs=/sys/devices/system/clocksource/clocksource0
was=$(cat $cs/current_clocksource)
echo acpi_pm > $cs/current_clocksource
# The tick makes the switch: wait for it, as long as only a hang needs.
i=0
while [ "$(cat $cs/current_clocksource)" != acpi_pm ] && [ $i -lt 3000 ]; do
	sleep 0.1
	i=$((i + 1))
done
check clocksource_chosen acpi_pm "$(cat $cs/current_clocksource)"
check clocksource_32_bytes "Invalid argument" "$(write_error $cs/current_clocksource 0123456789012345678901234567890)"
echo $was > $cs/current_clocksource

# One directory per line the firmware's map printed, in its order; the
# printed end is exclusive, the directory's inclusive.
i=0
memmap_bad=0
dmesg | grep "BIOS-e820:" | sed 's/.*BIOS-e820: \([0-9a-f]*\) - \([0-9a-f]*\) .*/\1 \2/' > /e820
while read start end; do
	d=/sys/firmware/memmap/$i
	[ $((0x$start)) -eq $(($(cat $d/start))) ] && [ $((0x$end - 1)) -eq $(($(cat $d/end))) ] ||
		memmap_bad=$((memmap_bad + 1))
	i=$((i + 1))
done < /e820
check memmap_entries_match 0 $memmap_bad
check memmap_count $i "$(ls /sys/firmware/memmap | wc -l)"
check memmap_first "0x0 0x9fbff System RAM" "$(echo $(cat /sys/firmware/memmap/0/start /sys/firmware/memmap/0/end \
	/sys/firmware/memmap/0/type))"

# mdev -s walks /sys/dev/char and /sys/dev/block and names each node by
# its uevent's DEVNAME: a block and a character device of the same number
# (the RAM disks and the memory devices share major 1, the loop devices
# and the consoles major 7) get a node each.
mount -t ramfs none /dev
mdev -s
# No redirection to /dev/null here: in this /dev it would make a plain file.
# Every device has a name and a node of that name (the test disks' bsg
# nodes carry their disk's name, so there are fewer nodes than devices).
unnamed=0
for l in /sys/dev/char/* /sys/dev/block/*; do
	n=$(sed -n 's/^DEVNAME=//p' $l/uevent)
	[ -n "$n" ] && [ -e "/dev/$n" ] || unnamed=$((unnamed + 1))
done
check mdev_every_device 0 $unnamed
check mdev_no_numbers "" "$(ls /dev | grep -x '[0-9]*:[0-9]*')"
check mdev_ram0 "block special file 1 0" "$(stat -c '%F %t %T' /dev/ram0)"
check mdev_ram3 "block special file 1 3" "$(stat -c '%F %t %T' /dev/ram3)"
check mdev_null "character special file 1 3" "$(stat -c '%F %t %T' /dev/null)"
check mdev_ttyS0 "4 40" "$(stat -c '%t %T' /dev/ttyS0)"
check mdev_console "5 1" "$(stat -c '%t %T' /dev/console)"
check mdev_ptmx "5 2" "$(stat -c '%t %T' /dev/ptmx)"

echo "bb_sysfs: $failed failed"
machine_exit $failed
