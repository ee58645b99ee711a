"""Encode+decode throughput of the gateway payload codecs against the libraries called directly.

Run by hand after a build: .venv/bin/python bench/bench_codecs.py
Each row times one encode and one decode of the same payload through the codec class, then the
same work written directly against the library (with the few lines of padding or text glue a
caller would write), in the same run, alternating. The overhead column is codec time / library
time - 1.
"""

import base64
import gzip
import json
import random
import timeit

import lz4.frame
import snappy
from Crypto.Cipher import DES, PKCS1_v1_5
from Crypto.PublicKey import RSA

from corvane.mod.tradeapi.sdk.common import compress as cz
from corvane.mod.tradeapi.sdk.common import encryption as en


def payload(size):
    # An order-query reply: JSON text, compressible like real traffic.
    rng = random.Random(7)
    rows = []
    while len(json.dumps(rows)) < size:
        rows.append({"order_id": rng.randrange(10**9), "symbol": "rb2501",
                     "price": rng.random() * 5000, "volume": rng.randrange(1, 100),
                     "status": rng.choice(["ALL_TRADED", "CANCELLED"])})
    return json.dumps(rows).encode()[:size]


def row(name, size, codec, direct, number, rounds=9):
    codec()  # warm the cipher caches and the libraries
    if direct:
        direct()
    # Alternate the two so that load on the machine hits both alike; keep the best of each.
    ours = theirs = float("inf")
    for _ in range(rounds):
        ours = min(ours, timeit.timeit(codec, number=number) / number)
        if direct:
            theirs = min(theirs, timeit.timeit(direct, number=number) / number)
    mbps = size / ours / 1e6
    if direct:
        print(f"| {name} | {size} | {ours * 1e6:.2f} | {theirs * 1e6:.2f} | {mbps:.1f} | "
              f"{(ours / theirs - 1) * 100:+.1f}% |")
    else:
        print(f"| {name} | {size} | {ours * 1e6:.2f} | - | {mbps:.1f} | - |")


def main():
    key = "aB3dE6gH"
    des = DES.new(key.encode(), DES.MODE_ECB)
    rsa_key = RSA.generate(2048)
    pub, pri = rsa_key.publickey().export_key().decode(), rsa_key.export_key().decode()
    rsa_pub, rsa_pri = PKCS1_v1_5.new(RSA.import_key(pub)), PKCS1_v1_5.new(RSA.import_key(pri))
    small = payload(4096)[:rsa_key.size_in_bytes() - 11]

    def rsa_direct():
        return rsa_pri.decrypt(base64.b64decode(base64.b64encode(rsa_pub.encrypt(small))), "ERROR")

    print("| codec | payload bytes | codec us | library us | codec MB/s | overhead |")
    print("|---|---|---|---|---|---|")
    N, B64, D, S, G, L = en.EncryptionNormal, en.EncryptionBase64, en.EncryptionDesBase64, \
        cz.SnappyCompress, cz.GzipCompress, cz.Lz4Compress
    # A small frame, the usual reply and a large one: the fixed cost of a call shows at the
    # small end, the libraries' throughput at the large one.
    for size in (256, 4096, 64 << 10):
        data = payload(size)
        text = data.decode()
        scale = 4096 / size  # about the same time per row at every size

        def des_direct(data=data):
            n = 8 - len(data) % 8
            text = base64.b64encode(des.encrypt(data + bytes([n]) * n))
            plain = des.decrypt(base64.b64decode(text))
            return plain[:-plain[-1]]

        def times(n):
            return max(int(n * scale), 5)

        row("EncryptionNormal", size, lambda: N.decode(N.encode(data, key), key), None,
            times(200000))
        row("EncryptionBase64", size, lambda: B64.decode(B64.encode(data, key), key),
            lambda: base64.b64decode(base64.b64encode(data)), times(20000))
        row("EncryptionDesBase64", size, lambda: D.decode(D.encode(data, key), key), des_direct,
            times(500))
        row("NoneCompress (text)", size,
            lambda: cz.NoneCompress.uncompress(cz.NoneCompress.compress(text)), None,
            times(100000))
        row("SnappyCompress", size, lambda: S.uncompress(S.compress(data)),
            lambda: snappy.uncompress(snappy.compress(data)), times(20000))
        row("GzipCompress", size, lambda: G.uncompress(G.compress(data)),
            lambda: gzip.decompress(gzip.compress(data, 9)), times(2000))
        row("Lz4Compress", size, lambda: L.uncompress(L.compress(data)),
            lambda: lz4.frame.decompress(lz4.frame.compress(data)), times(20000))
    row("EncryptionRsaBase64", len(small),
        lambda: en.EncryptionRsaBase64.decode(en.EncryptionRsaBase64.encode(small, pub), pri),
        rsa_direct, 20)
    # A limit below what 4 KiB could expand to sends gzip and LZ4 through the bounded path.
    data = payload(4096)
    cz.MAX_UNCOMPRESSED_SIZE = 64 << 10
    row("GzipCompress, bounded path", 4096, lambda: G.uncompress(G.compress(data)),
        lambda: gzip.decompress(gzip.compress(data, 9)), 2000)
    row("Lz4Compress, bounded path", 4096, lambda: L.uncompress(L.compress(data)),
        lambda: lz4.frame.decompress(lz4.frame.compress(data)), 20000)
    cz.MAX_UNCOMPRESSED_SIZE = 64 << 20


if __name__ == "__main__":
    main()
