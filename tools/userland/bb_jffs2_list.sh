# JFFS2 on the test flash from busybox: mounts the flash the boot options
# name (mtd0 unless $1 says otherwise) and lists every entry with its
# attributes and the md5 of each file, for the host to compare with the
# tree it made the image from; then /proc/mtd and the mount's refusals.
bb=/bb/busybox
dev=${1:-mtd0}
$bb mount -t proc proc /proc
$bb mkdir -p /mnt
echo "@@PROCMTD $($bb cat /proc/mtd | $bb tr '\n' '|')"
$bb mount -t jffs2 -o ro $dev /mnt
echo "@@MOUNT $?"
cd /mnt && $bb find . | $bb sort | while read p; do
	if [ -L "$p" ]; then echo "@@L $p|$($bb readlink "$p")|$($bb stat -c '%u|%g' "$p")"
	elif [ -f "$p" ]; then echo "@@F $p|$($bb stat -c '%a|%u|%g|%s|%h' "$p")|$($bb md5sum < "$p" | $bb cut -c1-32)"
	elif [ -d "$p" ]; then echo "@@D $p|$($bb stat -c '%a|%u|%g|%h' "$p")"
	else echo "@@S $p|$($bb stat -c '%F|%a|%u|%g|%t,%T' "$p")"; fi
done
cd /
echo "@@STATFS $($bb stat -f -c '%t %S %b %f' /mnt)"
$bb umount /mnt
echo "@@UMOUNT $?"
$bb mknod /dev/mtdblock0 b 31 0
$bb mknod /dev/ram0 b 1 0
for d in mtd:nosuch mtd7 mtd:testflash /dev/mtdblock0 /dev/ram0; do
	$bb mount -t jffs2 -o ro $d /mnt 2>/dev/null
	echo "@@TRY $d $?"
	$bb umount /mnt 2>/dev/null
done
$bb dmesg | $bb grep -E 'jffs2|JFFS2|MTD|testflash|Node at|Perhaps|Magic|Dirent|CRC|compression' | $bb sed 's/^/@@LOG /'
echo "@@DONE"
machine_exit 0
