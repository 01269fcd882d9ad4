#!/usr/bin/env python3
"""Computes a few stored scoops of a few nonces from the nonce definition,
with a Shabal-256 written here from the published algorithm description
(state A[12], B[16], C[16], 64-bit block counter W; IV = two prefix blocks of
the output size's word counters), and nothing of the program's own code.
Checks that Shabal-256 against published digests first. Slow on purpose
(plain Python, about a minute per nonce): run it by hand, not in the suite.

    python3 tests/known_answers/nonce_scoops.py
"""
import struct

M32 = 0xFFFFFFFF


def rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


class Shabal256:
    def __init__(self):
        self.A = [0] * 12
        self.B = [0] * 16
        self.C = [0] * 16
        self.W = (1 << 64) - 1  # -1: the two prefix blocks are numbered -1 and 0
        for first in (256, 272):
            self._block([(first + i) & M32 for i in range(16)])
        assert self.W == 1

    def _permute(self, M):
        A, B, C = self.A, self.B, self.C
        for i in range(16):
            B[i] = rotl(B[i], 17)
        for j in range(3):
            for i in range(16):
                k = (i + 16 * j) % 12
                prev = A[(i + 16 * j - 1) % 12]
                v = (rotl(prev, 15) * 5) & M32
                u = ((A[k] ^ v ^ C[(8 - i) % 16]) * 3) & M32
                A[k] = u ^ B[(i + 13) % 16] ^ (B[(i + 9) % 16] & (~B[(i + 6) % 16] & M32)) ^ M[i]
                B[i] = (~rotl(B[i], 1) & M32) ^ A[k]
        for j in range(36):
            A[j % 12] = (A[j % 12] + C[(j + 3) % 16]) & M32

    def _xor_w(self):
        self.A[0] ^= self.W & M32
        self.A[1] ^= self.W >> 32

    def _block(self, M):
        for i in range(16):
            self.B[i] = (self.B[i] + M[i]) & M32
        self._xor_w()
        self._permute(M)
        for i in range(16):
            self.C[i] = (self.C[i] - M[i]) & M32
        self.B, self.C = self.C, self.B
        self.W = (self.W + 1) & ((1 << 64) - 1)

    def digest(self, data):
        data = bytes(data)
        whole = len(data) // 64 * 64
        for at in range(0, whole, 64):
            self._block(list(struct.unpack("<16I", data[at:at + 64])))
        last = data[whole:] + b"\x80"
        last += b"\x00" * (64 - len(last))
        M = list(struct.unpack("<16I", last))
        for i in range(16):
            self.B[i] = (self.B[i] + M[i]) & M32
        self._xor_w()
        self._permute(M)
        for _ in range(3):
            self.B, self.C = self.C, self.B
            self._xor_w()
            self._permute(M)
        return struct.pack("<8I", *self.B[8:16])


def shabal256(data):
    return Shabal256().digest(data)


# Published Shabal-256 digests.
assert shabal256(b"").hex() == "aec750d11feee9f16271922fbaf5a9be142f62019ef8d720f858940070889014"
assert shabal256(b"Testing").hex() == "10e237979a7233aa6a9377ff6a4b2541f890f67107fe0c89008fdd2c48e4cfe5"
assert shabal256(b"\xcc").hex() == "f52e6a62fa8a0e0fcdea5e12800c3b4301a0bf8b0f897bbe7685cdc659fdd3f8"


def nonce(numeric_id, number):
    """The unshuffled nonce bytes: chain H0..H8191 masked with the final hash."""
    seed = struct.pack(">QQ", numeric_id, number)
    H = [b""] * 8192
    for k in range(8191, -1, -1):
        message = b"".join(H[k + 1:min(k + 128, 8191) + 1])
        if k + 128 > 8191:
            message += seed
        H[k] = shabal256(message)
    chain = b"".join(H)
    F = shabal256(chain + seed)
    return bytes(b ^ F[j % 32] for j, b in enumerate(chain))


def stored_scoop(N, s):
    return N[64 * s:64 * s + 32] + N[64 * (4095 - s) + 32:64 * (4095 - s) + 64]


if __name__ == "__main__":
    for numeric_id, number in ((0, 0), (12345678901234567890, 987654321), (0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF)):
        N = nonce(numeric_id, number)
        for s in (0, 1, 2047, 4095):
            print(f"{{{numeric_id}ull, {number}ull, {s}, \"{stored_scoop(N, s).hex()}\"}},", flush=True)
