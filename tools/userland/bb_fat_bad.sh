# FAT bad input from busybox: the AHCI disk (704 MiB) holds eleven host-made
# images 64 MiB apart, each reached through a loop device at its offset.
# Images 0..5 have a bad boot sector and must be refused; 6 has a bad FSINFO
# signature; 7 is a full FAT16 root; 8 has damaged chains, each touched in
# turn (the volume turns read-only, then is remounted read-write); 9 is for
# the option refusals and filling the volume, and is copied onto the
# 4 KiB-sector disk of ramhost; 10 is FAT32 with its root cluster free.
bb=/bb/busybox
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_fat_bad: $1: ok"
	else
		echo "bb_fat_bad: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
$bb mount -t proc proc /proc
# The disks by their sizes in /proc/partitions: the probe order varies.
disk_of() { $bb awk -v k=$1 '$3 == k && $4 ~ /^sd[a-z]$/ { print $1, $2 }' /proc/partitions; }
set -- $(disk_of 720896)
$bb mknod /dev/fatdisk b $1 $2
$bb mkdir -p /mnt
i=0
while [ $i -le 10 ]; do
	$bb mknod /dev/loop$i b 7 $i
	$bb losetup -o $((i * 64 * 1048576)) /dev/loop$i /dev/fatdisk
	i=$((i + 1))
done
i=0
while [ $i -le 5 ]; do
	fat_tool mount vfat /dev/loop$i /mnt
	check refused$i 22 $?
	i=$((i + 1))
done
# A FAT32 root whose chain is damaged: the chain's EIO, not ENOMEM.
fat_tool mount vfat /dev/loop10 /mnt
check root_chain_refused 5 $?
# Bad FSINFO: mounts, warns at mount and again at each write-back.
$bb mount -t vfat /dev/loop6 /mnt
check fsinfo_mount 0 $?
echo x > /mnt/new.txt && $bb sync
$bb umount /mnt
check fsinfo_umount 0 $?
# A full FAT16 root takes no more entries and stays as it was.
$bb mount -t vfat /dev/loop7 /mnt
before=$($bb ls -a /mnt | $bb wc -l)
$bb touch /mnt/ONEMORE.TXT 2>/dev/null
check full_root_refused 1 $?
$bb mkdir /mnt/ONEMORE 2>/dev/null
check full_root_mkdir_refused 1 $?
check full_root_unchanged "$before" "$($bb ls -a /mnt | $bb wc -l)"
$bb umount /mnt
# Damaged chains: each access fails, the volume turns read-only, a
# write then gives EROFS; remounting read-write goes on to the next.
$bb mount -t vfat /dev/loop8 /mnt
check damaged_mount 0 $?
# The third word is the call's own result: removal succeeds, and the
# damage shows when the clusters are freed afterwards.
damaged() {
	echo "bb_fat_bad: touching $1"
	eval "$2" 2>/dev/null
	check $1_fails ${3:-1} $([ $? = 0 ] && echo 0 || echo 1)
	echo y > /mnt/after.txt 2>/dev/null
	check $1_then_read_only 1 $?
	$bb mount -o remount,rw /mnt
}
damaged free_entry '$bb cat /mnt/free.bin > /dev/null'
damaged ends_early '$bb cat /mnt/early.bin > /dev/null'
damaged points_at_1 '$bb cat /mnt/one.bin > /dev/null'
damaged loop_append 'echo more >> /mnt/loop.bin'
$bb rm /mnt/cross1.bin
check cross_first_rm 0 $?
damaged cross_second_rm '$bb rm /mnt/cross2.bin' 0
check good_file_intact "$($bb cat /mnt/good.md5)" "$($bb md5sum < /mnt/good.bin)"
$bb umount /mnt
# A 512-byte volume on the 4 KiB-sector disk of ramhost (the 4096 KiB
# one in /proc/partitions): EIO.
set -- $(disk_of 4096)
if [ -n "$2" ]; then
	$bb mknod /dev/ss4k b $1 $2
	$bb dd if=/dev/loop9 of=/dev/ss4k bs=4096 count=256 2>/dev/null
	fat_tool mount vfat /dev/ss4k /mnt
	check small_logical_sector 5 $?
else
	check small_logical_sector_disk found missing
fi
# Options.
fat_tool mount vfat /dev/loop9 /mnt bogus
check bogus_option 22 $?
fat_tool mount vfat /dev/loop9 /mnt codepage=999
check codepage_999 22 $?
$bb mount -t msdos -o uid=1000,quiet,debug,conv=binary,umask=022 /dev/loop9 /mnt
echo "bb_fat_bad: msdos_options $($bb grep loop9 /proc/mounts | $bb cut -d' ' -f4)"
$bb umount /mnt
# Writing until the volume is full: ENOSPC, and what was written stays.
$bb mount -t vfat /dev/loop9 /mnt
$bb dd if=/dev/zero of=/mnt/filler bs=4096 2>/dev/null
check enospc 1 $([ $? = 0 ] && echo 0 || echo 1)
echo small > /mnt/small.txt 2>/dev/null
$bb rm /mnt/filler
check after_enospc_rm 0 $?
echo fits > /mnt/fits.txt
check after_enospc_write fits "$($bb cat /mnt/fits.txt)"
$bb umount /mnt
echo "bb_fat_bad: $failed failed"
$bb sync
machine_exit $failed
