#!/usr/bin/env python3
"""Writes the seed corpus: the DBF fixtures and damaged variants of them, one fault each.

Usage: make_corpus.py FIXTURE_DIR OUT_DIR. Inputs carrying a memo file append it after "MEMO:".
"""
import os
import struct
import sys

src, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)


def put(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)


def memo_of(name):
    stem = os.path.splitext(name)[0]
    for ext in ('.dbt', '.fpt', '.DBT', '.FPT'):
        p = os.path.join(src, stem + ext)
        if os.path.exists(p):
            return open(p, 'rb').read()
    return None


for name in sorted(os.listdir(src)):
    if not name.lower().endswith('.dbf'):
        continue
    base = os.path.splitext(name)[0].lower()
    d = open(os.path.join(src, name), 'rb').read()
    memo = memo_of(name)
    whole = d + (b'MEMO:' + memo if memo else b'')
    put(base + '_good', whole)
    hlen, rlen = struct.unpack_from('<HH', d, 8)
    faults = {
        'empty': b'',
        'truncated_header': d[:20],
        'truncated_records': d[:hlen + rlen // 2],
        'bad_version': b'\x02' + d[1:],
        'reclen_off': d[:10] + struct.pack('<H', rlen + 1) + d[12:],
        'hlen_past_end': d[:8] + struct.pack('<H', 65000) + d[10:],
        'no_terminator': d[:hlen - 1] + b' ' + d[hlen:],
        'bad_type': d[:32 + 11] + b'Q' + d[32 + 12:],
        'wide_numeric': d[:64 + 16] + b'\x40' + d[64 + 17:],
        'zero_fields': d[:32] + b'\x0d' + d[33:],
        'huge_count': d[:4] + struct.pack('<I', 0xFFFFFFFF) + d[8:],
        'unknown_ldid': d[:29] + b'\xee' + d[30:],
    }
    for k, v in faults.items():
        put(base + '_' + k, v)
    if memo:
        put(base + '_memo_truncated', d + b'MEMO:' + memo[:40])
        put(base + '_memo_bad_block', d + b'MEMO:' + memo[:512] + b'\xff' * 16)
