#!/usr/bin/python3
"""An IMAP relay on loopback that makes a server look as if it lacked some extensions: it takes
names out of every CAPABILITY list, response codes out of every answer, and refuses chosen
commands itself with BAD, as a server without them would. Everything else goes through byte for
byte, literals included. Peer tests only: dovecot.sh puts it in front of a Dovecot whose
extensions can't be switched off in its configuration (Dovecot answers APPEND with APPENDUID and
COPY or MOVE with COPYUID whatever its capability list says).

    imap_relay.py --upstream-port N --plain-port P --tls-port Q --cert PEM --key PEM
                  [--drop-capability NAME]... [--drop-code NAME]... [--refuse COMMAND]...
                  [--late-appends]

The relay speaks to the server on its plain port N (a loopback connection, which Dovecot counts as
secure). Clients reach it on P, where it offers STARTTLS itself, and on Q with TLS from the start,
with the certificate PEM and key. --refuse takes a command's words ("UID EXPUNGE").

--late-appends makes a session see a message it appended to its selected folder only once it
looks again, as Courier does: until the session's next NOOP, SELECT, EXAMINE or IDLE, the new
message's UID (read from the APPENDUID that Dovecot sends whatever it announces) is left out of
the session's UID SEARCH answers. The relay stays in the foreground until it is killed; it writes
nothing but errors.
"""
import argparse
import asyncio
import re
import ssl
import sys

LITERAL = re.compile(rb"\{(\d+)(\+?)\}\r?\n$")
CAPABILITY_CODE = re.compile(rb"(\[CAPABILITY )([^\]]*)", re.IGNORECASE)
CAPABILITY_LINE = re.compile(rb"^(\* CAPABILITY )([^\r\n]*)", re.IGNORECASE)
COMMAND = re.compile(rb"^(\S+) ([^\r\n]*)\r?\n$")
APPENDUID = re.compile(rb"\[APPENDUID \d+ (\d+)\]", re.IGNORECASE)
SEARCH_LINE = re.compile(rb"^\* SEARCH((?: \d+)*)( ?\r?\n)$", re.IGNORECASE)
# Commands after which a Courier session has caught up with its folder.
LOOKS_AGAIN = {b"NOOP", b"SELECT", b"EXAMINE", b"IDLE"}
LINE_LIMIT = 16 * 1024 * 1024


def mailbox_word(text):
    """The mailbox a command's argument text starts with (quotes taken off), as bytes."""
    text = text.strip()
    if text.startswith(b'"'):
        out, i = bytearray(), 1
        while i < len(text) and text[i:i + 1] != b'"':
            if text[i:i + 1] == b"\\":
                i += 1
            out += text[i:i + 1]
            i += 1
        return bytes(out)
    return text.split(b" ")[0]


def parse_arguments():
    p = argparse.ArgumentParser()
    p.add_argument("--upstream-host", default="127.0.0.1")
    p.add_argument("--upstream-port", type=int, required=True)
    p.add_argument("--plain-port", type=int, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--drop-capability", action="append", default=[])
    p.add_argument("--drop-code", action="append", default=[])
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--late-appends", action="store_true")
    return p.parse_args()


class Rules:
    def __init__(self, args):
        self.capabilities = {c.upper().encode() for c in args.drop_capability}
        codes = b"|".join(re.escape(c.encode()) for c in args.drop_code)
        self.codes = re.compile(rb"\[(?:" + codes + rb")(?: [^\]]*)?\] ?", re.IGNORECASE) if codes else None
        self.refused = [c.upper().encode().split() for c in args.refuse]
        self.late_appends = args.late_appends

    def server_line(self, line, tls):
        """One line of the server's answer (without the literal it may announce)."""
        dropped = self.capabilities | ({b"STARTTLS", b"LOGINDISABLED"} if tls else set())

        def keep(m):
            words = [w for w in m.group(2).split(b" ") if w and w.upper() not in dropped]
            return m.group(1) + b" ".join(words)

        line = CAPABILITY_CODE.sub(keep, line)
        line = CAPABILITY_LINE.sub(keep, line)
        if self.codes:
            line = self.codes.sub(b"", line)
        return line

    def refused_command(self, words):
        """The refused command's words when `words` start with one, else None."""
        upper = [w.upper() for w in words]
        return next((r for r in self.refused if upper[: len(r)] == r), None)


class Link:
    """One client and its connection to the server."""

    def __init__(self, rules, tls_context, client, server, tls):
        self.rules = rules
        self.tls_context = tls_context
        self.client_reader, self.client_writer = client
        self.server_reader, self.server_writer = server
        self.tls = tls
        # Held while a whole answer goes to the client, so that a refusal the relay writes
        # itself never lands inside the server's answer.
        self.to_client = asyncio.Lock()
        # --late-appends: the folder the client selected last, its APPENDs to that folder by
        # tag, its UID SEARCH commands waiting for their answer, and the UIDs it can't see yet.
        self.selected = None
        self.appends = set()
        self.searches = set()
        self.unseen = set()
        # A synchronizing literal of the client's waits for the server's go-ahead: the command's
        # tag and what the server said (True: go on; False: it answered the command instead).
        self.literal_tag = None
        self.literal_answer = None

    def late_line(self, line):
        """One line of the server's answer as a session that hasn't looked again gets it."""
        tag = line.split(b" ", 1)[0]
        if tag in self.appends:
            self.appends.discard(tag)
            new = APPENDUID.search(line)
            if new and line.split(b" ", 2)[1:2] == [b"OK"]:
                self.unseen.add(int(new.group(1)))
        elif tag in self.searches:
            self.searches.discard(tag)
        elif self.searches and self.unseen:
            found = SEARCH_LINE.match(line)
            if found:
                uids = [u for u in found.group(1).split() if int(u) not in self.unseen]
                line = b"* SEARCH" + b"".join(b" " + u for u in uids) + found.group(2)
        return line

    def note_command(self, tag, words, rest):
        """What --late-appends needs to know of a client command."""
        upper = [w.upper() for w in words]
        if not upper:
            return
        if upper[0] in LOOKS_AGAIN:
            self.unseen.clear()
            if upper[0] in (b"SELECT", b"EXAMINE"):
                self.selected = mailbox_word(rest.split(b" ", 1)[1]) if b" " in rest else None
        elif upper[0] in (b"CLOSE", b"UNSELECT"):
            self.selected = None
        elif upper[0] == b"APPEND" and b" " in rest and mailbox_word(rest.split(b" ", 1)[1]) == self.selected:
            self.appends.add(tag)
        elif upper[:2] == [b"UID", b"SEARCH"]:
            self.searches.add(tag)

    async def from_server(self):
        while True:
            line = await self.server_reader.readline()
            if not line:
                return
            if self.literal_answer and not self.literal_answer.done():
                if line.startswith(b"+"):
                    self.literal_answer.set_result(True)
                elif line.startswith(self.literal_tag + b" "):
                    self.literal_answer.set_result(False)
            async with self.to_client:
                while True:
                    if self.rules.late_appends:
                        line = self.late_line(line)
                    self.client_writer.write(self.rules.server_line(line, self.tls))
                    literal = LITERAL.search(line)
                    if not literal:
                        break
                    self.client_writer.write(await self.server_reader.readexactly(int(literal.group(1))))
                    line = await self.server_reader.readline()
                    if not line:
                        return
                await self.client_writer.drain()

    async def answer(self, text):
        async with self.to_client:
            self.client_writer.write(text)
            await self.client_writer.drain()

    async def from_client(self):
        while True:
            line = await self.client_reader.readline()
            if not line:
                return
            command = COMMAND.match(line)
            words = command.group(2).split() if command else []
            refused = self.rules.refused_command(words) if command else None
            if command and self.rules.late_appends:
                self.note_command(command.group(1), words, command.group(2))
            if refused:
                await self.answer(command.group(1) + b" BAD Error in IMAP command " + b" ".join(refused) +
                                  b": Unknown command.\r\n")
                continue
            if command and not self.tls and [w.upper() for w in words] == [b"STARTTLS"]:
                await self.answer(command.group(1) + b" OK Begin TLS negotiation now.\r\n")
                await self.client_writer.start_tls(self.tls_context)
                self.tls = True
                continue
            tag = line.split(b" ", 1)[0]
            while True:
                literal = LITERAL.search(line)
                if literal and not literal.group(2):
                    # The client sends the literal only once the server says go on; a server that
                    # answers the command at once (a refusal) gets no literal, and what the client
                    # writes next is its next command.
                    self.literal_tag = tag
                    self.literal_answer = asyncio.get_running_loop().create_future()
                self.server_writer.write(line)
                if not literal:
                    break
                await self.server_writer.drain()
                if not literal.group(2) and not await self.literal_answer:
                    break
                self.server_writer.write(await self.client_reader.readexactly(int(literal.group(1))))
                line = await self.client_reader.readline()
                if not line:
                    return
            await self.server_writer.drain()

    async def run(self):
        tasks = [asyncio.create_task(self.from_server()), asyncio.create_task(self.from_client())]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for t in tasks:
                t.cancel()
            for w in (self.client_writer, self.server_writer):
                w.close()


async def main():
    args = parse_arguments()
    rules = Rules(args)
    tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls_context.load_cert_chain(args.cert, args.key)

    def handler(tls):
        async def handle(reader, writer):
            try:
                server = await asyncio.open_connection(args.upstream_host, args.upstream_port, limit=LINE_LIMIT)
            except OSError:
                writer.close()
                return
            try:
                await Link(rules, tls_context, (reader, writer), server, tls).run()
            except (OSError, ssl.SSLError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
                pass  # a link that broke: both ends are closed

        return handle

    plain = await asyncio.start_server(handler(False), "127.0.0.1", args.plain_port, limit=LINE_LIMIT)
    secure = await asyncio.start_server(handler(True), "127.0.0.1", args.tls_port, ssl=tls_context, limit=LINE_LIMIT)
    async with plain, secure:
        await asyncio.gather(plain.serve_forever(), secure.serve_forever())


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
