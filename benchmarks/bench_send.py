"""Sending envelopes: welkor's client against a C sender to the same C receiver, and to the engine.

The peer is a small C sender and a blocking C receiver, built here with the machine's C compiler
into a temporary directory: the receiver reads each length-prefixed frame into one buffer and
answers it with an empty frame; the sender writes the same frames (read from a file) and awaits
each reply, either sleeping in recv ("blocking") or polling the socket for up to 50 us first
("polling"), as welkor's client does by default (WELKOR_SPIN_US; 0 turns it off). Each side runs in
a process of its own, measures a window of at least `--seconds` after a warm-up, and reports the
time and the CPU time (user + system, every thread) per frame. Sides alternate within each round;
figures are medians of the rounds, ratios are taken round by round (welkor's rate over C's).

  small  : `position(...)` then `update()` on a Numpy without data; blocking against blocking and
           polling against polling. Goal: at least 0.6 of the blocking C sender with polling off.
  1 MiB  : `Numpy.update(data=...)` with a float32 array, in a process that has sent nothing larger
           ("fresh") and in one that sent a 50 MB array first ("kept"), and with buffer keeping
           off (WELKOR_KEEP_BUFFERS=0). Goals: fresh at most 1.3x kept, and at most 3x the polling
           C sender.
  50 MB  : `Numpy(sock).update(data=...)` against the blocking C sender. Goal: at least 0.6 of its
           rate, and at most 2x its CPU per frame.
  engine : the 50 MB sends to the stand-in engine (welkor.engine.launch), end to end.

    PYTHONPATH=build/dev/python python benchmarks/bench_send.py [--rounds 5] [--seconds 1] [--mb 50]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

RECEIVER = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
static int all(int fd, char* p, size_t n) {
    while (n) { ssize_t r = recv(fd, p, n, 0); if (r <= 0) return -1; p += r; n -= (size_t)r; }
    return 0;
}
int main(void) {
    int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET; a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(s, (struct sockaddr*)&a, sizeof a); listen(s, 4);
    socklen_t len = sizeof a; getsockname(s, (struct sockaddr*)&a, &len);
    printf("%d\n", ntohs(a.sin_port)); fflush(stdout);
    size_t cap = 0; char* buf = NULL;
    for (;;) {
        int c = accept(s, NULL, NULL);
        if (c < 0) return 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char h[4];
        while (all(c, (char*)h, 4) == 0) {
            size_t n = h[0] | h[1] << 8 | h[2] << 16 | (size_t)h[3] << 24;
            if (n > cap) { free(buf); buf = malloc(n); cap = n; }
            if (all(c, buf, n)) break;
            unsigned char z[4] = {0, 0, 0, 0};
            if (send(c, z, 4, MSG_NOSIGNAL) != 4) break;
        }
        close(c);
    }
}
"""

# argv: port, frame file, seconds, poll microseconds (0: sleep in recv). Prints the frames sent in
# the measured window, its length and the CPU time spent in it.
SENDER = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
static double cpu(void) {
    struct rusage r; getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}
static int s;
static unsigned char h[4];
static char* body;
static long n;
static int poll_us;
static int one_frame(void) {
    size_t done = 0, total = 4 + (size_t)n;
    while (done < total) {
        struct iovec v[2]; int k = 0;
        if (done < 4) { v[k].iov_base = h + done; v[k++].iov_len = 4 - done; }
        size_t off = done < 4 ? 0 : done - 4;
        v[k].iov_base = body + off; v[k++].iov_len = n - off;
        ssize_t w = writev(s, v, k);
        if (w <= 0) return -1;
        done += (size_t)w;
    }
    unsigned char r[4]; size_t got = 0;
    if (poll_us > 0) {
        double until = now() + poll_us / 1e6;
        do {
            ssize_t x = recv(s, r + got, 4 - got, MSG_DONTWAIT);
            if (x > 0) got += (size_t)x;
            else if (x == 0) return -1;
        } while (got < 4 && now() < until);
    }
    while (got < 4) { ssize_t x = recv(s, r + got, 4 - got, 0); if (x <= 0) return -1; got += (size_t)x; }
    return 0;
}
int main(int argc, char** argv) {
    int port = atoi(argv[1]), one = 1;
    double seconds = atof(argv[3]);
    poll_us = atoi(argv[4]);
    FILE* f = fopen(argv[2], "rb");
    fseek(f, 0, SEEK_END); n = ftell(f); fseek(f, 0, SEEK_SET);
    body = malloc(n ? n : 1);
    if (fread(body, 1, n, f) != (size_t)n) return 1;
    s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET; a.sin_port = htons(port); a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&a, sizeof a)) return 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    h[0] = n; h[1] = n >> 8; h[2] = n >> 16; h[3] = n >> 24;
    double t = now();
    for (int i = 0; i < 3 || now() - t < seconds / 4; i++)  /* warm-up */
        if (one_frame()) return 1;
    long frames = 0;
    double c0 = cpu(), t0 = now();
    do {
        if (one_frame()) return 1;
        frames++;
    } while (frames < 3 || now() - t0 < seconds);
    double t1 = now(), c1 = cpu();
    printf("%ld %.9f %.9f\n", frames, t1 - t0, c1 - c0);
    return 0;
}
"""

# The welkor side: argv is a JSON object (case, port, seconds, mb, warm). Prints the same three
# figures as the C sender.
CHILD = r"""
import json, resource, sys, time
import numpy as np
from welkor.render.numpy import Numpy
from welkor.socket import Socket

a = json.loads(sys.argv[1])
sock = Socket(a.get("host", "127.0.0.1"), a["port"], timeout=120.0)

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

if a["case"] == "small":
    obj = Numpy(sock)
    def frame(i):
        obj.position(float(i), 2.0, 3.0).update()
else:
    array = np.random.default_rng(0).random(int(a["mb"] * (1 << 20)) // 4, dtype=np.float32)
    if a.get("warm"):  # one large send first: large buffers are kept from then on
        Numpy(sock).update(data=np.zeros(50 << 18, np.float32))
    def frame(i):
        Numpy(sock).update(data=array)

t = time.perf_counter()
i = 0
while i < 3 or time.perf_counter() - t < a["seconds"] / 4:  # warm-up
    frame(i)
    i += 1
frames, c0, t0 = 0, cpu(), time.perf_counter()
while frames < 3 or time.perf_counter() - t0 < a["seconds"]:
    frame(frames)
    frames += 1
t1, c1 = time.perf_counter(), cpu()
print(frames, t1 - t0, c1 - c0)
"""


def build(tmp):
    cc = os.environ.get("CC", "cc")
    out = {}
    for name, src in (("receiver", RECEIVER), ("sender", SENDER)):
        path = os.path.join(tmp, name + ".c")
        with open(path, "w") as f:
            f.write(src)
        out[name] = os.path.join(tmp, name)
        subprocess.run([cc, "-O2", "-o", out[name], path], check=True)
    return out


def figures(stdout):
    """(seconds per frame, CPU seconds per frame) from 'frames seconds cpu'."""
    frames, seconds, cpu = stdout.split()
    return float(seconds) / int(frames), float(cpu) / int(frames)


def c_side(sender, port, payload, seconds, poll_us):
    done = subprocess.run([sender, str(port), payload, str(seconds), str(poll_us)], check=True, capture_output=True,
                          text=True)
    return figures(done.stdout)


def welkor_side(spin_us, keep_buffers=True, **args):
    env = dict(os.environ, WELKOR_SPIN_US=str(spin_us), OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    if not keep_buffers:
        env["WELKOR_KEEP_BUFFERS"] = "0"
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(args)], env=env, capture_output=True, text=True,
                          timeout=600)
    if done.returncode:
        raise SystemExit(done.stderr)
    return figures(done.stdout)


def envelope_bytes(mb=None):
    """The frame body welkor sends for a small envelope, or for an array of `mb` MB."""
    import numpy as np

    from welkor.render.numpy import Numpy

    class Capture:
        def add_to_q(self, envelope, debug=False):
            self.data = envelope.SerializeToString()

    cap = Capture()
    if mb is None:
        Numpy(cap).position(1.0, 2.0, 3.0).update()
    else:
        Numpy(cap).update(data=np.random.default_rng(0).random(int(mb * (1 << 20)) // 4, dtype=np.float32))
    return cap.data


def alternate(rounds, sides):
    """Runs the (name, fn) sides in turn for each round, the first side moving round by round;
    returns {name: [(seconds per frame, cpu per frame), ...]}."""
    out = {name: [] for name, _ in sides}
    for k in range(rounds):
        for name, fn in sides[k % len(sides):] + sides[:k % len(sides)]:
            out[name].append(fn())
    return out


def med(rows, i):
    return statistics.median(r[i] for r in rows)


def ratio(ours, theirs):
    """Median over rounds of our rate over theirs (their time per frame over ours)."""
    return statistics.median(t[0] / o[0] for o, t in zip(ours, theirs))


def line(label, rows, unit_us=True):
    t, c = med(rows, 0), med(rows, 1)
    if unit_us:
        return f"  {label:<34} {t * 1e6:9.1f} us/frame   CPU {c * 1e6:8.1f} us/frame"
    return f"  {label:<34} {t * 1e3:9.2f} ms/frame   CPU {c * 1e3:8.2f} ms/frame"


SPIN = 50  # the client's default polling time (us), given to both sides when they poll


def small_envelopes(rounds, c, w, files):
    small = alternate(rounds, [("c block", c("small", 0)), ("w block", w("small", 0)),
                               ("c poll", c("small", SPIN)), ("w poll", w("small", SPIN))])
    print(f"small envelopes ({os.path.getsize(files['small'])} bytes):")
    for label, key in (("C sender, blocking", "c block"), ("welkor, polling off", "w block"),
                       (f"C sender, polling {SPIN} us", "c poll"), (f"welkor, polling {SPIN} us", "w poll")):
        print(line(label, small[key]))
    print(f"  welkor / C, both blocking : rate {ratio(small['w block'], small['c block']):.2f}  (goal 0.6)"
          f"   CPU {med(small['w block'], 1) / med(small['c block'], 1):.2f}x")
    print(f"  welkor / C, both polling  : rate {ratio(small['w poll'], small['c poll']):.2f}"
          f"   CPU {med(small['w poll'], 1) / med(small['c poll'], 1):.2f}x")


def one_mib_arrays(rounds, c, w):
    mib = alternate(rounds, [("fresh", w("array", SPIN, mb=1)), ("kept", w("array", SPIN, mb=1, warm=True)),
                             ("off", w("array", SPIN, mb=1, keep_buffers=False)), ("c poll", c("1mib", SPIN))])
    print(f"1 MiB arrays (Numpy(sock).update(data=...), polling {SPIN} us):")
    for label, key in (("welkor, fresh process", "fresh"), ("welkor, large buffers kept", "kept"),
                       ("welkor, keeping off", "off"), (f"C sender, polling {SPIN} us", "c poll")):
        print(line(label, mib[key]))
    fresh_over_kept = statistics.median(f[0] / k[0] for f, k in zip(mib["fresh"], mib["kept"]))
    fresh_over_c = statistics.median(f[0] / k[0] for f, k in zip(mib["fresh"], mib["c poll"]))
    print(f"  fresh / kept : {fresh_over_kept:.2f}x time  (goal at most 1.3)")
    print(f"  fresh / C    : {fresh_over_c:.2f}x time  (goal at most 3)")
    off_over_fresh = statistics.median(o[0] / f[0] for o, f in zip(mib["off"], mib["fresh"]))
    print(f"  keeping off / fresh : {off_over_fresh:.2f}x time")


def large_arrays(rounds, mb, c, w, files):
    large = alternate(rounds, [("c block", c("large", 0)), ("w", w("array", SPIN, mb=mb))])
    print(f"{os.path.getsize(files['large']) / 1e6:.1f} MB arrays:")
    print(line("C sender, blocking", large["c block"], unit_us=False))
    print(line("welkor", large["w"], unit_us=False))
    print(f"  welkor / C : rate {ratio(large['w'], large['c block']):.2f}  (goal 0.6)"
          f"   CPU {med(large['w'], 1) / med(large['c block'], 1):.2f}x  (goal at most 2)")


def to_engine(rounds, mb, seconds, files):
    from welkor.engine import launch

    with launch(dump=False, args=("--quiet",)) as engine:
        def side():
            return welkor_side(SPIN, case="array", host=engine.host, port=engine.port, seconds=seconds, mb=mb)

        rows = alternate(rounds, [("e", side)])["e"]
    print(line("welkor -> stand-in engine", rows, unit_us=False)
          + f"   {os.path.getsize(files['large']) / 1e6 / med(rows, 0):.0f} MB/s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=1.0, help="measured window per side and round (at least 1)")
    ap.add_argument("--mb", type=float, default=50)
    ap.add_argument("--cases", default="small,1mib,large,engine", help="which of small, 1mib, large, engine to run")
    args = ap.parse_args()
    cases = set(args.cases.split(","))
    seconds = max(args.seconds, 1.0)

    with tempfile.TemporaryDirectory() as tmp:
        exe = build(tmp)
        files = {}
        for name, mb in (("small", None), ("1mib", 1), ("large", args.mb)):
            files[name] = os.path.join(tmp, name + ".bin")
            with open(files[name], "wb") as f:
                f.write(envelope_bytes(mb))
        receiver = subprocess.Popen([exe["receiver"]], stdout=subprocess.PIPE, text=True)
        try:
            port = int(receiver.stdout.readline())

            def c(name, poll):
                return lambda: c_side(exe["sender"], port, files[name], seconds, poll)

            def w(case, spin_us, **more):
                return lambda: welkor_side(spin_us, case=case, port=port, seconds=seconds, **more)

            print(f"medians of {args.rounds} rounds, windows of {seconds:g} s")
            if "small" in cases:
                small_envelopes(args.rounds, c, w, files)
            if "1mib" in cases:
                one_mib_arrays(args.rounds, c, w)
            if "large" in cases:
                large_arrays(args.rounds, args.mb, c, w, files)
            if "engine" in cases:
                to_engine(args.rounds, args.mb, seconds, files)
        finally:
            receiver.kill()


if __name__ == "__main__":
    sys.exit(main())
