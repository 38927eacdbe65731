#!/usr/bin/env python3
"""Writes, from the SDK's WebView2.h, one class per named interface that implements every method
of the interface and of the interfaces it extends with E_NOTIMPL, so that the stand-in runtime
writes out only the methods the launcher relies on. IUnknown's three are left to the stand-in.

    make_stubs.py WebView2.h OUT.h INTERFACE...
"""
import re
import sys

INTERFACE = re.compile(
    r'MIDL_INTERFACE\("[^"]+"\)\s*\n\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n\s*\};', re.S)
METHOD = re.compile(r'virtual\s+(?:/\*.*?\*/\s*)?HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\((.*?)\)\s*=\s*0\s*;', re.S)
COMMENT = re.compile(r'/\*.*?\*/', re.S)


def parameters(text):
    """The parameter list with each name commented out, as an unused one must be."""
    text = ' '.join(COMMENT.sub(' ', text).split())
    if text in ('', 'void'):
        return ''
    out = []
    for part in text.split(','):
        part = part.strip()
        name = re.search(r'(\w+)\s*(\[[^\]]*\])?$', part)
        out.append(part[:name.start()].rstrip() + ' /*' + name.group(1) + '*/' + (name.group(2) or ''))
    return ', '.join(out)


def main():
    header, out_path, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(header, encoding='utf-8', errors='replace') as source:
        text = source.read()
    interfaces = {}
    for match in INTERFACE.finditer(text):
        name, base, body = match.groups()
        interfaces[name] = (base, [(m.group(1), parameters(m.group(2))) for m in METHOD.finditer(body)])
    lines = ['// Made by make_stubs.py from WebView2.h at build time; do not edit.', '#pragma once', '',
             '#include "WebView2.h"', '', 'namespace stand_in {', '']
    for name in wanted:
        if name not in interfaces:
            sys.exit(f'make_stubs.py: {name} is not declared in {header}')
        chain = []
        at = name
        while at in interfaces:
            chain.append(at)
            at = interfaces[at][0]
        lines.append(f'class Stub{name} : public {name} {{')
        lines.append('public:')
        for level in reversed(chain):
            for method, params in interfaces[level][1]:
                lines.append(f'    HRESULT STDMETHODCALLTYPE {method}({params}) override {{ return E_NOTIMPL; }}')
        lines.append('};')
        lines.append('')
    lines.append('} // namespace stand_in')
    with open(out_path, 'w', encoding='utf-8') as out:
        out.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
