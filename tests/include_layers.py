#!/usr/bin/env python3
"""Refuses an include that runs against the build's layers.

Usage: include_layers.py <source root> <layers file>
The layers file has a line per folder, "folder: the folders it links (itself among them)", that the
build writes from its libraries' links. Linking alone does not refuse an include, and a header that
no file of its own folder includes is never compiled with that folder's include rules, so every file
is read here. Test programs (tests/, platform/win32/tests/) may include any folder, and they alone
(with platform/, which implements it) platform/testing.h.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.M)


def main():
    root, layers_file = sys.argv[1], sys.argv[2]
    allowed = {}
    with open(layers_file, encoding='utf-8') as f:
        for line in f:
            folder, _, links = line.partition(':')
            if folder.strip():
                allowed[folder.strip()] = set(links.split())
    known = set(allowed) | {'tests'}
    faults = []
    # Two folders that may each include the other are a circle, whatever their files do now.
    for a in sorted(allowed):
        for b in sorted(allowed[a]):
            if b != a and b in allowed and a in allowed[b] and a < b:
                faults.append(f'{a} and {b} link each other')
    for folder in sorted(allowed):
        for path, dirs, names in os.walk(os.path.join(root, folder)):
            dirs[:] = [d for d in dirs if d != 'tests']
            for name in sorted(names):
                if not name.endswith(('.h', '.cpp')):
                    continue
                file = os.path.join(path, name)
                with open(file, encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    target = m.group(1)
                    if (m.group(0).rstrip('/').endswith('"platform') and
                            text.startswith('testing.h"', m.end()) and folder != 'platform'):
                        line = text.count('\n', 0, m.start()) + 1
                        faults.append(f'{os.path.relpath(file, root)}:{line}: includes platform/testing.h, '
                                      'which only tests use')
                    if target in known and target not in allowed[folder]:
                        line = text.count('\n', 0, m.start()) + 1
                        faults.append(f'{os.path.relpath(file, root)}:{line}: includes {target}/, '
                                      f'which {folder} does not link')
    for fault in faults:
        print(fault)
    print(f'{len(faults)} include(s) against the layers in {len(allowed)} folders')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
