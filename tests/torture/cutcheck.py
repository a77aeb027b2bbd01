#!/usr/bin/env python3
"""Checks the device data of a job that may have been cancelled.

usage: cutcheck.py print|fax FILE TITLE [pjl]

A cancelled job ends with the cancel sequence: 16384 zero bytes, then the
back-end's epilogue (print: UEL, "@PJL", the EOJ line, UEL; fax: UEL), then,
when the device was watched over PJL ("pjl"), the block that turns its
status off. Everything before the zero bytes must be whole units for the
device: PJL lines, the sync word, page headers, PWG line records and fax
commands with all of their data. A device that gets half a record reads the
zero bytes as the rest of it.

Exit status: 0 and "cancelled: ..." when the data is a well-formed cancelled
job; 2 and "not cancelled" when it does not end with the cancel sequence (a
job that ran to its end: check it with kvinspect); 1 and "FAULT: ..." when a
unit before the zero bytes is incomplete.
"""
import struct
import sys

UEL = b"\x1b%-12345X"
ZEROS = b"\0" * 16384
HEADER = 1796


class Fault(Exception):
    pass


STATUS_LINES = (b"@PJL USTATUS", b"@PJL INFO", b"@PJL DINQUIRE", b"@PJL INQUIRE")


def status_block_end(data, pos):
    """The end of a PJL status block at pos (UEL, "@PJL", only status request
    lines, UEL), or None when none starts there: the job's own PJL also
    starts with a UEL and "@PJL" but goes on with other lines."""
    start = pos + len(UEL) + 5
    if not data.startswith(UEL + b"@PJL\n", pos):
        return None
    p = start
    while not data.startswith(UEL, p):
        nl = data.find(b"\n", p)
        if nl < 0:
            rest = data[p:]
            if any(s.startswith(rest) or rest.startswith(s) for s in STATUS_LINES):
                raise Fault("status block at %d ends early" % pos)
            return None
        if not data.startswith(STATUS_LINES, p):
            return None
        p = nl + 1
    if p == start:
        return None
    return p + len(UEL)


def skip_status_blocks(data, pos):
    while True:
        end = status_block_end(data, pos)
        if end is None:
            # The black-print exchange leaves a form feed between two blocks.
            if data[pos:pos + 1] == b"\f" and status_block_end(data, pos + 1):
                pos += 1
                continue
            return pos
        pos = end


def pjl_section(data, pos, what):
    """PJL lines and UELs up to the language switch; returns (pos, language)
    or (len(data), None) when the data ends at a unit boundary first."""
    while pos < len(data):
        if data.startswith(UEL, pos):
            pos += len(UEL)
            continue
        if len(data) - pos < len(UEL) and UEL.startswith(data[pos:]):
            raise Fault("%s: the data ends inside a UEL at %d" % (what, pos))
        nl = data.find(b"\n", pos)
        if nl < 0:
            raise Fault("%s: partial PJL line at %d: %r" % (what, pos, data[pos:pos + 60]))
        line = data[pos:nl]
        pos = nl + 1
        if line.startswith(b"@PJL ENTER LANGUAGE"):
            return pos, line.split(b"=", 1)[1].strip().decode("ascii", "replace")
    return pos, None


def pwg_record(data, pos, units, unit):
    """Parses one line record; returns its end and the lines it stands for."""
    if pos + 1 > len(data):
        raise Fault("partial record at %d" % pos)
    lines = data[pos] + 1
    pos += 1
    done = 0
    while done < units:
        if pos >= len(data):
            raise Fault("partial record: %d of %d pixels at %d" % (done, units, pos))
        c = data[pos]
        pos += 1
        if c == 128:
            done = units
            continue
        if c < 128:
            n, size = c + 1, unit
        else:
            n, size = 257 - c, (257 - c) * unit
        if pos + size > len(data):
            raise Fault("partial record: a packet of %d bytes cut at %d" % (size, len(data)))
        if done + n > units:
            raise Fault("record at %d runs past the line (%d of %d pixels)" % (pos, done + n, units))
        pos += size
        done += n
    return pos, lines


def check_print(data, pjl):
    pos = skip_status_blocks(data, 0) if pjl else 0
    pos, language = pjl_section(data, pos, "prologue")
    if language is None:
        return "in the prologue (%d bytes)" % len(data)
    if language != "PWGRASTER":
        raise Fault("language %s" % language)
    if data[pos:pos + 4] != b"RaS2":
        raise Fault("no whole sync word at %d" % pos)
    pos += 4
    pages = records = 0
    while True:
        if pjl:
            pos = skip_status_blocks(data, pos)
        if pos == len(data):
            return "after page %d (%d records)" % (pages, records)
        if len(data) - pos < HEADER:
            raise Fault("partial page header at %d (%d bytes)" % (pos, len(data) - pos))
        h = data[pos:pos + HEADER]
        if not h.startswith(b"PwgRaster\0"):
            raise Fault("no page header at %d" % pos)
        height, = struct.unpack(">I", h[376:380])
        bpp, bpl = struct.unpack(">I", h[388:392])[0], struct.unpack(">I", h[392:396])[0]
        unit = max(1, bpp // 8)
        units = bpl // unit
        pos += HEADER
        pages += 1
        y = 0
        while y < height:
            if pjl:
                pos = skip_status_blocks(data, pos)
            if pos == len(data):
                return "in page %d at line %d of %d (%d records)" % (pages, y, height, records)
            pos, n = pwg_record(data, pos, units, unit)
            records += 1
            y += n


def check_fax(data):
    pos, language = pjl_section(data, 0, "fax prologue")
    if language is None:
        return "in the PJL lines (%d bytes)" % len(data)
    if language not in ("FCL", "FCLEX"):
        raise Fault("language %s" % language)
    commands = pages = 0
    while pos < len(data):
        if data[pos] != 0x1b:
            raise Fault("no command at %d: %r" % (pos, data[pos:pos + 16]))
        bracket = data.find(b"[", pos)
        if bracket < 0:
            raise Fault("partial command at %d: %r" % (pos, data[pos:pos + 40]))
        name = data[pos + 1:bracket]
        if name == b"PUTDATA":
            comma = data.find(b",", bracket)
            if comma < 0:
                raise Fault("partial PUTDATA command at %d" % pos)
            count = int(data[bracket + 1:comma])
            end = comma + 1 + count
            if end + 2 > len(data) or data[end:end + 2] != b"]\n":
                raise Fault("partial PUTDATA block at %d: %d bytes announced, %d follow" %
                            (pos, count, len(data) - comma - 1))
            pos = end + 2
            pages += 1
        else:
            close = data.find(b"]\n", bracket)
            if close < 0:
                raise Fault("partial %s command at %d: %r" %
                            (name.decode("ascii", "replace"), pos, data[pos:pos + 40]))
            pos = close + 2
        commands += 1
    return "after %d commands (%d pages)" % (commands, pages)


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in ("print", "fax"):
        sys.exit(__doc__)
    kind, path, title = sys.argv[1], sys.argv[2], sys.argv[3].encode()
    pjl = len(sys.argv) == 5 and sys.argv[4] == "pjl"
    data = open(path, "rb").read()
    if kind == "print":
        tail = ZEROS + UEL + b"@PJL\n" + b'@PJL EOJ NAME="' + title + b'"\n' + UEL
    else:
        tail = ZEROS + UEL
    if pjl:
        tail += UEL + b"@PJL\n@PJL USTATUS DEVICE=OFF \n" + UEL
    if not data.endswith(tail):
        print("not cancelled: the data does not end with the cancel sequence")
        sys.exit(2)
    body = data[:len(data) - len(tail)]
    try:
        where = check_print(body, pjl) if kind == "print" else check_fax(body)
    except Fault as e:
        print("FAULT: %s" % e)
        sys.exit(1)
    print("cancelled: %s" % where)


main()
