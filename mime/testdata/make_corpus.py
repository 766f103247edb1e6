#!/usr/bin/python3
"""Writes a few hundred varied MIME messages made by Python's email package and by GMime
(through GObject introspection), for the parser's corpus test.

Deterministic (fixed seed). Each message carries a marker word in its readable text; the
manifest (manifest.tsv: file, marker, attachment count) tells the test what to expect.

    /usr/bin/python3 make_corpus.py --out DIR
"""
import argparse
import os
import random
from email import policy
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.header import Header
from email.utils import formataddr, format_datetime
import datetime

SEED = 7331

TEXTS = [
    ("utf-8", "Grüße aus Köln, naïve café — “quotes” €"),
    ("iso-8859-1", "Ça va? Élève à l'école, señor"),
    ("windows-1252", "Price: 20€ – “smart” quotes…"),
    ("koi8-r", "Привет, как дела?"),
    ("shift_jis", "日本語のテキストです"),
    ("gb2312", "中文邮件测试"),
    ("big5", "繁體中文測試"),
    ("euc-kr", "한국어 메일"),
    ("iso-2022-jp", "こんにちは世界"),
    ("us-ascii", "Plain old ASCII text"),
]
NAMES = ["Zoë Lefèvre", "Иван Петров", "山田 太郎", "Bob Smith", "O'Brien, Pat", "Søren K."]
FILE_NAMES = ["report.pdf", "Größe übersicht.xlsx", "отчёт.docx", "写真.jpg", "plain name.txt",
              "very long file name " + "x" * 80 + ".zip", "semi;colon=odd.pdf"]


def rand_date(rng):
    base = datetime.datetime(2023, 1, 1, tzinfo=datetime.timezone.utc)
    offset = datetime.timedelta(seconds=rng.randrange(0, 3 * 365 * 86400))
    tz = datetime.timezone(datetime.timedelta(hours=rng.choice([-8, -5, 0, 1, 2, 9])))
    return format_datetime((base + offset).astimezone(tz))


def text_part(rng, marker, subtype="plain"):
    charset, sample = rng.choice(TEXTS)
    body = f"{sample}\n{marker}\n" + "\n".join(f"line {i} {sample}" for i in range(rng.randrange(1, 30)))
    if subtype == "html":
        body = f"<html><body><p>{body}</p></body></html>"
    part = MIMEText(body, subtype, charset)
    if rng.random() < 0.3 and charset not in ("iso-2022-jp",):
        del part["Content-Transfer-Encoding"]
        part.set_payload(None)
        part.set_payload(body.encode(charset, "replace").decode(charset), charset=charset)
    return part


def attachment(rng, index):
    name = rng.choice(FILE_NAMES)
    data = bytes(rng.randrange(256) for _ in range(rng.randrange(10, 3000)))
    part = MIMEApplication(data, "octet-stream")
    style = rng.randrange(3)
    if style == 0:
        part.add_header("Content-Disposition", "attachment", filename=name)
    elif style == 1:
        part.add_header("Content-Disposition", "attachment", filename=("utf-8", "", name))
    else:
        part.add_header("Content-Disposition", "attachment", filename=Header(name, "utf-8").encode())
    return part


def headers(rng, msg, n):
    name = rng.choice(NAMES)
    msg["From"] = formataddr((str(Header(name, "utf-8")), f"sender{n}@example.com"))
    msg["To"] = ", ".join(formataddr((rng.choice(NAMES), f"to{i}@example.org")) for i in range(rng.randrange(1, 4)))
    subject = f"Message {n} " + rng.choice(TEXTS)[1]
    msg["Subject"] = Header(subject, "utf-8").encode()
    msg["Date"] = rand_date(rng)
    msg["Message-ID"] = f"<msg{n}.{rng.randrange(10**9)}@example.com>"
    if rng.random() < 0.3:
        msg["List-Unsubscribe"] = f"<mailto:leave{n}@lists.example>, <https://lists.example/u/{n}>"
        msg["List-Unsubscribe-Post"] = "List-Unsubscribe=One-Click"
    if rng.random() < 0.3:
        msg["Authentication-Results"] = "mx.example.net; dkim=pass header.d=example.com; spf=pass smtp.mailfrom=example.com"


def python_message(rng, n):
    marker = f"marker{n:04d}"
    kind = rng.randrange(7)
    attachments = 0
    if kind == 0:
        msg = text_part(rng, marker)
    elif kind == 1:
        msg = MIMEMultipart("alternative")
        msg.attach(text_part(rng, marker))
        msg.attach(text_part(rng, marker, "html"))
    elif kind in (2, 3):
        msg = MIMEMultipart("mixed")
        alt = MIMEMultipart("alternative")
        alt.attach(text_part(rng, marker))
        alt.attach(text_part(rng, marker, "html"))
        msg.attach(alt if kind == 2 else text_part(rng, marker))
        for i in range(rng.randrange(1, 4)):
            msg.attach(attachment(rng, i))
            attachments += 1
    elif kind == 4:
        msg = MIMEMultipart("related")
        msg.attach(text_part(rng, marker, "html"))
        img = MIMEImage(b"\x89PNG\r\n\x1a\n" + bytes(200), "png")
        img.add_header("Content-ID", f"<img{n}@example.com>")
        img.add_header("Content-Disposition", "inline")
        msg.attach(img)
        attachments += 1
    elif kind == 5:
        inner = text_part(rng, "inner" + marker)
        headers(rng, inner, n + 10000)
        msg = MIMEMultipart("mixed")
        msg.attach(text_part(rng, marker))
        msg.attach(MIMEMessage(inner))
        attachments += 1
    else:
        msg = MIMEMultipart("mixed")
        msg.attach(text_part(rng, marker))
        ics = MIMEText("BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nSUMMARY:x\nEND:VEVENT\nEND:VCALENDAR\n", "calendar", "utf-8")
        ics.set_param("method", "REQUEST")
        msg.attach(ics)
    headers(rng, msg, n)
    return msg.as_bytes(policy=policy.compat32.clone(linesep=rng.choice(["\n", "\r\n"]))), marker, attachments


def gmime_messages(rng, out, start, count, manifest):
    try:
        import gi
        gi.require_version("GMime", "3.0")
        from gi.repository import GMime
    except (ImportError, ValueError):
        return
    GMime.init()
    for k in range(count):
        n = start + k
        marker = f"marker{n:04d}"
        message = GMime.Message.new(True)
        message.add_mailbox(GMime.AddressType.FROM, rng.choice(NAMES), f"g{n}@example.com")
        message.add_mailbox(GMime.AddressType.TO, rng.choice(NAMES), f"r{n}@example.org")
        message.set_subject(f"GMime {n} " + rng.choice(TEXTS)[1], "utf-8")
        message.set_message_id(f"gmime{n}@example.com")
        text = GMime.TextPart.new_with_subtype("plain")
        charset, sample = rng.choice(TEXTS)
        text.set_text(f"{sample}\n{marker}\n")
        attachments = 0
        if rng.random() < 0.5:
            message.set_mime_part(text)
        else:
            mixed = GMime.Multipart.new_with_subtype("mixed")
            mixed.add(text)
            for i in range(rng.randrange(1, 3)):
                part = GMime.Part.new_with_type("application", "pdf")
                part.set_filename(rng.choice(FILE_NAMES))
                data = bytes(rng.randrange(256) for _ in range(rng.randrange(10, 2000)))
                stream = GMime.StreamMem.new_with_buffer(data)
                part.set_content(GMime.DataWrapper.new_with_stream(stream, GMime.ContentEncoding.DEFAULT))
                part.set_content_encoding(GMime.ContentEncoding.BASE64)
                mixed.add(part)
                attachments += 1
            message.set_mime_part(mixed)
        name = f"gmime-{n:04d}.eml"
        stream = GMime.StreamMem.new()
        message.write_to_stream(None, stream)
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes(stream.get_byte_array()))
        manifest.append((name, marker, attachments))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--count", type=int, default=300)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(SEED)
    manifest = []
    for n in range(args.count):
        data, marker, attachments = python_message(rng, n)
        name = f"python-{n:04d}.eml"
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)
        manifest.append((name, marker, attachments))
    gmime_messages(rng, args.out, args.count, 60, manifest)
    with open(os.path.join(args.out, "manifest.tsv"), "w") as f:
        for name, marker, attachments in manifest:
            f.write(f"{name}\t{marker}\t{attachments}\n")


if __name__ == "__main__":
    main()
