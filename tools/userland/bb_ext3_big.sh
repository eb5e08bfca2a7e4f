# A big file on ext3 on a QEMU disk (sda, host-made by mke2fs): 34 copies
# of the busybox binary appended by 4 KiB writes, then unmounted; the host
# compares the file with its own copies and checks the disk.
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mknod /dev/sda b 8 0
$bb mkdir -p /mnt
if ! $bb mount -t ext3 /dev/sda /mnt; then
	echo "bb_ext3_big: FAIL: mount"
	machine_exit 1
fi
i=0
while [ $i -lt 34 ]; do
	$bb dd if=$bb bs=4096 2>/dev/null
	i=$((i + 1))
done >> /mnt/big
echo "bb_ext3_big: $($bb stat -c %s /mnt/big) bytes"
if ! $bb umount /mnt; then
	echo "bb_ext3_big: FAIL: umount"
	machine_exit 1
fi
echo "bb_ext3_big: written"
machine_exit 0
