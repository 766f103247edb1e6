// The command palette's matching: every non-blank character of the query must appear in order in
// the label (accents and case ignored); found characters score 1, plus 3 at a word start, plus 2
// right after the previous found one, plus 2 on the label's first character; 0.01 is taken off
// per character of the label.

const fold = (text: string) => text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
const WORD_BREAK = new Set([' ', '\t', '-', '_', '/', '·', '.']);

export function matchScore(query: string, label: string): number | null {
  const wanted = [...fold(query)].filter((c) => c.trim() !== '');
  if (wanted.length === 0) return 0;
  const chars = [...fold(label)];
  let score = 0;
  let at = 0;
  let previous = -2;
  for (const c of wanted) {
    while (at < chars.length && chars[at] !== c) at++;
    if (at >= chars.length) return null;
    score += 1;
    if (at === 0 || WORD_BREAK.has(chars[at - 1]!)) score += 3;
    if (at === previous + 1) score += 2;
    if (at === 0) score += 2;
    previous = at;
    at++;
  }
  return score - 0.01 * chars.length;
}

export interface PaletteEntry {
  id: string;
  label: string;
  detail?: string;
}

// Keeps the matching entries, best first (ties keep their order); with an empty query all stay.
export function filterEntries<T extends PaletteEntry>(entries: readonly T[], query: string, withDetail = false): T[] {
  if (query.trim() === '') return [...entries];
  const scored: { entry: T; score: number; index: number }[] = [];
  entries.forEach((entry, index) => {
    const a = matchScore(query, entry.label);
    const b = withDetail && entry.detail ? matchScore(query, entry.detail) : null;
    const score = a === null ? b : b === null ? a : Math.max(a, b);
    if (score !== null) scored.push({ entry, score, index });
  });
  return scored.sort((x, y) => y.score - x.score || x.index - y.index).map((s) => s.entry);
}

const QUESTION_WORDS = /^(what|when|where|who|which|how|did|does|is|are|find)\s/i;
export const readsLikeQuestion = (query: string) => query.trim().endsWith('?') || QUESTION_WORDS.test(query.trim());
