#!/usr/bin/env python3
"""The Unicode value of every byte in each code page the tests check, as
Python's codecs decode it, written as a C++ header.
Usage: make_code_page_oracle.py OUTPUT.h"""
import sys

if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip())
    sys.exit(0)

out = sys.argv[1]
with open(out, 'w') as f:
    f.write('// Written by make_code_page_oracle.py.\n#pragma once\n')
    for name, codec in (('cp437', 'cp437'), ('latin1', 'latin-1')):
        vals = [ord(bytes([b]).decode(codec)) for b in range(256)]
        f.write('static const unsigned short oracle_%s[256] = {\n' % name)
        for i in range(0, 256, 8):
            f.write('\t' + ' '.join('0x%04x,' % v for v in vals[i:i + 8]) + '\n')
        f.write('};\n')
