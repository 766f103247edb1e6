import type { AppEvent, Bridge } from '../bridge/backend';

// The core of the intelligence controller that the composer needs: the status, who may write for
// a use, and the streamed model drafts routed to the request that asked for them.

export interface IntelligenceStatus {
  cloud: { provider?: string; model?: string; models?: { id: string; name: string }[] } | null;
  engineAvailable: boolean;
  uses: { use: string; writer: string }[];
  [other: string]: unknown;
}

export interface AiDraftEvent {
  requestId: string;
  subject: string;
  body: string;
  finished: boolean;
  error: string | null;
}

const PROVIDER_NAMES: Record<string, string> = { anthropic: 'Claude', openai: 'ChatGPT', google: 'Gemini', mistral: 'Mistral' };

export class IntelController {
  private status: IntelligenceStatus | null = null;
  private readonly listeners = new Set<(s: IntelligenceStatus | null) => void>();
  private readonly drafts = new Map<string, (event: AiDraftEvent) => void>();
  private asks = 0;

  constructor(private readonly bridge: Bridge) {}

  get(): IntelligenceStatus | null {
    return this.status;
  }

  subscribe(listener: (s: IntelligenceStatus | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async load(): Promise<void> {
    const ask = ++this.asks;
    try {
      const status = await this.bridge.call<IntelligenceStatus>('intelligence.status', null);
      if (ask !== this.asks) return;
      this.status = status;
      for (const l of [...this.listeners]) l(status);
    } catch {
      // the model features stay unavailable
    }
  }

  // The cloud provider that writes for this use, "modelServer" for the local server, or null.
  writer(use: string): string | null {
    const entry = this.status?.uses?.find((u) => u.use === use);
    return typeof entry?.writer === 'string' && entry.writer !== '' ? entry.writer : null;
  }

  // The name shown for a cloud writer (its model's name, else the provider's).
  writerName(writer: string): string {
    const cloud = this.status?.cloud;
    const model = cloud?.models?.find((m) => m.id === cloud.model)?.name ?? cloud?.model;
    return model || PROVIDER_NAMES[writer] || writer;
  }

  // Listens for the aiDraft events of one request; the returned function stops listening.
  onDraft(requestId: string, handler: (event: AiDraftEvent) => void): () => void {
    this.drafts.set(requestId, handler);
    return () => {
      if (this.drafts.get(requestId) === handler) this.drafts.delete(requestId);
    };
  }

  route(event: AppEvent): void {
    if (event.kind === 'intelligenceChanged') {
      void this.load();
      return;
    }
    if (event.kind !== 'aiDraft' || typeof event.requestId !== 'string') return;
    const handler = this.drafts.get(event.requestId);
    if (!handler) return;
    handler({
      requestId: event.requestId,
      subject: typeof event.subject === 'string' ? event.subject : '',
      body: typeof event.body === 'string' ? event.body : '',
      finished: event.finished === true,
      error: typeof event.error === 'string' ? event.error : null,
    });
  }
}
