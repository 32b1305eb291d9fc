"""The reference SPAKE2 peer for the interoperability tests (python3-spake2).

  start SIDE PASSWORD ID_A ID_B      -> message, then the serialized state
  finish SIDE STATE PEER_MESSAGE     -> the shared key, or "error NAME"
  confirm KEY SALT INFO LABEL DATA   -> HMAC-SHA256(HKDF-SHA256(SALT, KEY, INFO, 32), LABEL || DATA)
  blinding SIDE PASSWORD             -> the side's message without its random part:
                                        side letter || pw*M (A) or pw*N (B)

Every argument and every result is hex, one per line.
"""
import hashlib
import hmac
import sys

from hkdf import Hkdf
from spake2 import SPAKE2_A, SPAKE2_B, SPAKEError

SIDES = {"A": SPAKE2_A, "B": SPAKE2_B}


def main(argv):
    cmd = argv[0]
    first_hex = 1 if cmd == "confirm" else 2  # start and finish take a side first
    args = [bytes.fromhex(a) for a in argv[first_hex:]]
    if cmd == "start":
        password, id_a, id_b = args
        side = SIDES[argv[1]](password, idA=id_a, idB=id_b)
        print(side.start().hex())
        print(side.serialize().hex())
    elif cmd == "finish":
        state, peer = args
        side = SIDES[argv[1]].from_serialized(state)
        try:
            print(side.finish(peer).hex())
        except (SPAKEError, ValueError, AssertionError) as e:
            print("error", type(e).__name__)
    elif cmd == "blinding":
        (password,) = args
        side = SIDES[argv[1]](password)
        element = side.my_blinding().scalarmult(side.pw_scalar)
        print((side.side + element.to_bytes()).hex())
    elif cmd == "confirm":
        key, salt, info, label, data = args
        confirmation_key = Hkdf(salt, key, hash=hashlib.sha256).expand(info, 32)
        print(hmac.new(confirmation_key, label + data, hashlib.sha256).hexdigest())
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv[1:])
