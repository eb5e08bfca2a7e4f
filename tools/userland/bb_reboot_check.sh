# A forced restart from the shell: the kernel shuts every device down,
# children before parents, then the system devices (the test image's
# qtest.2, child of qtest.0, and its system device qtest0 say when).
reboot -f
