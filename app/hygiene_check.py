#!/usr/bin/env python3
"""Rules, unsubscribing, blocking and the Composing settings in the real window, against Postfix
and Dovecot.

    hygiene_check.py <quillmarch> <WebKitWebDriver> <Xvfb>

Run inside a D-Bus session of its own, with QM_PEERS_STATE naming the peers' state folder (the
Postfix peer must be running). Adds two mail users of its own to the peer: the reader, whose inbox
holds a message, a mailing-list message whose List-Unsubscribe is a mailto link to the second
user, and a message from a sender about to be blocked. A test-only copy of the program is set up
for the reader on the set-up screen, then worked only through the window, as a person would:

- Ctrl+, to General, then Composing: the time to each painted page is printed, not judged.
- Composing › Undo Send 5 s: compose.json in the test data folder holds 5.
- Settings › Rules › New Rule "From contains <address> → Archive", switched on; a message from
  that address delivered with doveadm never shows in the Inbox (a message delivered with it does)
  and lies in Archive on the server.
- Unsubscribe… on the list message, Unsubscribe: the notice names the list, and the request
  arrives in the second user's inbox through Postfix (its log shows the sign-in and the delivery).
- Block Sender: the row leaves and the server moves the message to Trash (the pointer rests on the
  notice meanwhile); Undo: the row and the server's message are back in the Inbox.

Every wait is on a condition with an upper bound; nothing sleeps to wait for the window.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_mail as pm  # noqa: E402
import window_check as wc  # noqa: E402
import window_steps as ws  # noqa: E402
from window_steps import ENTER, SETTINGS  # noqa: E402

check = wc.check
PID = os.getpid()
LIST_NAME = "Garden Letter"
RULE_SUBJECT = f"Filed by the rule {PID}"
ALONGSIDE_SUBJECT = f"Arrived beside the filed one {PID}"
PEST_SUBJECT = f"Buy now {PID}"

# Page-side timing on the page's own clock: from the key or click that asks for a page to the
# frame after that page is first in the document (the frame it is painted in has then ended).
TIMING = r"""
const [selector, trigger] = arguments;
window.__painted = null;
const started = { at: null };
const onKey = (e) => { if (e.ctrlKey && e.key === ',') started.at = performance.now(); };
const onClick = (e) => { if (trigger && e.target.closest && e.target.closest(trigger)) started.at = performance.now(); };
window.addEventListener('keydown', onKey, true);
window.addEventListener('click', onClick, true);
const look = () => {
  if (started.at !== null && document.querySelector(selector)) {
    window.removeEventListener('keydown', onKey, true);
    window.removeEventListener('click', onClick, true);
    requestAnimationFrame(() => (window.__painted = performance.now() - started.at));
  } else requestAnimationFrame(look);
};
requestAnimationFrame(look);
return true;
"""

# Notes every subject a thread row ever shows from now on, by watching the document change.
ROW_WATCH = r"""
window.__seenRows = new Set();
const note = () => document.querySelectorAll('.thread-row').forEach((r) => window.__seenRows.add(r.textContent));
note();
new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
return true;
"""


def timed(w, selector, trigger, act, what):
    w.value(TIMING, selector, trigger)
    act()
    ms = w.until("return window.__painted;", f"the timing of {what}")
    if ms is not None:
        print(f"info {what}: {ms:.1f} ms (load {open('/proc/loadavg').read().strip()})", flush=True)


def stored_compose(folder):
    try:
        with open(os.path.join(folder, "compose.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    peer = pm.peer_env("postfix")
    user, list_user = f"tidy{PID}", f"unsub{PID}"
    address, list_address = f"{user}@quillmarch.test", f"{list_user}@quillmarch.test"
    filer = f"filer{PID}@example.org"
    ws.add_users(peer, user, list_user)
    ws.deliver(peer, user, ws.plain_message(1, address))
    ws.deliver(peer, user, ws.message(
        f"{LIST_NAME} <letter@garden.example>", address, f"Seedlings this week {PID}", hour=2,
        headers=(f"List-Id: {LIST_NAME} <garden.list.example>\r\n"
                 f"List-Unsubscribe: <mailto:{list_address}?subject=unsubscribe>\r\n")))
    ws.deliver(peer, user, ws.message("Pest <pest@example.com>", address, PEST_SUBJECT, hour=3))
    subject_is = lambda subject: lambda found: any(str(m["Subject"]) == subject for m in found)  # noqa: E731

    def steps(w, log):
        ws.set_up_account(w, peer, user, address)
        rows = w.until("const r = [...document.querySelectorAll('.thread-row')].map((r) => r.textContent);"
                       " return r.length >= 3 ? r : null;", "the inbox fills with the three conversations")
        check(bool(rows) and any(PEST_SUBJECT in r for r in rows), f"the inbox shows the server's mail ({rows})")
        folder = ws.data_folder(log)

        # Ctrl+, to General painted, then a section switch, both timed on the page's clock.
        timed(w, ".settings-general", None, w.open_settings, "Ctrl+, to General painted")
        timed(w, ".settings-composing h3", "[data-section='composing']",
              lambda: w.click(f"{SETTINGS}//nav//button[@data-section='composing']"), "a section switch (General to Composing)")

        # Composing › Undo Send 5 s reaches compose.json.
        group = f"{SETTINGS}//*[@role='radiogroup'][@aria-label='Undo Send delay']"
        w.click(f"{group}//*[@role='radio'][normalize-space(.)='5 s']")
        w.until(f"return document.evaluate(\"{group}//*[@role='radio'][@aria-checked='true']\", document, null, 9, null)"
                ".singleNodeValue?.textContent === '5 s' || null;", "5 s is the chosen undo time")
        stored = ws.wait_for(lambda: (stored_compose(folder) or {}).get("undoSendSeconds") == 5, "compose.json holds the 5 s undo time")
        check(stored is True, f"compose.json holds 5 ({stored_compose(folder)})")

        # Settings › Rules: a new rule "From contains <filer> → Archive", switched on.
        w.settings_section("rules", ".settings-rules .rules-list")
        # New Rule becomes usable once the stored list is on the page.
        w.click(f"{SETTINGS}//button[contains(., 'New Rule')][not(@disabled)]")
        value = f"{SETTINGS}//*[contains(@class, 'rule-editor')]//input[@aria-label='value']"
        w.type(value, filer)
        sentence = w.until(f"const p = document.querySelector('.rule-editor .rule-plain');"
                           f" return p && p.textContent.includes({json.dumps(filer)}) ? p.textContent : null;",
                           "the rule reads in plain words")
        check(sentence == f"When From contains \u201c{filer}\u201d: archive", f"the rule in plain words ({sentence})")
        on = w.value("return document.querySelector('.rule-editor input[role=switch]')?.checked ?? null;")
        check(on is True, f"the new rule is switched on ({on})")
        w.d.run(wc.HELPERS)
        rule = ws.wait_for(lambda: stored_rule(w, filer), "the back end holds the rule, switched on")
        check(isinstance(rule, dict) and rule.get("isEnabled") is True and rule.get("actions") == [{"kind": "archive"}]
              and rule.get("conditions") == [{"field": "from", "match": "contains", "value": filer}],
              f"the back end holds the rule, switched on ({rule})")
        w.close_settings()

        # Mail from the rule's sender is filed as it arrives; mail delivered beside it is shown.
        w.value(ROW_WATCH)
        ws.deliver(peer, user, ws.message(f"Filer <{filer}>", address, RULE_SUBJECT, hour=4))
        ws.deliver(peer, user, ws.message("Neighbour <neighbour@example.com>", address, ALONGSIDE_SUBJECT, hour=5))
        ws.wait_for_messages(peer, user, "Archive", subject_is(RULE_SUBJECT), "the server's Archive receives the rule's message")
        ws.wait_for_messages(peer, user, "INBOX", lambda found: not subject_is(RULE_SUBJECT)(found),
                             "the server's inbox no longer holds the rule's message")
        w.row_shown(ALONGSIDE_SUBJECT, True, "the message delivered beside it shows in the Inbox")
        seen = w.value(f"return [...window.__seenRows].filter((r) => r.includes({json.dumps(RULE_SUBJECT)}));")
        check(seen == [], f"the rule's message never shows in the Inbox ({seen})")

        # Unsubscribe… on the list's message: the request goes to the list's address through Postfix.
        postfix = ws.PostfixLog(peer)
        w.click(f"//*[contains(@class, 'thread-row')][contains(., 'Seedlings this week {PID}')]")
        w.until(f"return document.querySelector('.message-open')?.textContent.includes({json.dumps(LIST_NAME)}) || null;",
                "the list's message opens")
        w.more_action("Unsubscribe\u2026")
        question = f"//*[@role='alertdialog'][@aria-label='Unsubscribe from {LIST_NAME}?']"
        focused = w.focused_in(question, "the unsubscribe question opens with the focus in it")
        check(focused == "Unsubscribe", f"the focus is on Unsubscribe ({focused})")
        text = w.value(f"return document.evaluate(\"{question}\", document, null, 9, null).singleNodeValue?.textContent || null;")
        check(isinstance(text, str) and f"asking it to stop sending to {address}" in text, f"the question says what happens ({text})")
        w.keys(ENTER)
        w.notice(f"Unsubscribe request sent to {LIST_NAME}", "the notice names the list")
        w.gone(question, "the question closes")
        requests = ws.wait_for_messages(peer, list_user, "INBOX", subject_is("unsubscribe"),
                                        "the list's address receives the unsubscribe request")
        got = [m for m in requests if str(m["Subject"]) == "unsubscribe"]
        check(len(got) == 1 and got[0]["From"].addresses[0].addr_spec == address,
              f"one request, from the reader ({[(str(m['From']), str(m['Subject'])) for m in requests]})")
        postfix.wait_for(lambda: postfix.about(f"sasl_username={user}"), "Postfix logs the reader's sign-in")
        postfix.wait_for(lambda: postfix.delivered(list_address), "Postfix logs the request's delivery over LMTP")

        # Block Sender, then Undo: on the server the message goes to Trash and comes back.
        w.click(f"//*[contains(@class, 'thread-row')][contains(., {ws.xpath_text(PEST_SUBJECT)})]")
        w.until(f"return document.querySelector('.message-open')?.textContent.includes('Pest') || null;", "the sender's message opens")
        w.more_action("Block Sender")
        w.notice(f"Sender blocked: “{PEST_SUBJECT}”", "the notice says the sender is blocked and names the conversation")
        w.hover("//*[@role='status']/*[contains(concat(' ', @class, ' '), ' notice ')]")
        w.row_shown(PEST_SUBJECT, False, "the blocked sender's row leaves the Inbox")
        ws.wait_for_messages(peer, user, "Trash", subject_is(PEST_SUBJECT), "the server moves the message to Trash")
        ws.wait_for_messages(peer, user, "INBOX", lambda found: not subject_is(PEST_SUBJECT)(found),
                             "the server's inbox no longer holds it")
        w.click("//*[@role='status']//button[contains(., 'Undo')]")
        back = w.row_shown(PEST_SUBJECT, True, "Undo brings the row back")
        check(back is True, "Undo brings the sender's conversation back to the Inbox")
        ws.wait_for_messages(peer, user, "INBOX", subject_is(PEST_SUBJECT), "the server's inbox holds the message again")
        ws.wait_for_messages(peer, user, "Trash", lambda found: not subject_is(PEST_SUBJECT)(found),
                             "the server's Trash no longer holds it")

    ws.run_window("hygiene", peer, steps)
    ws.finish()


def stored_rule(w, filer):
    """The stored rule with a condition on `filer` when the back end holds it switched on; None otherwise."""
    rule = w.d.run(f"""const done = arguments[0];
__t.call('rules.list', null).then((rules) => done(rules.find((r) => r.conditions.some((c) => c.value === {json.dumps(filer)})) || null),
  () => done(null));""")
    return rule if isinstance(rule, dict) and rule.get("isEnabled") is True else None


if __name__ == "__main__":
    main()
