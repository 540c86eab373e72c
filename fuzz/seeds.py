#!/usr/bin/env python3
"""Writes the seed inputs of every harness to fuzz/corpus/<harness>/seed-*.

The sealed formats come from tests/vectors/sealed-formats.json; the other seeds have the shapes
the unit tests use. Inputs a harness found (regression-*) are kept beside them and are not
touched here. Run again after changing a harness's input layout."""

import base64
import json
import pathlib

here = pathlib.Path(__file__).resolve().parent
corpus = here / "corpus"
vectors = json.loads((here.parent / "tests/vectors/sealed-formats.json").read_text())


def seed(harness, name, data):
    folder = corpus / harness
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / f"seed-{name}").write_bytes(data)


def selected(selector, data):
    return bytes([selector]) + (data.encode() if isinstance(data, str) else data)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


UUID = "0B1E5C2A-7D44-4C51-9A0E-3F6B2D8E9C10"
USER = "11111111-2222-3333-4444-555555555555"

# history.json
history = [
    {"id": UUID, "kind": "text", "text": "hello\nworld", "sourceDevice": "Desk", "createdAt": "2025-11-03T09:32:55Z",
     "isPinned": True},
    {"id": "9B2F0B3E-1C2D-4E5F-8A9B-0C1D2E3F4A5B", "kind": "image", "text": "Image 640x480",
     "imageFileName": "9B2F0B3E-1C2D-4E5F-8A9B-0C1D2E3F4A5B.png", "sourceDevice": "Laptop",
     "createdAt": "2025-11-03T10:00:00.250+01:00", "contentHash": "ab" * 32, "isPinned": False},
    {"id": "7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F", "kind": "file", "text": "/home/user/Downloads/report.pdf",
     "sourceDevice": "Desk", "createdAt": "2024-02-29T23:59:59Z"},
]
seed("history", "three-items", compact(history))
seed("history", "empty", "[]")
seed("history", "combining-marks", compact([dict(history[0], text="Cafe\u0301 \U0001F469\u200D\U0001F4BB \u00e9")]))
seed("history", "outside-image-folder", compact([dict(history[1], imageFileName="../x.png")]))

# config.json and defaults.json
config = {"supabaseURL": "https://example.supabase.co", "supabaseAnonKey": "sb_publishable_abc", "userID": UUID,
          "deviceName": "Desk", "syncText": True, "syncImages": False, "encryptionEnabled": True,
          "historyLimit": 50, "syncEnabled": True, "hotKeyKeyCode": 9, "hotKeyModifiers": 768,
          "showMainHotKeyKeyCode": 8, "showMainHotKeyModifiers": 4352, "clearHistoryHotKeyKeyCode": 51,
          "clearHistoryHotKeyModifiers": 256, "plainPasteHotKeyKeyCode": 9, "plainPasteHotKeyModifiers": 2304,
          "captureText": True, "captureImages": True, "captureFiles": False,
          "excludedBundleIDs": ["org.keepassxc.KeePassXC", "1password"], "statusIconName": "paperclip",
          "diagnosticsEnabled": True}
seed("settings", "config-full", selected(0, compact(config)))
seed("settings", "config-local", selected(0, compact(dict(config, supabaseURL="http://127.0.0.1:54321/"))))
seed("settings", "config-required", selected(0, '{"supabaseURL":"","supabaseAnonKey":"","userID":"ABC"}'))
seed("settings", "config-wrong-type", selected(0, '{"supabaseURL":"","supabaseAnonKey":"","userID":"ABC","historyLimit":"50"}'))
seed("settings", "defaults", selected(1, compact({"quorrel.device_row_id": UUID, "quorrel.device_row_user": USER.lower(),
                                                   "diag.notice_shown_v1": True, "diag.paused_until": 1762162375.5,
                                                   "diag.install_id": UUID.lower()})))

# clipboard rows, broadcasts and insert notifications
key0 = vectors["text_payloads"][0]
row = {"id": UUID, "user_id": USER, "content": key0["payload"], "content_type": "text/plain",
       "device_source": "Desk", "created_at": "2025-11-03T09:32:55.123456+00:00"}
seed("entries", "row", compact(row))
object_url = f"https://abc.supabase.co/storage/v1/object/clipboard-files/{USER.lower()}/1762162375.png"
seed("entries", "file-row", compact(dict(row, content_type="image/png", file_url=object_url,
                                         file_name="shot.png", file_size=12345, otp_sender=None)))
seed("entries", "local-file-row", compact(dict(row, content_type="application/pdf", file_name="a b.pdf",
                                               file_url=f"http://127.0.0.1:54321/storage/v1/object/clipboard-files/"
                                                        f"{USER.lower()}/x%20y/a%20b.pdf")))
seed("entries", "otp-row", compact(dict(row, content_type="text/otp", otp_sender="Phone", id=UUID.lower())))
seed("entries", "broadcast", compact({"type": "broadcast", "event": "clipboard", "payload": row}))
seed("entries", "insert", compact({"type": "INSERT", "schema": "public", "table": "clipboard",
                                   "commit_timestamp": "2025-11-03T09:32:55.123Z", "record": row}))
seed("entries", "legacy-content", compact(dict(row, content=vectors["legacy"][0]["payload"])))

# pairing links, key texts, wrapped keys
for i, link in enumerate(vectors["pairing_links"]):
    seed("pairing", f"link-{i}", selected(0, link["link"]))
    seed("pairing", f"key-text-{i}", selected(1, link["link"].split("k=")[1]))
seed("pairing", "link-padded-key", selected(0, "quorrel://pair?v=2&k=" + vectors["pairing_links"][0]["key"]))
device = vectors["device_links"][0]
seed("pairing", "wrapped", selected(2, device["wrapped"]))
seed("pairing", "public-key", selected(3, device["public_key"]))
seed("pairing", "stored-link-key", selected(4, base64.b64decode(device["private_key"])))
seed("pairing", "verification", selected(5, device["public_key"]))

# sealed texts and attachments: selector, 32-byte key, data
for i, vector in enumerate(vectors["text_payloads"][:3]):
    key = base64.b64decode(vector["key"])
    seed("sealed", f"text-{i}", selected(0, key + vector["payload"].encode()))
    seed("sealed", f"incoming-{i}", selected(4, key + vector["payload"].encode()))
    seed("sealed", f"bytes-{i}", selected(1, key + base64.b64decode(vector["payload"][5:])))
for i, vector in enumerate(vectors["attachments"][:3]):
    key = base64.b64decode(vector["key"])
    seed("sealed", f"attachment-{i}", selected(2, key + base64.b64decode(vector["sealed"])))
for i, vector in enumerate(vectors["legacy"]):
    seed("sealed", f"legacy-{i}", selected(3, bytes(32) + f"{vector['install_id']}\n{vector['payload']}".encode()))
seed("sealed", "seal-text", selected(5, bytes(range(32)) + "Grüße \U0001F5FC".encode()))
seed("sealed", "file-name", selected(6, bytes(32) + "../dir\\sub/re\u202eport\u0007.pdf".encode()))

# diagnostics
events = [
    {"e": "item.recv", "f": {"has_file": False, "mime": "text/plain", "via": "broadcast"}, "i": UUID.lower(), "l": "i",
     "t": 1762162375123},
    {"e": "poll.failed", "f": {"err_code": "PGRST301", "err_msg": "JWT expired", "ms": 12.5}, "l": "w", "n": 3,
     "t": 1762162375200},
]
header = compact({"h": 1, "acct": USER.lower(), "created": 1762162375000})
lines = "\n".join([header] + [compact(event) for event in events]) + "\n"
seed("diag", "open-batch", selected(0, lines))
seed("diag", "sealed-batch", selected(1, lines))
seed("diag", "scrub", selected(2, bytes([64]) + f"token eyJhbGciOi.eyJzdWIi.sig mail a@b.io path /home/u/x id {UUID} 12345\u0007".encode()))
seed("diag", "error-body", selected(3, '{"code":"PGRST301","message":"JWT expired","hint":null}'))
seed("diag", "event", selected(4, compact(events[1])))
seed("diag", "answer-pause", selected(5, '200\n\n{"ok":true,"next":{"upload":false,"retry_after_s":3600}}'))
seed("diag", "answer-busy", selected(5, '429\n120\n'))

# Phoenix frames
seed("phoenix", "v1-heartbeat", selected(0, '{"topic":"phoenix","event":"heartbeat","payload":{},"ref":"7"}'))
seed("phoenix", "v1-join", selected(0, compact({"topic": f"realtime:clipboard:{USER}", "event": "phx_join", "ref": "1",
                                                "join_ref": "1", "payload": {"config": {"broadcast": {"self": False},
                                                "postgres_changes": [{"event": "INSERT", "schema": "public",
                                                "table": "clipboard", "filter": f"user_id=eq.{USER}"}]}}})))
seed("phoenix", "v2-broadcast", selected(1, compact(["1", "2", f"realtime:clipboard:{USER}", "broadcast",
                                                     {"type": "broadcast", "event": "clipboard", "payload": row}])))
topic = b"realtime:clipboard:x"
seed("phoenix", "binary-push", selected(2, bytes([3, 1, 2, len(topic), 9, 0, 1]) + b"1" + b"12" + topic + b"clipboard"
                                        + b'{"id":"1"}'))
seed("phoenix", "client-reply", selected(3, compact({"topic": "realtime:clipboard", "event": "phx_reply", "ref": "1",
                                                     "payload": {"status": "ok", "response": {"postgres_changes": [
                                                         {"id": 123, "event": "INSERT", "schema": "public",
                                                          "table": "clipboard"}]}}})))
seed("phoenix", "client-change", selected(3, compact({"topic": "realtime:clipboard", "event": "postgres_changes",
                                                      "ref": None, "payload": {"ids": [123], "data": {
                                                          "type": "INSERT", "record": row}}})))

# HTTP requests, chunked bodies, multipart forms, tokens
seed("http", "get", selected(0, "GET /rest/v1/clipboard?select=*&order=created_at.desc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "apikey: sb_publishable_abc\r\nAuthorization: Bearer eyJ.x.y\r\n\r\n"))
seed("http", "chunked-post", selected(0, "POST /storage/v1/object/clipboard-files/a.png HTTP/1.1\r\nHost: h\r\n"
                                         "Transfer-Encoding: chunked\r\nContent-Type: image/png\r\n\r\n"
                                         "5\r\nhello\r\n0\r\n\r\n"))
seed("http", "upgrade", selected(0, "GET /realtime/v1/websocket?apikey=k&vsn=1.0.0 HTTP/1.1\r\nHost: h\r\n"
                                    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                    "Content-Length: 0\r\n\r\n"))
seed("http", "chunks", selected(1, b"\x03" + b"4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-T: 1\r\n\r\n"))
form = ("multipart/form-data; boundary=XyZ\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n3600\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"\"; filename=\"blob\"\r\nContent-Type: image/png\r\n\r\n"
        "\x89PNG\r\n--not-the-end\r\n--XyZ--\r\n")
seed("http", "multipart", selected(2, form.encode("latin-1")))
jwt_header = base64.urlsafe_b64encode(b'{"alg":"HS256","typ":"JWT"}').rstrip(b"=")
jwt_claims = base64.urlsafe_b64encode(b'{"exp":2000000000,"role":"authenticated","sub":"a"}').rstrip(b"=")
seed("http", "token", selected(3, jwt_header + b"." + jwt_claims + b".c2ln"))
seed("http", "claims", selected(4, '{"sub":"' + USER.lower() + '","role":"authenticated","exp":1800000000,"iat":1}'))

# query strings and filters
read = f"select=*&user_id=eq.{USER}&order=created_at.desc,id.desc&limit=50&offset=0"
seed("query", "query-string", selected(0, read))
seed("query", "clipboard-read", selected(1, read))
seed("query", "clipboard-filters", selected(1, "select=id&content_type=not.eq.text/otp&file_size=in.(1,2)"
                                                "&file_url=is.null&order=file_size.asc.nullsfirst"
                                                "&created_at=gte.2025-01-01T00:00:00%2B01:00&columns=%22id%22"))
seed("query", "devices", selected(2, f"select=id,name,pair_public,pair_wrap&user_id=eq.{USER}"))
seed("query", "change-filter", selected(3, f"user_id=eq.{USER}"))
seed("query", "client-items", selected(4, f"select\x01*\x02user_id\x01eq.{USER}\x02created_at\x01gt.2025-01-01T00:00:00+00:00"
                                          "\x02content\x01a&b c"))
seed("query", "value-timestamp", selected(5, '"2025-11-03T04:32:55.123456789-0500"'))
seed("query", "value-number", selected(5, "12345"))
