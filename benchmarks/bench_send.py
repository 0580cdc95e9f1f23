"""Sending envelopes: welkor's client against a blocking C sender, and end to end to the engine.

The baseline is a small blocking C sender and a blocking C receiver, built here with the machine's
C compiler into a temporary directory: the receiver reads each length-prefixed frame into one
buffer and answers it with an empty frame; the sender writes the same frames (read from a file)
and awaits each reply. Against the same C receiver, welkor's client sends
  - small envelopes: `position(...)` then `update()` on a scene object (a Numpy without data),
  - 50 MB float32 arrays: `Numpy.update(data=...)`.
Then the 50 MB sends go to the stand-in engine (welkor.engine.launch), end to end.
Each figure is a rate (frames per second, MB/s); ratios are to the C sender of the same round.

    PYTHONPATH=build/dev/python python benchmarks/bench_send.py [--rounds 5] [--mb 50]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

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

SENDER = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
    int port = atoi(argv[1]), count = atoi(argv[3]), one = 1;
    FILE* f = fopen(argv[2], "rb");
    fseek(f, 0, SEEK_END); long n = ftell(f); fseek(f, 0, SEEK_SET);
    char* body = malloc(n ? n : 1);
    if (fread(body, 1, n, f) != (size_t)n) return 1;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET; a.sin_port = htons(port); a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&a, sizeof a)) return 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned char h[4] = {n, n >> 8, n >> 16, n >> 24};
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < count; i++) {
        size_t done = 0, total = 4 + (size_t)n;
        while (done < total) {
            struct iovec v[2]; int k = 0;
            if (done < 4) { v[k].iov_base = h + done; v[k++].iov_len = 4 - done; }
            size_t off = done < 4 ? 0 : done - 4;
            v[k].iov_base = body + off; v[k++].iov_len = n - off;
            ssize_t w = writev(s, v, k);
            if (w <= 0) return 1;
            done += (size_t)w;
        }
        unsigned char r[4]; size_t got = 0;
        while (got < 4) { ssize_t x = recv(s, r + got, 4 - got, 0); if (x <= 0) return 1; got += (size_t)x; }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%.9f\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
    return 0;
}
"""


class Capture:
    """A socket that keeps the serialized envelopes instead of sending them."""

    def __init__(self):
        self.sent = []

    def add_to_q(self, envelope, debug=False):
        self.sent.append(envelope.SerializeToString())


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


def c_seconds(sender, port, payload, count):
    return float(subprocess.run([sender, str(port), payload, str(count)], check=True, capture_output=True,
                                text=True).stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mb", type=int, default=50)
    ap.add_argument("--small", type=int, default=2000, help="small envelopes per round")
    ap.add_argument("--large", type=int, default=5, help="large arrays per round")
    args = ap.parse_args()

    from welkor.engine import launch
    from welkor.render.numpy import Numpy
    from welkor.socket import Socket

    array = np.random.default_rng(0).random(args.mb * (1 << 20) // 4, dtype=np.float32)
    cap = Capture()
    Numpy(cap).position(1.0, 2.0, 3.0).update()
    Numpy(cap).update(data=array)
    small_frame, large_frame = cap.sent[-2], cap.sent[-1]
    mb = len(large_frame) / 1e6

    with tempfile.TemporaryDirectory() as tmp:
        exe = build(tmp)
        files = {}
        for name, data in (("small", small_frame), ("large", large_frame)):
            files[name] = os.path.join(tmp, name + ".bin")
            with open(files[name], "wb") as f:
                f.write(data)
        receiver = subprocess.Popen([exe["receiver"]], stdout=subprocess.PIPE, text=True)
        engine = launch(dump=False)
        try:
            port = int(receiver.stdout.readline())
            rows = {k: [] for k in ("c small", "w small", "c large", "w large", "e large")}
            def welkor_small():
                sock = Socket("127.0.0.1", port)
                obj = Numpy(sock)
                t = time.perf_counter()
                for i in range(args.small):
                    obj.position(float(i), 2.0, 3.0).update()
                rows["w small"].append(args.small / (time.perf_counter() - t))
                sock.close()

            def c_small():
                rows["c small"].append(args.small / c_seconds(exe["sender"], port, files["small"], args.small))

            def welkor_large():
                sock = Socket("127.0.0.1", port, timeout=60.0)
                t = time.perf_counter()
                for _ in range(args.large):
                    Numpy(sock).update(data=array)
                rows["w large"].append(args.large * mb / (time.perf_counter() - t))
                sock.close()

            def c_large():
                rows["c large"].append(args.large * mb / c_seconds(exe["sender"], port, files["large"], args.large))

            # The small sends first, all rounds, then the large ones: moving gigabytes leaves the
            # machine slower for a while, which would fall on whatever runs next. Within a round
            # the two sides take turns going first.
            for k in range(args.rounds):
                for fn in ((c_small, welkor_small) if k % 2 == 0 else (welkor_small, c_small)):
                    fn()
            for k in range(args.rounds):
                for fn in ((c_large, welkor_large) if k % 2 == 0 else (welkor_large, c_large)):
                    fn()
                sock = Socket(engine.host, engine.port, timeout=60.0)
                t = time.perf_counter()
                for _ in range(args.large):
                    Numpy(sock).update(data=array)
                rows["e large"].append(args.large * mb / (time.perf_counter() - t))
                sock.close()
        finally:
            receiver.kill()
            engine.stop()

    med = {k: statistics.median(v) for k, v in rows.items()}
    r = args.rounds
    print(f"medians of {r} rounds; frames: small {len(small_frame)} bytes, large {mb:.1f} MB")
    print(f"C sender -> C receiver, small : {med['c small']:10.0f} frames/s  (baseline)")
    print(f"welkor   -> C receiver, small : {med['w small']:10.0f} frames/s  "
          f"ratio {statistics.median(w / c for w, c in zip(rows['w small'], rows['c small'])):.2f}  (goal 0.6)")
    print(f"C sender -> C receiver, large : {med['c large']:10.0f} MB/s      (baseline)")
    print(f"welkor   -> C receiver, large : {med['w large']:10.0f} MB/s      "
          f"ratio {statistics.median(w / c for w, c in zip(rows['w large'], rows['c large'])):.2f}  (goal 0.35)")
    print(f"welkor   -> engine,     large : {med['e large']:10.0f} MB/s      "
          f"ratio {statistics.median(w / c for w, c in zip(rows['e large'], rows['c large'])):.2f}")


if __name__ == "__main__":
    sys.exit(main())
