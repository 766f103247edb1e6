import type { AppEvent, Transport } from './backend';

// A development server answers commands at /api/call and streams events from /api/events.
export function createDevTransport(token: string, fetchImpl: typeof fetch = fetch): Transport {
  return {
    kind: 'dev',
    async call(name, args) {
      const response = await fetchImpl('/api/call', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-quillmarch-token': token },
        body: JSON.stringify({ name, args }),
      });
      const body = await response.json().catch(() => null);
      if (!response.ok) throw body ?? `${response.status} ${response.statusText}`;
      return body;
    },
    listen(handler) {
      const source = new EventSource(`/api/events?k=${encodeURIComponent(token)}`);
      source.onmessage = (message) => {
        try {
          handler(JSON.parse(message.data) as AppEvent);
        } catch {
          // a malformed event is dropped
        }
      };
      return () => source.close();
    },
  };
}
