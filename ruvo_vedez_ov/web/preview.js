// The Markdown preview: the editor's text as GitHub-flavoured HTML, self-contained so it can be
// tested in Node with the very libraries the page loads.

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// marked hands over titles and alt texts already escaped; escaping the unescaped text again
// keeps them right whether or not it did.
export function reescape(text) {
  const plain = String(text ?? '').replace(/&(lt|gt|quot|#39|amp);/g, (m, e) => ({ lt: '<', gt: '>', quot: '"', '#39': "'", amp: '&' })[e]);
  return escapeHtml(plain);
}

// Links in notes may go to the web or to mail; any other scheme (javascript:, data:, ...) is
// dropped. Browsers ignore control characters and blanks inside a scheme, so they are too.
export function isSafeUrl(href) {
  const compact = String(href ?? '').replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(compact);
  if (!scheme) return !/^[a-z0-9+.-]*&#|^[a-z0-9+.-]*&[a-z]+;/i.test(compact);
  return ['http', 'https', 'mailto'].includes(scheme[1].toLowerCase());
}

// raw HTML in the note is shown as text and unsafe link targets are dropped.
export function createMarkdownRenderer(markedLib, hljsLib) {
  const md = new markedLib.Marked();
  const safeHref = (href) => {
    if (!isSafeUrl(href)) return null;
    try {
      return encodeURI(href).replace(/%25/g, '%');
    } catch (e) {
      return null;
    }
  };
  md.use({
    gfm: true,
    breaks: true,
    renderer: {
      html(html) {
        return escapeHtml(html);
      },
      link(href, title, text) {
        const h = safeHref(href);
        if (h === null) return text;
        // A link never replaces the page, and the note's address does not leave with it.
        return `<a href="${escapeHtml(h)}" target="_blank" rel="noopener noreferrer"${title ? ` title="${reescape(title)}"` : ''}>${text}</a>`;
      },
      image(href, title, text) {
        const h = safeHref(href);
        if (h === null) return reescape(text);
        return `<img src="${escapeHtml(h)}" alt="${reescape(text)}"${title ? ` title="${reescape(title)}"` : ''}>`;
      },
      code(code, infostring) {
        const lang = String(infostring || '').trim().split(/\s+/)[0];
        let body;
        let cls = 'hljs';
        try {
          if (lang && hljsLib.getLanguage(lang)) {
            body = hljsLib.highlight(code, { language: lang, ignoreIllegals: true }).value;
            cls += ` language-${escapeHtml(lang)}`;
          } else {
            body = hljsLib.highlightAuto(code).value;
          }
        } catch (e) {
          body = escapeHtml(code);
        }
        return `<pre><code class="${cls}">${body}</code></pre>\n`;
      },
    },
  });
  return (text) => md.parse(String(text));
}