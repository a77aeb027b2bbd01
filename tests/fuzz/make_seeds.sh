#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into tests/fuzz/<target>/.
# Needs kvrastermake (pass its path, default build/tools/kvrastermake) and
# python3. The seeds are committed; run this only to make them anew.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
rastermake=${1:-$top/build/tools/kvrastermake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Tiny pages: a few hundred pixels each, so a seed runs in microseconds.
r() { local out=$1; shift; "$rastermake" "$@" -o "$work/$out"; }
r rgb.ras --size 24x16 --dpi 72 --color srgb
r rgbc.ras --size 24x16 --dpi 72 --color srgb --compressed
r adobe.ras --size 16x8 --dpi 72 --color rgb --content noise --size-name A4.Fullbleed --duplex
r gray2.ras --size 30x20 --dpi 72 --color sgray --content stripes --pages 2
r w8.ras --size 20x12 --dpi 72 --color w --content checker --compressed
r kband.ras --size 20x20,20x50 --dpi 72 --color k --compressed --pages 2
r w1.ras --size 40x12 --dpi 72 --color w --bits 1
r k1.ras --size 36x36 --dpi 200 --color k --bits 1 --compressed
r k8fax.ras --size 20x20 --dpi 200 --color k --content text
r kwide.ras --size 842x40 --dpi 200 --color k --bits 1 --compressed --content blank
r rgbfax.ras --size 60x60 --dpi 72 --color srgb --content photo
r rgbfax200.ras --size 60x60 --dpi 200 --color rgb --content text,stripes --compressed
r w8fax.ras --size 48x48 --dpi 200 --color w --content photo --compressed
r sgray8fax.ras --size 48x48 --dpi 100 --color sgray --content stripes --compressed

python3 - "$here" "$work" "$top" <<'PY'
import os, struct, sys
here, work, top = sys.argv[1:4]

def read(name):
    with open(os.path.join(work, name), 'rb') as f:
        return f.read()

def put(target, name, data):
    d = os.path.join(here, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)

HEADER = 1796
# Words of the page header (v1 part and the v2 numbers) that a writer of
# the other byte order stores swapped.
WORDS = [(256, 420), (420, 420 + 4 * 39)]

def swapped(stream):
    """The one-page stream in the other byte order (8-bit samples need no
    swapping, compressed or not)."""
    sync, head, pixels = stream[:4], bytearray(stream[4:4 + HEADER]), stream[4 + HEADER:]
    for lo, hi in WORDS:
        for i in range(lo, hi, 4):
            head[i:i + 4] = head[i:i + 4][::-1]
    return sync[::-1] + bytes(head) + pixels

def version1(stream):
    """The uncompressed v3 stream (one page) as a v1 stream: 420-byte header."""
    sync = b'RaSt' if stream[:4] == b'RaS3' else b'tSaR'
    return sync + stream[4:4 + 420] + stream[4 + HEADER:]

def banded(stream):
    """The uncompressed 8-bit RGB stream (one page) with each line as three
    planes: all its reds, then its greens, then its blues."""
    sync, head, pixels = stream[:4], bytearray(stream[4:4 + HEADER]), stream[4 + HEADER:]
    end = '<' if sync == b'RaS3'[::-1] else '>'  # "RaS3" as a little-endian word
    bpl = struct.unpack_from(end + 'I', head, 392)[0]
    struct.pack_into(end + 'I', head, 388, 8)  # cupsBitsPerPixel
    struct.pack_into(end + 'I', head, 396, 1)  # cupsColorOrder: banded
    out = bytearray()
    for at in range(0, len(pixels) - bpl + 1, bpl):
        line = pixels[at:at + bpl]
        out += line[0::3] + line[1::3] + line[2::3]
    return sync + bytes(head) + bytes(out)

# SELECT: low three bits the PPD (0 colour laser, 1 mono laser, 2 colour ink,
# 3 SInk, 4 fax MFP, 5 A3 fax MFP), bit 3 the whole-band path, bit 4 SNMP.
fax = (b'KVOutput=Facsimile com.korvane.print.PrintSettings.outputmenu=Facsimile '
       b'com.korvane.print.PrintSettings.faxnum=0123456')
faxlist = (b'com.korvane.print.PrintSettings.outputmenu=Facsimile '
           b'com.korvane.print.PrintSettings.count=2 '
           b"'com.korvane.print.PrintSettings.faxarray..a.0=555] 1' "
           b'com.korvane.print.PrintSettings.faxarray..a.1=777')
quoted_title = b'Report "Q3"\r\n@PJL SET X=1'
jobs = [
    ('rgb-color', 0, b'', b'title', b'alice', read('rgb.ras')),
    ('rgb-mono-settings', 1, b'KVMonoColor=Mono KVResolution=Fine KVMediaType=Glossy '
     b'media=Postcard page-set=even', quoted_title, b'bob"x', read('rgbc.ras')),
    ('adobe-ink', 2, b'page-set=odd KVResolution=Draft', b't', b'u', read('adobe.ras')),
    ('gray-sink-whole-band', 3 | 8, b'', b'two pages', b'u', read('gray2.ras')),
    ('w8-density', 1, b'com.korvane.print.PrintSettings.densitymode=3 '
     b'KVDensityAdjustment=Custom.3', b't', b'u', read('w8.ras')),
    ('k-bands', 0, b'', b't', b'u', read('kband.ras')),
    ('k-bands-whole', 0 | 8, b'KVMonoColor=Mono', b't', b'u', read('kband.ras')),
    ('w1-print', 1, b'', b't', b'u', read('w1.ras')),
    ('k1-print-fax-ppd', 4, b'', b't', b'u', read('k1.ras')),
    ('k1-fax', 4, fax, b'fax', b'sender]name-longer-than-twenty', read('k1.ras')),
    ('k8-fax', 4, fax, b't', b'u', read('k8fax.ras')),
    ('k1-fax-list', 4, faxlist, b't', b'u', read('k1.ras')),
    ('wide-fax-a3', 5, fax, b't', b'u', read('kwide.ras')),
    # Colour and gray pages sent as a fax: each pixel's luma, dithered.
    ('rgb-fax-72dpi', 4, fax, b't', b'u', read('rgbfax.ras')),
    ('rgb-fax', 5, fax, b't', b'u', read('rgbfax200.ras')),
    ('rgb-banded-fax', 4, fax, b't', b'u', banded(read('rgbfax.ras'))),
    ('rgb-banded-fax-swapped', 5, fax, b't', b'u', swapped(banded(read('rgbfax.ras')))),
    ('w8-fax', 4, fax, b't', b'u', read('w8fax.ras')),
    ('sgray8-fax-100dpi', 5, faxlist, b't', b'u', read('sgray8fax.ras')),
    ('rgb-swapped', 0, b'', b't', b'u', swapped(read('rgb.ras'))),
    ('rgb-compressed-swapped', 1, b'', b't', b'u', swapped(read('rgbc.ras'))),
    ('rgb-v1', 0, b'', b't', b'u', version1(read('rgb.ras'))),
    ('rgb-v1-swapped', 2, b'', b't', b'u', version1(swapped(read('rgb.ras')))),
    ('truncated', 0, b'', b't', b'u', read('rgb.ras')[:-100]),
]
def snmp_answers(*items):
    out = b''
    for kind, value in items:
        out += bytes([kind, len(value)]) + value
    return bytes([len(out)]) + out
# Bit 4: watched over SNMP; the answers stand between the user and the raster.
watched = [
    ('watched-ready', 0 | 16, snmp_answers((0, b'10001')), read('rgb.ras')),
    ('watched-jam-then-ready', 1 | 16, snmp_answers((0, b'40010'), (0, b'1'), (0, b'106'),
                                                   (0, b'PAPER JAM'), (0, b'40010'), (0, b'10001')),
     read('gray2.ras')),
    ('watched-ink-toner', 2 | 16, snmp_answers((0, b'10006'), (0, b'1'), (1, b'10001')), read('rgbc.ras')),
]
# Bit 5: PLAY (ENV, OUT, AT high, AT low) after SELECT: the language and the
# device, and what the connection does at byte AT (fuzz_filter.cpp).
def play(env, sink, signals, at):
    return bytes([env, sink | signals << 3, at >> 8, at & 255])
def pjl_replies(*items):
    body = b''.join(bytes([len(r)]) + r for r in items)
    return bytes([len(body)]) + body
ready_pjl = b'CODE=10001\r\nDISPLAY="READY"\r\nONLINE=TRUE\r\n\f'
jam_pjl = b'CODE=40010\r\nDISPLAY="PAPER JAM"\r\nONLINE=FALSE\r\n\f'
jam_snmp = snmp_answers((0, b'40010'), (0, b'1'), (0, b'106'), (0, b'PAPER JAM'), (0, b'40010'),
                        (0, b'10001'))
# ENV: language in bits 0-1 (C, de_DE, en_GB, fr_FR), bit 2 APPLE_LANGUAGE,
# device in bits 3-4 (socket, usb, DNS-SD USB, ipp). OUT: 1 takes all, 2 EIO,
# 3 EPIPE, 4 short writes, 5 EINTR, 6 EAGAIN, 7 takes nothing; signals in
# bits 3-4 (1 SIGALRM, 2 SIGTERM).
played = [
    ('play-cancel-in-page', 0, play(0, 1, 2, 0x80), b'', read('rgb.ras')),
    ('play-cancel-later-band', 0, play(0, 1, 2, 0x300), b'', read('kband.ras')),
    ('play-cancel-fax', 4, play(0, 1, 2, 0x40), None, read('k1.ras')),
    ('play-poll-snmp', 1 | 16, play(0, 1, 1, 0x100), jam_snmp, read('gray2.ras')),
    ('play-poll-eintr', 1 | 16, play(0, 5, 1, 0x120), jam_snmp, read('gray2.ras')),
    ('play-usb-pjl-poll', 1 | 16, play(1 << 3, 1, 1, 0x200), pjl_replies(jam_pjl, jam_pjl, ready_pjl),
     read('gray2.ras')),
    ('play-dnssd-usb-cancel', 2 | 16, play(2 << 3, 1, 2, 0x100), pjl_replies(ready_pjl), read('adobe.ras')),
    ('play-ipp', 0 | 16, play(3 << 3, 0, 0, 0), snmp_answers((0, b'10001')), read('rgb.ras')),
    ('play-german', 1 | 16, play(1 | 4, 0, 0, 0), jam_snmp, read('gray2.ras')),
    ('play-french-usb', 0 | 16, play(3 | 2 << 3, 0, 0, 0), pjl_replies(jam_pjl, ready_pjl), read('rgb.ras')),
    ('play-write-fails', 0, play(0, 2, 0, 0x100), b'', read('rgb.ras')),
    ('play-write-takes-nothing-fax', 4, play(0, 7, 0, 0x40), None, read('k1.ras')),
    ('play-short-writes', 0, play(0, 4, 0, 0x10), b'', read('kband.ras')),
    ('play-write-blocks', 0, play(0, 6, 0, 0x50), b'', read('rgb.ras')),
]
for name, select, extra, answers, raster in played:
    options = fax if answers is None else b''
    watched_part = b'' if not select & 16 else answers
    put('fuzz_filter', name, bytes([select | 32]) + extra + options + b'\0t\0u\0' + watched_part + raster)

for name, select, options, title, user, raster in jobs:
    put('fuzz_filter', name, bytes([select]) + options + b'\0' + title + b'\0' + user + b'\0' + raster)
for name, select, answers, raster in watched:
    put('fuzz_filter', name, bytes([select]) + b'\0t\0u\0' + answers + raster)

# Back-channel replies: SELECT (PPD, encoding in bits 4-5), then LENGTH REPLY.
def replies(*items):
    out = b''
    for item in items:
        out += bytes([len(item)]) + item
    return out
ready = b'CODE=10001\r\nDISPLAY="READY"\r\nONLINE=TRUE\r\n\f'
jam = b'CODE=40010\r\nDISPLAY="PAPER JAM"\r\nONLINE=FALSE\r\n\f'
echo = (b'@PJL DINQUIRE STRINGCODESET\r\nHPUTF8\r\n\f'
        b'@PJL INQUIRE LANG\r\nGERMAN\r\n\f')
back = [
    ('ready', 0, replies(ready)),
    ('jam-then-ready', 1, replies(jam, jam, ready)),
    ('codeset-utf8', 1, replies(echo, b'CODE=10023\r\nDISPLAY="Bitte warten"\r\n\f')),
    ('latin1-panel', 2 | 0x20, replies(b'CODE=41000\r\nDISPLAY="Pa\xefier \x01leer"\r\n\f', ready)),
    ('shiftjis', 0 | 0x30, replies(b'CODE=42000\r\nDISPLAY="\x83e\x83X\x83g"\r\n\f')),
    ('blackprint', 2, replies(b'CODE=10006\r\n\f', b'STATUS=TRUE\r\n\f', ready)),
    ('service', 1, replies(b'CODE=50004\r\nINFOMAINTE=1\r\n\f', ready)),
    ('long-line', 0, replies(b'DISPLAY="' + b'x' * 100 + b'"\r\n')),
]
for name, select, data in back:
    put('fuzz_backchannel', name, bytes([select]) + data)

# SNMP answers: SELECT (PPD, what is asked in bits 3-4), then KIND LENGTH VALUE.
def answers(*items):
    out = b''
    for kind, value in items:
        out += bytes([kind, len(value)]) + value
    return out
snmp = [
    ('charcode-utf8', 0, answers((0, b'1'), (0, b'106'))),
    ('charcode-language', 1, answers((0, b'2'), (4, b'3'), (0, b'12'))),
    ('charcode-stale', 0, answers((1, b'1'), (2, b''), (0, b'14'))),
    # The text first; its first text makes the filter ask for the device's
    # character set (index, then the set at that index).
    ('panel-text', 1 | 8, answers((0, b'Toner low\x07'), (0, b'1'), (0, b'106'))),
    ('panel-text-del', 1 | 8, answers((0, b'Tone\x7fr \x1b[2Jlow'), (0, b'1'), (0, b'106'))),
    ('panel-text-latin1', 0 | 8, answers((0, b'Papier\xe9 \x7f\x01leer'), (0, b'2'), (0, b'4'),
                                         (0, b'3'))),
    ('report-jam', 1 | 16, answers((0, b'40010'), (0, b'1'), (0, b'106'), (0, b'JAM'), (0, b'40010'), (0, b'10001'))),
    ('report-toner-ink', 2 | 16, answers((0, b'10006'), (0, b'0'), (0, b'10001'))),
    ('report-no-data', 0 | 16, answers((3, b''), (0, b'-5'))),
]
for name, select, data in snmp:
    put('fuzz_snmp', name, bytes([select]) + data)

# Command files: SELECT (the PPD), OPTIONS, NUL, the file.
cmdfiles = [
    ('empty', 0, b'', b'#CUPS-COMMAND\n'),
    ('comments-blanks', 1, b'', b'  #CUPS-COMMAND \r\n\n# Clean all\n\t\n#PrintSelfTestPage\n'),
    ('unknown', 2, b'', b'#CUPS-COMMAND\nClean all\nReportLevels\n'),
    ('unknown-controls', 4, b'', b'#CUPS-COMMAND\n\x1b[2J\x7fPrint' + b'x' * 80 + b'\targ  \n'),
    ('unknown-after-known', 5, b'', b'#CUPS-COMMAND\nPrintSelfTestPage\nPrintSelfTestpage\n'),
    ('known', 1, b'PageSize=A4', b'#CUPS-COMMAND\nPrintSelfTestPage  \n'),
    ('not-a-command-file', 0, b'', b'#CUPS-COMMANDS\nPrintSelfTestPage\n'),
    ('magic-only-no-newline', 3, b'', b'#CUPS-COMMAND'),
    ('magic-dash', 0, b'', b'#CUPS-COMMAND-X\n'),
]
for name, select, options, text in cmdfiles:
    put('fuzz_cmdfile', name, bytes([select]) + options + b'\0' + text)

# The application's reader of its filter's messages: CUT (how the reads
# are cut), then the filter's standard error.
appmessages = [
    ('job', 0x35, b'DEBUG: start\nSTATE: +com.korvane.jam-error,media-empty-warning\nPAGE: 1 1\n'
     b'INFO: Printing\r\nSTATE: -media-empty-warning\nPAGE: total 1\nSTATE: \n'),
    ('state-list', 0x0f, b'STATE: toner-low-report, media-jam-error ,door-open\nSTATE: paused\n'
     b'STATE: other\nEMERG: x\nDEBUG2: y\nCRIT: z\nALERT: w\nNOTICE: n\nWARNING: w\n'),
    ('markers', 0x71, b'ATTR: marker-colors=#000000,#00FFFF marker-levels=5,101 '
     b'marker-names="Black Toner","Cyan\x01Ink" marker-types=toner,waste-toner\n'
     b"ATTR: marker-levels=-1,'7'\nATTR: marker-names=" + 'Schwarz\u00e9'.encode() + b'x' * 300 + b'\n'),
    ('long-line', 0xff, b'INFO: ' + b'y' * 5000 + b'\nPAGE: 2 3\nno newline at the end'),
]
for name, cut, text in appmessages:
    put('fuzz_appmessages', name, bytes([cut]) + text)

# PPDs: SELECT, OPTIONS, NUL, the PPD text.
ppd_options = [b'', b'KVMonoColor=Mono com.korvane.print.PrintSettings.densitymode=-4 '
               b'KVDensityAdjustment=Custom.-4', b'KVOutput=Facsimile '
               b'com.korvane.print.PrintSettings.outputmenu=Facsimile '
               b'com.korvane.print.PrintSettings.faxnum=1']
for i, name in enumerate(sorted(os.listdir(os.path.join(top, 'ppd')))):
    with open(os.path.join(top, 'ppd', name), 'rb') as f:
        # Comments and translations only make the seed longer.
        text = b''.join(l for l in f.readlines() if not l.startswith((b'*%', b'*de.')))
    put('fuzz_ppd', name[:-4], bytes([i * 37 & 0xff]) + ppd_options[i % 3] + b'\0' + text)

# Property lists and strings tables from the sample bundle, plus a binary
# and a UTF-16 form.
import plistlib
res = os.path.join(top, 'bundle')
for root, _, files in os.walk(res):
    for f in files:
        path = os.path.join(root, f)
        with open(path, 'rb') as fh:
            data = fh.read()
        if len(data) > 8192:
            continue
        rel = os.path.relpath(path, res).replace('/', '_')
        if f.endswith('.plist'):
            put('fuzz_plist', rel, data)
            try:
                put('fuzz_plist', rel + '.bin', plistlib.dumps(plistlib.loads(data), fmt=plistlib.FMT_BINARY))
            except Exception:
                pass
        if f.endswith('.strings'):
            put('fuzz_strings', rel, data)
for lang in ('en', 'de'):
    path = os.path.join(res, 'Library/Printers/Korvane/Filter/commandtokorvane.bundle/Contents/'
                        'Resources', lang + '.lproj', 'Localizable.strings')
    with open(path, 'rb') as fh:
        data = fh.read()
    # The head of the table, cut behind a whole entry, in its own encoding.
    utf16 = data[:2] == b'\xff\xfe'
    text = data[2:].decode('utf-16-le') if utf16 else data.decode()
    text = text[:text.rfind(';\n', 0, 1500) + 2]
    put('fuzz_strings', lang + '-head', b'\xff\xfe' + text.encode('utf-16-le') if utf16 else text.encode())
put('fuzz_strings', 'text-escapes', '/* c */ "a\\"b" = "x\\n\\U00e9\\ud83d\\ude00";\n// line\nbare.key-1 = v;\n"self";\n'.encode())
put('fuzz_strings', 'utf16le', b'\xff\xfe' + '"k" = "Grüße";\n'.encode('utf-16-le'))
put('fuzz_strings', 'utf16be', b'\xfe\xff' + '"k" = "日本";\n'.encode('utf-16-be'))
put('fuzz_strings', 'plist-xml', plistlib.dumps({'k': 'v', 'n': 1}))
put('fuzz_strings', 'plist-bin', plistlib.dumps({'k': 'v', 'n': [1, 'x']}, fmt=plistlib.FMT_BINARY))
put('fuzz_plist', 'kinds-array', plistlib.dumps({'com.korvane.a-warning': ['ink', 'mono', 'color', 'sink'], 'x': {'y': [1.5, True, b'data']}}))
PY
echo "seeds written under $here"
