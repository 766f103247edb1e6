import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n/language';
import { Icon } from '../Icon';
import type { Formats, RichEditorApi } from './RichEditor';

// The formatting toolbar of one rich editor. Its buttons never take the focus, so the editor's
// selection stays where the user left it.
export function FormatBar(props: { editor: { current: RichEditorApi | null }; formats: Formats }) {
  const [link, setLink] = useState<string | null>(null);
  const linkButton = useRef<HTMLButtonElement>(null);
  const keep = (event: Event) => event.preventDefault();
  const toggle = (command: keyof Formats, label: 'Bold' | 'Italic' | 'Underline' | 'Bulleted list' | 'Numbered list', shown: preact.ComponentChildren, key?: string) => (
    <button
      type="button"
      class="format-button"
      aria-label={t(label)}
      title={key ? `${t(label)} (${key})` : t(label)}
      aria-pressed={props.formats[command]}
      onPointerDown={keep}
      onMouseDown={keep}
      onClick={() => props.editor.current?.exec(command)}
    >
      {shown}
    </button>
  );
  return (
    <div class="format-bar" role="toolbar" aria-label={t('Formatting')}>
      {toggle('bold', 'Bold', <b aria-hidden="true">B</b>, 'Ctrl+B')}
      {toggle('italic', 'Italic', <i aria-hidden="true">I</i>, 'Ctrl+I')}
      {toggle('underline', 'Underline', <u aria-hidden="true">U</u>, 'Ctrl+U')}
      {toggle('insertUnorderedList', 'Bulleted list', <Icon name="listBullet" />)}
      {toggle('insertOrderedList', 'Numbered list', <Icon name="listNumber" />)}
      <button type="button" class="format-button" aria-label={t('Clear formatting')} title={t('Clear formatting')} onPointerDown={keep} onMouseDown={keep} onClick={() => props.editor.current?.exec('removeFormat')}>
        <svg class="icon" width="16" height="16" viewBox="0 0 20 20" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" aria-hidden="true" focusable="false">
          <path d="M3 4h10M8 4v11M12.5 12.5l4 4M16.5 12.5l-4 4" />
        </svg>
      </button>
      <button
        ref={linkButton}
        type="button"
        class="format-button"
        aria-label={t('Link')}
        title={t('Link')}
        onPointerDown={keep}
        onMouseDown={keep}
        onClick={() => setLink(props.editor.current?.linkAt() ?? '')}
      >
        <Icon name="link" />
      </button>
      {link !== null && (
        <LinkPopover
          current={link}
          onDone={(address) => {
            setLink(null);
            if (address !== undefined) props.editor.current?.setLink(address);
            else props.editor.current?.focus('end');
          }}
        />
      )}
    </div>
  );
}

// The link dialog: an address for the selection, or the link at it changed or removed.
// onDone(undefined) cancels; null removes the link.
export function LinkPopover(props: { current: string; onDone(address: string | null | undefined): void }) {
  const [address, setAddress] = useState(props.current);
  const field = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (box.current) fitInside(box.current);
  }, []);
  useEffect(() => field.current?.focus(), []);
  const existing = props.current !== '';
  const apply = () => {
    if (address.trim() !== '') props.onDone(address.trim());
  };
  return (
    <div
      ref={box}
      class="link-popover"
      role="dialog"
      aria-label={t('Link')}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          props.onDone(undefined);
        }
      }}
    >
      <label class="field">
        <span>{t('Web address')}</span>
        <input
          type="url"
          value={address}
          placeholder="https://"
          ref={field}
          onInput={(e) => setAddress((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              apply();
            }
          }}
        />
      </label>
      <div class="button-row">
        {existing && (
          <button type="button" class="button" onClick={() => props.onDone(null)}>
            {t('Remove Link')}
          </button>
        )}
        <button type="button" class="button" onClick={() => props.onDone(undefined)}>
          {t('Cancel')}
        </button>
        <button type="button" class="button tone-accent" disabled={address.trim() === ''} onClick={apply}>
          {existing ? t('Change Link') : t('Add Link')}
        </button>
      </div>
    </div>
  );
}

// The box every ancestor that hides what overflows leaves visible, within the window.
function visibleArea(el: HTMLElement): { left: number; top: number; right: number; bottom: number } {
  const area = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  for (let outer = el.parentElement; outer; outer = outer.parentElement) {
    const style = getComputedStyle(outer);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const r = outer.getBoundingClientRect();
    area.left = Math.max(area.left, r.left);
    area.top = Math.max(area.top, r.top);
    area.right = Math.min(area.right, r.right);
    area.bottom = Math.min(area.bottom, r.bottom);
  }
  return area;
}

// The popover opens above its toolbar; where that would cut it off (a toolbar near the top of a
// dialog) it opens below, and it moves left as far as it must to end inside what is visible.
function fitInside(el: HTMLElement): void {
  const margin = 8;
  const area = visibleArea(el);
  let r = el.getBoundingClientRect();
  if (r.top < area.top + margin) {
    el.classList.add('is-below');
    r = el.getBoundingClientRect();
  }
  // How far it must go left to end inside, but never further than to the area's left edge.
  const shift = Math.max(0, Math.min(r.right - (area.right - margin), r.left - (area.left + margin)));
  if (shift > 0) {
    const parent = (el.offsetParent as HTMLElement | null)?.getBoundingClientRect().left ?? 0;
    el.style.left = `${r.left - parent - shift}px`;
  }
}
