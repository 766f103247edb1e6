import type { AppEvent, EventHandler, Transport } from './backend';
import { announceLink, handBackKey } from './pageHooks';

// The page side of the desktop shell on Linux (WebKitGTK). The shell registers two script message
// handlers: "qm_call", a handler with reply that takes {name, args, token} and replies with
// {result} or {error: {message, help}} (as an object or as its JSON text), and "qm_window", which
// takes {op, token} with op one of "minimize", "toggleMaximize", "close", "startDrag", and
// "qm_print", a handler with reply that takes {html, token}, opens the system print dialog for
// that page and replies as qm_call does (a null result once done or cancelled). Every frame
// of the page sees the handlers, the message body's frame too; the shell answers only calls that
// carry this start's token, which it hands to the interface's top frame alone as
// window.__quillmarch_bridge. Events arrive through webkit_web_view_call_async_javascript_function
// calling window.__quillmarch_event(text) with the event's JSON text passed as an argument, never
// spliced into script.
interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | void;
}
interface ShellWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __quillmarch_event?: (text: string) => void;
  // The modifiers come as 0 or 1: the shell's script calls pass no booleans.
  __quillmarch_key?: (key: string, ctrl: number, alt: number, shift: number, meta: number) => void;
  __quillmarch_link?: (address: string) => void;
  __quillmarch_bridge?: { token?: unknown };
}

export function shellPresent(win: object): boolean {
  return typeof (win as ShellWindow).webkit?.messageHandlers?.qm_call?.postMessage === 'function';
}

export function decodeShellReply(reply: unknown): unknown {
  const value = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (value !== null && typeof value === 'object') {
    const record = value as { result?: unknown; error?: unknown };
    if ('error' in record && record.error != null) throw record.error;
    if ('result' in record) return record.result ?? null;
  }
  throw new Error('The shell answered in an unknown form.');
}

export function createShellTransport(win: object): Transport {
  const w = win as ShellWindow;
  const handlers = w.webkit!.messageHandlers!;
  const token = typeof w.__quillmarch_bridge?.token === 'string' ? w.__quillmarch_bridge.token : '';
  const listeners = new Set<EventHandler>();
  w.__quillmarch_event = (text: string) => {
    let event: AppEvent;
    try {
      event = JSON.parse(text) as AppEvent;
    } catch {
      return;
    }
    if (!event || typeof event.kind !== 'string') return;
    for (const listener of [...listeners]) listener(event);
  };
  // Keys pressed in a message body's frame and the link under the pointer, which the shell sees
  // and the page can't (webkit_web_view_call_async_javascript_function, with arguments).
  w.__quillmarch_key = (key, ctrl, alt, shift, meta) => {
    if (typeof key === 'string') handBackKey((w as unknown as Window).document, { key, ctrl: !!ctrl, alt: !!alt, shift: !!shift, meta: !!meta });
  };
  w.__quillmarch_link = (address) => announceLink(w as unknown as Window, typeof address === 'string' ? address : '');
  return {
    kind: 'shell',
    // This shell is the Linux one: its wording holds from the first frame, before "app.info".
    platform: 'linux',
    async call(name, args) {
      const reply = await handlers.qm_call!.postMessage({ name, args, token });
      return decodeShellReply(reply);
    },
    listen(handler) {
      listeners.add(handler);
      return () => listeners.delete(handler);
    },
    windowOp(op) {
      void handlers.qm_window?.postMessage({ op, token });
    },
    ...(typeof handlers.qm_print?.postMessage === 'function'
      ? {
          async print(html: string) {
            decodeShellReply(await handlers.qm_print!.postMessage({ html, token }));
          },
        }
      : {}),
  };
}
