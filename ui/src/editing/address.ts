// People in recipient fields: the complete-address rule, parsing typed or pasted text into people,
// and writing a person back as text.

export interface Person {
  name: string;
  address: string;
}

const FORBIDDEN = /[\s@<>()[\]\\,;:"]/;

// A local part, "@", a domain with at least one dot whose last part has two or more characters;
// neither side holds a blank or any of @ < > ( ) [ ] \ , ; : ", nothing starts with a dot and the
// domain has no two dots in a row.
export function isCompleteAddress(text: string): boolean {
  const address = text.trim();
  const at = address.indexOf('@');
  if (at <= 0 || at !== address.lastIndexOf('@')) return false;
  const local = address.slice(0, at);
  const domain = address.slice(at + 1);
  if (FORBIDDEN.test(local) || FORBIDDEN.test(domain)) return false;
  if (local.startsWith('.') || domain.startsWith('.') || domain.includes('..')) return false;
  const dot = domain.lastIndexOf('.');
  return dot > 0 && domain.length - dot - 1 >= 2;
}

export const isInvalidPerson = (p: Person) => !isCompleteAddress(p.address);

// Splits at commas, semicolons and line breaks outside double quotes and angle brackets. A
// backslash inside quotes escapes the next character.
// Where the text breaks into pieces: commas, semicolons and line breaks outside quotes and angle
// brackets.
function separatorsOf(text: string): number[] {
  const at: number[] = [];
  let quoted = false;
  let angle = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '\\') i++;
      else if (c === '"') quoted = false;
    } else if (angle) {
      if (c === '>') angle = false;
    } else if (c === '"') quoted = true;
    else if (c === '<') angle = true;
    else if (c === ',' || c === ';' || c === '\n' || c === '\r') at.push(i);
  }
  return at;
}

function splitPieces(text: string): string[] {
  const pieces: string[] = [];
  let start = 0;
  for (const i of separatorsOf(text)) {
    pieces.push(text.slice(start, i));
    start = i + 1;
  }
  pieces.push(text.slice(start));
  return pieces.map((p) => p.trim()).filter((p) => p !== '');
}

// Text that ends a piece as it is typed: a comma or semicolon outside quotes and angle brackets.
export function endsWithSeparator(text: string): boolean {
  const last = text[text.length - 1];
  return (last === ',' || last === ';') && separatorsOf(text).at(-1) === text.length - 1;
}

function unquoteName(text: string): string {
  let name = text.trim();
  if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1);
  return name.replace(/\\(.)/gs, '$1').trim();
}

// Every piece becomes a person when it holds a complete address (as `name <address>` or alone,
// a leading "mailto:" left out), else it is returned as invalid text.
export function parseAddresses(text: string): { people: Person[]; invalid: string[] } {
  const people: Person[] = [];
  const invalid: string[] = [];
  for (const piece of splitPieces(text)) {
    const open = piece.lastIndexOf('<');
    if (open >= 0 && piece.endsWith('>')) {
      const address = piece.slice(open + 1, -1).trim();
      if (!address.includes('<') && isCompleteAddress(address)) {
        const name = unquoteName(piece.slice(0, open));
        people.push({ name: name === address ? '' : name, address });
        continue;
      }
    }
    const bare = piece.replace(/^mailto:/i, '').trim();
    if (isCompleteAddress(bare)) people.push({ name: '', address: bare });
    else invalid.push(piece);
  }
  return { people, invalid };
}

// The address alone when the name adds nothing; else `name <address>`, the name quoted when it
// holds a character that would split or confuse the list.
export function formatPerson(person: Person): string {
  const name = person.name.trim();
  if (name === '' || name === person.address) return person.address;
  const shown = /[",;<>@]/.test(name) ? `"${name.replace(/(["\\])/g, '\\$1')}"` : name;
  return `${shown} <${person.address}>`;
}
