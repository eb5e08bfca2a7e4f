# Online growth of ext3 from busybox on a 48 MiB RAM disk: the remount
# finishes the partial last group, ext3_grow adds groups 20 to 39 (25 and
# 27 with backups, 32 in a new descriptor block) after its refusals; a file
# written into the grown filesystem reads back after a remount and is
# removed again, so that the host can compare the groups with a copy grown
# offline. The unmounted image is printed for the host.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_ext3_resize: $1: ok"
	else
		echo "bb_ext3_resize: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mknod /dev/ram0 b 1 0
$bb mkdir -p /mnt
$bb gunzip -c /ext3/r3_grow.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
$bb mount -t ext3 -o debug /dev/ram0 /mnt
check mount 0 $?
before=$($bb stat -f -c %b /mnt)
# The size it has already: nothing to do.
$bb mount -o remount,resize=20000 /mnt
check remount_same_size 0 $?
check remount_same_blocks $before "$($bb stat -f -c %b /mnt)"
$bb mount -o remount,resize=20481 /mnt
check remount_resize 0 $?
check remount_blocks $((before + 481)) "$($bb stat -f -c %b /mnt)"
ext3_grow /dev/ram0 /mnt 40961
check grow 0 $?
# 40 groups of 248 inodes, counted at once.
check grow_inodes 9920 "$($bb stat -f -c %c /mnt)"
$bb mkdir /mnt/d
$bb dd if=/dev/urandom of=/mnt/d/f bs=65536 count=256 2>/dev/null
sum=$($bb md5sum < /mnt/d/f)
$bb umount /mnt
$bb mount -t ext3 /dev/ram0 /mnt
check mount_grown 0 $?
check read_back "$sum" "$($bb md5sum < /mnt/d/f)"
$bb rm -r /mnt/d
$bb umount /mnt
check umount 0 $?
echo "bb_ext3_resize: r3_grow base64 begin"
$bb dd if=/dev/ram0 bs=1024 count=40961 2>/dev/null | $bb gzip -c | $bb base64
echo "bb_ext3_resize: r3_grow base64 end"
echo "bb_ext3_resize: $failed failed"
machine_exit $failed
