import { ACCOUNTS, FOLDERS, type MockAccount, type MockFolder } from './fixtures';

// The simulated back end's mail: conversations with their messages and where they are, and the
// mailbox, triage, reading and account commands over them. Answers are shaped like the back end's
// records (conversation summaries, thread and body records, undo tokens).

type Role = MockFolder['role'];

interface MockMessage {
  id: string;
  from: { name: string; address: string };
  to: { name: string; address: string }[];
  cc: { name: string; address: string }[];
  dateMs: number;
  isSeen: boolean;
  snippet: string;
  html: string;
  attachments: { id: string; filename: string; mimeType: string; size: number; isInline: boolean }[];
  authentication: { spf: boolean; dkim: boolean; dmarc: boolean } | null;
  isBulk: boolean;
  unsubscribeUrl: string | null;
  isFromMe: boolean;
  isDraft: boolean;
}

export interface MockThread {
  id: string;
  accountId: string;
  role: Role;
  folderId: string | null; // an "other" folder
  subject: string;
  isFlagged: boolean;
  isPinned: boolean;
  isPhishing: boolean;
  snoozedUntilMs: number | null;
  signInCode: { code: string; expiresAtMs: number | null } | null;
  messages: MockMessage[];
  detections?: Record<string, unknown>;
  categoryId?: string;
  userCategoryIds?: string[];
}

const HOUR = 3_600_000;
const ME = ACCOUNTS[0]!;
const WORK = ACCOUNTS[1]!;
const NAMES = ['Ben Carter', 'Chloé Martin', 'Dev Patel', 'Eva Novak', 'Farid Haddad', 'Grace Kim', 'Hugo Silva', 'Ines Weber', 'Jonas Berg', 'Kaori Ito'];
const TOPICS = ['Quarterly figures', 'Lunch on Friday?', 'Your order has shipped', 'Re: project plan', 'Invoice 2231', 'Weekend trip', 'Minutes of the meeting', 'Photos from the party', 'Question about the lease', 'Team offsite'];

const page = (body: string) =>
  `<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src data: qm-img:"></head><body>${body}</body></html>`;

// A body that tries everything a hostile sender might: scripts, event handlers, remote style
// sheets and pictures, a form, a meta refresh, a frame. The reading view must run and fetch none
// of it. trap is the address the screen tests listen on.
export function hostileBody(trap: string): string {
  return (
    `<!doctype html><html><head><meta http-equiv="refresh" content="0;url=${trap}refresh">` +
    `<link rel="stylesheet" href="${trap}style.css"><style>@import url("${trap}import.css"); body{background:url("${trap}bg.png")}</style>` +
    `<script>fetch("${trap}script");parent.postMessage("ran","*")</script></head>` +
    `<body onload="fetch('${trap}onload')"><p>Hello</p><img src="${trap}pixel.png" onerror="fetch('${trap}onerror')">` +
    `<form action="${trap}form" method="post"><input name="q" value="x"><button id="go">Go</button></form>` +
    `<iframe src="${trap}frame"></iframe><a id="link" href="${trap}link">a link</a><object data="${trap}object"></object></body></html>`
  );
}

function message(id: string, from: { name: string; address: string }, at: number, text: string, extra: Partial<MockMessage> = {}): MockMessage {
  return {
    id,
    from,
    to: [{ name: ME.name, address: ME.address }],
    cc: [],
    dateMs: at,
    isSeen: true,
    snippet: text.slice(0, 90),
    html: page(`<p>${text}</p>`),
    attachments: [],
    authentication: { spf: true, dkim: true, dmarc: true },
    isBulk: false,
    unsubscribeUrl: null,
    isFromMe: from.address === ME.address || from.address === WORK.address,
    isDraft: false,
    ...extra,
  };
}

function thread(id: string, account: MockAccount, role: Role, subject: string, messages: MockMessage[], extra: Partial<MockThread> = {}): MockThread {
  return { id, accountId: account.id, role, folderId: null, subject, isFlagged: false, isPinned: false, isPhishing: false, snoozedUntilMs: null, signInCode: null, messages, ...extra };
}

export function sampleThreads(now: number, rows: number, trap: string, long = 0): MockThread[] {
  const person = (i: number) => ({ name: NAMES[i % NAMES.length]!, address: `${NAMES[i % NAMES.length]!.split(' ')[0]!.toLowerCase()}@mail.example` });
  const threads: MockThread[] = [
    thread('t-welcome', ME, 'inbox', 'Welcome to the team', [
      message('m-welcome-1', person(0), now - 26 * HOUR, 'Hi Ana, welcome aboard! Here are the first steps.'),
      message('m-welcome-2', { name: ME.name, address: ME.address }, now - 25 * HOUR, 'Thanks Ben!'),
      message('m-welcome-3', person(0), now - 2 * HOUR, 'See you on Monday.', { isSeen: false }),
    ]),
    thread('t-phish', ME, 'inbox', 'Your account will be closed', [
      message('m-phish', { name: 'Bank Support', address: 'support@bank-secure.example' }, now - 3 * HOUR, 'Sign in now with code 482913', {
        isSeen: false,
        authentication: { spf: false, dkim: false, dmarc: false },
        html: page('<p>Sign in <a id="phish-link" href="https://bank-secure.example/login">here</a> now.</p>'),
      }),
    ], {
      isPhishing: true,
      signInCode: { code: '482913', expiresAtMs: now + 10 * 60_000 },
      detections: {
        phishing: { reasons: [{ code: 'auth', values: [] }], impersonating: 'Example Bank' },
        signInCode: { code: '482913', display: '482 913', expiresAtMs: now + 10 * 60_000 },
        magicLink: 'https://bank-secure.example/magic',
      },
    }),
    thread('t-hostile', ME, 'inbox', 'A hostile message', [
      message('m-hostile', person(3), now - 4 * HOUR, 'Hello', { html: hostileBody(trap) }),
    ]),
    thread('t-files', WORK, 'inbox', 'Files for you', [
      message('m-files', person(4), now - 5 * HOUR, 'The files you asked for.', {
        attachments: [
          { id: 'a-report', filename: 'report.pdf', mimeType: 'application/pdf', size: 1_234_567, isInline: false },
          { id: 'a-rtl', filename: 'invoice\u202Efdp.exe', mimeType: 'application/octet-stream', size: 48_000, isInline: false },
          { id: 'a-photo', filename: 'photo.jpg', mimeType: 'image/jpeg', size: 340_000, isInline: false },
        ],
      }),
    ]),
    thread('t-german', ME, 'inbox', 'Re: Termin', [
      message('m-german', person(7), now - 7 * HOUR, 'Danke, passt!', {
        html: page('<div>Danke,&nbsp;&nbsp;passt!</div><div>Bis dann.</div><div><br></div><div>Am Mo., 3. März 2025 um 10:00 schrieb Anna &lt;anna@x.example&gt;:</div><div>&gt; Passt dir Montag?</div>'),
      }),
    ]),
    thread('t-self', ME, 'inbox', 'Note to self', [
      message('m-self', { name: ME.name, address: ME.address }, now - 6 * HOUR, 'Remember the milk.', { to: [{ name: ME.name, address: ME.address }] }),
    ]),
    thread('t-invite', ME, 'inbox', 'Planning meeting', [
      message('m-invite', person(5), now - 7.5 * HOUR, 'Invitation: Planning meeting'),
    ], { detections: { invitations: [invitation(now, person(5))] } }),
    thread('t-trip', ME, 'inbox', 'Your trip and a task', [
      message('m-trip', person(8), now - 7.7 * HOUR, 'Your flight is booked. Please send the form by tomorrow.'),
    ], { detections: { items: detectedItems(now) } }),
  ];
  for (let i = 0; i < rows; i++) {
    const who = person(i + 1);
    const account = i % 3 === 2 ? WORK : ME;
    threads.push(
      thread(`t-${i}`, account, 'inbox', `${TOPICS[i % TOPICS.length]} #${i}`, [
        message(`m-${i}`, who, now - (8 + i) * HOUR, `Message number ${i} from ${who.name}.`, { isSeen: i % 4 !== 0 }),
      ], { isFlagged: i % 7 === 0, categoryId: CATEGORY_OF[i % CATEGORY_OF.length] }),
    );
  }
  if (long > 0)
    threads.push(
      thread('t-long', ME, 'inbox', 'A long conversation', Array.from({ length: long }, (_, i) =>
        message(`m-long-${i}`, person(i), now - (long - i) * 60_000 - HOUR / 2, `Reply number ${i} in a long conversation.`, { isSeen: i < long - 1 }),
      )),
    );
  threads.push(
    thread('t-archived', ME, 'archive', 'An archived conversation', [message('m-archived', person(5), now - 200 * HOUR, 'Old news.')]),
    thread('t-snoozed', ME, 'inbox', 'A snoozed conversation', [message('m-snoozed', person(6), now - 300 * HOUR, 'Later.')], { snoozedUntilMs: now + 20 * HOUR }),
    thread('t-trash', WORK, 'trash', 'Something deleted', [message('m-trash', person(7), now - 400 * HOUR, 'Gone.')]),
  );
  return threads;
}

// Generated rows spread over the built-in categories.
const CATEGORY_OF = ['cat-primary', 'cat-updates', 'cat-primary', 'cat-promotions', 'cat-social'];

// Midnight of the calendar day `days` after now's, in the computer's time zone.
function dayStart(now: number, days: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() + days);
  return d.getTime();
}

function invitation(now: number, organizer: { name: string; address: string }) {
  const start = dayStart(now, 2) + 10 * HOUR;
  return {
    messageId: 'm-invite', uid: 'invite-1@mail.example', summary: 'Planning meeting', startMs: start, endMs: start + HOUR, isAllDay: false,
    location: 'Room 4', organizer, expectsReply: true, isCancellation: false, response: null, replyStatus: null, addedAtMs: null,
  };
}

function detectedItems(now: number) {
  const item = (id: string, kind: string, title: string, startMs: number, extra: Record<string, unknown> = {}) => ({
    id, kind, title, startMs, endMs: null, isAllDay: false, timeZone: null, location: null, videoLink: null, deliveryStatus: null,
    details: [], messageId: 'm-trip', addedAtMs: null, ...extra,
  });
  return [
    item('d-form', 'task', 'Send the form', dayStart(now, 1), { isAllDay: true }),
    item('d-flight', 'flight', 'Flight LX 318', dayStart(now, 3) + 7 * HOUR, { endMs: dayStart(now, 3) + 9.5 * HOUR, details: ['Zurich → London', 'Seat 12A', 'Gate B4'] }),
  ];
}

export const PRESETS = [
  ['gmail', 'Gmail', ['gmail.com', 'googlemail.com'], 'imap.gmail.com', 'smtp.gmail.com', true],
  ['icloud', 'iCloud Mail', ['icloud.com', 'me.com', 'mac.com'], 'imap.mail.me.com', 'smtp.mail.me.com', false],
  ['outlook', 'Outlook', ['outlook.com', 'hotmail.com', 'live.com'], 'outlook.office365.com', 'smtp.office365.com', false],
  ['yahoo', 'Yahoo Mail', ['yahoo.com'], 'imap.mail.yahoo.com', 'smtp.mail.yahoo.com', false],
  ['custom', 'Other mail service', [], '', '', true],
  ['fastmail', 'Fastmail', ['fastmail.com'], 'imap.fastmail.com', 'smtp.fastmail.com', false],
] as const;

export function presetRecords() {
  return PRESETS.map(([provider, name, domains, imap, smtp, asksUsername]) => ({
    provider,
    name,
    summary: `${name} with an app password`,
    domains: [...domains],
    steps: provider === 'custom' ? [] : ['Turn on two-step sign-in.', 'Make an app password.'],
    helpTitle: provider === 'custom' ? '' : 'How to make an app password',
    passwordHelpUrl: provider === 'custom' ? '' : `https://help.example/${provider}`,
    asksUsername,
    passwordLabel: provider === 'custom' ? 'Password' : 'App password',
    passwordHelp: provider === 'custom' ? '' : 'Not your usual password.',
    imap: { host: imap, port: 993, security: 'tls' },
    smtp: { host: smtp, port: 465, security: 'tls' },
  }));
}

export function folderOf(id: string): MockFolder | undefined {
  return FOLDERS.find((f) => f.id === id);
}
