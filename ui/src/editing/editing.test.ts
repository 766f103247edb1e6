// @vitest-environment jsdom
import { describe, expect, it, test } from 'vitest';
import { formatPerson, isCompleteAddress, parseAddresses } from './address';
import { renderMarkdown } from './markdown';
import { sanitize, sanitizeNode } from './sanitize';
import { putBeforeSignature, replaceSignature, replaceTextSignature, textBeforeSignature } from './signature';
import { htmlToText, plainToHtml, textToHtml } from './text';
import { inertQuote, previewPage } from './preview';

describe('the sanitiser', () => {
  test.each<[string, string, boolean, string]>([
    ['a pasted page: text and links stay, script and form go', '<h1>Offer</h1><script>alert(1)</script><form action="https://x.org"><input name="q"><button>Go</button></form><p>See <a href="https://x.org/a" onclick="steal()">here</a></p>', false, '<h1>Offer</h1><p>See <a href="https://x.org/a">here</a></p>'],
    ['javascript: and data: links lose their address', '<a href=" javascript:alert(1)">a</a><a href="data:text/html,x">b</a><a href="MAILTO:a@x.org">c</a><a href="tel:+1">d</a>', false, '<a>a</a><a>b</a><a href="MAILTO:a@x.org">c</a><a href="tel:+1">d</a>'],
    ['handlers and styles on kept elements go', '<div style="color:red" onmouseover="x()" class="a quillmarch-signature">s</div><p class="x" data-quillmarch-own="forward">q</p>', false, '<div class="quillmarch-signature">s</div><p data-quillmarch-own="forward">q</p>'],
    ['svg, math, iframe, object and template go with their content', '<svg><script>x</script><text>t</text></svg><math><mi>x</mi></math><iframe src="https://x.org"></iframe><object>o</object><template>t</template>ok', false, 'ok'],
    ['unknown elements leave their content', '<font face="x"><center>mid</center></font><section>s</section>', false, 'mids'],
    ['a remote picture goes entirely; cid and data pictures stay when allowed', '<img src="http://x.org/p.png" alt="r"><img src="cid:abc" alt="c" width="12" height="12345" data-cid="abc"><img src="data:image/png;base64,AAAA">', true, '<img src="cid:abc" alt="c" width="12" data-cid="abc"><img src="data:image/png;base64,AAAA">'],
    ['pictures go when not allowed', '<img src="cid:abc">x', false, 'x'],
    ['a data picture of another type goes', '<img src="data:image/svg+xml;base64,AAAA"><img src="data:text/html,x">', true, ''],
    ['text and attribute values are escaped', '<a href="https://x.org/?a=1&amp;b=&quot;2&quot;">&lt;b&gt; &amp; "q"</a>', false, '<a href="https://x.org/?a=1&amp;b=&quot;2&quot;">&lt;b&gt; &amp; "q"</a>'],
    ['blockquote keeps only type cite', '<blockquote type="CITE" cite="x">a</blockquote><blockquote type="x">b</blockquote>', false, '<blockquote type="cite">a</blockquote><blockquote>b</blockquote>'],
    ['void elements are written without closing tags', 'a<br>b<hr>', false, 'a<br>b<hr>'],
  ])('%s', (_, html, images, expected) => {
    expect(sanitize(html, images)).toBe(expected);
  });

  it('walks deep nesting without running out of stack', () => {
    // built from the inside out: jsdom's own parser recurses on deep markup
    let node: Element = document.createElement('b');
    node.textContent = 'deep';
    for (let i = 0; i < 20_000; i++) {
      const outer = document.createElement(i % 2 ? 'span' : 'div');
      outer.appendChild(node);
      node = outer;
    }
    const root = document.createElement('div');
    root.appendChild(node);
    expect(sanitizeNode(root, false)).toContain('<b>deep</b>');
  }, 30_000);

  // An editor's live content (never parsed, so never mended by a parser) can hold blocks inside
  // a paragraph, as a list made in a paragraph does.
  test.each<[string, string, string]>([
    ['a list and a line made in a paragraph', '<p><ul><li>a</li><li>b</li></ul><div>after</div></p>', '<ul><li>a</li><li>b</li></ul><div>after</div>'],
    ['text around the list stays a paragraph with its marks', '<p data-quillmarch-own="reply">before <b>x</b><ol><li>a</li></ol>after<br></p>', '<p data-quillmarch-own="reply">before <b>x</b></p><ol><li>a</li></ol><p data-quillmarch-own="reply">after<br></p>'],
    ['white space between blocks goes', '<p> <ul><li>a</li></ul>\n</p>', '<ul><li>a</li></ul>'],
    ['a paragraph of inline content is written as it was', '<p>a <i>b</i></p>', '<p>a <i>b</i></p>'],
  ])('live content: %s', (_, inner, expected) => {
    const root = document.createElement('div');
    const doc = new DOMParser().parseFromString(`<div>${inner.replace(/<(\/?)p(\s|>)/g, '<$1x-p$2')}</div>`, 'text/html');
    // rebuild the x-p placeholders as real p elements holding their children
    for (const placeholder of Array.from(doc.querySelectorAll('x-p'))) {
      const p = document.createElement('p');
      for (const a of Array.from(placeholder.attributes)) p.setAttribute(a.name, a.value);
      while (placeholder.firstChild) p.appendChild(placeholder.firstChild);
      placeholder.replaceWith(p);
    }
    root.append(...Array.from(doc.body.firstChild!.childNodes));
    expect(sanitizeNode(root, false)).toBe(expected);
  });

  it('never lets an element or handler through, whatever the input', () => {
    const hostile = '<img src=x onerror=alert(1)><svg onload=alert(1)><a href="java\tscript:x">l</a><p onpointerdown="x">p</p><iframe srcdoc="<script>x</script>">';
    const clean = sanitize(hostile, true);
    expect(clean).not.toMatch(/on[a-z]+=|<script|<svg|<iframe|javascript/i);
  });
});

describe('text and HTML', () => {
  test.each<[string, string, string]>([
    ['two paragraphs', '<p>a</p><p>b</p>', 'a\n\nb'],
    ['br and inline tags', 'one<br>t<b>w</b>o <span>x</span>', 'one\ntwo x'],
    ['skipped elements and comments', '<head><title>T</title><style>p{}</style></head><script>var a = "<p>";</script><!-- c -->text', 'text'],
    ['a lone < stays', 'a < b and 3<4', 'a < b and 3<4'],
    ['entities', '&amp;&lt;&gt;&quot;&#39;&apos;&nbsp;&mdash;&#x1F600;&#55296;&#1114112;&zwj;&unknown;', '&<>"\'\' —😀&unknown;'],
    ['blank runs and empty lines', '<div>a \t  b</div><div></div><div></div><div>c</div>', 'a b\n\nc'],
    ['a closing tag with attributes is a blank', 'a</p class="x">b', 'a b'],
    ['an unclosed script swallows the rest', 'a<script>b', 'a'],
  ])('htmlToText: %s', (_, html, text) => {
    expect(htmlToText(html)).toBe(text);
  });

  test.each<[string, (s: string) => string, string, string]>([
    ['textToHtml splits paragraphs and escapes', textToHtml, 'a "x"\r\nb\n\n\nc<d>', '<div>a &quot;x&quot;<br>b</div><div>c&lt;d&gt;</div>'],
    ['plainToHtml keeps quotes and one empty part', plainToHtml, '', '<div></div>'],
    ['plainToHtml drops empty parts', plainToHtml, '\n\na "b"\n\n', '<div>a "b"</div>'],
  ])('%s', (_, convert, text, html) => {
    expect(convert(text)).toBe(html);
  });

  // A quadratic walk of this input takes minutes; a linear one a fraction of a second. The
  // generous limit keeps a loaded machine from failing the test.
  it('ends on crafted markup', () => {
    const crafted = '<a href'.repeat(150_000) + '<script>'.repeat(50_000) + '&#'.repeat(100_000);
    expect(typeof htmlToText(crafted)).toBe('string');
  }, 180_000);
});

describe('Markdown', () => {
  test.each<[string, string, string]>([
    ['strong and em', '**a** and *b* and _c_', '<p><strong>a</strong> and <em>b</em> and <em>c</em></p>'],
    ['no em inside a word or number', '2*3*4 snake_case_name', '<p>2*3*4 snake_case_name</p>'],
    ['a mark before a blank opens nothing', '* not a list*x', '<ul><li>not a list*x</li></ul>'],
    ['code spans protect their text', '`**x**` and ``', '<p><code>**x**</code> and ``</p>'],
    ['links only to web and mail addresses', '[site](https://x.org/a_b_) [bad](javascript:alert(1)) [m](mailto:a@x.org)', '<p><a href="https://x.org/a_b_">site</a> [bad](javascript:alert(1)) <a href="mailto:a@x.org">m</a></p>'],
    ['a link address stops at a blank', '[a](https://x.org/a b)', '<p>[a](https://x.org/a b)</p>'],
    ['escaping', '<script>"x" & y</script>', '<p>&lt;script&gt;&quot;x&quot; &amp; y&lt;/script&gt;</p>'],
    ['headings, lists and a list change', '# T\n- a\n- b\n1. c\n\nnext\nline', '<h1>T</h1><ul><li>a</li><li>b</li></ul><ol><li>c</li></ol><p>next<br>line</p>'],
    ['quotes and code blocks', '> q1\n> > q2\n```\n<b> *x*\n```\nafter', '<blockquote><p>q1</p><blockquote><p>q2</p></blockquote></blockquote><pre><code>&lt;b&gt; *x*</code></pre><p>after</p>'],
    ['an unclosed code block runs to the end', '```\na\nb', '<pre><code>a\nb</code></pre>'],
  ])('%s', (_, source, html) => {
    expect(renderMarkdown(source)).toBe(html);
  });

  it('renders a quote 40 levels deep', () => {
    const html = renderMarkdown('>'.repeat(40) + ' deep');
    expect(html.match(/<blockquote>/g)!.length).toBeGreaterThanOrEqual(32);
    expect(html).toContain('deep');
  });

  // A pattern that backtracks over 1 MB of unclosed markers runs for hours; a linear one ends in
  // about a second here. The generous limit keeps a loaded machine from failing the test, and the
  // speed itself is the benchmarks' to measure.
  it.each(['*', '_', '[', '`', '**a', '*a ', '[a](http://'])('ends on 1 MB of %j', (unit) => {
    const source = unit.repeat(Math.ceil(1_000_000 / unit.length));
    expect(typeof renderMarkdown(source)).toBe('string');
  }, 180_000);
});

describe('addresses', () => {
  test.each<[string, boolean]>([
    ['ann@example.org', true], [' ann@ex.co ', true], ['bob@', false], ['bob@x', false], ['bob@x.c', false], ['a@b@c.org', false],
    ['.a@x.org', false], ['a@.x.org', false], ['a@x..org', false], ['a b@x.org', false], ['a@x.org.', false], ['ü@bücher.de', true], ['a"b@x.org', false],
  ])('%s complete: %s', (address, complete) => {
    expect(isCompleteAddress(address)).toBe(complete);
  });

  test.each<[string, string, unknown]>([
    ['a named address and a bare word', '"Ann, B" <a@x.org>, bob', { people: [{ name: 'Ann, B', address: 'a@x.org' }], invalid: ['bob'] }],
    ['semicolons, line breaks, mailto and escaped quotes', 'mailto:c@x.org;\n"D \\"Dee\\"" <d@x.org>\r\ne@x.org <e@x.org>', { people: [{ name: '', address: 'c@x.org' }, { name: 'D "Dee"', address: 'd@x.org' }, { name: '', address: 'e@x.org' }], invalid: [] }],
    ['an incomplete address in brackets', 'Ann <ann@>', { people: [], invalid: ['Ann <ann@>'] }],
    ['commas inside angle brackets do not split', '<a,b@x.org>', { people: [], invalid: ['<a,b@x.org>'] }],
  ])('parse: %s', (_, text, expected) => {
    expect(parseAddresses(text)).toEqual(expected);
  });

  it('parses 100,000 characters without trouble', () => {
    const { people, invalid } = parseAddresses('a@x.org,'.repeat(12_500));
    expect(people.length + invalid.length).toBe(12_500);
  });

  test.each<[string, string, string]>([
    ['', 'a@x.org', 'a@x.org'], ['a@x.org', 'a@x.org', 'a@x.org'], ['Ann', 'a@x.org', 'Ann <a@x.org>'],
    ['Ann, B', 'a@x.org', '"Ann, B" <a@x.org>'], ['Say "hi"', 'a@x.org', '"Say \\"hi\\"" <a@x.org>'], ['a@b', 'a@x.org', '"a@b" <a@x.org>'],
  ])('format %j %s', (name, address, text) => {
    expect(formatPerson({ name, address })).toBe(text);
    if (name !== '' && name !== address) expect(parseAddresses(text).people).toEqual([{ name, address }]);
  });
});

describe('signatures', () => {
  const OLD = '<p>Ana</p>';
  const NEW = '<p>Ana Berg<br>Sales</p>';
  test.each<[string, string, string, string, string]>([
    ['an unchanged block is swapped', '<div>Hi</div><div class="quillmarch-signature"><p>ana</p></div>', OLD, NEW, '<div>Hi</div><div class="quillmarch-signature"><p>Ana Berg<br>Sales</p></div>'],
    ['an edited block is left alone', '<div>Hi</div><div class="quillmarch-signature"><p>Ana, PhD</p></div>', OLD, NEW, '<div>Hi</div><div class="quillmarch-signature"><p>Ana, PhD</p></div>'],
    ['a body without one gets one', '<div>Hi</div>', OLD, NEW, '<div>Hi</div><div class="quillmarch-signature"><p>Ana Berg<br>Sales</p></div>'],
    ['an empty new signature removes the block', '<div>Hi</div><div class="quillmarch-signature"><p>Ana</p></div>', OLD, '', '<div>Hi</div>'],
  ])('rich: %s', (_, body, old, next, expected) => {
    expect(replaceSignature(body, old, next)).toBe(expected);
  });

  test.each<[string, string, string, string, string]>([
    ['swapped where it stands', 'Hello\n\n  Ana \nbye', OLD, NEW, 'Hello\n\nAna Berg\nSales\nbye'],
    ['edited lines leave the body alone', 'Hello\n\nAna (away)', OLD, NEW, 'Hello\n\nAna (away)'],
    ['the last place wins', 'Ana\nsaid hi\nAna', OLD, '<p>Bo</p>', 'Ana\nsaid hi\nBo'],
    ['removed with the white space before it', 'Hello\n\nAna', OLD, '', 'Hello'],
    ['appended when there was none', 'Hello', '', NEW, 'Hello\nAna Berg\nSales'],
  ])('text: %s', (_, body, old, next, expected) => {
    expect(replaceTextSignature(body, old, next)).toBe(expected);
  });

  it('puts text before the signature and reads what is before it', () => {
    expect(putBeforeSignature('draft\n\nAna', OLD, 'New words  \n')).toBe('New words\n\nAna');
    expect(textBeforeSignature('draft\n\nAna', OLD)).toBe('draft\n\n');
    expect(textBeforeSignature('draft', OLD)).toBe('draft');
  });
});

it('the preview page forbids everything but inline style and embedded pictures', () => {
  const page = previewPage('<p>x</p>', true, ':root{--x:1}</style><script>', 'preview');
  expect(page).toContain("default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; form-action 'none'");
  expect(page).toContain('<body class="preview quillmarch-dark"><p>x</p>');
  expect(page).not.toContain('</style><script>');
});

describe('a quoted message made inert', () => {
  test.each<[string, string, string]>([
    ['head elements that load go; its style stays without remote addresses', '<html><head><meta http-equiv="refresh" content="0;url=http://t/"><link rel="stylesheet" href="http://t/s.css"><style>@import url("http://t/i.css"); body{background:url(http://t/b.png)} p{color:red}</style></head><body><p>Hi</p></body></html>', '<style> body{background:none} p{color:red}</style><p>Hi</p>'],
    ['remote pictures lose their address; embedded ones keep it', '<img src="http://t/p.png" onerror="x()"><img src="data:image/png;base64,AA">', '<img><img src="data:image/png;base64,AA">'],
    ['frames, objects, scripts and media go', '<iframe src="http://t/f"></iframe><object data="http://t/o"></object><script>x()</script><video poster="http://t/v.png"></video>ok', 'ok'],
    ['style attributes keep embedded pictures only', '<div style="background:url(\'http://t/b.png\');color:red"><span style="background:url(data:image/png;base64,AA)">x</span></div>', '<div style="background:none;color:red"><span style="background:url(data:image/png;base64,AA)">x</span></div>'],
    ['links stay (the frame cannot follow them)', '<a href="http://t/l" ping="http://t/p">l</a>', '<a href="http://t/l">l</a>'],
  ])('%s', (_, html, expected) => {
    expect(inertQuote(html)).toBe(expected);
  });
});
