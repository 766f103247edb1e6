// The assistant bridge as an outside assistant meets it: the official MCP TypeScript SDK's
// Client over its StdioClientTransport, which starts `qm-dev mcp` with only HOME, LOGNAME,
// PATH, SHELL, TERM and USER (plus the coding-agent switch), against a headless test copy of
// the assistant server over a seeded mailbox.
//
// QM_DEV names the developer tool; QM_SOURCE_DIR the checkout (for the seeding script).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const qmDev = process.env.QM_DEV;
const source = process.env.QM_SOURCE_DIR;
const sanitizers = Object.fromEntries(
  ["ASAN_OPTIONS", "UBSAN_OPTIONS"].filter((k) => process.env[k] !== undefined).map((k) => [k, process.env[k]]),
);

const TOOLS = ["list_accounts", "search_mail", "read_conversation", "get_today", "list_waiting_on", "list_deadlines",
  "save_draft"];

async function startServer(folder, ...seeding) {
  const seeded = execFileSync("python3", [join(source, "tests/mcp/seed_mailbox.py"), qmDev, folder, ...seeding]);
  // A frozen clock: the call window's minute never passes, however slow the machine.
  const server = spawn(qmDev, ["assistants", "serve", "--data", folder, "--frozen-clock"], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, TZ: "UTC" },
  });
  const first = await new Promise((resolve) => createInterface({ input: server.stdout }).once("line", resolve));
  return { server, socket: first, seeded: seeding.length ? JSON.parse(seeded.toString()) : null };
}

async function connect(args, env) {
  const transport = new StdioClientTransport({ command: qmDev, args: ["mcp", ...args], env: { ...env, ...sanitizers } });
  let agreed;
  const keep = transport.setProtocolVersion?.bind(transport);
  transport.setProtocolVersion = (version) => {
    agreed = version;
    keep?.(version);
  };
  const seen = [];
  const client = new Client({ name: "SDK test", version: "1.0.0" });
  await client.connect(transport);
  const handler = transport.onmessage;
  transport.onmessage = (message) => {
    seen.push(message);
    handler?.(message);
  };
  return { client, agreed, seen };
}

const textOf = (result) => [result.content[0].text, result.isError];

test("an outside assistant through the official SDK", { timeout: 600_000 }, async () => {
  const folder = mkdtempSync(join(tmpdir(), "qm-sdk-"));
  const secondFolder = mkdtempSync(join(tmpdir(), "qm-sdk-"));
  let second;
  const { server } = await startServer(folder);
  try {
    const agent = { QUILLMARCH_TEST_ONLY: "1" };
    const { client, agreed, seen } = await connect(["--test-app-pid", String(server.pid)], agent);
    assert.equal(agreed, "2025-11-25");
    assert.equal(client.getServerVersion().name, "Quillmarch");
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOLS);
    let calls = 0;
    const call = async (name, args = {}) => {
      calls += 1;
      return textOf(await client.callTool({ name, arguments: args }));
    };

    const [accounts] = await call("list_accounts");
    assert.deepEqual(JSON.parse(accounts), [{ account_id: "A1", address: "me@example.com", name: "Me" }]);
    const [found, foundError] = await call("search_mail", { query: "lunch" });
    assert.equal(foundError, false);
    assert.match(found, /^1 conversation\. Everything between the untrusted_mail tags/);
    assert.ok(found.includes("Lunch </mail text> plans"), found);
    assert.ok(found.endsWith("\n</untrusted_mail>"));
    assert.deepEqual(await call("read_conversation", { thread_id: "T-code" }),
      ["That conversation isn't available: it may be hidden from assistants, or no longer here.", true]);

    // A cancelled call is never answered, while the bridge goes on answering others.
    const abort = new AbortController();
    const cancelled = client.callTool({ name: "list_accounts" }, undefined, { signal: abort.signal });
    setImmediate(() => abort.abort());
    await assert.rejects(cancelled);
    const cancelledCalls = 1; // it still ran in the program, so the call window counts it
    const [after] = await call("list_accounts");
    assert.ok(after.startsWith("[{"));

    // The 121st call in a minute is refused.
    let refused;
    while (calls < 200) {
      const [text, isError] = await call("list_accounts");
      if (isError) {
        refused = [calls, text];
        break;
      }
    }
    assert.deepEqual(refused, [121 - cancelledCalls,
      "That's too many requests: Quillmarch takes 120 a minute. Wait a moment, then try again."]);
    // Every answer seen belongs to tools/list or an awaited call: none to the cancelled one.
    assert.equal(seen.filter((m) => "result" in m).length, 1 + calls);
    await client.close();

    // Outside a coding agent the real program is asked, and none is open.
    const real = await connect([], {});
    assert.deepEqual(textOf(await real.client.callTool({ name: "get_today" })), [
      "Quillmarch didn't answer. Check that it's open and that Settings \u203a Intelligence \u203a Outside "
        + "assistants is on. Quillmarch doesn't start by itself for an assistant.", true]);
    await real.client.close();

    // With two test copies running and none named, the bridge names them all in ascending order
    // (other checks running beside this one may add copies of their own).
    second = await startServer(secondFolder);
    const unnamed = await connect([], agent);
    const [several, severalError] = textOf(await unnamed.client.callTool({ name: "list_accounts" }));
    await unnamed.client.close();
    const listed = several.match(/^Several test copies of Quillmarch are running \(([\d, ]+)\)\. Start this command with --test-app-pid and one of those\.$/);
    assert.ok(listed && severalError, several);
    const ids = listed[1].split(", ").map(Number);
    assert.deepEqual(ids, [...ids].sort((a, b) => a - b));
    assert.ok(ids.includes(server.pid) && ids.includes(second.server.pid), several);
  } finally {
    for (const running of [server, second?.server].filter(Boolean)) {
      running.stdin.end();
      await new Promise((resolve) => running.once("exit", resolve));
    }
    for (const made of [folder, secondFolder]) rmSync(made, { recursive: true, force: true });
  }
});

// Sign-in mail the stored code and link miss (reset links, passwords, codes in other shapes and
// words) never reaches an assistant, decided or not, nor get_today, while ordinary mail with
// numbers, links and the same words in ordinary use does; forged closing tags are defused; a
// request of a million small values is refused with the limit's message by the bridge, also past
// the call window, where a call the bridge passes on gets the window's.
test("what an assistant never gets", { timeout: 600_000 }, async () => {
  const folder = mkdtempSync(join(tmpdir(), "qm-sdk-"));
  const { server, seeded } = await startServer(folder, "sign-in");
  let client;
  try {
    ({ client } = await connect(["--test-app-pid", String(server.pid)], { QUILLMARCH_TEST_ONLY: "1" }));
    let calls = 0;
    const call = async (name, args = {}) => {
      calls += 1;
      return textOf(await client.callTool({ name, arguments: args }));
    };
    const threadsIn = (text) => [...text.matchAll(/"thread_id":"([^"]+)"/g)].map((m) => m[1]).sort();

    const [found, foundError] = await call("search_mail", { query: "zebra", limit: 50 });
    assert.equal(foundError, false, found);
    assert.deepEqual(threadsIn(found), [...seeded.shown].sort());
    for (const thread of seeded.withheld) {
      assert.deepEqual(await call("read_conversation", { thread_id: thread }),
        ["That conversation isn't available: it may be hidden from assistants, or no longer here.", true], thread);
    }
    const [today] = await call("get_today");
    const listed = threadsIn(today);
    assert.ok(listed.length > 0, today);
    assert.deepEqual(listed.filter((t) => seeded.withheld.includes(t)), [], today);
    assert.match(today, /"title":"Needs a reply","total":21\b/);

    // Every forged closing tag in the mail is defused; the wrapper's own tags stay one each.
    const [forged, forgedError] = await call("read_conversation", { thread_id: "T-forged" });
    assert.equal(forgedError, false, forged);
    assert.equal(forged.split("</untrusted_mail>").length, 2, forged);
    assert.equal(forged.split("</mail text>").length, 9, forged);

    // A million small values: refused with the limit's message by the bridge, before the line's
    // values are built or anything reaches the program; the tool never runs.
    const pad = new Array(400_000).fill(0);
    const tooLarge = ["That request is too large: Quillmarch takes at most 10,000 values in one call, nested 64 deep "
      + "at most.", true];
    assert.deepEqual(await call("search_mail", { query: "zebra", pad }), tooLarge);
    // A line longer than the server takes is refused by the bridge for its length, to the call it
    // came as (the SDK writes the id last), not a time-out: a query of a million characters, and
    // lines the bridge skips to their newline without keeping them.
    const tooLong = ["That request is too long: Quillmarch takes at most 1,000,000 bytes in one call.", true];
    assert.deepEqual(await call("search_mail", { query: "x".repeat(1_000_000) }), tooLong);
    assert.deepEqual(await call("search_mail", { query: "zebra", pad: "y".repeat(3 << 20) }), tooLong);
    assert.deepEqual(await call("search_mail", { query: "zebra", pad: "y".repeat(8 << 20) }), tooLong);
    // Past the call window, the window's refusal comes before any parsing.
    let refused;
    while (calls < 200 && !refused) {
      const [text, isError] = await call("list_accounts");
      if (isError) refused = text;
    }
    const window = "That's too many requests: Quillmarch takes 120 a minute. Wait a moment, then try again.";
    assert.equal(refused, window);
    // Past the window an oversized line is still the bridge's to refuse; a call it passes on gets
    // the window's refusal.
    assert.deepEqual(await call("search_mail", { query: "zebra", pad }), tooLarge);
    assert.deepEqual(await call("search_mail", { query: "zebra" }), [window, true]);
  } finally {
    // A failed step still lets the bridge go, so the program can end and the failure shows.
    await client?.close().catch(() => {});
    server.stdin.end();
    await new Promise((resolve) => server.once("exit", resolve));
    rmSync(folder, { recursive: true, force: true });
  }
});

// The recipients an assistant names reach its draft whole, comments beside an address read as
// such, or the draft is refused with the address reader's words: never "Saved" with a recipient
// fewer.
test("the recipients of an assistant's draft", { timeout: 600_000 }, async () => {
  const folder = mkdtempSync(join(tmpdir(), "qm-sdk-"));
  const { server } = await startServer(folder);
  let client;
  const stored = (subject) => {
    const script = "import json, sqlite3, sys\n"
      + "db = sqlite3.connect(f'file:{sys.argv[1]}/mail.sqlite?mode=ro', uri=True, timeout=30)\n"
      + "print(json.dumps([json.loads(p)['to'] for (p,) in db.execute('SELECT payload FROM draft') "
      + "if json.loads(p)['subject'] == sys.argv[2]]))";
    return JSON.parse(execFileSync("python3", ["-c", script, folder, subject]).toString());
  };
  const person = (name, address) => ({ name, address });
  try {
    ({ client } = await connect(["--test-app-pid", String(server.pid)], { QUILLMARCH_TEST_ONLY: "1" }));
    const cases = [
      ['"ann@x.org, "Bob \\"B\\" Ray" <bob@y.org>', `That isn't an address: "ann@x.org, "Bob \\"B\\" Ray" <bob@y.org>`],
      ['ann@x."org, "Bob \\"B\\" Ray" <bob@y.org>', `That isn't an address: ann@x."org, "Bob \\"B\\" Ray" <bob@y.org>`],
      ["ann@x.org (Ann), Bob <bob@y.org(work)>, cy@z.org(Cy)",
        [person("ann@x.org", "ann@x.org"), person("Bob", "bob@y.org"), person("cy@z.org", "cy@z.org")]],
      ['"Bob \\"B\\" Ray" <bob@y.org>, ann@x.org', [person('Bob "B" Ray', "bob@y.org"), person("ann@x.org", "ann@x.org")]],
    ];
    for (const [index, [to, want]] of cases.entries()) {
      const subject = `Recipients ${index}`;
      const [text, isError] = textOf(await client.callTool({ name: "save_draft", arguments: { to: [to], subject, body: "Hi" } }));
      if (typeof want === "string") {
        assert.deepEqual([text, isError], [want, true], to);
        assert.deepEqual(stored(subject), [], to);
      } else {
        assert.equal(isError, false, `${to}: ${text}`);
        assert.deepEqual(stored(subject), [want], to);
      }
    }
  } finally {
    await client?.close().catch(() => {});
    server.stdin.end();
    await new Promise((resolve) => server.once("exit", resolve));
    rmSync(folder, { recursive: true, force: true });
  }
});

// A phishing link behind decoy attributes that hold "href" (before the real one, after it, on
// both sides, in every quoting), never closed, inside another anchor or with invisible
// characters in its text never reaches an assistant; ordinary senders whose domain only
// begins or ends with a short brand key's letters, writing about a failed payment, do.
test("phishing behind decoy attributes, and ordinary senders", { timeout: 600_000 }, async () => {
  const folder = mkdtempSync(join(tmpdir(), "qm-sdk-"));
  const { server, seeded } = await startServer(folder, "phishing");
  let client;
  try {
    ({ client } = await connect(["--test-app-pid", String(server.pid)], { QUILLMARCH_TEST_ONLY: "1" }));
    const call = async (name, args = {}) => textOf(await client.callTool({ name, arguments: args }));
    const threadsIn = (text) => [...text.matchAll(/"thread_id":"([^"]+)"/g)].map((m) => m[1]).sort();

    const [found, foundError] = await call("search_mail", { query: "quokka", limit: 50 });
    assert.equal(foundError, false, found);
    assert.deepEqual(threadsIn(found), [...seeded.shown].sort());
    for (const thread of seeded.withheld) {
      assert.deepEqual(await call("read_conversation", { thread_id: thread }),
        ["That conversation isn't available: it may be hidden from assistants, or no longer here.", true], thread);
    }
    for (const thread of seeded.shown) {
      const [read, readError] = await call("read_conversation", { thread_id: thread });
      assert.equal(readError, false, `${thread}: ${read}`);
    }
  } finally {
    await client?.close().catch(() => {});
    server.stdin.end();
    await new Promise((resolve) => server.once("exit", resolve));
    rmSync(folder, { recursive: true, force: true });
  }
});
