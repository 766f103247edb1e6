import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { avatarColours, initials } from '../../appearance/avatar';
import { backendText } from '../../i18n/backend';
import { entryOf, language, t } from '../../i18n/language';
import { titleWithHint } from '../../keyboard/labels';
import { actionById, actionContext, availableActions, type ActionId } from '../../mailbox/actions';
import { attachmentKind, displayName, isBlockedAttachment, joinNames, longRelative, ownAddresses, sizeText, visibleFileName } from '../../mailbox/format';
import type { Attachment, Person, ThreadMessage, ThreadRecord } from '../../mailbox/state';
import { isSingleColumn } from '../../layout/layout';
import { useApp } from '../context';
import { Dialog } from '../Dialog';
import { Icon } from '../Icon';
import { Menu } from '../Menu';
import { BODY_SANDBOX, copyableText, PHISHING_SANDBOX, withInertLinks } from './body';
import { useMailbox } from './context';
import { useCompose } from '../compose/context';
import { DetectedCard, InvitationCard, OutgoingReplies } from './Cards';
import type { DetectedItem, Invitation } from '../../mailbox/detected';
import { SuggestedReplies, SummaryCard } from '../intel/Insights';

export interface Detections {
  threadId: string;
  phishing: { reasons: { code: string; values: string[] }[]; impersonating: string | null } | null;
  signInCode: { code: string; display: string; expiresAtMs: number | null } | null;
  magicLink: string | null;
  invitations: Invitation[];
  items: DetectedItem[];
}

const REASONS = {
  known: "%@ looks like %@, a domain you've written to.",
  idn: "The sender's domain uses look-alike characters (%@).",
  imitates: 'The address %@ imitates %@.',
  'not-brand': "%@ isn't one of %@'s real domains.",
  name: 'The sender calls itself %@ but writes from %@.',
  auth: "The sender's domain didn't pass authentication (SPF, DKIM or DMARC).",
  link: 'A link shows %@ but goes to %@.',
  pressure: 'It pressures you to sign in or pay through a link.',
  model: 'The on-device model also flagged it as phishing.',
} as const;

export function reasonText(reason: { code: string; values: string[] }): string | null {
  if (reason.code === '') return reason.values[0] ?? null;
  const template = entryOf(REASONS, reason.code);
  return template ? t(template, reason.values[0], reason.values[1]) : null;
}

// The people of a conversation other than the user, up to three, "you" last when the user took part.
export function peopleLine(thread: ThreadRecord, own: Set<string>): string {
  const seen = new Map<string, Person>();
  let me = false;
  for (const m of thread.messages)
    for (const p of [m.from, ...m.to, ...m.cc]) {
      const key = p.address.toLowerCase();
      if (own.has(key)) me = true;
      else if (!seen.has(key)) seen.set(key, p);
    }
  const names = [...seen.values()].slice(0, 3).map(displayName);
  if (me) names.push(t('you'));
  const line = joinNames(names);
  return thread.messages.length > 1 ? t('%lld messages · %@', thread.messages.length, line) : line;
}

function Toolbar() {
  const app = useApp();
  const { state, runAction, actionExtra } = useMailbox();
  const single = isSingleColumn(app.layout);
  const ctx = actionContext(state, actionExtra);
  const nothingOpen = state.openId === null;
  const button = (id: ActionId) => {
    const a = actionById(id);
    const title = a.title(ctx);
    return (
      <button
        key={id}
        type="button"
        class="round-button"
        aria-label={title}
        title={a.command ? titleWithHint(title, a.command) : title}
        disabled={nothingOpen || !a.available(ctx)}
        onClick={() => runAction(id)}
      >
        <Icon name={a.icon} />
      </button>
    );
  };
  return (
    <div class="reader-toolbar" role="toolbar" aria-label={t('Message actions')}>
      {single && (
        <>
          <button type="button" class="button" title={t('Back (Esc)')} onClick={() => app.showPane('list')}>
            <Icon name="arrowBack" /> {t('Back')}
          </button>
          <span class="spacer" />
        </>
      )}
      {!single && <div class="button-group">{(['reply', 'replyAll', 'forward'] as ActionId[]).map(button)}</div>}
      <div class="button-group">{(single ? (['archive', 'snooze', 'delete'] as ActionId[]) : (['archive', 'snooze', 'moveTo', 'delete'] as ActionId[])).map(button)}</div>
      {!single && <span class="spacer" />}
      {(app.layout === 'four' || app.layout === 'three') && (
        <button
          type="button"
          class="icon-button"
          aria-pressed={app.contextOpen}
          aria-label={app.contextOpen ? t('Hide context panel') : t('Show context panel')}
          title={`${app.contextOpen ? t('Hide context panel') : t('Show context panel')} (Alt+I)`}
          onClick={app.toggleContext}
        >
          <Icon name="panel" />
        </button>
      )}
      <button
        type="button"
        class="icon-button"
        aria-label={t('More actions')}
        title={t('More actions')}
        disabled={nothingOpen}
        onClick={(e) => {
          const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
          app.setOverlay({ kind: 'contextMenu', x: box.right - 260, y: box.bottom + 4 });
        }}
      >
        <Icon name="more" />
      </button>
    </div>
  );
}

export function Reader() {
  const app = useApp();
  const view = useMailbox();
  const { state, controller } = view;
  const [detections, setDetections] = useState<Detections | null>(null);
  const asked = useRef(0);
  const scroller = useRef<HTMLDivElement>(null);
  const accounts = state.sidebar?.accounts;
  const own = useMemo(() => ownAddresses(accounts ?? []), [accounts]);

  // Detections follow the thread record; only the newest answer for the open conversation counts.
  useEffect(() => {
    setDetections((d) => (d && d.threadId === state.openId ? d : null));
    const thread = state.thread;
    if (!thread) return;
    const ask = ++asked.current;
    app.bridge.call<Detections>('thread.detections', { id: thread.id }).then(
      (d) => {
        if (ask === asked.current && d.threadId === controller.get().openId) setDetections(d);
      },
      () => {
        if (ask === asked.current) setDetections(null);
      },
    );
  }, [state.thread]);

  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [state.openId]);

  let content;
  if (state.sidebar && state.sidebar.accounts.length === 0) {
    content = (
      <div class="reader-empty">
        <Icon name="personPlus" />
        <h2>{t('No accounts')}</h2>
        <p>{t('Add one to start. Mail is kept on this device; Quillmarch talks to your provider directly.')}</p>
        <button type="button" class="button tone-accent" onClick={() => app.setOverlay({ kind: 'addAccount' })}>
          {t('Add Account…')}
        </button>
      </div>
    );
  } else if (state.selection.length > 1) {
    const ctx = actionContext(state, view.actionExtra);
    content = (
      <div class="reader-empty">
        <h2>{t('%lld conversations selected', state.selection.length)}</h2>
        <div class="button-row">
          {availableActions(ctx)
            .filter((a) => ['archive', 'delete', 'moveTo', 'toggleRead', 'toggleFlag'].includes(a.id))
            .map((a) => (
              <button key={a.id} type="button" class="button" title={a.command ? titleWithHint(a.title(ctx), a.command) : undefined} onClick={() => view.runAction(a.id)}>
                <Icon name={a.icon} /> {a.title(ctx)}
              </button>
            ))}
        </div>
        <p>{t('Ctrl-click to add or remove, Shift-click to select a range.')}</p>
      </div>
    );
  } else if (state.openId === null) {
    content = (
      <div class="reader-empty">
        <Icon name="tray" />
        <h2>{t('No message selected')}</h2>
        <p>{t('Choose a message from the list.')}</p>
      </div>
    );
  } else if (state.threadError !== null) {
    content = (
      <div class="reader-empty" role="alert">
        <h2>{t("This conversation couldn't be opened")}</h2>
        <p>{state.threadError}</p>
      </div>
    );
  } else if (!state.thread) {
    content = <div class="reader-busy" aria-busy="true" />;
  } else {
    content = <Conversation thread={state.thread} detections={detections?.threadId === state.thread.id ? detections : null} own={own} onSafe={() => setDetections((d) => (d ? { ...d, phishing: null } : d))} onDismissed={(id) => setDetections((d) => (d ? { ...d, items: d.items.filter((i) => i.id !== id) } : d))} />;
  }

  return (
    <>
      <Toolbar />
      <div class="reader-scroll" ref={scroller}>
        {content}
      </div>
    </>
  );
}

function Conversation(props: { thread: ThreadRecord; detections: Detections | null; own: Set<string>; onSafe(): void; onDismissed(id: string): void }) {
  const app = useApp();
  const { state, controller, runAction } = useMailbox();
  const { thread, detections, own } = props;
  const phishing = detections?.phishing ?? null;
  const compose = useCompose();
  // Suspect when the report says so or the row the conversation was opened from (the list or
  // search results) is marked: its links stay inert and nothing offers to open or copy from it.
  const marked = (rows: { id: string; isPhishing: boolean }[] | null) => !!rows?.some((r) => r.id === thread.id && r.isPhishing);
  const suspect = !!phishing || marked(state.threads) || marked(state.search.results);
  const code = detections?.signInCode ?? null;
  const link = detections?.magicLink ?? null;
  const [copied, setCopied] = useState(false);
  useEffect(() => setCopied(false), [thread.id]);
  const dark = app.scheme === 'dark';
  const lang = language.stamp();
  // Every message's people are read: once per record, not on each answer that redraws the page.
  const people = useMemo(() => peopleLine(thread, own), [thread, own, lang]);
  const day = new Date().setHours(0, 0, 0, 0);
  const expand = useMemo(() => (id: string) => controller.expand(id), [controller]);
  // A long conversation is drawn in steps from the top, one step a frame: the first fills the
  // pane, each later one adds rows below it into the room a spacer keeps for them, so nothing in
  // sight moves and no frame carries all the rows. The next step waits for the next frame and
  // runs once that frame is painted (a task posted from it), whatever else redraws meanwhile.
  // A step's size follows the time the one before took to build, to stay near STEP_MS a frame.
  const total = thread.messages.length;
  const [drawn, setDrawn] = useState(() => ({ id: thread.id, first: firstRows(), count: 0 }));
  const first = drawn.first;
  const count = drawn.id === thread.id ? Math.max(drawn.count, first) : first;
  const step = useRef({ rows: STEP_ROWS, startedAt: 0 });
  useLayoutEffect(() => {
    const last = step.current;
    if (last.startedAt > 0) {
      const spent = performance.now() - last.startedAt;
      last.rows = Math.round(Math.min(Math.max(last.rows * Math.min(2, STEP_MS / Math.max(spent, 0.1)), STEP_ROWS / 3), STEP_ROWS * 2));
      last.startedAt = 0;
    }
    if (count >= total) return;
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => {
        step.current.startedAt = performance.now();
        setDrawn({ id: thread.id, first, count: count + step.current.rows });
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [thread.id, first, count, total]);

  return (
    <article class="conversation">
      <h1 class="conversation-subject">{thread.subject.trim() || t('(No subject)')}</h1>
      {thread.messages.some((m) => m.isBulk) && <span class="chip">{t('Newsletter')}</span>}
      <p class="people-line">{people}</p>
      {phishing && (
        <div class="alert tone-danger" role="alert" aria-label={phishing.impersonating ? t('This message may be impersonating %@.', phishing.impersonating) : t('This message looks like phishing.')}>
          <strong>{phishing.impersonating ? t('This message may be impersonating %@.', phishing.impersonating) : t('This message looks like phishing.')}</strong>
          <p>{[...phishing.reasons.map(reasonText).filter(Boolean), t("Don't open its links or reply with passwords, codes or payment details.")].join(' ')}</p>
          <div class="button-row">
            <button type="button" class="button" onClick={() => void controller.move({ kind: 'junk' }, [thread.id])}>
              {t('Report as Spam')}
            </button>
            <button type="button" class="button" onClick={() => runAction('blockSender', [thread.id])}>
              {t('Block Sender')}
            </button>
            <button
              type="button"
              class="button"
              onClick={() =>
                app.bridge.call('phishing.markSafe', { threadIds: [thread.id] }).then(
                  () => {
                    // the row's mark goes at once, not only when the list is next read
                    controller.dispatch({ type: 'patch', ids: [thread.id], fields: { isPhishing: false } });
                    props.onSafe();
                  },
                  (e: Error) => app.notices.notify(e.message),
                )
              }
            >
              {t("It's Safe")}
            </button>
          </div>
        </div>
      )}
      {(code || (link && !suspect)) && (
        <section class="signin-card" aria-label={code ? t('Sign-in code') : t('Sign-in link')}>
          {code ? (
            <>
              <span class="signin-code">{code.display}</span>
              {code.expiresAtMs !== null &&
                (code.expiresAtMs > Date.now() ? <span>{t('Expires in %lld min', Math.ceil((code.expiresAtMs - Date.now()) / 60_000))}</span> : <span>{t('Expired')}</span>)}
            </>
          ) : (
            <>
              <span>{t('Sign-in link')}</span>
              <span>{safeHost(link!)}</span>
            </>
          )}
          {!suspect && code && (
            <button
              type="button"
              class="button tone-accent"
              onClick={() => void navigator.clipboard?.writeText(code.code).then(() => setCopied(true), () => {})}
            >
              {copied ? (
                <>
                  <Icon name="check" /> {t('Copied')}
                </>
              ) : (
                t('Copy Code')
              )}
            </button>
          )}
          {!suspect && link && (
            <button type="button" class={code ? 'button' : 'button tone-accent'} title={link} onClick={() => app.bridge.call('link.open', { url: link }).catch((e: Error) => app.notices.notify(e.message))}>
              {t('Open Link')}
            </button>
          )}
        </section>
      )}
      {!app.contextOpen && <SummaryCard threadId={thread.id} phishing={suspect} />}
      {messageBlocks(thread.messages, state.expandedId, first, count).map((block) =>
        block.rest ? (
          <div key={block.key} class="conversation-rest" aria-hidden="true" style={{ '--rows': block.rest }} />
        ) : block.open ? (
          <OpenMessage
            key={block.open.id}
            message={block.open}
            thread={thread}
            own={own}
            phishing={suspect}
            invitation={detections?.invitations.find((i) => i.messageId === block.open!.id) ?? null}
            items={detections?.items.filter((i) => i.messageId === block.open!.id) ?? []}
            onDismissed={props.onDismissed}
          />
        ) : (
          <div key={block.key} class="message-group" style={{ '--rows': block.rows.length }}>
            {block.rows.map((m) => (
              <CollapsedMessage key={m.id} message={m} own={own} dark={dark} lang={lang} day={day} onExpand={expand} />
            ))}
          </div>
        ),
      )}
      <SuggestedReplies threadId={thread.id} phishing={suspect} onReply={(text) => void compose.controller.startReplyWith(thread.id, text)} />
      <OutgoingReplies threadId={thread.id} />
    </article>
  );
}

// The rows of a long conversation drawn with it, as many as the window's height holds at the
// smallest row (54 px with the gap); then the rows added by the first step after (the size of a
// block of collapsed rows too) and the time a step's building aims at.
const firstRows = () => Math.ceil(window.innerHeight / 54) + 1;
const STEP_ROWS = 24;
const STEP_MS = 6;

// The messages in blocks: runs of collapsed rows, the first block the rows drawn first, then of
// at most STEP_ROWS (by position, so that another open message changes only the blocks around
// it, and a later step adds rows only to blocks out of sight), and the open message alone. Rows
// from `count` on are not drawn yet: each run of them is a spacer of their room. The open message
// is drawn from the first step wherever it is: its height isn't known before it is drawn, so a
// spacer standing for it would move what is in sight (the conversation's end, where the newest
// message is usually the open one) when it came.
type Block = { key: string; rows: ThreadMessage[]; open?: ThreadMessage; rest?: number };
function messageBlocks(messages: ThreadMessage[], openId: string | null, first: number, count: number): Block[] {
  const blocks: Block[] = [];
  let run: ThreadMessage[] = [];
  let rest = 0;
  const close = () => {
    if (run.length) blocks.push({ key: run[0]!.id, rows: run });
    run = [];
  };
  const closeRest = (before: string) => {
    if (rest) blocks.push({ key: `rest:${before}`, rows: [], rest });
    rest = 0;
  };
  messages.forEach((m, i) => {
    if (m.id === openId) {
      close();
      closeRest(m.id);
      blocks.push({ key: m.id, rows: [], open: m });
      return;
    }
    if (i >= count) {
      close();
      rest++;
      return;
    }
    if (i === first || (i > first && (i - first) % STEP_ROWS === 0)) close();
    run.push(m);
  });
  close();
  closeRest('end');
  return blocks;
}

function safeHost(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
}

// "to %@" with the To and Cc people, the user as "you" last: the sentence has its own wording for
// "you", since languages such as Spanish give the word another form after "to" ("a ti").
export function recipientsLine(m: Pick<ThreadMessage, 'to' | 'cc'>, own: Set<string>): string {
  let me = false;
  const others: string[] = [];
  for (const p of [...m.to, ...m.cc]) {
    if (own.has(p.address.toLowerCase())) me = true;
    else others.push(displayName(p));
  }
  if (!me) return t('to %@', joinNames(others));
  return others.length === 0 ? t('to you') : t('to %@ and you', others.join(', '));
}

const senderName = (m: ThreadMessage, own: Set<string>) => (own.has(m.from.address.toLowerCase()) ? t('You') : displayName(m.from));

// A collapsed message is drawn again only when what it shows changes: its record, the user's
// addresses, the scheme, the language or the day (its date says "Today", "Yesterday", …). The
// answers that redraw the conversation (the body, the detections) leave the other rows alone.
const CollapsedMessage = memo(function CollapsedMessage(props: { message: ThreadMessage; own: Set<string>; dark: boolean; lang: string; day: number; onExpand(id: string): void }) {
  const m = props.message;
  return (
    <button type="button" class="message-collapsed" aria-label={t('Open message from %@', senderName(m, props.own))} onClick={() => props.onExpand(m.id)}>
      <MessageHead message={m} own={props.own} open={false} dark={props.dark} />
    </button>
  );
});

function MessageHead(props: { message: ThreadMessage; own: Set<string>; open: boolean; dark: boolean; copy?: preact.ComponentChildren }) {
  const m = props.message;
  const colours = avatarColours(m.from.address || m.from.name, props.open, props.dark);
  const auth = m.authentication;
  return (
    <header class="message-head">
      <span class="avatar is-small" style={{ background: colours.bg, color: colours.fg }} aria-hidden="true">
        {initials(m.from)}
      </span>
      <div class="message-head-lines">
        <div class="message-head-line1">
          <span class="message-sender">{senderName(m, props.own)}</span>
          {auth && auth.spf && auth.dkim && auth.dmarc && (
            <span class="verified" role="img" aria-label={t('Verified sender')} title={t('Verified sender')}>
              <Icon name="seal" />
            </span>
          )}
          {props.open && <span class="message-address">{m.from.address}</span>}
          <span class="message-head-end">
            <span class="message-date" title={new Date(m.dateMs).toLocaleString()}>
              {longRelative(m.dateMs)}
            </span>
            {props.copy}
          </span>
        </div>
        <div class={props.open ? 'message-head-line2 is-open' : 'message-head-line2'}>{props.open ? recipientsLine(m, props.own) : m.snippet}</div>
      </div>
      {!m.isSeen && <span class="unread-dot" role="img" aria-label={t('Unread')} />}
    </header>
  );
}

let frameDocuments = 0;

function OpenMessage(props: {
  message: ThreadMessage;
  thread: ThreadRecord;
  own: Set<string>;
  phishing: boolean;
  invitation: Invitation | null;
  items: DetectedItem[];
  onDismissed(id: string): void;
}) {
  const app = useApp();
  const compose = useCompose();
  const { state, controller } = useMailbox();
  const m = props.message;
  const body = state.bodies[m.id];
  const [copied, setCopied] = useState(false);
  const html = useMemo(() => (body ? (props.phishing ? withInertLinks(body.html) : body.html) : null), [body?.html, props.phishing]);
  // Each document gets a frame of its own. A changed srcdoc on a frame still loading its first one
  // can be dropped by the browser, leaving the old document (with live links, under the sandbox it
  // was loaded with) in a frame whose attributes say otherwise: so a phishing report arriving just
  // after the body would not make its links inert.
  const frame = useMemo(() => ++frameDocuments, [html]);
  // Remote pictures that didn't load: the frame can't say which, the back end can, once the
  // frame has finished loading (every picture loaded or failed by then). The answer belongs to the
  // frame that asked and is shown only while that frame is the one on screen.
  const [failures, setFailures] = useState<{ frame: number; failed: number; reasons: string[] } | null>(null);
  const shownFailures = failures?.frame === frame ? failures : null;
  const askFailures = () => {
    if (!body || body.blockedImages > 0) return;
    const asked = frame;
    // an answer for an older frame never replaces one for a newer
    const keep = (next: typeof failures) => setFailures((now) => (now && now.frame > asked ? now : next));
    app.bridge.call<{ failed: number; reasons: string[] }>('images.failures', { id: m.id }).then(
      (found) => keep(found && found.failed > 0 ? { frame: asked, ...found } : null),
      () => keep(null),
    );
  };
  const copy = () => {
    if (!body) return;
    const text = copyableText(body.html, (html) => new DOMParser().parseFromString(html, 'text/html'));
    const done = () => {
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    };
    const fallback = () => {
      const area = document.createElement('textarea');
      area.value = text;
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      document.execCommand('copy');
      area.remove();
      done();
    };
    if (navigator.clipboard) navigator.clipboard.writeText(text).then(done, fallback);
    else fallback();
  };
  const files = m.attachments.filter((a) => !a.isInline);
  const contextOnScreen = app.layout === 'four' && app.contextOpen;
  return (
    <article class="message-open" aria-label={t('Message from %@', senderName(m, props.own))}>
      <MessageHead
        message={m}
        own={props.own}
        open
        dark={app.scheme === 'dark'}
        copy={
          <button type="button" class="button is-small copy-text" title={t("Copy the message's text")} disabled={!body} onClick={copy}>
            {copied ? t('Copied') : t('Copy Text')}
          </button>
        }
      />
      {m.isDraft && (
        <div class="note">
          {t('This is a draft, not sent yet.')}{' '}
          <button type="button" class="button is-small" title={titleWithHint(t('Edit Draft'), 'editDraft')} onClick={() => void compose.controller.start({ kind: 'sendAgain', threadId: props.thread.id, messageId: m.id })}>
            {t('Edit')}
          </button>
        </div>
      )}
      {body && !contextOnScreen && body.trackers.length > 0 && <div class="note">{t('%lld trackers removed', body.trackers.length)}</div>}
      {body && body.blockedImages > 0 && (
        <div class="note pictures-note">
          {t('%lld remote images blocked to protect your privacy.', body.blockedImages)}{' '}
          <button type="button" class="button is-small" onClick={() => void controller.loadImages(m.id)}>
            {t('Load Images')}
          </button>
          {body.senderCanBeTrusted && (
            <button type="button" class="button is-small" onClick={() => void controller.alwaysLoadImages(m.id)}>
              {t('Always for This Sender')}
            </button>
          )}
        </div>
      )}
      {shownFailures && (
        <div class="note pictures-note" role="status">
          {t("%lld remote images couldn't be loaded.", shownFailures.failed)} {shownFailures.reasons.map(backendText).join(' ')}
        </div>
      )}
      {body?.incomplete && (
        <div class="note">
          {t("This message didn't arrive in full.")}{' '}
          <button type="button" class="button is-small" onClick={() => void controller.loadBody(m.id)}>
            {t('Load Again')}
          </button>
        </div>
      )}
      {props.invitation ? (
        <InvitationCard key={props.invitation.messageId} invitation={props.invitation} />
      ) : (
        props.items.length > 0 && <DetectedCard items={props.items} onDismissed={props.onDismissed} />
      )}
      {files.length > 0 && <Attachments files={files} />}
      {html !== null ? (
        <iframe
          key={frame}
          class="body-frame"
          title={t('Message from %@', senderName(m, props.own))}
          sandbox={props.phishing ? PHISHING_SANDBOX : BODY_SANDBOX}
          referrerpolicy="no-referrer"
          srcdoc={html}
          onLoad={askFailures}
        />
      ) : (
        <div class="body-loading" aria-label={t('Loading message')} role="progressbar">
          <span />
          <span />
          <span />
        </div>
      )}
    </article>
  );
}

function Attachments(props: { files: Attachment[] }) {
  const { controller } = useMailbox();
  const [menu, setMenu] = useState<{ file: Attachment; x: number; y: number } | null>(null);
  const [caution, setCaution] = useState<{ file: Attachment; text: string } | null>(null);
  const total = props.files.reduce((n, f) => n + f.size, 0);
  const open = async (file: Attachment, confirmed = false) => {
    const answer = await controller.openAttachment(file.id, confirmed);
    if (answer !== null && !confirmed) setCaution({ file, text: answer });
  };
  return (
    <section class="attachments">
      <h3>{t('%lld attachments · %@', props.files.length, sizeText(total))}</h3>
      <ul>
        {props.files.map((file) => {
          const name = visibleFileName(file.filename);
          const blocked = isBlockedAttachment(file.filename, file.mimeType);
          const image = file.mimeType.toLowerCase().startsWith('image/');
          return (
            <li
              key={file.id}
              class={blocked ? 'attachment is-blocked' : 'attachment'}
              data-attachment={file.id}
              onDblClick={blocked ? undefined : () => void open(file)}
              onContextMenu={
                blocked
                  ? undefined
                  : (e) => {
                      e.preventDefault();
                      setMenu({ file, x: e.clientX, y: e.clientY });
                    }
              }
            >
              {blocked ? (
                <>
                  <Icon name="shieldAlert" />
                  <span class="attachment-name">{name}</span>
                  <span class="attachment-kind">{t('Blocked')}</span>
                  <span class="warning-mark" role="img" aria-label={t('Why is this blocked?')} title={t('Quillmarch never saves or opens programs, installers or scripts.')}>
                    <Icon name="warning" />
                  </span>
                </>
              ) : (
                <>
                  <span
                    class="attachment-open"
                    role="button"
                    tabIndex={0}
                    aria-label={t('Open %@', name)}
                    title={t('Double-click to open. Right-click for more.')}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter' || e.key === ' ') {
                        e.preventDefault();
                        void open(file);
                      } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
                        e.preventDefault();
                        const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
                        setMenu({ file, x: box.left, y: box.bottom });
                      }
                    }}
                  >
                    <Icon name={image ? 'eye' : 'doc'} />
                    <span class="attachment-name">{name}</span>
                  </span>
                  {/* Beside the button rather than in it: its name, "Open …", holds all the text it shows. */}
                  <span class="attachment-kind">{`${attachmentKind(file.filename, file.mimeType)}, ${sizeText(file.size)}`}</span>
                  <button type="button" class="icon-button" aria-label={t('Save %@ to Downloads', name)} title={t('Save to Downloads')} onClick={() => void controller.saveAttachment(file.id)}>
                    <Icon name="download" />
                  </button>
                </>
              )}
            </li>
          );
        })}
      </ul>
      {menu && (
        <Menu
          label={t('Attachment actions')}
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
          items={[
            { kind: 'item', id: 'open', label: t('Open'), run: () => void open(menu.file) },
            { kind: 'separator', id: 's1' },
            { kind: 'item', id: 'save', label: t('Save to Downloads'), run: () => void controller.saveAttachment(menu.file.id) },
            { kind: 'item', id: 'saveAs', label: t('Save As…'), run: () => void controller.saveAttachment(menu.file.id, true) },
            ...(controller.saved.has(menu.file.id)
              ? [
                  { kind: 'separator' as const, id: 's2' },
                  { kind: 'item' as const, id: 'show', label: t('Show in Folder'), run: () => void controller.showInFolder(menu.file.id) },
                ]
              : []),
          ]}
        />
      )}
      {caution && (
        <Dialog label={t('Open “%@”?', visibleFileName(caution.file.filename))} role="alertdialog" onClose={() => setCaution(null)}>
          <div class="dialog-body">
            <h2>{t('Open “%@”?', visibleFileName(caution.file.filename))}</h2>
            <p>{`${backendText(caution.text)} ${t('Open it only if you trust the sender.')}`}</p>
            <div class="button-row">
              <button type="button" class="button is-primary" data-autofocus onClick={() => setCaution(null)}>
                {t('Cancel')}
              </button>
              <button
                type="button"
                class="button"
                onClick={() => {
                  const file = caution.file;
                  setCaution(null);
                  void open(file, true);
                }}
              >
                {t('Open')}
              </button>
            </div>
          </div>
        </Dialog>
      )}
    </section>
  );
}
