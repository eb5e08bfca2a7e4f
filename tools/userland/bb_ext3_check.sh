# ext3 on the RAM disk from busybox: each host-made image is copied onto
# /dev/ram0, mounted, its statistics compared with what the host's dumpe2fs
# said, its mount-table line read (mke2fs asks for user attributes by
# default), remounted read-only and back, its root's attributes changed and
# unmounted; lost+found lists "." and "..". The unmounted
# image is printed for the host's checks.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_ext3: $1: ok"
	else
		echo "bb_ext3: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mknod /dev/ram0 b 1 0
$bb mkdir -p /mnt
for img in e3_1k e3_4k e3_rec; do
	$bb gunzip -c /ext3/$img.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
	$bb mount -t ext3 /dev/ram0 /mnt
	check ${img}_mount 0 $?
	[ $img = e3_rec ] || check ${img}_statfs "$(cat /ext3/$img.expect)" "$($bb stat -f -c '%S %b %f %a %c %d' /mnt)"
	check ${img}_mounts "/dev/ram0 /mnt ext3 rw,errors=continue,user_xattr,data=ordered 0 0" "$(grep ' /mnt ' /proc/mounts)"
	$bb mount -o remount,ro /mnt
	check ${img}_remount_ro "/dev/ram0 /mnt ext3 ro,errors=continue,user_xattr,data=ordered 0 0" "$(grep ' /mnt ' /proc/mounts)"
	$bb mount -o remount,rw,commit=7 /mnt
	check ${img}_remount_rw "/dev/ram0 /mnt ext3 rw,errors=continue,user_xattr,commit=7,data=ordered 0 0" "$(grep ' /mnt ' /proc/mounts)"
	check ${img}_below 2 "$($bb ls -a /mnt/lost+found | $bb wc -l)"
	$bb mount -o remount,data=journal /mnt 2>/dev/null
	check ${img}_data_mode_kept 255 $?
	# A file truncated while an open unlinked one heads the orphan list
	# goes on the list before it and off again: it must keep no deletion
	# time (the host's e2fsck says).
	$bb dd if=/dev/zero of=/mnt/held bs=1024 count=64 2>/dev/null
	$bb dd if=/dev/zero of=/mnt/cut bs=1024 count=64 2>/dev/null
	exec 4< /mnt/held
	$bb rm /mnt/held
	$bb truncate -s 1000 /mnt/cut
	exec 4<&-
	check ${img}_truncated_off_orphans 1000 "$($bb stat -c %s /mnt/cut)"
	$bb chmod 1750 /mnt
	$bb chown 1234:567 /mnt
	$bb touch -d '2020-01-02 03:04:05' /mnt
	$bb umount /mnt
	check ${img}_umount 0 $?
	# The unmounted image for the host's e2fsck and debugfs.
	echo "bb_ext3: $img base64 begin"
	$bb dd if=/dev/ram0 bs=4096 count=$(($($bb gunzip -c /ext3/$img.img.gz | $bb wc -c) / 4096)) 2>/dev/null | $bb gzip -c | $bb base64
	echo "bb_ext3: $img base64 end"
done
# Refused superblocks: the mount fails with EINVAL (a read-only mount of
# unknown read-only features and a revision too high succeed read-only), and
# the next good image still mounts.
refuse() {
	$bb gunzip -c /ext3/$1.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
	check $1 "$2" "$($bb mount -t ext3 $3 /dev/ram0 /mnt 2>&1 | sed 's/.*: //')"
	grep -q ' /mnt ' /proc/mounts && $bb umount /mnt
}
refuse bad_incompat "Invalid argument"
refuse bad_ro_compat "Invalid argument"
refuse bad_ro_compat "" "-o ro"
refuse bad_log_block "Invalid argument"
refuse bad_inode_size "Invalid argument"
refuse bad_root "Invalid argument"
refuse bad_journal_links "Invalid argument"
refuse bad_inode_table "Invalid argument"
refuse e3_1k "Invalid argument" "-o noload"
$bb gunzip -c /ext3/bad_revision.img.gz | $bb dd of=/dev/ram0 bs=4096 2>/dev/null
$bb mount -t ext3 /dev/ram0 /mnt
check bad_revision_ro 1 "$(grep -c ' /mnt ext3 ro,' /proc/mounts)"
$bb umount /mnt
refuse e3_1k "Invalid argument" "-o bogus"
refuse e3_1k ""
# Data modes and the commit interval in the mount table, the backup
# superblock, and a read-only mount that leaves the superblock as it was.
options() {
	$bb mount -t ext3 -o $1 /dev/ram0 /mnt
	check "options_$1" "$2" "$(grep ' /mnt ' /proc/mounts | cut -d' ' -f4)"
	$bb umount /mnt
}
options data=writeback rw,errors=continue,user_xattr,data=writeback
options data=journal,commit=0 rw,errors=continue,user_xattr,commit=5,data=journal
options sb=8193 rw,sb=8193,errors=continue,user_xattr,data=ordered
super() {
	$bb dd if=/dev/ram0 bs=1024 skip=1 count=1 2>/dev/null | $bb md5sum
}
before=$(super)
$bb mount -t ext3 -o ro /dev/ram0 /mnt
$bb umount /mnt
check ro_mount_writes_no_superblock "$before" "$(super)"
# Journals made at mount, converted from version 1, and on another device.
# Each image ends printed for the host's e2fsck.
load() {
	$bb gunzip -c /ext3/$1.img.gz | $bb dd of=/dev/$2 bs=4096 2>/dev/null
}
emit() {
	echo "bb_ext3: $1 base64 begin"
	$bb dd if=/dev/$2 bs=4096 count=$(($($bb gunzip -c /ext3/$1.img.gz | $bb wc -c) / 4096)) 2>/dev/null | $bb gzip -c | $bb base64
	echo "bb_ext3: $1 base64 end"
}
mode() {
	grep ' /mnt ' /proc/mounts | $bb tr ',' '\n' | grep '^data=' | cut -d' ' -f1
}
load jc ram0
check journal_too_short "Input/output error" "$($bb mount -t ext3 -o journal=13 /dev/ram0 /mnt 2>&1 | sed 's/.*: //')"
$bb mount -t ext2 -o ro /dev/ram0 /mnt
check journal_files_kept "$(cat /ext3/jc.md5)" "$($bb md5sum /mnt/jfile /mnt/jshort | cut -d' ' -f1)"
$bb umount /mnt
$bb mount -t ext3 -o journal=12 /dev/ram0 /mnt
check journal_created 0 $?
echo written after the journal was made >/mnt/note
$bb umount /mnt
$bb mount -t ext3 /dev/ram0 /mnt
check journal_created_remounts "written after the journal was made" "$(cat /mnt/note)"
$bb umount /mnt
emit jc ram0
load jv1 ram0
$bb mount -t ext3 /dev/ram0 /mnt
check journal_v1_data_mode data=journal "$(mode)"
$bb umount /mnt
check journal_v1_no_ordered "Invalid argument" "$($bb mount -t ext3 -o data=ordered /dev/ram0 /mnt 2>&1 | sed 's/.*: //')"
$bb mount -t ext3 -o journal=update /dev/ram0 /mnt
check journal_v1_updated data=ordered "$(mode)"
echo after the update >/mnt/note
$bb umount /mnt
emit jv1 ram0
$bb mknod /dev/ram1 b 1 1
load xj_fs ram0
load xj_dev ram1
$bb mount -t ext3 -o journal_dev=257 /dev/ram0 /mnt
check journal_device 0 $?
echo on an external journal >/mnt/note
$bb umount /mnt
# The new number is kept: no option needed now.
$bb mount -t ext3 /dev/ram0 /mnt
check journal_device_kept "on an external journal" "$(cat /mnt/note)"
$bb umount /mnt
emit xj_fs ram0
emit xj_dev ram1
load xj_two ram1
check journal_device_two_users "Invalid argument" "$($bb mount -t ext3 /dev/ram0 /mnt 2>&1 | sed 's/.*: //')"
load xj_dev ram1
load xj_other ram0
check journal_device_other_uuid "Invalid argument" "$($bb mount -t ext3 -o journal_dev=257 /dev/ram0 /mnt 2>&1 | sed 's/.*: //')"
# A directory e2fsck -fD indexed: every name listed once and found, and
# the index taking a new name and losing one.
load e3_dx ram0
$bb mount -t ext3 /dev/ram0 /mnt
check fsck_indexed_listed 600 "$($bb ls /mnt/d | $bb uniq | $bb wc -l)"
check fsck_indexed_found 3 "$($bb ls /mnt/d/n0000 /mnt/d/n0299 /mnt/d/n0599 | $bb wc -l)"
$bb touch /mnt/d/n0600
$bb rm /mnt/d/n0001
check fsck_indexed_changed "600 /mnt/d/n0600" "$($bb ls /mnt/d | $bb wc -l) $($bb ls /mnt/d/n0600)"
$bb umount /mnt
emit e3_dx ram0
echo "bb_ext3: $failed failed"
machine_exit $failed
