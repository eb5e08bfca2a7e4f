# Read by ctest before it runs a test. The boot checks' Python scripts
# import each other from the source tree, and the bytecode Python would
# write beside them leaves __pycache__ folders there.
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
