#!/usr/bin/python3
"""Interoperability vectors for Trov's sealed formats, made with python3-cryptography.

This is a second implementation of the formats, written from their byte layouts:

  text payload    "ENC2:" + Base64(nonce 12 | AES-256-GCM ciphertext | tag 16) of the UTF-8 text
  attachment      "TROVENC2" | nonce 12 | ciphertext | tag 16
  pairing link    quorrel://pair?v=2&k=<base64url of the 32-byte key, no padding>
  device link     Base64(ephemeral X25519 public 32 | nonce 12 | ciphertext | tag 16), wrapping key
                  = HKDF-SHA256(X25519 shared secret, salt "qalm-wonster-fet-v7", info = ephemeral public)
  legacy payload  "ENC:" + Base64(IV 16 | AES-256-CBC/PKCS#7 ciphertext), key = SHA-256(installation id)

  generate.py generate [FILE]   write fresh vectors (to stdout without FILE)
  generate.py check FILE        open every entry of FILE and compare it with its plain value;
                                prints the number of entries checked per group, exits 1 on any mismatch
"""

import base64
import binascii
import hashlib
import json
import os
import sys
from urllib.parse import parse_qsl, urlsplit

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LINK_SALT = b"qalm-wonster-fet-v7"
HEADER = b"TROVENC2"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    # Strict: alphabet only, padding required.
    return base64.b64decode(text.encode("ascii"), validate=True)


def seal(key, plain):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, plain, None)


def unseal(key, sealed):
    if len(sealed) < 28:
        raise ValueError("sealed form shorter than 28 bytes")
    return AESGCM(key).decrypt(sealed[:12], sealed[12:], None)


def raw_public(private_key):
    return private_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def wrapping_key(private_key, peer_public, ephemeral_public):
    shared = private_key.exchange(peer_public)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=LINK_SALT, info=ephemeral_public).derive(shared)


def link_seal(sync_key, recipient_public_text):
    recipient = X25519PublicKey.from_public_bytes(unb64(recipient_public_text))
    ephemeral = X25519PrivateKey.generate()
    ephemeral_public = raw_public(ephemeral)
    key = wrapping_key(ephemeral, recipient, ephemeral_public)
    return b64(ephemeral_public + seal(key, sync_key))


def link_open(wrapped, private_bytes):
    packed = unb64(wrapped)
    if len(packed) < 61:
        raise ValueError("wrapped key shorter than 61 bytes")
    ephemeral_public = packed[:32]
    own = X25519PrivateKey.from_private_bytes(private_bytes)
    key = wrapping_key(own, X25519PublicKey.from_public_bytes(ephemeral_public), ephemeral_public)
    return unseal(key, packed[32:])


def key_text(key):
    return base64.urlsafe_b64encode(key).decode("ascii").rstrip("=")


def pairing_link(key):
    return "quorrel://pair?v=2&k=" + key_text(key)


def parse_pairing_link(link):
    parts = urlsplit(link)
    if parts.scheme != "quorrel" or parts.netloc != "pair":
        raise ValueError("not a pairing link")
    items = {}
    for name, value in parse_qsl(parts.query, keep_blank_values=True):
        items.setdefault(name, value)
    if items.get("v") != "2" or not items.get("k"):
        raise ValueError("not a version 2 pairing link")
    text = items["k"].replace("-", "+").replace("_", "/")
    text += "=" * (-len(text) % 4)
    key = unb64(text)
    if len(key) != 32:
        raise ValueError("key is not 32 bytes")
    return key


def legacy_key(install_id):
    return hashlib.sha256(install_id.encode("utf-8")).digest()


def legacy_seal(plain, install_id):
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain.encode("utf-8")) + padder.finalize()
    encryptor = Cipher(algorithms.AES(legacy_key(install_id)), modes.CBC(iv)).encryptor()
    return "ENC:" + b64(iv + encryptor.update(padded) + encryptor.finalize())


def legacy_open(payload, install_id):
    data = unb64(payload[len("ENC:"):])
    decryptor = Cipher(algorithms.AES(legacy_key(install_id)), modes.CBC(data[:16])).decryptor()
    padded = decryptor.update(data[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return (unpadder.update(padded) + unpadder.finalize()).decode("utf-8")


def generate():
    texts = ["hello", "Grüße aus Köln — “quoted” ✓", "東京タワー 🗼 и ещё немного текста", "x" * 1000, ""]
    text_payloads = []
    for text in texts:
        key = os.urandom(32)
        text_payloads.append({"key": b64(key), "plaintext": text,
                              "payload": "ENC2:" + b64(seal(key, text.encode("utf-8")))})

    bodies = [b"\x00", bytes.fromhex("89504e470d0a1a0a0000000d49484452"), "Übersicht.txt ✓\n".encode("utf-8"), os.urandom(4096)]
    attachments = []
    for body in bodies:
        key = os.urandom(32)
        attachments.append({"key": b64(key), "plain": b64(body), "sealed": b64(HEADER + seal(key, body))})

    # The last key's standard Base64 has "+" and "/", so the base64url mapping is exercised.
    link_keys = [os.urandom(32), os.urandom(32), bytes([0xFB, 0xFF, 0xBF] * 10 + [0xFE, 0xEF])]
    pairing_links = [{"key": b64(key), "link": pairing_link(key)} for key in link_keys]

    device_links = []
    for _ in range(3):
        private = X25519PrivateKey.generate()
        private_bytes = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                              serialization.NoEncryption())
        public_text = b64(raw_public(private))
        sync_key = os.urandom(32)
        device_links.append({"private_key": b64(private_bytes), "public_key": public_text, "sync_key": b64(sync_key),
                             "wrapped": link_seal(sync_key, public_text)})

    legacy = []
    for text, install_id in [("old note", "0B1E5C2A-7D44-4C51-9A0E-3F6B2D8E9C10"),
                             ("sixteen bytes!!!", "installation-two"),
                             ("Ärger über Ölpreise 😀", "ÉTÉ-id-ü")]:
        legacy.append({"install_id": install_id, "plaintext": text, "payload": legacy_seal(text, install_id)})

    return {"text_payloads": text_payloads, "attachments": attachments, "pairing_links": pairing_links,
            "device_links": device_links, "legacy": legacy}


def check(vectors):
    """Yields (group, index, problem) for every entry that does not open to its plain value."""
    for i, entry in enumerate(vectors.get("text_payloads", [])):
        payload = entry["payload"]
        if not payload.startswith("ENC2:"):
            yield "text_payloads", i, "no ENC2: prefix"
        elif unseal(unb64(entry["key"]), unb64(payload[5:])).decode("utf-8") != entry["plaintext"]:
            yield "text_payloads", i, "opens to another text"
    for i, entry in enumerate(vectors.get("attachments", [])):
        sealed = unb64(entry["sealed"])
        if not sealed.startswith(HEADER):
            yield "attachments", i, "no TROVENC2 header"
        elif unseal(unb64(entry["key"]), sealed[len(HEADER):]) != unb64(entry["plain"]):
            yield "attachments", i, "opens to other bytes"
    for i, entry in enumerate(vectors.get("pairing_links", [])):
        key = unb64(entry["key"])
        if parse_pairing_link(entry["link"]) != key:
            yield "pairing_links", i, "link carries another key"
        if pairing_link(key) != entry["link"]:
            yield "pairing_links", i, "link differs from the one made here"
    for i, entry in enumerate(vectors.get("device_links", [])):
        private_bytes = unb64(entry["private_key"])
        if b64(raw_public(X25519PrivateKey.from_private_bytes(private_bytes))) != entry["public_key"]:
            yield "device_links", i, "public key differs"
        if link_open(entry["wrapped"], private_bytes) != unb64(entry["sync_key"]):
            yield "device_links", i, "wrapped key opens to another key"
    for i, entry in enumerate(vectors.get("legacy", [])):
        if legacy_open(entry["payload"], entry["install_id"]) != entry["plaintext"]:
            yield "legacy", i, "opens to another text"


def main(argv):
    if len(argv) >= 2 and argv[1] == "generate":
        text = json.dumps(generate(), ensure_ascii=False, indent=2) + "\n"
        if len(argv) > 2:
            with open(argv[2], "w", encoding="utf-8") as out:
                out.write(text)
        else:
            sys.stdout.write(text)
        return 0
    if len(argv) == 3 and argv[1] == "check":
        with open(argv[2], encoding="utf-8") as source:
            vectors = json.load(source)
        failed = False
        try:
            for group, index, problem in check(vectors):
                print(f"{group}[{index}]: {problem}")
                failed = True
        except (ValueError, KeyError, UnicodeDecodeError, binascii.Error) as error:
            print(f"failed: {type(error).__name__}: {error}")
            failed = True
        except Exception as error:  # e.g. InvalidTag from AES-GCM
            print(f"failed: {type(error).__name__}: {error}")
            failed = True
        if failed:
            return 1
        print(json.dumps({group: len(entries) for group, entries in vectors.items()}, sort_keys=True))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
