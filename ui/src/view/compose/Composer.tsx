import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { OpenComposer } from '../../compose/controller';
import { isReply, isEmptyDraft } from '../../compose/drafts';
import type { Draft, Identity, Person, SendHow } from '../../compose/types';
import { formatPerson, isCompleteAddress, parseAddresses } from '../../editing/address';
import { MarkdownStream, renderMarkdown } from '../../editing/markdown';
import { inertQuote, previewPage } from '../../editing/preview';
import { parseHtml, sanitize, sanitizeNode, showsInline } from '../../editing/sanitize';
import { putBeforeSignature, replaceSignature, replaceTextSignature, textBeforeSignature } from '../../editing/signature';
import { htmlToText, plainToHtml } from '../../editing/text';
import { formattingLocaleNow, t } from '../../i18n/language';
import { sizeText } from '../../mailbox/format';
import { nextWeek, thisWeekend, tomorrowMorning } from '../../time/presets';
import { rootVariablesOf, rootVariablesText } from '../../appearance/engine';
import { useApp } from '../context';
import { Icon } from '../Icon';
import { Menu, type MenuEntry } from '../Menu';
import { FormatBar } from '../editing/FormatBar';
import { clipboardPictures, NO_FORMATS, RichEditor, type Formats, type RichEditorApi } from '../editing/RichEditor';
import { RecipientField } from '../editing/RecipientField';
import { useCompose } from './context';
import { ATTACHMENT_LIMIT, base64Of, oneLine, readDataUrl } from './files';

type Field = 'to' | 'cc' | 'bcc';
type BodyFormat = 'rich' | 'markdown' | 'plain';
type OpenMenu = { kind: 'sendLater' | 'reminder' | 'templates' | 'rewrite'; x: number; y: number } | null;
const WRITING_NEEDS = "Writing needs a model server on this computer, or a cloud model you've allowed (Settings › Intelligence).";
const FIELD_WORDS = { to: '“%@” in To isn\'t a complete address.', cc: '“%@” in Cc isn\'t a complete address.', bcc: '“%@” in Bcc isn\'t a complete address.' } as const satisfies Record<Field, string>;
const DAY = 86_400_000;

const formatOf = (d: Draft): BodyFormat => (d.format === 'markdown' ? 'markdown' : d.isPlainText ? 'plain' : 'rich');
const textOf = (d: Draft) => (d.format === 'markdown' ? d.markdownSource ?? htmlToText(d.body) : htmlToText(d.body));

export function sendingIdentity(d: Draft, identities: Identity[]): Identity | null {
  return identities.find((i) => i.id === d.identityId) ?? identities.find((i) => i.accountId === d.accountId && i.isDefault) ?? identities.find((i) => i.accountId === d.accountId) ?? null;
}

function signatureBlock(html: string): string {
  const block = parseHtml(html).body.querySelector('div.quillmarch-signature');
  return block ? `<div class="quillmarch-signature">${sanitizeNode(block, true)}</div>` : '';
}

function withoutSignature(html: string): string {
  const doc = parseHtml(html);
  doc.body.querySelector('div.quillmarch-signature')?.remove();
  return sanitizeNode(doc.body, true);
}

const nextHourAfter = (now: number) => {
  const at = new Date(now + 15 * 60_000);
  at.setMinutes(60, 0, 0);
  return at;
};
const localInput = (at: Date) => {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}T${pad(at.getHours())}:${pad(at.getMinutes())}`;
};

// Numbers the pages the panel's frames have shown, so that each page has a frame of its own.
let previewFrames = 0;

// A frame of its own for each page: a frame still loading its first page may drop a new srcdoc
// and keep showing the old one (the quote in the colours of before, a stale preview). A new
// frame takes the focus the old one had; else the focus would fall to the window, whose
// shortcuts would then act behind the open panel.
function useFrameForPage(page: string) {
  const ref = useRef<HTMLIFrameElement>(null);
  const hadFocus = useRef(false);
  const key = useMemo(() => {
    hadFocus.current = ref.current !== null && ref.current === document.activeElement;
    return ++previewFrames;
  }, [page]);
  useLayoutEffect(() => {
    if (!hadFocus.current) return;
    hadFocus.current = false;
    ref.current?.focus();
  }, [key]);
  return { key, ref };
}

// The panel in which one draft is written.
export function Composer(props: { tab: OpenComposer; shown: boolean; full: boolean }) {
  const app = useApp();
  const { controller, state, intel } = useCompose();
  const { tab } = props;
  const saver = tab.saver;
  const [draft, setDraft] = useState(saver.draft);
  const [text, setText] = useState(() => textOf(saver.draft));
  const [showCc, setShowCc] = useState(saver.draft.cc.length > 0 || saver.draft.bcc.length > 0);
  const [showQuote, setShowQuote] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [formats, setFormats] = useState<Formats>(NO_FORMATS);
  const [menu, setMenu] = useState<OpenMenu>(null);
  const [schedule, setSchedule] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  // The question takes the focus once, on Keep Writing; answered that way, the focus goes back to
  // "Discard draft", where it was (the toolbar's first button, in the question's place, must not
  // get it: Enter would open the file picker).
  const keepWritingButton = useRef<HTMLButtonElement>(null);
  const discardDraftButton = useRef<HTMLButtonElement>(null);
  const keptWriting = useRef(false);
  useLayoutEffect(() => {
    if (asking) keepWritingButton.current?.focus();
    else if (keptWriting.current) discardDraftButton.current?.focus();
    keptWriting.current = false;
  }, [asking]);
  const [preview, setPreview] = useState(false);
  const [attaching, setAttaching] = useState(0);
  const [sending, setSending] = useState(false);
  const [dropTarget, setDropTarget] = useState(false);
  const [rewriting, setRewriting] = useState(false);
  const [rewritten, setRewritten] = useState<{ html: string; text: string } | null>(null);
  const [mark, setMark] = useState<{ client: string; neverWrittenTo: string[] } | null>(null);
  const [aiOpen, setAiOpen] = useState(false);
  const [aiText, setAiText] = useState('');
  const [aiRequest, setAiRequest] = useState<string | null>(null);
  const [aiError, setAiError] = useState<string | null>(null);
  const [aiDone, setAiDone] = useState<string | null>(null);
  const [clearTyping, setClearTyping] = useState(0);
  const editor = useRef<RichEditorApi | null>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const toField = useRef<HTMLInputElement | null>(null);
  const subjectField = useRef<HTMLInputElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const typed = useRef<Record<Field, string>>({ to: '', cc: '', bcc: '' });
  const pendingBytes = useRef(0);
  const attachingNow = useRef(0);
  const sendingNow = useRef(false);
  const stopListening = useRef<(() => void) | null>(null);
  const focusedOnce = useRef(false);

  const format = formatOf(draft);
  const identity = sendingIdentity(draft, state.identities);
  const reply = isReply(draft);
  const draftWriter = intel.writer('draft');
  const rewriteWriter = intel.writer('rewrite');
  const sheetOpen = state.sheet?.key === tab.key;

  useEffect(() => saver.subscribe(setDraft), [saver]);
  useEffect(() => {
    controller.setFlusher(tab.key, () => editor.current?.flush());
    return () => controller.setFlusher(tab.key, null);
  }, [tab.key]);
  useEffect(() => () => stopListening.current?.(), []);
  useEffect(() => {
    app.bridge.call<{ client: string; neverWrittenTo: string[] } | null>('assistants.mark', { draftId: tab.draftId }).then(
      (answer) => setMark(answer && typeof answer.client === 'string' ? answer : null),
      () => setMark(null),
    );
  }, [tab.draftId]);

  // Focus: the draft's initial field the first time the panel shows; the editor's end when a
  // hidden composer shows again and the focus is elsewhere.
  useEffect(() => {
    if (!props.shown) return;
    const focusBody = (at: 'start' | 'end') => {
      if (formatOf(saver.draft) === 'rich') editor.current?.focus(at);
      else textArea.current?.focus();
    };
    if (!focusedOnce.current) {
      focusedOnce.current = true;
      const field = saver.draft.initialField;
      if (field === 'to') toField.current?.focus();
      else if (field === 'subject') subjectField.current?.focus();
      else focusBody('start');
    } else if (!panel.current?.contains(document.activeElement)) focusBody('end');
  }, [props.shown]);

  const change = (patch: Partial<Draft>) => {
    setError(null);
    saver.change({ ...saver.draft, ...patch });
  };

  const bodyHtml = () => (formatOf(saver.draft) === 'rich' && editor.current ? editor.current.html() : saver.draft.body);
  const setBodyText = (value: string) => {
    setText(value);
    if (formatOf(saver.draft) === 'markdown') change({ markdownSource: value, body: renderMarkdown(value) });
    else change({ body: plainToHtml(value) });
  };

  // --- files ---

  const addFiles = async (files: File[], inline: boolean) => {
    for (const file of files) {
      if (sendingNow.current || saver.stopped || controller.get().sheet?.key === tab.key) {
        setError(t('This message is already on its way, so the file wasn\'t added.'));
        return;
      }
      // Inside the text only a picture every mail reader shows: the others would reach the
      // recipient as a broken picture (and the editor would drop them from the body).
      if (inline && !showsInline(file.type)) {
        setError(t('Only PNG, JPEG, GIF and WebP pictures can go inside a message.'));
        continue;
      }
      const total = saver.draft.attachments.reduce((sum, a) => sum + a.size, 0) + pendingBytes.current + file.size;
      if (total > ATTACHMENT_LIMIT) {
        setError(t('Attachments are larger than 25 MB, which most servers refuse.'));
        return;
      }
      pendingBytes.current += file.size;
      attachingNow.current++;
      setAttaching(attachingNow.current);
      const pendingId = `pending-${Math.random().toString(36).slice(2)}`;
      void (async () => {
        let shown = false;
        try {
          let dataUrl: string;
          try {
            dataUrl = await readDataUrl(file);
          } catch {
            setError(t("Couldn't read %@.", oneLine(file.name)));
            return;
          }
          if (inline && editor.current) {
            editor.current.insertImage(dataUrl, pendingId);
            shown = true;
          }
          const answer = await saver.enqueue(() =>
            app.bridge.call<Draft['attachments'][number]>('compose.attach', {
              draftId: tab.draftId,
              filename: file.name || (inline ? 'Picture.png' : 'Attachment'),
              mimeType: file.type || 'application/octet-stream',
              dataBase64: base64Of(dataUrl),
              inline,
            }),
          );
          const others = saver.draft.attachments.filter((a) => a.id !== answer.id);
          saver.change({ ...saver.draft, attachments: [...others, answer] });
          if (shown && answer.contentId) editor.current?.resolveImage(pendingId, answer.contentId);
        } catch (failure) {
          if (shown) editor.current?.dropImage(pendingId);
          setError((failure as Error).message ?? String(failure));
        } finally {
          pendingBytes.current -= file.size;
          attachingNow.current--;
          setAttaching(attachingNow.current);
        }
      })();
    }
  };

  // --- format and identity ---

  const changeFormat = (next: BodyFormat) => {
    if (next === format) return;
    const current = format === 'rich' ? htmlToText(bodyHtml()) : text;
    const patch: Partial<Draft> =
      next === 'markdown'
        ? { format: 'markdown', isPlainText: false, markdownSource: current, body: renderMarkdown(current) }
        : next === 'plain'
          ? { format: 'rich', isPlainText: true, markdownSource: null, body: plainToHtml(current) }
          : { format: 'rich', isPlainText: false, markdownSource: null, body: format === 'markdown' ? renderMarkdown(current) : plainToHtml(current) };
    if (format === 'rich') {
      // Pictures inside the body become ordinary attachments; the quoted message keeps its own.
      const quoted = saver.draft.quotedHtml ?? '';
      patch.attachments = saver.draft.attachments.map((a) => (a.contentId && !quoted.includes(`cid:${a.contentId}`) ? { ...a, contentId: null } : a));
    }
    setPreview(false);
    setText(current);
    change(patch);
  };

  const changeIdentity = (id: string) => {
    const next = state.identities.find((i) => i.id === id);
    if (!next || next.id === identity?.id) return;
    const oldSignature = identity?.signatureHtml ?? '';
    if (format === 'rich' && editor.current) {
      const body = replaceSignature(editor.current.html(), oldSignature, next.signatureHtml);
      editor.current.replaceHtml(body);
      const quoted = saver.draft.quotedHtml ?? '';
      const attachments = saver.draft.attachments.filter((a) => !a.contentId || body.includes(`cid:${a.contentId}`) || quoted.includes(`cid:${a.contentId}`));
      change({ identityId: next.id, accountId: next.accountId, body, attachments });
    } else {
      const value = replaceTextSignature(text, oldSignature, next.signatureHtml);
      setText(value);
      change({ identityId: next.id, accountId: next.accountId, ...(format === 'markdown' ? { markdownSource: value, body: renderMarkdown(value) } : { body: plainToHtml(value) }) });
    }
  };

  // --- sending ---

  const send = async (how: SendHow = {}) => {
    if (sendingNow.current || saver.stopped) return;
    editor.current?.flush();
    const fields: Field[] = ['to', 'cc', 'bcc'];
    const people: Record<Field, Person[]> = { to: [...saver.draft.to], cc: [...saver.draft.cc], bcc: [...saver.draft.bcc] };
    const all = () => new Set(fields.flatMap((f) => people[f].map((p) => p.address.toLowerCase())));
    for (const field of fields) {
      const pending = typed.current[field].replace(/[,;\s]+$/, '');
      if (pending.trim() === '') continue;
      const { people: parsed, invalid } = parseAddresses(pending);
      if (invalid.length) {
        setError(t(FIELD_WORDS[field], invalid[0]!));
        return;
      }
      for (const p of parsed) if (!all().has(p.address.toLowerCase())) people[field].push(p);
    }
    if (fields.some((f) => typed.current[f].trim() !== '')) {
      typed.current = { to: '', cc: '', bcc: '' };
      setClearTyping((n) => n + 1);
      saver.change({ ...saver.draft, ...people });
    }
    sendingNow.current = true;
    setSending(true);
    try {
      while (attachingNow.current > 0) await new Promise((r) => setTimeout(r, 50));
      await saver.whenIdle();
      const d = saver.draft;
      const everyone = [...d.to, ...d.cc, ...d.bcc];
      const incomplete = everyone.find((p) => !isCompleteAddress(p.address));
      if (everyone.length === 0) setError(t('Add at least one recipient.'));
      else if (incomplete) setError(t('“%@” isn\'t a complete address.', incomplete.address));
      else if (state.identities.length > 0 && !sendingIdentity(d, controller.get().identities)) setError(t('Choose who this is from.'));
      else {
        setError(null);
        await controller.send(tab.key, how);
      }
    } finally {
      sendingNow.current = false;
      setSending(false);
    }
  };

  // --- model drafting and rewriting ---

  const stopDrafting = (cancel: boolean) => {
    stopListening.current?.();
    stopListening.current = null;
    if (cancel && aiRequest) app.bridge.call('ai.cancelDraft', { requestId: aiRequest }).catch(() => {});
    setAiRequest(null);
  };

  const write = () => {
    const instruction = aiText.trim();
    if (instruction === '' || aiRequest) return;
    if (!draftWriter) {
      setAiError(t(WRITING_NEEDS));
      return;
    }
    const requestId = `ai-draft-${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
    const start = saver.draft;
    const newMessage = !isReply(start) && start.subject.trim() === '';
    const block = formatOf(start) === 'rich' ? signatureBlock(bodyHtml()) : '';
    const signature = identity?.signatureHtml ?? '';
    setAiError(null);
    setAiDone(null);
    setAiRequest(requestId);
    // Each event carries the whole draft so far; only what it adds is rendered and shown. The
    // editor sanitises what it shows, so the stream's HTML goes to it as rendered.
    const stream = new MarkdownStream();
    stopListening.current = intel.onDraft(requestId, (event) => {
      if (event.error) {
        setAiError(event.error);
        stopDrafting(false);
        return;
      }
      const patch: Partial<Draft> = {};
      if (newMessage && event.subject.trim() !== '') patch.subject = event.subject;
      if (event.body !== '') {
        if (formatOf(saver.draft) === 'rich') {
          const { done, rest } = stream.render(event.body);
          editor.current?.streamHtml(done, rest + block);
          patch.body = editor.current?.html() ?? sanitize(done + rest, false) + block;
        } else {
          const value = putBeforeSignature(textArea.current?.value ?? text, signature, event.body);
          setText(value);
          Object.assign(patch, formatOf(saver.draft) === 'markdown' ? { markdownSource: value, body: renderMarkdown(value) } : { body: plainToHtml(value) });
        }
      }
      change(patch);
      if (event.finished) {
        stopDrafting(false);
        setAiOpen(false);
        setAiDone(draftWriter === 'modelServer' ? t('Written on this computer by your model server. %@', t('Check it before you send: missing details show as [placeholders].')) : t('Written by %@, through your key. %@', intel.writerName(draftWriter), t('Check it before you send: missing details show as [placeholders].')));
      }
    });
    app.bridge
      .call('ai.draft', { requestId, instruction, threadId: start.replyThreadId, accountId: start.accountId, writer: identity?.name ?? '', signsOff: !(identity?.signatureHtml ?? '').trim() })
      .catch((failure: Error) => {
        setAiError(failure.message);
        stopDrafting(false);
      });
  };

  const rewrite = async (style: string) => {
    const rich = format === 'rich';
    const signature = identity?.signatureHtml ?? '';
    const selection = rich ? editor.current?.selectedText() ?? '' : textArea.current ? textArea.current.value.slice(textArea.current.selectionStart, textArea.current.selectionEnd) : '';
    const source = selection.trim() !== '' ? selection : rich ? htmlToText(withoutSignature(bodyHtml())) : textBeforeSignature(text, signature);
    if (source.trim() === '') return;
    const before = { html: bodyHtml(), text };
    const area = textArea.current;
    const range = area ? [area.selectionStart, area.selectionEnd] : [0, 0];
    setRewriting(true);
    try {
      const answer = await app.bridge.call<string>('ai.rewrite', { text: source, style, accountId: saver.draft.accountId });
      if (rich && editor.current) {
        if (selection.trim() !== '') editor.current.insertHtml(renderMarkdown(answer));
        else editor.current.replaceHtml(sanitize(renderMarkdown(answer), false) + signatureBlock(bodyHtml()));
        change({ body: editor.current.html() });
      } else {
        const value = selection.trim() !== '' ? text.slice(0, range[0]) + answer + text.slice(range[1]) : putBeforeSignature(text, signature, answer);
        setBodyText(value);
      }
      setRewritten(before);
    } catch (failure) {
      setError((failure as Error).message);
    } finally {
      setRewriting(false);
    }
  };

  const undoRewrite = () => {
    if (!rewritten) return;
    if (format === 'rich' && editor.current) {
      editor.current.replaceHtml(rewritten.html);
      change({ body: editor.current.html() });
    } else setBodyText(rewritten.text);
    setRewritten(null);
  };

  // --- menus ---

  const openMenu = (kind: NonNullable<OpenMenu>['kind'], event: Event) => {
    const box = (event.currentTarget as HTMLElement).getBoundingClientRect();
    setMenu({ kind, x: box.left, y: box.top - 4 });
  };
  const now = Date.now();
  const timeOf = (at: Date) => new Intl.DateTimeFormat(formattingLocaleNow(), { weekday: 'short', hour: 'numeric', minute: '2-digit' }).format(at);
  const menuItems = (): MenuEntry[] => {
    const item = (id: string, label: string, run: () => void, extra: Partial<MenuEntry & { kind: 'item' }> = {}): MenuEntry => ({ kind: 'item', id, label, run, ...extra });
    const sep = (id: string): MenuEntry => ({ kind: 'separator', id });
    switch (menu?.kind) {
      case 'sendLater': {
        const today = new Date(now);
        const weekend = thisWeekend(today);
        return [
          ...(reply ? [item('archive', t('Send & Archive'), () => void send({ archive: true }), { hint: 'Ctrl+Shift+Enter' }), sep('s0')] : []),
          item('tomorrow', `${t('Tomorrow')} · ${timeOf(tomorrowMorning(today))}`, () => void send({ sendAtMs: tomorrowMorning(today).getTime() })),
          ...(weekend ? [item('weekend', `${t('This weekend')} · ${timeOf(weekend)}`, () => void send({ sendAtMs: weekend.getTime() }))] : []),
          item('nextWeek', `${t('Next week')} · ${timeOf(nextWeek(today))}`, () => void send({ sendAtMs: nextWeek(today).getTime() })),
          sep('s1'),
          item('pick', t('Pick a date and time…'), () => setSchedule(localInput(nextHourAfter(Date.now())))),
        ];
      }
      case 'reminder': {
        const at = (days: number) => now + days * DAY;
        return [
          item('none', t("Don't remind me"), () => change({ remindIfNoReplyByMs: null })),
          sep('r0'),
          item('tomorrow', t('Tomorrow'), () => change({ remindIfNoReplyByMs: at(1) })),
          item('three', t('In 3 days'), () => change({ remindIfNoReplyByMs: at(3) })),
          item('week', t('In a week'), () => change({ remindIfNoReplyByMs: at(7) })),
        ];
      }
      case 'templates':
        return state.templates.map((tpl) =>
          item(tpl.id, tpl.name, () => {
            if (saver.draft.subject.trim() === '' && tpl.subject) change({ subject: tpl.subject });
            if (format === 'rich') editor.current?.insertHtml(tpl.bodyHtml);
            else setBodyText(`${text}${text === '' || text.endsWith('\n') ? '' : '\n'}${htmlToText(tpl.bodyHtml)}`);
          }),
        );
      case 'rewrite':
        return (
          [
            ['shorter', 'Shorter'],
            ['friendlier', 'Friendlier'],
            ['moreFormal', 'More formal'],
            ['fixGrammar', 'Fix grammar'],
          ] as const
        ).map(([style, label]) => item(style, t(label), () => void rewrite(style)));
      default:
        return [];
    }
  };

  // A control of the panel that takes itself away when used ("Leave out the quoted message", an
  // attachment's remove button) leaves the focus with nothing: it would fall to the window,
  // whose shortcuts would then act behind the open panel. The panel takes it instead.
  const lastFocused = useRef<Element | null>(null);
  // Once the user has gone to the window (a press or the focus outside the panel), a control
  // of the panel that goes away later is not where the user was. (Leaving by a focusout would
  // not tell: the browser may send one for the control being taken away.)
  useEffect(() => {
    const outside = (e: Event) => {
      if (!panel.current?.contains(e.target as Node)) lastFocused.current = null;
    };
    document.addEventListener('pointerdown', outside, true);
    document.addEventListener('focusin', outside, true);
    return () => {
      document.removeEventListener('pointerdown', outside, true);
      document.removeEventListener('focusin', outside, true);
    };
  }, []);
  useLayoutEffect(() => {
    const was = lastFocused.current;
    if (!props.shown || !was || was.isConnected) return;
    lastFocused.current = null;
    if (!document.activeElement || document.activeElement === document.body) panel.current?.focus();
  });

  // --- keys and files on the panel ---

  const onKeyDown = (event: KeyboardEvent) => {
    const ctrl = event.ctrlKey || event.metaKey;
    if (ctrl && event.key === 'Enter') {
      event.preventDefault();
      event.stopPropagation();
      void send({ archive: event.shiftKey && reply });
      return;
    }
    // Only Ctrl+Q leaves the panel: the window's shortcuts do not act while the user writes.
    if (ctrl && !event.altKey && event.key.toLowerCase() === 'q') return;
    event.stopPropagation();
  };

  const quotedPage = useMemo(() => {
    if (!draft.quotedHtml) return '';
    const vars = rootVariablesOf(document.documentElement);
    const dark = app.scheme === 'dark';
    return previewPage(inertQuote(draft.quotedHtml), dark, Object.keys(vars).length ? rootVariablesText(vars, dark ? 'dark' : 'light') : null, 'plain');
    // the page's variables follow the look and theme too, not only the scheme
  }, [draft.quotedHtml, app.scheme, app.appearance]);
  const previewHtml = useMemo(() => {
    if (!preview) return '';
    const dark = app.scheme === 'dark';
    return previewPage(sanitize(renderMarkdown(text), false), dark, null, 'preview');
  }, [preview, text, app.scheme]);
  const quotedFrame = useFrameForPage(quotedPage);
  const previewFrame = useFrameForPage(previewHtml);

  const discardNow = () => void controller.discard(tab.key);
  const shownError = error ?? tab.error;
  const fileChips = draft.attachments.filter((a) => !a.contentId);
  const reminderTitle = draft.remindIfNoReplyByMs
    ? t('Remind me %@ if nobody replies', new Intl.DateTimeFormat(formattingLocaleNow(), { dateStyle: 'medium' }).format(draft.remindIfNoReplyByMs))
    : t('Remind me if nobody replies');
  const draftTitle = !draftWriter
    ? t(WRITING_NEEDS)
    : draftWriter === 'modelServer'
      ? t('Draft with AI: describe the email and Quillmarch writes it on this computer')
      : t('Draft with AI: describe the email and %@ writes it', intel.writerName(draftWriter));
  const rewriteTitle = !rewriteWriter
    ? t(WRITING_NEEDS)
    : rewriteWriter === 'modelServer'
      ? t('Rewrite the selection, or the whole message, on this computer')
      : t('Rewrite the selection, or the whole message, with %@', intel.writerName(rewriteWriter));
  const multipleIdentities = state.identities.filter((i) => i.accountId === draft.accountId || state.identities.length > 1).length > 1;
  const recipientField = (field: Field, label: string, autofocus = false) => (
    <RecipientField
      key={`${field}-${clearTyping}`}
      label={label}
      people={draft[field]}
      autofocus={autofocus}
      inputRef={field === 'to' ? toField : undefined}
      onChange={(people) => change({ [field]: people } as Partial<Draft>)}
      onTyping={(value) => (typed.current[field] = value)}
      search={(q) => controller.searchContacts(q)}
    />
  );

  return (
    <div
      ref={panel}
      class={['composer', props.full && 'is-full', dropTarget && 'is-drop-target'].filter(Boolean).join(' ')}
      role="dialog"
      aria-modal="false"
      aria-label={tab.title}
      hidden={!props.shown}
      data-draft={tab.draftId}
      tabIndex={-1}
      onFocusIn={(e) => (lastFocused.current = e.target as Element)}
      onKeyDown={onKeyDown}
      onDragOver={(e) => {
        if (!e.dataTransfer?.types.includes('Files')) return;
        e.preventDefault();
        setDropTarget(true);
      }}
      onDragLeave={(e) => {
        if (!panel.current?.contains(e.relatedTarget as Node)) setDropTarget(false);
      }}
      onDrop={(e) => {
        setDropTarget(false);
        const files = Array.from(e.dataTransfer?.files ?? []);
        if (files.length === 0) return;
        e.preventDefault();
        void addFiles(files, false);
      }}
    >
      <header class="composer-head">
        {props.full && (
          <button type="button" class="button is-quiet" onClick={() => controller.tuck()}>
            <Icon name="arrowBack" /> {t('Back to the conversation')}
          </button>
        )}
        <h2 class="composer-title">{draft.subject.trim() || tab.title}</h2>
        <button type="button" class="button is-quiet" aria-label={t('Close')} title={t('Close (what you wrote is kept in Drafts)')} onClick={() => void controller.close(tab.key)}>
          <Icon name="close" />
        </button>
      </header>

      {mark && (
        <p class="assistant-banner" role="note">
          {t('%@ wrote this draft.', oneLine(mark.client))} {t('It chose the recipient and the text, and emails can mislead it. Check both before you send.')}
          {mark.neverWrittenTo.length > 0 && ` ${t("You've never written to %@.", new Intl.ListFormat(formattingLocaleNow(), { style: 'long', type: 'conjunction' }).format(mark.neverWrittenTo.map(oneLine)))}`}
        </p>
      )}

      <div class="composer-fields">
        <div class="composer-row">
          <span class="field-label" id={`from-${tab.key}`}>
            {t('From')}
          </span>
          {multipleIdentities ? (
            <select aria-labelledby={`from-${tab.key}`} value={identity?.id ?? ''} onChange={(e) => changeIdentity((e.currentTarget as HTMLSelectElement).value)}>
              {!identity && <option value="">{''}</option>}
              {state.identities.map((i) => (
                <option key={i.id} value={i.id}>
                  {formatPerson({ name: i.name, address: i.address })}
                </option>
              ))}
            </select>
          ) : (
            <span class="composer-from">{identity ? formatPerson({ name: identity.name, address: identity.address }) : ''}</span>
          )}
          {!showCc && (
            <button type="button" class="button is-small is-quiet" onClick={() => setShowCc(true)}>
              {t('Cc/Bcc')}
            </button>
          )}
        </div>
        {recipientField('to', t('To'))}
        {showCc && recipientField('cc', t('Cc'))}
        {showCc && recipientField('bcc', t('Bcc'))}
        <label class="composer-row">
          <span class="field-label">{t('Subject')}</span>
          <input ref={subjectField} class="composer-subject" value={draft.subject} placeholder={t('Subject')} onInput={(e) => change({ subject: (e.currentTarget as HTMLInputElement).value })} />
        </label>
      </div>

      {!aiOpen && !reply && draftWriter && draft.subject.trim() === '' && (
        <button type="button" class="ai-hint" onClick={() => setAiOpen(true)}>
          <Icon name="sparkle" /> <strong>{t('Draft with AI')}</strong>{' '}
          <span>{draftWriter === 'modelServer' ? t('Describe the email and Quillmarch writes it on this computer') : t('Describe the email and %@ writes it', intel.writerName(draftWriter))}</span>
        </button>
      )}
      {aiOpen && (
        <div
          class="ai-bar"
          role="group"
          aria-label={t('Draft with AI')}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              stopDrafting(true);
              setAiOpen(false);
            }
          }}
        >
          <textarea
            rows={1}
            aria-label={reply ? t('What should the reply say?') : t('Who it\'s for and what to say')}
            placeholder={reply ? t('What should the reply say? e.g. yes to Thursday, but ask to start at 3') : `${t("Who it's for and what to say")}, ${t('e.g. ask Sam to move the review to 3 pm')}`}
            value={aiText}
            ref={(el) => {
              if (el && !el.dataset.shown) {
                el.dataset.shown = '1';
                el.focus();
              }
            }}
            onInput={(e) => setAiText((e.currentTarget as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
                e.preventDefault();
                write();
              }
            }}
          />
          {aiRequest ? (
            <>
              <span class="spinner" role="status" aria-label={t('Writing…')} />
              <button type="button" class="button" onClick={() => stopDrafting(true)}>
                {t('Stop')}
              </button>
            </>
          ) : (
            <button type="button" class="button tone-accent" disabled={aiText.trim() === ''} onClick={write}>
              {t('Write')}
            </button>
          )}
          <button
            type="button"
            class="button is-quiet"
            aria-label={t('Close Draft with AI')}
            onClick={() => {
              stopDrafting(true);
              setAiOpen(false);
            }}
          >
            <Icon name="close" />
          </button>
          {aiError && <p class="ai-note tone-danger">{aiError}</p>}
        </div>
      )}
      {!aiOpen && aiDone && <p class="ai-note">{aiDone}</p>}

      <div class="composer-body">
        {format === 'rich' ? (
          <RichEditor
            html={draft.body}
            label={t('Message')}
            api={editor}
            onChange={(html) => change({ body: html })}
            onFormats={setFormats}
            onPasteImages={(files) => void addFiles(files, true)}
          />
        ) : preview ? (
          <iframe key={previewFrame.key} ref={previewFrame.ref} class="composer-preview" title={t('Preview')} sandbox="" referrerpolicy="no-referrer" srcdoc={previewHtml} />
        ) : (
          <textarea
            ref={textArea}
            class="composer-text"
            aria-label={t('Message')}
            value={text}
            onInput={(e) => setBodyText((e.currentTarget as HTMLTextAreaElement).value)}
            onPaste={(e) => {
              const files = Array.from(e.clipboardData?.files ?? []);
              if (files.length === 0) {
                // A picture the webview left out of the event: the clipboard's pictures are added.
                if (!e.clipboardData?.types.includes('text/plain'))
                  void clipboardPictures().then((pictures) => {
                    if (pictures.length) void addFiles(pictures, false);
                  });
                return;
              }
              e.preventDefault();
              void addFiles(files, false);
            }}
          />
        )}
        {draft.quotedHtml && (
          <div class="composer-quote">
            <button type="button" class="button is-small is-quiet" title={t("The message you're answering goes below what you write, as it arrived")} onClick={() => setShowQuote((s) => !s)}>
              {showQuote ? t('Hide quoted message') : t('Show quoted message')}
            </button>
            <button type="button" class="button is-small is-quiet" onClick={() => change({ quotedHtml: null })}>
              {t('Leave out the quoted message')}
            </button>
            {showQuote && <iframe key={quotedFrame.key} ref={quotedFrame.ref} class="quoted-frame" title={t('Quoted message')} sandbox="" referrerpolicy="no-referrer" srcdoc={quotedPage} />}
          </div>
        )}
      </div>

      {(fileChips.length > 0 || attaching > 0) && (
        <ul class="attachment-list" aria-label={t('Attachments')}>
          {fileChips.map((a) => (
            <li key={a.id} class="attachment-chip">
              <Icon name="clip" />
              <bdi class="attachment-name" title={oneLine(a.filename)}>
                {oneLine(a.filename)}
              </bdi>
              <span class="attachment-size">{sizeText(a.size)}</span>
              <button type="button" class="chip-remove" aria-label={t('Remove %@', oneLine(a.filename))} onClick={() => change({ attachments: saver.draft.attachments.filter((x) => x.id !== a.id) })}>
                <Icon name="close" />
              </button>
            </li>
          ))}
          {attaching > 0 && <li class="attachment-chip is-pending">{t('Attaching…')}</li>}
        </ul>
      )}

      <p class="composer-error" role="alert">
        {shownError ??
          (rewritten && (
            <>
              {t('Rewritten.')}{' '}
              <button type="button" class="button is-small is-quiet" onClick={undoRewrite}>
                {t('Undo Rewrite')}
              </button>
            </>
          ))}
      </p>

      {asking ? (
        <div key="asking" class="composer-tools" role="group" aria-label={t('Discard this draft?')}>
          <span>{t('Discard this draft?')}</span>
          <button
            type="button"
            class="button"
            ref={keepWritingButton}
            onClick={() => {
              keptWriting.current = true;
              setAsking(false);
            }}
          >
            {t('Keep Writing')}
          </button>
          <button
            type="button"
            class="button tone-danger"
            onClick={(e) => {
              // Where the row wraps, this button stands where "Discard draft" stood, so the second
              // click of a double-click on that lands here: a click counted past one is that
              // second click, never an answer.
              if (e.detail > 1) return;
              discardNow();
            }}
          >
            {t('Discard')}
          </button>
        </div>
      ) : (
        <div key="tools" class="composer-tools">
          <button type="button" class="button is-quiet" aria-label={t('Attach files')} title={t('Attach files')} onClick={() => fileInput.current?.click()}>
            <Icon name="clip" />
          </button>
          <input
            ref={fileInput}
            type="file"
            multiple
            hidden
            onChange={(e) => {
              const input = e.currentTarget as HTMLInputElement;
              const files = Array.from(input.files ?? []);
              input.value = '';
              void addFiles(files, false);
            }}
          />
          <select aria-label={t('Format')} value={format} onChange={(e) => changeFormat((e.currentTarget as HTMLSelectElement).value as BodyFormat)}>
            <option value="rich">{t('Rich')}</option>
            <option value="markdown">{t('Markdown')}</option>
            <option value="plain">{t('Plain Text')}</option>
          </select>
          {format === 'rich' && <FormatBar editor={editor} formats={formats} />}
          {format === 'markdown' && (
            <button type="button" class="button is-quiet" aria-pressed={preview} onClick={() => setPreview((p) => !p)}>
              {t('Preview')}
            </button>
          )}
          <button type="button" class="button is-quiet" disabled={state.templates.length === 0} onClick={(e) => openMenu('templates', e)}>
            {t('Insert template')}
          </button>
          <button type="button" class="button is-quiet" aria-pressed={draft.remindIfNoReplyByMs !== null} title={reminderTitle} onClick={(e) => openMenu('reminder', e)}>
            {t('Remind me if no reply')}
          </button>
          <button type="button" class="button is-quiet" aria-pressed={aiOpen} title={draftTitle} onClick={() => (aiOpen ? (stopDrafting(true), setAiOpen(false)) : setAiOpen(true))}>
            <Icon name="sparkle" /> {t('Draft with AI')}
          </button>
          <button
            type="button"
            class="button is-quiet"
            disabled={rewriting}
            title={rewriteTitle}
            onClick={(e) => (rewriteWriter ? openMenu('rewrite', e) : setError(t(WRITING_NEEDS)))}
          >
            {rewriting ? t('Rewriting…') : t('Rewrite')}
          </button>
          <span class="spacer" />
          <button type="button" class="button is-quiet" ref={discardDraftButton} onClick={() => {
              editor.current?.flush();
              if (isEmptyDraft(saver.draft)) discardNow();
              else setAsking(true);
            }}>
            {t('Discard draft')}
          </button>
          <button type="button" class="button" disabled={sending} onClick={(e) => openMenu('sendLater', e)}>
            {t('Send later')}
          </button>
          <button type="button" class="button tone-accent is-primary" disabled={sending || sheetOpen} title={`${t('Send')} (Ctrl+Enter)`} onClick={() => void send()}>
            <Icon name="send" /> {t('Send')}
          </button>
        </div>
      )}

      {menu && (
        <Menu
          label={{ sendLater: t('Send later'), reminder: t('Remind me if no reply'), templates: t('Templates'), rewrite: t('Rewrite') }[menu.kind]}
          x={menu.x}
          y={menu.y}
          above
          items={menuItems()}
          onClose={() => setMenu(null)}
        />
      )}
      {schedule !== null && <SchedulePopover initial={schedule} onCancel={() => setSchedule(null)} onSchedule={(at) => (setSchedule(null), void send({ sendAtMs: at }))} />}
    </div>
  );
}

function SchedulePopover(props: { initial: string; onCancel(): void; onSchedule(at: number): void }) {
  const [value, setValue] = useState(props.initial);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const at = value ? new Date(value).getTime() : NaN;
  const future = Number.isFinite(at) && at > Date.now();
  return (
    <div
      class="schedule-popover"
      role="dialog"
      aria-label={t('Send later')}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          props.onCancel();
        }
      }}
    >
      <label class="field">
        <span>{t('Date and time')}</span>
        <input ref={field} type="datetime-local" min={localInput(new Date())} value={value} onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <p class={future ? 'schedule-note' : 'schedule-note tone-danger'}>
        {future
          ? t('Sends %@', new Intl.DateTimeFormat(formattingLocaleNow(), { weekday: 'long', day: 'numeric', month: 'long', hour: 'numeric', minute: '2-digit' }).format(at))
          : t("Pick a time that's still to come")}
      </p>
      <div class="button-row">
        <button type="button" class="button" onClick={props.onCancel}>
          {t('Cancel')}
        </button>
        <button type="button" class="button tone-accent" disabled={!future} onClick={() => props.onSchedule(at)}>
          {t('Schedule')}
        </button>
      </div>
    </div>
  );
}

