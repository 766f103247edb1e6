import { describe, expect, it, test } from 'vitest';
import { canSave, draftOf, identitySummary, identityToSave, newIdentity, type Identity } from './identity';

const base: Identity = {
  id: 'identity-1', accountId: 'a1', name: 'Ana', address: 'ana@example.org', replyTo: null, signatureHtml: '', isDefault: true, smtp: null, smtpUsername: null,
};
// The signature rules need a DOM; these cases only carry plain text.
const parse = (html: string) => ({ body: { textContent: html }, querySelector: () => null }) as unknown as Document;

describe('the identity editor', () => {
  test.each([
    ['ana@example.org', true],
    ['ana@example', false],
    ['ana@', false],
    [' ana@example.org ', true],
    ['ana example@x.org', false],
    ['ana@example.c', false],
    ['ana@.example.org', false],
  ])('address %j is complete, so Save is enabled: %s', (address, expected) => {
    expect(canSave({ ...draftOf(base), address }, false)).toBe(expected);
  });

  test.each<[string, Partial<ReturnType<typeof draftOf>>, boolean, boolean]>([
    ['a plain alias', { address: 'b@example.org' }, false, true],
    ['a relay switched on without a host', { address: 'b@example.org', relay: true, relayHost: ' ' }, false, false],
    ['a relay with a host', { address: 'b@example.org', relay: true, relayHost: 'smtp.x.org' }, false, true],
    ['while a save runs', { address: 'b@example.org' }, true, false],
  ])('%s: Save enabled %#', (_name, patch, saving, expected) => {
    expect(canSave({ ...draftOf(base), ...patch }, saving)).toBe(expected);
  });

  it('uses port 587 for a relay with no port, and null for what is left empty', () => {
    const saved = identityToSave({ ...draftOf(base), replyTo: '  ', relay: true, relayHost: ' smtp.x.org ', relayPort: 0, relayUser: ' ' }, parse);
    expect([saved.smtp, saved.smtpUsername, saved.replyTo]).toEqual([{ host: 'smtp.x.org', port: 587, security: 'startTls' }, null, null]);
    const off = identityToSave({ ...draftOf({ ...base, smtp: { host: 'h', port: 25, security: 'none' }, smtpUsername: 'u' }), relay: false }, parse);
    expect([off.smtp, off.smtpUsername]).toEqual([null, null]);
  });

  it('starts a new alias with the default identity\'s name and nothing else', () => {
    expect(newIdentity('a1', [base, { ...base, id: 'x', accountId: 'a2', name: 'Other' }], 'k')).toEqual({
      id: 'identity-k', accountId: 'a1', name: 'Ana', address: '', replyTo: null, signatureHtml: '', isDefault: false, smtp: null, smtpUsername: null,
    });
    expect(newIdentity('a3', [base], 'k').name).toBe('');
  });

  test.each<[Partial<Identity>, string]>([
    [{ isDefault: false }, 'No signature'],
    [{}, 'Default'],
    [{ replyTo: 'r@x.org', smtp: { host: 'relay.x.org', port: 587, security: 'startTls' }, signatureHtml: '<p>A</p>' }, 'Default · Replies to r@x.org · Sends via relay.x.org · Signature'],
  ])('summary %#', (patch, expected) => {
    expect(identitySummary({ ...base, ...patch })).toBe(expected);
  });
});
