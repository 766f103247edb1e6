import { createDevTransport } from './devserver';
import { createShellTransport, shellPresent } from './shell';
import type { Transport } from './backend';

export type BackendChoice =
  | { kind: 'shell' }
  | { kind: 'dev'; token: string }
  | { kind: 'mock'; params: URLSearchParams }
  | { kind: 'none' };

// The address fragment read as query parameters after the "#".
export function fragmentParams(hash: string): URLSearchParams {
  return new URLSearchParams(hash.startsWith('#') ? hash.slice(1) : hash);
}

export function chooseBackend(win: object, hash: string): BackendChoice {
  if (shellPresent(win)) return { kind: 'shell' };
  const params = fragmentParams(hash);
  const token = params.get('k');
  if (token !== null) return { kind: 'dev', token };
  if (params.has('mock')) return { kind: 'mock', params };
  return { kind: 'none' };
}

// The simulated back end is a separate module, loaded only when it is chosen.
export async function openTransport(choice: BackendChoice, win: object): Promise<Transport | null> {
  switch (choice.kind) {
    case 'shell':
      return createShellTransport(win);
    case 'dev':
      return createDevTransport(choice.token);
    case 'mock': {
      const { createMockTransport, mockOptions } = await import('../mock/transport');
      const { engine, handle } = createMockTransport(mockOptions(choice.params));
      (win as { __quillmarchMock?: unknown }).__quillmarchMock = engine;
      return handle;
    }
    case 'none':
      return null;
  }
}
