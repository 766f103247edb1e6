// The shape of a JSON value: its kind, and for objects their members' shapes, for arrays the
// shapes their elements take. Two answers have the same shape when the simulated back end and the
// real one write the same members with the same kinds (null counts as "absent" and matches any
// kind, since optional members are written as null).
export type Shape = string | { [key: string]: Shape } | Shape[];

export function shapeOf(value: unknown): Shape {
  if (value === null) return 'null';
  if (Array.isArray(value)) {
    const seen = new Map<string, Shape>();
    for (const element of value) {
      const shape = shapeOf(element);
      seen.set(JSON.stringify(shape), shape);
    }
    return [...seen.values()];
  }
  if (typeof value === 'object') {
    const out: Record<string, Shape> = {};
    for (const key of Object.keys(value as object).sort()) out[key] = shapeOf((value as Record<string, unknown>)[key]);
    return out;
  }
  return typeof value;
}

// Lists the differences between a simulated answer and a real one, as "path: what" lines.
export function shapeDifferences(mock: unknown, real: unknown, path = '$'): string[] {
  if (mock === null || real === null) return [];
  if (Array.isArray(mock) || Array.isArray(real)) {
    if (!Array.isArray(mock) || !Array.isArray(real)) return [`${path}: ${kind(mock)} where the back end writes ${kind(real)}`];
    if (mock.length === 0 || real.length === 0) return [];
    return shapeDifferences(mock[0], real[0], `${path}[0]`);
  }
  if (typeof mock === 'object' && typeof real === 'object') {
    const m = mock as Record<string, unknown>;
    const r = real as Record<string, unknown>;
    const out: string[] = [];
    for (const key of Object.keys(r)) if (!(key in m)) out.push(`${path}.${key}: missing from the simulated answer`);
    for (const key of Object.keys(m)) if (!(key in r)) out.push(`${path}.${key}: not written by the back end`);
    for (const key of Object.keys(m)) if (key in r) out.push(...shapeDifferences(m[key], r[key], `${path}.${key}`));
    return out;
  }
  return kind(mock) === kind(real) ? [] : [`${path}: ${kind(mock)} where the back end writes ${kind(real)}`];
}

const kind = (v: unknown) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);
