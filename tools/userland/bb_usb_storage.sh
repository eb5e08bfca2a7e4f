# USB disks from busybox: the host-made ext2 disk sda is mounted, its files'
# sums printed for the host to compare, its seeded file copied, the disk
# unmounted; the driver's /proc text and the "max_sectors" attribute are
# printed and set; with "raw" the first and last sectors of the second
# disk are printed as sums. The disks are told apart by size: the ext2
# disk has 131072 sectors, the raw one fewer.
bb=/bb/busybox
say() { echo "bb_usb_storage: $*"; }
$bb mount -t proc proc /proc
$bb mkdir -p /sys /mnt
$bb mount -t sysfs sysfs /sys
want=sda
[ "$1" = raw ] && want=sdb
# The disks come as the hub and storage threads find them: a limit only
# a hang reaches on a loaded host.
i=0
while ! $bb grep -q " $want\$" /proc/partitions; do
	i=$((i + 1))
	if [ $i -gt 3000 ]; then
		say "FAIL: no $want"
		machine_exit 1
	fi
	$bb usleep 100000
done
$bb mknod /dev/sda b 8 0
$bb mknod /dev/sdb b 8 16
fs=/dev/sda
rawdev=sdb
if [ "$1" = raw ] && [ "$($bb cat /sys/block/sda/size)" != 131072 ]; then
	fs=/dev/sdb
	rawdev=sda
fi
for f in /proc/scsi/usb-storage/[0-9]*; do
	[ -f $f ] && $bb sed "s|^|bb_usb_storage: proc $f:|" $f
done
ms=$($bb find /sys/devices -path "*/0:0:0:0/max_sectors" | $bb head -n 1)
if [ -n "$ms" ]; then
	say "max_sectors $($bb cat $ms)"
	echo 1025 2>/dev/null > $ms && say "max_sectors 1025 taken" || say "max_sectors 1025 refused"
	echo 1024 > $ms && say "max_sectors 1024 taken: $($bb cat $ms)"
	echo 240 > $ms
fi
if ! $bb mount -t ext2 $fs /mnt; then
	say "FAIL: mount"
	machine_exit 1
fi
(cd /mnt && $bb find . -type f | $bb sort | while read f; do say "sum $($bb md5sum "$f")"; done)
$bb cp /mnt/seed/big /mnt/copy
if ! $bb umount /mnt; then
	say "FAIL: umount"
	machine_exit 1
fi
if [ "$1" = raw ]; then
	n=$($bb cat /sys/block/$rawdev/size)
	say "raw first $($bb dd if=/dev/$rawdev bs=512 count=1 2>/dev/null | $bb md5sum)"
	say "raw last $($bb dd if=/dev/$rawdev bs=512 skip=$((n - 1)) count=1 2>/dev/null | $bb md5sum)"
fi
say "done"
machine_exit 0
