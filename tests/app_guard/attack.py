# The hostile clients of app_guard.test.sh, each one command:
#   nest HOST PORT LEVELS            Get-Printer-Attributes with LEVELS nested collections
#   requested HOST PORT VALUE COUNT  Get-Printer-Attributes asking COUNT times for VALUE
#   long HOST PORT COUNT             Get-Printer-Attributes with COUNT 32,000-byte values
#   hold HOST PORT COUNT SECONDS     COUNT connections that send nothing, held SECONDS
#   slow HOST PORT SECONDS           a request header sent one byte a second
#   trickle HOST PORT FILE SECONDS   Print-Job of FILE (PWG raster) that stops
#                                    after the first 2 KB and waits SECONDS
# Each prints one line: the HTTP status line it got (or what ended it),
# and the seconds it took.
import socket, struct, sys, time

PRINTER = "/ipp/print/kvink"


def attr(tag, name, value):
    return struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value


def request(host, port, op):
    body = struct.pack(">BBHI", 2, 0, op, 1) + b"\x01"
    body += attr(0x47, b"attributes-charset", b"utf-8")
    body += attr(0x48, b"attributes-natural-language", b"en")
    body += attr(0x45, b"printer-uri", ("ipp://%s:%d%s" % (host, port, PRINTER)).encode())
    return body


def header(host, port, length):
    return ("POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/ipp\r\n"
            "Content-Length: %d\r\n\r\n" % (PRINTER, host, port, length)).encode()


def answer(s):
    got = b""
    try:
        while b"\r\n" not in got:
            d = s.recv(4096)
            if not d:
                return "closed" if not got else got.decode(errors="replace")
            got += d
    except OSError as e:
        return "error %s" % e.strerror
    return got.split(b"\r\n")[0].decode(errors="replace")


def post(host, port, body, timeout):
    s = socket.create_connection((host, port), timeout=timeout)
    try:
        s.sendall(header(host, port, len(body)) + body)
    except OSError as e:
        return "error %s" % e.strerror
    return answer(s)


def main():
    kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    start = time.time()
    if kind == "nest":
        # As media-col inside media-col: memberAttrName, begCollection.
        levels = int(sys.argv[4])
        body = request(host, port, 0x000B) + attr(0x34, b"media-col", b"")
        body += (attr(0x4A, b"", b"media-col") + attr(0x34, b"", b"")) * (levels - 1)
        body += attr(0x37, b"", b"") * levels + b"\x03"
        got = post(host, port, body, 60)
    elif kind == "requested":
        value, count = sys.argv[4].encode(), int(sys.argv[5])
        body = request(host, port, 0x000B) + attr(0x44, b"requested-attributes", value)
        body += attr(0x44, b"", value) * (count - 1) + b"\x03"
        got = post(host, port, body, 120)
    elif kind == "long":
        # COUNT printer-location values of 32,000 bytes each.
        count = int(sys.argv[4])
        body = request(host, port, 0x000B) + attr(0x41, b"printer-location", b"x" * 32000)
        body += attr(0x41, b"", b"x" * 32000) * (count - 1) + b"\x03"
        got = post(host, port, body, 60)
    elif kind == "hold":
        count, seconds = int(sys.argv[4]), float(sys.argv[5])
        held = []
        for _ in range(count):
            try:
                held.append(socket.create_connection((host, port), timeout=5))
            except OSError:
                break
        print("%d connected" % len(held), flush=True)
        time.sleep(seconds)
        # Those the server closed read as end of file.
        closed = 0
        for s in held:
            s.setblocking(False)
            try:
                closed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        got = "%d of %d closed by the server" % (closed, len(held))
    elif kind == "slow":
        seconds = int(sys.argv[4])
        s = socket.create_connection((host, port), timeout=seconds + 5)
        text = header(host, port, 0)
        got = "sent all of it"
        for i in range(min(seconds, len(text))):
            try:
                s.send(text[i:i + 1])
            except OSError:
                got = "closed after %d bytes" % i
                break
            time.sleep(1)
        else:
            s.settimeout(2)
            got = answer(s)
    elif kind == "trickle":
        data, seconds = open(sys.argv[4], "rb").read(), float(sys.argv[5])
        body = request(host, port, 0x0002) + attr(0x42, b"requesting-user-name", b"alice")
        body += attr(0x49, b"document-format", b"image/pwg-raster") + b"\x03"
        s = socket.create_connection((host, port), timeout=seconds + 5)
        s.sendall(header(host, port, len(body) + len(data)) + body + data[:2048])
        print("sent", flush=True)
        s.settimeout(seconds)
        got = answer(s)
    print("%s, %.2f s" % (got, time.time() - start), flush=True)


main()
