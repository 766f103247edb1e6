import { t } from '../../i18n/language';
import type { Endpoint } from './AccountDialog';
import { isCompleteAddress } from '../../editing/address';
import { sanitize } from '../../editing/sanitize';

// Sending identities as the Accounts page edits them, and the rules of their editor.

export interface Identity {
  id: string;
  accountId: string;
  name: string;
  address: string;
  replyTo: string | null;
  signatureHtml: string;
  isDefault: boolean;
  smtp: Endpoint | null;
  smtpUsername: string | null;
}

// What the editor holds while it is open.
export interface IdentityDraft {
  identity: Identity;
  name: string;
  address: string;
  replyTo: string;
  html: string;
  relay: boolean;
  relayHost: string;
  relayPort: number;
  relaySecurity: Endpoint['security'];
  relayUser: string;
  relayPassword: string;
}

export function draftOf(identity: Identity): IdentityDraft {
  return {
    identity,
    name: identity.name,
    address: identity.address,
    replyTo: identity.replyTo ?? '',
    html: identity.signatureHtml,
    relay: identity.smtp !== null,
    relayHost: identity.smtp?.host ?? '',
    relayPort: identity.smtp?.port ?? 0,
    relaySecurity: identity.smtp?.security ?? 'startTls',
    relayUser: identity.smtpUsername ?? '',
    relayPassword: '',
  };
}

// A new alias: the account's default identity's name, nothing else filled in.
export function newIdentity(accountId: string, identities: Identity[], suffix: string): Identity {
  const fallback = identities.find((i) => i.accountId === accountId && i.isDefault);
  return { id: `identity-${suffix}`, accountId, name: fallback?.name ?? '', address: '', replyTo: null, signatureHtml: '', isDefault: false, smtp: null, smtpUsername: null };
}

export const canSave = (d: IdentityDraft, saving: boolean) => !saving && isCompleteAddress(d.address) && (!d.relay || d.relayHost.trim() !== '');

// HTML mode at first for signatures a formatted editor would mangle: tables, style or font
// elements, or a span, div or p with a style attribute.
export function startsInHtml(html: string, parse: (html: string) => Document): boolean {
  const doc = parse(html);
  return !!doc.querySelector('table, style, font, span[style], div[style], p[style]');
}

// The signature to store: empty when it has neither text nor a picture, else trimmed.
export function signatureToStore(html: string, parse: (html: string) => Document): string {
  const doc = parse(html);
  const text = (doc.body.textContent ?? '').replace(/\u00a0/g, ' ').trim();
  return text === '' && !doc.querySelector('img') ? '' : html.trim();
}

export function identityToSave(d: IdentityDraft, parse: (html: string) => Document): Identity {
  return {
    ...d.identity,
    name: d.name,
    address: d.address.trim(),
    replyTo: d.replyTo.trim() === '' ? null : d.replyTo.trim(),
    signatureHtml: signatureToStore(d.html, parse),
    smtp: d.relay ? { host: d.relayHost.trim(), port: d.relayPort || 587, security: d.relaySecurity } : null,
    smtpUsername: d.relay && d.relayUser.trim() !== '' ? d.relayUser.trim() : null,
  };
}

// The line under an identity: Default, Replies to, Sends via, Signature; else "No signature".
export function identitySummary(i: Identity): string {
  const parts = [
    i.isDefault ? t('Default') : null,
    i.replyTo ? t('Replies to %@', i.replyTo) : null,
    i.smtp ? t('Sends via %@', i.smtp.host) : null,
    i.signatureHtml.trim() ? t('Signature') : null,
  ].filter((p): p is string => p !== null);
  return parts.length ? parts.join(' · ') : t('No signature');
}

// The signature preview's page: nothing but inline style and embedded pictures may load, and the
// frame itself runs no script. The signature passes through the editors' sanitiser first.
export const PREVIEW_CSP = "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

export function previewPage(html: string): string {
  return (
    `<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${PREVIEW_CSP}">` +
    '<style>body{background:#fff;color:#1b1b1f;font:14px system-ui,sans-serif;margin:10px 12px}img{max-width:100%}</style></head>' +
    `<body>${sanitize(html, true)}</body></html>`
  );
}
