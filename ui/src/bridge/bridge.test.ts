import { describe, expect, it, test, vi } from 'vitest';
import { JSDOM } from 'jsdom';
import { createBridge, type Transport, type Unlisten } from './backend';
import { CommandError, toCommandError } from './errors';
import { chooseBackend } from './choose';
import { createShellTransport, decodeShellReply } from './shell';
import { handBackKey } from './pageHooks';

describe('failures become CommandError', () => {
  test.each([
    ['an ApiError object', { message: 'That account is gone.', help: 'https://help' }, 'That account is gone.', 'https://help'],
    ['an object whose help is not a text', { message: 'No.', help: 3 }, 'No.', null],
    ['a bare text', 'The command stopped: panicked', 'The command stopped: panicked', null],
    ['a number', 404, '404', null],
    ['null', null, 'null', null],
    ['an object without a message', { code: 1 }, '[object Object]', null],
    ['an Error', new Error('socket closed'), 'socket closed', null],
  ])('%s', (_name, failure, message, help) => {
    const error = toCommandError(failure);
    expect(error).toBeInstanceOf(CommandError);
    expect(error.name).toBe('CommandError');
    expect([error.message, error.help]).toEqual([message, help]);
  });

  it('passes a CommandError through unchanged', () => {
    const error = new CommandError('x', 'y');
    expect(toCommandError(error)).toBe(error);
  });
});

describe('the bridge', () => {
  it('sends a command without arguments with args null', async () => {
    const call = vi.fn(async () => 1);
    const bridge = createBridge({ kind: 'mock', call });
    await bridge.call('app.info');
    expect(call).toHaveBeenCalledWith('app.info', null);
  });

  it('rejects with a CommandError whatever the transport threw', async () => {
    const bridge = createBridge({ kind: 'mock', call: async () => { throw { message: 'Nope', help: null }; } });
    await expect(bridge.call('x')).rejects.toMatchObject({ name: 'CommandError', message: 'Nope', help: null });
  });

  it('removes a listener that was unsubscribed before listening was set up', async () => {
    let finish!: (u: Unlisten) => void;
    const removed = vi.fn();
    const transport: Transport = { kind: 'shell', call: async () => null, listen: () => new Promise((r) => (finish = r)) };
    const unsubscribe = createBridge(transport).subscribe(() => {});
    unsubscribe();
    expect(removed).not.toHaveBeenCalled();
    finish(removed);
    await Promise.resolve();
    expect(removed).toHaveBeenCalledOnce();
  });
});

describe('choosing the back end', () => {
  const shellWindow = { webkit: { messageHandlers: { qm_call: { postMessage: () => Promise.resolve() } } } };
  test.each([
    ['the shell when its message handler is present, whatever the fragment', shellWindow, '#mock', 'shell'],
    ['a development server when the fragment has k', {}, '#k=abc&mock', 'dev'],
    ['the simulated back end with mock', {}, '#mock&instant&platform=linux', 'mock'],
    ['nothing in a plain browser', {}, '', 'none'],
    ['nothing with other fragments', {}, '#inbox', 'none'],
  ])('%s', (_name, win, hash, kind) => {
    expect(chooseBackend(win, hash).kind).toBe(kind);
  });
});

describe('the shell transport', () => {
  test.each([
    ['a result object', { result: { version: '1.1.0' } }, { version: '1.1.0' }],
    ['its JSON text', '{"result":[1,2]}', [1, 2]],
    ['a result of null', { result: null }, null],
  ])('decodes %s', (_name, reply, expected) => {
    expect(decodeShellReply(reply)).toEqual(expected);
  });

  it('throws the error record of a failed command', () => {
    expect(() => decodeShellReply({ error: { message: 'Bad', help: null } })).toThrow(expect.objectContaining({ message: 'Bad' }));
    expect(() => decodeShellReply(42)).toThrow();
  });

  it('calls qm_call with name and args and delivers events from their JSON text', async () => {
    const postMessage = vi.fn(async () => ({ result: 'ok' }));
    const windowOp = vi.fn();
    const win: Record<string, unknown> = {
      webkit: { messageHandlers: { qm_call: { postMessage }, qm_window: { postMessage: windowOp } } },
      __quillmarch_bridge: { token: 'f00d' },
    };
    const transport = createShellTransport(win);
    const bridge = createBridge(transport);
    expect(await bridge.call('desktop.get')).toBe('ok');
    // Every call carries the token only the interface's top frame is given.
    expect(postMessage).toHaveBeenCalledWith({ name: 'desktop.get', args: null, token: 'f00d' });
    transport.windowOp?.('minimize');
    expect(windowOp).toHaveBeenCalledWith({ op: 'minimize', token: 'f00d' });
    const seen: unknown[] = [];
    const off = bridge.subscribe((e) => seen.push(e));
    const emit = win.__quillmarch_event as (text: string) => void;
    emit('{"kind":"newMail","accountId":"A","messageIds":[]}');
    emit('not json');
    emit('{"noKind":true}');
    off();
    emit('{"kind":"outboxChanged"}');
    expect(seen).toEqual([{ kind: 'newMail', accountId: 'A', messageIds: [] }]);
  });

  it("prints through the shell's print handler, and says why when it can't", async () => {
    const postMessage = vi.fn(async (message: { html: string }) => (message.html === 'bad' ? { error: 'Printing failed: no paper.' } : { result: null }));
    const win = { webkit: { messageHandlers: { qm_call: { postMessage: vi.fn() }, qm_print: { postMessage } } }, __quillmarch_bridge: { token: 'f00d' } };
    const bridge = createBridge(createShellTransport(win));
    expect(bridge.canPrint).toBe(true);
    await bridge.print('<p>page</p>');
    expect(postMessage).toHaveBeenCalledWith({ html: '<p>page</p>', token: 'f00d' });
    await expect(bridge.print('bad')).rejects.toMatchObject({ name: 'CommandError', message: 'Printing failed: no paper.' });
    // A shell without the handler (and every other transport) leaves printing to a frame of the page.
    const older = createBridge(createShellTransport({ webkit: { messageHandlers: { qm_call: { postMessage: vi.fn() } } } }));
    expect(older.canPrint).toBe(false);
  });
});

describe('the development server transport', () => {
  it('posts the command with its token and turns a failed answer into the error', async () => {
    const { createDevTransport } = await import('./devserver');
    const sent: [string, RequestInit][] = [];
    const fetchImpl = (async (url: string, init: RequestInit) => {
      sent.push([url, init]);
      const failed = JSON.parse(String(init.body)).name === 'bad';
      return new Response(JSON.stringify(failed ? { message: 'Refused.', help: 'https://help' } : { ok: 1 }), { status: failed ? 400 : 200 });
    }) as unknown as typeof fetch;
    const bridge = createBridge(createDevTransport('t0k', fetchImpl));
    await expect(bridge.call('app.info')).resolves.toEqual({ ok: 1 });
    expect(sent[0]![0]).toBe('/api/call');
    expect(sent[0]![1]).toMatchObject({ method: 'POST', headers: { 'content-type': 'application/json', 'x-quillmarch-token': 't0k' }, body: '{"name":"app.info","args":null}' });
    await expect(bridge.call('bad')).rejects.toMatchObject({ name: 'CommandError', message: 'Refused.', help: 'https://help' });
  });
});

describe('keys handed back from a message body', () => {
  it('are dispatched from the body frame while it holds the focus, and nowhere else', () => {
    const dom = new JSDOM('<!doctype html><button id="b">x</button><iframe class="body-frame"></iframe><iframe class="quoted-frame"></iframe>');
    const doc = dom.window.document;
    const seen: string[] = [];
    dom.window.addEventListener('keydown', (e) =>
      seen.push(`${e.ctrlKey ? 'Ctrl+' : ''}${e.shiftKey ? 'Shift+' : ''}${e.key} from ${(e.target as Element).className || (e.target as Element).id}`),
    );
    const press = { key: ',', ctrl: true, alt: false, shift: false, meta: false };
    (doc.getElementById('b') as HTMLElement).focus();
    expect(handBackKey(doc, press)).toBe(false);
    (doc.querySelector('.quoted-frame') as HTMLElement).focus();
    expect(handBackKey(doc, press)).toBe(false);
    (doc.querySelector('.body-frame') as HTMLElement).focus();
    expect(doc.activeElement?.className).toBe('body-frame');
    expect(handBackKey(doc, press)).toBe(true);
    expect(handBackKey(doc, { ...press, key: 'J', shift: true })).toBe(true);
    expect(seen).toEqual(['Ctrl+, from body-frame', 'Ctrl+Shift+J from body-frame']);
  });
});
