import type { Person } from '../editing/address';
import type { Identity } from '../view/account/identity';

export type { Identity, Person };

export interface DraftAttachment {
  id: string;
  filename: string;
  mimeType: string;
  size: number;
  contentId: string | null;
}

// The back end's draft as the interface reads and writes it. Keys the interface does not edit
// (sendAtMs, lastError and any the back end adds) stay on the object and go back whole.
export interface Draft {
  id: string;
  accountId: string;
  identityId: string;
  to: Person[];
  cc: Person[];
  bcc: Person[];
  subject: string;
  body: string;
  format: 'rich' | 'markdown';
  isPlainText: boolean;
  markdownSource: string | null;
  quotedHtml: string | null;
  attachments: DraftAttachment[];
  replyThreadId: string | null;
  remindIfNoReplyByMs: number | null;
  state: 'editing' | 'queued' | 'sending' | 'sent' | 'failed';
  initialField: 'to' | 'subject' | 'body';
  [other: string]: unknown;
}

export interface Template {
  id: string;
  name: string;
  subject: string;
  bodyHtml: string;
}

export interface ComposeSettings {
  undoSendSeconds: number;
  checksOff: string[];
  replyAllLimit: number;
  quietCount: number;
  [other: string]: unknown;
}

export interface SendIssue {
  check: string;
  title: string;
  detail: string;
  recipients: string[];
}

export interface SendHow {
  archive?: boolean;
  sendAtMs?: number;
}

export interface SendAnswer {
  scheduled: boolean;
  sendAtMs: number;
  draftId: string;
  archive: unknown;
}

export type StartKind = 'new' | 'reply' | 'replyAll' | 'forward' | 'sendAgain' | 'followUp' | 'mailto' | 'share';

export interface StartRequest {
  kind: StartKind;
  threadId?: string;
  messageId?: string;
  mailto?: string;
  share?: string;
}
