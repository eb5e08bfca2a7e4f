# Directory indexes from busybox. On a filesystem whose flags say names
# hash unsigned, every name e2fsck indexed is listed once and opens, and
# new names keep the index sound (the host's e2fsck checks the printed
# image). A damaged index whose ranges come back on themselves is listed
# to an end, twice, with one error.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_ext3dx: $1: ok"
	else
		echo "bb_ext3dx: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mknod /dev/ram0 b 1 0
$bb mkdir -p /mnt
$bb gunzip -c /ext3/e3_uh.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
$bb mount -t ext3 /dev/ram0 /mnt
check unsigned_hash_listed 600 "$($bb ls /mnt/d | $bb sort -u | $bb wc -l)"
p=$(printf '\351t\351')
missing=0
i=0
while [ $i -lt 600 ]; do
	[ -e "/mnt/d/$p-$($bb printf %04d $i)" ] || missing=$((missing + 1))
	i=$((i + 100))
done
for f in /mnt/d/*; do
	[ -e "$f" ] || missing=$((missing + 1))
done
check unsigned_hash_names_open 0 $missing
i=0
while [ $i -lt 300 ]; do
	: > "/mnt/d/$p+$i"
	i=$((i + 1))
done
$bb rm "/mnt/d/$p-0007" "/mnt/d/$p+7"
check unsigned_hash_created "898 yes" "$($bb ls /mnt/d | $bb sort -u | $bb wc -l) $([ -e "/mnt/d/$p+299" ] && echo yes)"
$bb umount /mnt
echo "bb_ext3dx: e3_uh base64 begin"
$bb dd if=/dev/ram0 bs=4096 count=$(($($bb gunzip -c /ext3/e3_uh.img.gz | $bb wc -c) / 4096)) 2>/dev/null | $bb gzip -c | $bb base64
echo "bb_ext3dx: e3_uh base64 end"
$bb gunzip -c /ext3/e3_dxloop.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
$bb mount -t ext3 -o ro /dev/ram0 /mnt
# (what is listed may not be found: ls's complaints are left out)
first=$($bb ls /mnt/d 2>/dev/null | $bb wc -l)
second=$($bb ls /mnt/d 2>/dev/null | $bb wc -l)
check damaged_index_listing_ends "yes $first" "$([ $first -lt 600 ] && echo yes) $second"
check damaged_index_error_once 1 "$($bb dmesg | $bb grep -c 'index ranges do not ascend')"
$bb umount /mnt
echo "bb_ext3dx: $failed failed"
machine_exit $failed
