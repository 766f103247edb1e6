// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, test } from 'vitest';
import { MarkdownStream, renderMarkdown } from '../../editing/markdown';
import { sanitize } from '../../editing/sanitize';
import { RichEditor, type RichEditorApi } from './RichEditor';

// A model's draft arrives as events each holding the whole text so far. Rendering only what an
// event adds must show and store exactly what rendering the whole text would.
const SOURCES: [string, string][] = [
  ['paragraphs and lists', 'Thanks for the **notes**.\nSecond line *here*.\n\n- one\n- two\n\n1. first\n2. second\n\nLast words.'],
  ['misnested marks across lines', '**a *b** c* and _x **y_ z**\n\n`code *x*` [link](https://x.org/a) 2*3*4\n\n**open'],
  ['a fence holding blank lines, then one left open', 'Before\n\n```\ncode\n\nmore code\n```\n\nAfter\n\n```\nstill open\n\nand on'],
  ['quotes, headings and Windows line ends', '> quoted\n> > deeper\n\n> again\r\n\r\n# Heading\r\n## Sub *em*\r\n\r\nend'],
  ['blank lines of blanks, markup as text', 'a\n   \n\t\nb <script>x</script> & "q"\n\n<img src=x onerror=y>'],
];
const SIGNATURE = '<div class="quillmarch-signature"><p>-- </p><p>Ann</p></div>';

function editor(html = ''): { api: RichEditorApi; el: HTMLElement; changes: string[] } {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const ref: { current: RichEditorApi | null } = { current: null };
  const changes: string[] = [];
  const show = () => render(<RichEditor html={html} label="Message" api={ref} onChange={(html) => changes.push(html)} />, host);
  // Content given at first is shown by the editor's effect, which runs at once only in act().
  if (html) act(show);
  else show();
  return { api: ref.current!, el: ref.current!.element()!, changes };
}

// What showing the whole text at once gives: the editor's HTML and its stored form.
function whole(text: string, signature = SIGNATURE) {
  const { api, el } = editor();
  api.replaceHtml(sanitize(renderMarkdown(text), false) + signature);
  return { shown: el.innerHTML, stored: api.html() };
}

// The stream may sanitise its HTML itself or leave that to the editor (as the composer does).
const FINISHES: [string, ((html: string) => string) | undefined][] = [
  ['sanitised by the stream', (html) => sanitize(html, false)],
  ['sanitised by the editor', undefined],
];

describe.each(FINISHES)('a draft streamed into the editor, %s', (_, finish) => {
  test.each(SOURCES)('%s, by every prefix', (_, text) => {
    const stream = new MarkdownStream(finish);
    const { api, el, changes } = editor();
    for (let end = 1; end <= text.length; end++) {
      const prefix = text.slice(0, end);
      const { done, rest } = stream.render(prefix);
      expect(sanitize(done + rest, false)).toBe(sanitize(renderMarkdown(prefix), false));
      api.streamHtml(done, rest + SIGNATURE);
      const expected = whole(prefix);
      expect(el.innerHTML, prefix).toBe(expected.shown);
      expect(api.html(), prefix).toBe(expected.stored);
      expect(changes.at(-1)).toBe(expected.stored);
    }
    // every prefix of every source is a few hundred editor updates: a generous guard for a loaded machine
  }, 120_000);
});

describe('a draft streamed into the editor', () => {
  test('the nodes already shown stay; an edit in between, or a text that changed, shows it all again', () => {
    const stream = new MarkdownStream((html) => sanitize(html, false));
    const { api, el } = editor();
    const show = (text: string) => {
      const { done, rest } = stream.render(text);
      api.streamHtml(done, rest + SIGNATURE);
    };
    show('One.\n\nTwo');
    const first = el.firstChild;
    show('One.\n\nTwo and three.\n\nFour');
    expect(el.firstChild).toBe(first);

    // Typing in the editor: the next event replaces everything, the typed text with it.
    el.querySelector('p')!.textContent = 'typed';
    el.dispatchEvent(new Event('input', { bubbles: true }));
    show('One.\n\nTwo and three.\n\nFour and five');
    expect(el.firstChild).not.toBe(first);
    expect(api.html()).toBe(whole('One.\n\nTwo and three.\n\nFour and five').stored);

    // A text that doesn't continue the last one starts over.
    show('Other.\n\nText');
    expect(api.html()).toBe(whole('Other.\n\nText').stored);
  });
});

// A draft written again from the start: paragraphs equal to those shown keep their nodes, the
// others are replaced, and the editor shows and stores what showing the new text at once would.
const REWRITES: [string, string, string, number[]][] = [
  ['one paragraph in the middle changed', 'One.\n\nTwo.\n\nThree.', 'One.\n\nTwo, again.\n\nThree.', [0, 2]],
  ['the first changed', 'One.\n\nTwo.', 'Zero.\n\nTwo.', [1]],
  ['every paragraph changed', 'One.\n\nTwo.', 'Uno.\n\nDos.', []],
  ['a paragraph taken out', 'One.\n\nTwo.\n\nThree.', 'One.\n\nThree.', [0, 2]],
  ['paragraphs added in the middle', 'One.\n\nFour.', 'One.\n\nTwo.\n\nThree.\n\nFour.', [0, 1]],
  ['a list item changed', '- a\n- b\n\nEnd.', '- a\n- c\n\nEnd.', [1]],
];
const PICTURE_SIGNATURE = '<div class="quillmarch-signature"><p>-- </p><p><img src="cid:logo@x" alt="Logo"></p></div>';

describe('a draft written again', () => {
  test.each(REWRITES)('%s', (_, first, second, keptAt) => {
    for (const signature of [SIGNATURE, PICTURE_SIGNATURE]) {
      const { api, el, changes } = editor();
      api.streamHtml('', sanitize(renderMarkdown(first), false) + signature);
      const nodes = Array.from(el.childNodes);
      api.streamHtml('', sanitize(renderMarkdown(second), false) + signature);
      const expected = whole(second, signature);
      expect(el.innerHTML).toBe(expected.shown);
      expect(api.html()).toBe(expected.stored);
      expect(changes.at(-1)).toBe(expected.stored);
      // which of the first text's nodes are still shown (by their place in the first text)
      const still = nodes.map((node, i) => (el.contains(node) ? i : -1)).filter((i) => i >= 0 && i < nodes.length - 1);
      expect(still).toEqual(keptAt);
      expect(el.lastChild).toBe(nodes.at(-1)); // the signature
    }
  });

  test('a paragraph typed into is read again, not taken from what the stream showed', () => {
    const { api, el } = editor();
    api.streamHtml('', '<p>One.</p><p>Two.</p>');
    el.querySelector('p')!.textContent = 'Typed.';
    el.dispatchEvent(new Event('input', { bubbles: true }));
    api.streamHtml('', '<p>Typed.</p><p>Two, again.</p>');
    expect(api.html()).toBe('<p>Typed.</p><p>Two, again.</p>');
  });
});

// Edits as the browser's editing makes them, one after another. The editor keeps each top-level
// node's stored HTML until a change inside it: read after every edit, it must store what an editor
// that shows the same content and is read for the first time stores.
const START = '<p>One <a href="https://a.example/">link</a>.</p><p>Two.</p><ul><li>a</li><li>b</li></ul><p>Three.</p>';
const EDITS: [string, (el: HTMLElement) => void][] = [
  ['typed into a paragraph', (el) => ((el.children[1]!.firstChild as Text).data = 'Two and more.')],
  ['a word made bold', (el) => {
    const text = el.children[1]!.firstChild as Text;
    const word = text.splitText(4);
    word.splitText(3);
    const b = document.createElement('b');
    word.replaceWith(b);
    b.append(word);
  }],
  ['a link changed', (el) => el.querySelector('a')!.setAttribute('href', 'https://b.example/')],
  ['a list item typed into', (el) => (el.querySelectorAll('li')[1]!.textContent = 'b, c')],
  ['a paragraph deleted', (el) => el.children[3]!.remove()],
  ['a paragraph taken out, changed while out and put back', (el) => {
    const p = el.children[0]!;
    p.remove();
    p.append(' Later.');
    el.append(p);
  }],
  ['text typed after the blocks', (el) => el.append('loose words')],
  ['the loose text typed into', (el) => ((el.lastChild as Text).data += ' and more')],
  ['a picture waiting for its file', (el) => el.children[0]!.insertAdjacentHTML('beforeend', '<img src="data:image/png;base64,AA==" data-pending="p1">')],
  ['the picture stored', (el) => {
    const img = el.querySelector('img')!;
    img.removeAttribute('data-pending');
    img.setAttribute('data-cid', 'pic@x');
  }],
  ['everything replaced', (el) => (el.innerHTML = '<p>New.</p>')],
];

describe('the stored HTML after edits', () => {
  test('read after every edit, it is what reading once gives', () => {
    const { api, el } = editor(START);
    expect(api.html()).toContain('<p>Two.</p>');
    for (let done = 1; done <= EDITS.length; done++) {
      EDITS[done - 1]![1](el);
      const fresh = editor(START);
      for (const [, edit] of EDITS.slice(0, done)) edit(fresh.el);
      expect(api.html(), EDITS[done - 1]![0]).toBe(fresh.api.html());
    }
    expect(api.html()).toBe('<p>New.</p>');
  });

  test('a picture waiting for its file is left out, a stored one keeps its content id', () => {
    const { api, el } = editor();
    api.replaceHtml('<p>Hi</p>');
    expect(api.html()).toBe('<p>Hi</p>');
    EDITS[8]![1](el);
    expect(api.html()).toBe('<p>Hi</p>');
    EDITS[9]![1](el);
    expect(api.html()).toMatch(/^<p>Hi<img src="cid:pic@x"[^>]*><\/p>$/);
  });
});
