// The Markdown preview: the editor's text as GitHub-flavoured HTML, self-contained so it can be
// tested in Node with the very libraries the page loads; and the pane that shows it.
import { countWords, formatWordCount } from './helpers.js';
import { el, icon } from './ui.js';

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

// Whether `href`, as the browser reads it on the page at `pageUrl`, stays on the page's origin.
export function isSameOrigin(href, pageUrl) {
  try {
    const page = new URL(pageUrl);
    return new URL(href, page).origin === page.origin;
  } catch (e) {
    return false;
  }
}

// Markdown to HTML for the preview: GitHub flavour, single line breaks kept, code highlighted;
// raw HTML in the note is shown as text and unsafe link targets are dropped. The preview loads
// nothing from another origin (an image there would tell that host what is being read): such
// an image becomes a link to open apart.
export function createMarkdownRenderer(markedLib, hljsLib, pageUrl) {
  const md = new markedLib.Marked();
  const safeHref = (href) => {
    if (!isSafeUrl(href)) return null;
    try {
      return encodeURI(href).replace(/%25/g, '%');
    } catch (e) {
      return null;
    }
  };
  // A link never replaces the page, and the note's address does not leave with it.
  const anchor = (h, title, inner, cls = '') =>
    `<a href="${escapeHtml(h)}"${cls ? ` class="${cls}"` : ''} target="_blank" rel="noopener noreferrer"${title ? ` title="${reescape(title)}"` : ''}>${inner}</a>`;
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
        return anchor(h, title, text);
      },
      image(href, title, text) {
        const h = safeHref(href);
        if (h === null) return reescape(text);
        const alt = reescape(text);
        if (!isSameOrigin(h, pageUrl)) return anchor(h, title, `<i class="bi bi-image" aria-hidden="true"></i> ${alt.trim() ? alt : escapeHtml(h)}`, 'zv-image-link');
        return `<img src="${escapeHtml(h)}" alt="${alt}"${title ? ` title="${reescape(title)}"` : ''}>`;
      },
      // A task's box is shown, not worked: the preview is read-only.
      checkbox(checked) {
        return `<input type="checkbox" disabled${checked ? ' checked' : ''} aria-label="Task">`;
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
        // A block wider than the pane scrolls: keyboard users reach it to scroll it.
        return `<pre tabindex="0"><code class="${cls}">${body}</code></pre>\n`;
      },
    },
  });
  return (text) => md.parse(String(text));
}

// The preview pane and the word count beside the editor, refreshed from the editor's text.
export class PreviewPane {
  constructor({ editor, preview, wordCount, renderMarkdown }) {
    this.editor = editor;
    this.preview = preview;
    this.wordCount = wordCount;
    this.renderMarkdown = renderMarkdown;
  }

  refresh() {
    this.updatePreview();
    this.updateWordCount();
  }

  updatePreview() {
    const text = this.editor.value;
    if (!text.trim()) {
      const empty = el('div', 'zv-preview-empty');
      const line = el('div', '', 'Select a topic and click ');
      line.append(el('strong', '', 'Record'), '.');
      empty.append(icon('mic'), line, el('div', 'zv-muted', 'Your words will appear here.'));
      this.preview.replaceChildren(empty);
      return;
    }
    this.preview.innerHTML = this.renderMarkdown(text);
  }

  showLoading() {
    this.preview.replaceChildren(el('div', 'zv-preview-empty zv-muted', 'Loading...'));
    this.updateWordCount();
  }

  updateWordCount() {
    this.wordCount.textContent = formatWordCount(countWords(this.editor.value));
  }
}
