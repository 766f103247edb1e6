// Reading files for the composer, and showing outside names safely on one line.

export const ATTACHMENT_LIMIT = 25_000_000;

export function readDataUrl(file: File): Promise<string> {
  return new Promise((done, refuse) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? done(reader.result) : refuse(new Error('unreadable')));
    reader.onerror = () => refuse(reader.error ?? new Error('unreadable'));
    reader.readAsDataURL(file);
  });
}

export const base64Of = (dataUrl: string) => dataUrl.slice(dataUrl.indexOf(',') + 1);

// A name from outside (a file, an assistant) as one line: line breaks and other controls become
// blanks, direction overrides are dropped (the name is also shown isolated).
export const oneLine = (text: string) =>
  text.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g, ' ').replace(/[\u202a-\u202e\u2066-\u2069\u200e\u200f]/g, '').trim();
