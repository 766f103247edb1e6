import { CommandError, toCommandError } from './errors';

export type AppEvent = { kind: string } & Record<string, unknown>;
export type EventHandler = (event: AppEvent) => void;
export type Unlisten = () => void;

// What a transport offers. listen may finish setting up later than it is asked (the shell's event
// registration is asynchronous), hence the promise.
export interface Transport {
  readonly kind: 'shell' | 'dev' | 'mock';
  // The desktop the page runs on, when the transport knows it before "app.info" answers.
  readonly platform?: string;
  call(name: string, args: unknown): Promise<unknown>;
  listen?(handler: EventHandler): Promise<Unlisten> | Unlisten;
  // Window operations of the shell (only the shell has them).
  windowOp?(op: 'minimize' | 'toggleMaximize' | 'close' | 'startDrag'): void;
  // The shell's printing of a page the interface laid out: its system print dialog. Resolves
  // when the dialog was cancelled or the printing finished; fails with the reason otherwise.
  print?(html: string): Promise<void>;
}

export interface Bridge {
  readonly kind: Transport['kind'];
  readonly platform?: string;
  call<T = unknown>(name: string, args?: unknown): Promise<T>;
  subscribe(handler: EventHandler): Unlisten;
  windowOp(op: 'minimize' | 'toggleMaximize' | 'close' | 'startDrag'): void;
  // Whether the shell prints pages itself (else a page prints from a frame of its own).
  readonly canPrint: boolean;
  print(html: string): Promise<void>;
}

export function createBridge(transport: Transport): Bridge {
  return {
    kind: transport.kind,
    ...(transport.platform ? { platform: transport.platform } : {}),
    async call<T>(name: string, args: unknown = null): Promise<T> {
      try {
        return (await transport.call(name, args === undefined ? null : args)) as T;
      } catch (failure) {
        throw toCommandError(failure);
      }
    },
    subscribe(handler) {
      if (!transport.listen) return () => {};
      let unlisten: Unlisten | null = null;
      let cancelled = false;
      const settle = (u: Unlisten) => {
        if (cancelled) u();
        else unlisten = u;
      };
      try {
        const result = transport.listen(handler);
        if (typeof result === 'function') settle(result);
        else result.then(settle, () => {});
      } catch {
        // no events from this transport
      }
      return () => {
        cancelled = true;
        unlisten?.();
        unlisten = null;
      };
    },
    windowOp(op) {
      transport.windowOp?.(op);
    },
    canPrint: transport.print !== undefined,
    async print(html) {
      try {
        if (!transport.print) throw new Error('Printing is not offered here.');
        await transport.print(html);
      } catch (failure) {
        throw toCommandError(failure);
      }
    },
  };
}

export { CommandError };
