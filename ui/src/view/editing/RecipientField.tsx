import { useEffect, useRef, useState } from 'preact/hooks';
import { endsWithSeparator, isCompleteAddress, parseAddresses, type Person } from '../../editing/address';
import { t } from '../../i18n/language';
import { Icon } from '../Icon';

export const SUGGEST_PAUSE_MS = 80;

let fieldCounter = 0;

// The people a committed text adds: a single piece that is no address takes the first suggestion,
// but only when that list answered this very text; otherwise it becomes an invalid chip.
export function commitText(text: string, people: Person[], suggestions: { text: string; people: Person[] } | null): Person[] {
  const trimmed = text.replace(/[,;\s]+$/, '');
  if (trimmed.trim() === '') return people;
  const { people: parsed, invalid } = parseAddresses(trimmed);
  let adding: Person[];
  if (parsed.length === 0 && invalid.length === 1 && suggestions && suggestions.text === trimmed.trim() && suggestions.people.length > 0) adding = [suggestions.people[0]!];
  else adding = [...parsed, ...invalid.map((piece) => ({ name: '', address: piece }))];
  const out = [...people];
  const seen = new Set(out.map((p) => p.address.toLowerCase()));
  for (const p of adding) {
    const key = p.address.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(p);
  }
  return out;
}

// One recipient field: chips for the people, a combobox input with contact suggestions.
export function RecipientField(props: {
  label: string;
  people: Person[];
  onChange(people: Person[]): void;
  onTyping?(text: string): void;
  search(text: string): Promise<Person[]>;
  autofocus?: boolean;
  inputRef?: { current: HTMLInputElement | null };
}) {
  const [text, setTextState] = useState('');
  const [focused, setFocused] = useState(false);
  const [found, setFound] = useState<{ text: string; people: Person[] } | null>(null);
  const [highlight, setHighlight] = useState(-1);
  const [open, setOpen] = useState(true);
  const input = useRef<HTMLInputElement>(null);
  const id = useRef(`recipients-${++fieldCounter}`).current;
  const asked = useRef(0);
  const latest = useRef(props);
  latest.current = props;

  const setText = (value: string) => {
    setTextState(value);
    latest.current.onTyping?.(value);
  };

  useEffect(() => {
    if (props.autofocus) input.current?.focus();
  }, []);

  // Suggestions 80 ms after the text changes; an answer counts only for the text it answered.
  useEffect(() => {
    const typed = text.trim();
    setHighlight(-1);
    setOpen(true);
    if (typed === '') {
      setFound(null);
      return;
    }
    const ask = ++asked.current;
    const timer = setTimeout(() => {
      latest.current.search(typed).then(
        (people) => {
          if (ask !== asked.current) return;
          const present = new Set(latest.current.people.map((p) => p.address.toLowerCase()));
          setFound({ text: typed, people: people.filter((p) => !present.has(p.address.toLowerCase())) });
        },
        () => {},
      );
    }, SUGGEST_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [text]);

  const suggestions = found && found.text === text.trim() ? found.people : [];
  const listShown = focused && open && text.trim() !== '' && suggestions.length > 0;

  const commit = (value = text) => {
    const next = commitText(value, props.people, found);
    setText('');
    setFound(null);
    if (next !== props.people) props.onChange(next);
  };
  const choose = (person: Person) => {
    const present = props.people.some((p) => p.address.toLowerCase() === person.address.toLowerCase());
    setText('');
    setFound(null);
    if (!present) props.onChange([...props.people, person]);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.isComposing) return;
    if (event.key === 'ArrowDown' && listShown) {
      event.preventDefault();
      setHighlight((h) => Math.min(suggestions.length - 1, h + 1));
    } else if (event.key === 'ArrowUp' && listShown) {
      event.preventDefault();
      setHighlight((h) => Math.max(0, h - 1));
    } else if (event.key === 'Enter' && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      if (listShown && highlight >= 0) choose(suggestions[highlight]!);
      else commit();
    } else if (event.key === 'Tab' && text.trim() !== '') {
      if (listShown && highlight >= 0) choose(suggestions[highlight]!);
      else commit();
    } else if (event.key === 'Backspace' && text === '' && props.people.length) {
      props.onChange(props.people.slice(0, -1));
    } else if (event.key === 'Escape' && listShown) {
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
    }
  };

  return (
    <div class="recipient-field" onClick={() => input.current?.focus()}>
      <span class="field-label" id={`${id}-label`}>
        {props.label}
      </span>
      <ul class="chips" aria-label={props.label}>
        {props.people.map((p) => {
          const invalid = !isCompleteAddress(p.address);
          const shown = p.name || p.address;
          return (
            <li key={p.address} class={invalid ? 'chip is-invalid' : 'chip'} title={invalid ? t('“%@” isn\'t a complete address.', p.address) : p.address}>
              {invalid && <Icon name="warning" />}
              <bdi>{shown}</bdi>
              <button
                type="button"
                class="chip-remove"
                aria-label={t('Remove %@', shown)}
                onClick={(e) => {
                  e.stopPropagation();
                  props.onChange(props.people.filter((x) => x !== p));
                  input.current?.focus();
                }}
              >
                <Icon name="close" />
              </button>
            </li>
          );
        })}
      </ul>
      <input
        ref={(el) => {
          input.current = el;
          if (props.inputRef) props.inputRef.current = el;
        }}
        role="combobox"
        aria-labelledby={`${id}-label`}
        aria-expanded={listShown}
        aria-controls={`${id}-list`}
        aria-autocomplete="list"
        aria-activedescendant={listShown && highlight >= 0 ? `${id}-option-${highlight}` : undefined}
        placeholder={props.people.length === 0 ? t('Name or address') : ''}
        spellcheck={false}
        autocomplete="off"
        value={text}
        onFocus={() => setFocused(true)}
        onBlur={() => {
          setFocused(false);
          commit();
        }}
        onInput={(e) => {
          const value = (e.currentTarget as HTMLInputElement).value;
          if (endsWithSeparator(value)) commit(value);
          else setText(value);
        }}
        onPaste={(e) => {
          const pasted = e.clipboardData?.getData('text/plain') ?? '';
          if (!/[,;\r\n]/.test(pasted)) return;
          e.preventDefault();
          commit(text + pasted);
        }}
        onKeyDown={onKeyDown}
      />
      {listShown && (
        <ul class="suggestions" role="listbox" id={`${id}-list`} aria-label={t('Suggestions')}>
          {suggestions.map((p, i) => (
            <li
              key={p.address}
              id={`${id}-option-${i}`}
              role="option"
              aria-selected={i === highlight}
              class={i === highlight ? 'suggestion is-active' : 'suggestion'}
              onPointerDown={(e) => e.preventDefault()}
              onMouseDown={(e) => e.preventDefault()}
              onPointerMove={() => setHighlight(i)}
              onClick={() => {
                choose(p);
                input.current?.focus();
              }}
            >
              <span class="suggestion-name">{p.name || p.address}</span>
              <span class="suggestion-address">{p.address}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
